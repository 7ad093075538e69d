/*
 * Converts between instants, local calendar fields and text. The calendar helpers split a
 * reference time into fields, change one of them and pass all to Date, where fields out of range
 * carry into the next larger one. Parsing guesses a layout from the text, reads the fields by it,
 * checks them and builds an instant in nanoseconds or microseconds. The only shared state is the
 * replaceable clock behind Now, which the overloads without a reference time use.
 */
#include "service/util/timex/timex.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "service/util/timex/micro.h"
#include "service/util/timex/zone.h"

namespace dms::timex {
namespace {

std::mutex now_mu;
NowFunc now_fn;  // guarded by now_mu; empty: the system clock

bool Contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

}  // namespace

// An empty function brings the system clock back.
void SetNowFunc(NowFunc fn) {
  std::lock_guard<std::mutex> g(now_mu);
  now_fn = std::move(fn);
}

Time Now() {
  {
    std::lock_guard<std::mutex> g(now_mu);
    // The function runs while now_mu is held, so it must not call Now or SetNowFunc itself: the
    // mutex is not recursive.
    if (now_fn) return now_fn();
  }
  return std::chrono::system_clock::now();
}

CivilTime LocalCivil(Time t) { return Location::Local().Civil(t); }

Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second, int64_t nanosecond) {
  return Location::Local().FromCivil(year, month, day, hour, minute, second, nanosecond);
}

int64_t Weekday(Time t) { return LocalCivil(t).Weekday; }

Time GetWeekStartDay(Time t) {
  const CivilTime c = LocalCivil(t);
  // Weekday counts Monday as 1, so Wednesday the 1st gives day -1, which Date carries back into
  // the month before.
  return Date(c.Year, c.Month, c.Day - (c.Weekday - 1), 0, 0, 0);
}

// Counts may be anything an int64 holds, so differences of fields and counts are taken in 128 bits and saturated
// back; FromCivil clamps whatever lies past the representable range anyway.
namespace {
int64_t Sat(__int128 v) {
  constexpr __int128 kMax = INT64_MAX, kMin = INT64_MIN;
  return static_cast<int64_t>(v > kMax ? kMax : v < kMin ? kMin : v);
}
int64_t Add(int64_t a, int64_t b) { return Sat(static_cast<__int128>(a) + b); }
int64_t Sub(int64_t a, int64_t b) { return Sat(static_cast<__int128>(a) - b); }
}  // namespace

Time GetLastServeralHoursFromZero(int64_t i) { return GetLastServeralHoursFromZero(Now(), i); }
Time GetLastServeralHoursFromZero(Time now, int64_t i) {
  const CivilTime c = LocalCivil(now);
  // A positive count goes back: at 02:30 with i = 5 the hour is -3, which carries to 21:00 of the
  // day before. A negative count goes forward.
  return Date(c.Year, c.Month, c.Day, Sub(c.Hour, i), 0, 0);
}

Time GetLastServeralMinuteFromZero(int64_t i) { return GetLastServeralMinuteFromZero(Now(), i); }
Time GetLastServeralMinuteFromZero(Time now, int64_t i) {
  const CivilTime c = LocalCivil(now);
  return Date(c.Year, c.Month, c.Day, c.Hour, Sub(c.Minute, i), 0);
}

Time GetUnixToNewTimeDay(int64_t i) { return GetUnixToNewTimeDay(Now(), i); }
Time GetUnixToNewTimeDay(Time now, int64_t i) {
  const CivilTime c = LocalCivil(now);
  return Date(c.Year, c.Month, Add(c.Day, i), 0, 0, 0);
}

Time GetUnixToOldYearTime(int64_t i, int64_t month) { return GetUnixToOldYearTime(Now(), i, month); }
// Both counts go back, and the result is the first of a month at midnight. In March 2024, i = 1
// and month = 2 give month 3 - 2 - 12 = -11, which carries to January 2023.
Time GetUnixToOldYearTime(Time now, int64_t i, int64_t month) {
  const CivilTime c = LocalCivil(now);
  // The year offset is folded into months so that a saturated year cannot swallow the month count.
  return Date(c.Year, Sat(static_cast<__int128>(c.Month) - month - static_cast<__int128>(i) * 12), 1, 0, 0, 0);
}

// The Specific helpers add the count to one field of ref; the smaller fields come from the caller,
// and Date carries those out of range.
Time GetFutureDayTimeSpecific(Time ref, int64_t i, int64_t hour, int64_t minute, int64_t second) {
  const CivilTime c = LocalCivil(ref);
  return Date(c.Year, c.Month, Add(c.Day, i), hour, minute, second);
}

Time GetFutureMinuteTimeSpecific(Time ref, int64_t i, int64_t second) {
  const CivilTime c = LocalCivil(ref);
  return Date(c.Year, c.Month, c.Day, c.Hour, Add(c.Minute, i), second);
}

Time GetFutureHourTimeSpecific(Time ref, int64_t i, int64_t minute, int64_t second) {
  const CivilTime c = LocalCivil(ref);
  return Date(c.Year, c.Month, c.Day, Add(c.Hour, i), minute, second);
}

Time GetFutureMonthTimeSpecific(Time ref, int64_t i, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  const CivilTime c = LocalCivil(ref);
  // The day is not cut to the length of the target month: day 31 in April carries to 1 May.
  return Date(c.Year, Add(c.Month, i), day, hour, minute, second);
}

Time GetFutureYearTimeSpecific(Time ref, int64_t i, int64_t month, int64_t day, int64_t hour, int64_t minute,
                               int64_t second) {
  const CivilTime c = LocalCivil(ref);
  return Date(Add(c.Year, i), month, day, hour, minute, second);
}

Time GetFutureDayTime(Time ref, int64_t i) { return GetFutureDayTimeSpecific(ref, i, 0, 0, 0); }
Time GetFutureMinuteTime(Time ref, int64_t i) { return GetFutureMinuteTimeSpecific(ref, i, 0); }
Time GetFutureHourTime(Time ref, int64_t i) { return GetFutureHourTimeSpecific(ref, i, 0, 0); }
Time GetFutureMonthTime(Time ref, int64_t i) { return GetFutureMonthTimeSpecific(ref, i, 1, 0, 0, 0); }
Time GetFutureYearTime(Time ref, int64_t i) { return GetFutureYearTimeSpecific(ref, i, 1, 1, 0, 0, 0); }

Time GetLastDayOfMonth(Time ref) {
  const CivilTime c = LocalCivil(ref);
  // Day 0 is the day before the first, so the next month's day 0 is this month's last day. In
  // December month 13 carries to January and the result is 31 December, at midnight.
  return Date(c.Year, c.Month + 1, 0, 0, 0, 0);
}

std::string TimePattern::String() const {
  std::string out;
  for (const auto& e : elements) {
    switch (e.kind) {
      case Kind::kYear:
        out += "YYYY";
        break;
      case Kind::kMonth:
        out += "MM";
        break;
      case Kind::kDay:
        out += "DD";
        break;
      case Kind::kHour:
        out += "hh";
        break;
      case Kind::kMinute:
        out += "mm";
        break;
      case Kind::kSecond:
        out += "ss";
        break;
      case Kind::kFraction:
        out += "." + std::string(static_cast<size_t>(e.digits), 'f');
        break;
      case Kind::kLiteral:
        // Plain separators are shown bare and other literals in quotes, so a "Z" or an offset
        // stands out from the field letters in an error text.
        if (e.text.find_first_not_of("-: T") == std::string::npos) {
          out += e.text;
        } else {
          out += "\"" + e.text + "\"";
        }
        break;
    }
  }
  return out;
}

// The layout is picked from the length of the text, with "T" and "Z" looked for anywhere in it.
// Nothing is checked here: a wrong guess, the empty text included, shows up when readCivil matches
// the text against the layout.
TimePattern FormatTimeFormat(std::string_view text) {
  using K = TimePattern::Kind;
  const size_t n = text.size();
  TimePattern p;
  auto add = [&p](K k) { p.elements.push_back({k, {}, 0}); };
  auto lit = [&p](std::string s) { p.elements.push_back({K::kLiteral, std::move(s), 0}); };
  auto frac = [&p](size_t d) { p.elements.push_back({K::kFraction, {}, static_cast<int>(d)}); };
  add(K::kYear);
  if (n == 4) return p;
  lit("-");
  add(K::kMonth);
  if (n == 7) return p;
  lit("-");
  add(K::kDay);
  if (n == 10) return p;
  lit(Contains(text, 'T') ? "T" : " ");
  add(K::kHour);
  lit(":");
  add(K::kMinute);
  lit(":");
  add(K::kSecond);
  if (Contains(text, 'Z')) {
    if (n == 20) {
      lit("Z");
    } else if (n >= 22) {
      // 19 characters of date and time, the point and the Z make 21, so a text of 24 ending in
      // "05.123Z" has 3 fraction digits.
      frac(n - 21);
      lit("Z");
    }
  } else if (n == 25) {
    lit(std::string(text.substr(19, 6)));
  } else if (n >= 27) {
    frac(n - 26);
    lit(std::string(text.substr(n - 6)));
  }
  // A text of 23 characters ending in "05.123" gets no fraction element; readCivil takes the
  // fraction after the seconds.
  return p;
}

namespace {

// A cursor over a text that it views and does not copy. A failed Literal may have moved it part of
// the way, so the caller has to stop at the first failure.
class ValueReader {
 public:
  explicit ValueReader(std::string_view v) : v_(v) {}

  bool Digits(size_t min, size_t max, int64_t& out) {
    size_t k = 0;
    int64_t x = 0;
    // Takes as many digits as it can up to max, so an hour of 1 to 2 digits reads "15" whole; out
    // and the cursor change only on success.
    while (k < max && p_ + k < v_.size() && std::isdigit(static_cast<unsigned char>(v_[p_ + k]))) {
      x = x * 10 + (v_[p_ + k] - '0');
      ++k;
    }
    if (k < min) return false;
    p_ += k;
    out = x;
    return true;
  }
  // A point or comma then digits (exactly `exact` of them, or at least one when exact is 0) as nanoseconds.
  bool Fraction(size_t exact, int64_t& ns) {
    if (p_ + 1 >= v_.size() || (v_[p_] != '.' && v_[p_] != ',')) return false;
    size_t k = 0;
    while (p_ + 1 + k < v_.size() && std::isdigit(static_cast<unsigned char>(v_[p_ + 1 + k])) &&
           (exact == 0 || k < exact)) {
      ++k;
    }
    if (k == 0 || (exact != 0 && k != exact)) return false;
    int64_t x = 0;
    // Scaled to nine digits: ".5" becomes 500000000. Digits past the ninth are passed over but do
    // not count.
    for (size_t i = 0; i < 9; ++i) x = x * 10 + (i < k ? v_[p_ + 1 + i] - '0' : 0);
    ns = x;
    p_ += 1 + k;
    return true;
  }
  bool Literal(std::string_view lit) {
    for (char ch : lit) {
      if (ch == ' ') {
        if (p_ >= v_.size() || v_[p_] != ' ') return false;
        while (p_ < v_.size() && v_[p_] == ' ') ++p_;
      } else {
        if (p_ >= v_.size() || v_[p_] != ch) return false;
        ++p_;
      }
    }
    return true;
  }
  bool AtFraction() const {
    return p_ + 1 < v_.size() && (v_[p_] == '.' || v_[p_] == ',') &&
           std::isdigit(static_cast<unsigned char>(v_[p_ + 1]));
  }
  bool AtEnd() const { return p_ == v_.size(); }

 private:
  std::string_view v_;
  size_t p_ = 0;
};

}  // namespace

namespace {

struct ParsedCivil {
  int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, ns = 0;
};

Result<ParsedCivil> readCivil(const TimePattern& pattern, std::string_view value) {
  using K = TimePattern::Kind;
  auto fail = [&](std::string_view why) {
    return errors::Plain(fmt::format("parsing time \"{}\" as \"{}\": {}", value, pattern.String(), why));
  };
  ValueReader r(value);
  // Fields the layout lacks keep these values, so "2024-03" reads as midnight on 1 March.
  int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, ns = 0;
  const auto& els = pattern.elements;
  for (size_t i = 0; i < els.size(); ++i) {
    const auto& e = els[i];
    bool ok = true;
    switch (e.kind) {
      case K::kYear:
        ok = r.Digits(4, 4, year);
        break;
      case K::kMonth:
        ok = r.Digits(2, 2, month);
        break;
      case K::kDay:
        ok = r.Digits(2, 2, day);
        break;
      case K::kHour:
        ok = r.Digits(1, 2, hour);
        break;
      case K::kMinute:
        ok = r.Digits(2, 2, minute);
        break;
      case K::kSecond:
        ok = r.Digits(2, 2, second);
        // A fraction the pattern does not name is still taken right after the seconds.
        if (ok && (i + 1 == els.size() || els[i + 1].kind != K::kFraction) && r.AtFraction()) {
          ok = r.Fraction(0, ns);
        }
        break;
      case K::kFraction:
        ok = r.Fraction(static_cast<size_t>(e.digits), ns);
        break;
      case K::kLiteral:
        ok = r.Literal(e.text);
        break;
    }
    if (!ok) return fail("value does not match the layout");
  }
  if (!r.AtEnd()) return fail("extra text at the end");
  if (month < 1 || month > 12) return fail("month out of range");
  // The month has been checked by now, so DaysIn is asked only about months 1 to 12. Unlike the
  // calendar helpers above, parsing refuses 29 February 2023 and does not carry it to March.
  if (day < 1 || day > detail::DaysIn(year, static_cast<int>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  return ParsedCivil{year, month, day, hour, minute, second, ns};
}

}  // namespace

Result<Time> ConvertStringToTime(const TimePattern& pattern, std::string_view value, const Location& loc) {
  Result<ParsedCivil> c = readCivil(pattern, value);
  if (c.err) return c.err;
  const ParsedCivil& f = c.value();
  // A year that a nanosecond time point cannot hold is clamped here; ConvertStringToTimeMicros
  // keeps it.
  return loc.FromCivil(f.year, f.month, f.day, f.hour, f.minute, f.second, f.ns);
}

Result<MicroTime> ParseLocalTimeMicros(std::string_view text, const Location& loc) {
  return ConvertStringToTimeMicros(FormatTimeFormat(text), text, loc);
}

Result<MicroTime> ConvertStringToTimeMicros(const TimePattern& pattern, std::string_view value, const Location& loc) {
  Result<ParsedCivil> c = readCivil(pattern, value);
  if (c.err) return c.err;
  const ParsedCivil& f = c.value();
  // Four-digit years and checked fields: the wall-clock seconds fit any count, no clamping is needed.
  const int64_t days = static_cast<int64_t>(detail::DaysFromCivil(f.year, static_cast<int>(f.month), f.day));
  // Seconds of the wall clock as if it were UTC; the zone then turns them into real UTC seconds,
  // and without a zone they are taken as UTC already.
  const int64_t local = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  const int64_t utc = loc.zone() != nullptr ? loc.zone()->ToUtc(local) : local;
  // The division drops what is below a microsecond: 999999999 ns becomes 999999 microseconds.
  return MicroTime(std::chrono::seconds(utc)) + std::chrono::microseconds(f.ns / 1000);
}

std::string FormatRFC3339(MicroTime t, const Location& loc) {
  return FormatRFC3339At(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(), loc);
}

Result<Time> ParseLocalTime(std::string_view text) {
  return ConvertStringToTime(FormatTimeFormat(text), text, Location::Local());
}

namespace {

std::string dateTimeText(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
}

std::string rfc3339Text(const CivilTime& c) {
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
  if (c.OffsetSeconds == 0) return out + "Z";
  // The sign is taken off first so that the division works on a positive number: -12600 gives
  // 12600, hours 3, minutes 30 and the text "-03:30".
  const int64_t a = c.OffsetSeconds < 0 ? -c.OffsetSeconds : c.OffsetSeconds;
  return out + fmt::format("{}{:02}:{:02}", c.OffsetSeconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

}  // namespace

std::string FormatDateTime(Time t) { return dateTimeText(LocalCivil(t)); }
std::string FormatRFC3339(Time t, const Location& loc) { return rfc3339Text(loc.Civil(t)); }
std::string FormatDateTimeAt(int64_t unixSeconds, const Location& loc) {
  return dateTimeText(loc.CivilAt(unixSeconds));
}
std::string FormatRFC3339At(int64_t unixSeconds, const Location& loc) { return rfc3339Text(loc.CivilAt(unixSeconds)); }

bool InTextRange(int64_t unixSeconds, const Location& loc) {
  // 0000-01-01 and 9999-12-31 in UTC, widened by a day for the zone's offset before the exact check (and so
  // that no offset is ever added to a count near the ends of the 64-bit range).
  constexpr int64_t kFirst = -62167219200, kLast = 253402300799, kDay = 86400;
  if (unixSeconds < kFirst - kDay || unixSeconds > kLast + kDay) return false;
  // 253402300800, the first second of the year 10000 in UTC, passes the wide check; in a zone
  // behind UTC its local year is still 9999, so it is in range.
  const int64_t year = loc.CivilAt(unixSeconds).Year;
  return year >= 0 && year <= 9999;
}

}  // namespace dms::timex

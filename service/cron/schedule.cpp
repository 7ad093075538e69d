/*
 * Turns scheduler expressions into schedule objects and works out when each one fires next.
 * Parser::Parse strips an optional zone prefix, hands "@" forms to ParseDescriptor, and otherwise
 * splits the text into fields that ParseField and ParseRange turn into one 64-bit mask each. Make
 * stores the six masks in a SpecSchedule, whose Next steps a Cursor through local wall time until
 * all of them match. "@every" takes another path, through ParseDuration and Every, to a fixed
 * delay. Parsing stops at the first error and returns it; the Next methods change nothing and
 * depend only on the schedule and the time passed in.
 */
#include "service/cron/schedule.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "service/util/timex/zone.h"

namespace dms::cron {
namespace {

using timex::CivilTime;

// Limits are inclusive. No max exceeds 59, so value bits never reach kStarBit at bit 63.
struct Bounds {
  int min, max;
  std::array<std::string_view, 13> names;  // index = value; empty when the field has no names
};

constexpr Bounds kSeconds{0, 59, {}};
constexpr Bounds kMinutes{0, 59, {}};
constexpr Bounds kHours{0, 23, {}};
constexpr Bounds kDomBounds{1, 31, {}};
constexpr Bounds kMonths{
    1, 12, {"", "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}};
// Sunday is 0 and there is no alias for it at 7: "7" fails the upper limit in ParseRange.
constexpr Bounds kDowBounds{0, 6, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}};

// Keeps empty pieces, so the result has at least one element and callers may read index 0
// unchecked; "1,,2" gives an empty middle term, which ParseUint later rejects. The pieces are
// views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t b = 0;
  for (;;) {
    const size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) return out;
    b = e + 1;
  }
}

// Unlike Split, treats a run of blanks as one separator and yields no empty pieces; blank input
// gives an empty list.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Show(const std::vector<std::string_view>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i];
  }
  return out + "]";
}

Result<int> ParseUint(std::string_view expr) {
  int64_t v = 0;
  std::string_view digits = expr;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool neg = !expr.empty() && expr.front() == '-';
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // An overflowing number passes this test, because from_chars still consumes all its digits, and
  // is then reported as out of range below. Trailing text such as "5x" stops the scan early and
  // fails here.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return errors::Plain(fmt::format("failed to parse int from {}: parsing \"{}\": invalid syntax", expr, expr));
  }
  if (ec == std::errc::result_out_of_range || v > INT32_MAX) {
    return errors::Plain(fmt::format("failed to parse int from {}: parsing \"{}\": value out of range", expr, expr));
  }
  // "-0" is accepted as 0.
  if (neg && v != 0) return errors::Plain(fmt::format("negative number ({}) not allowed: {}", -v, expr));
  return static_cast<int>(v);
}

Result<int> ParseValue(std::string_view expr, const Bounds& b) {
  std::string lower(expr);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Names match whole and in any letter case: "MON" gives 1 in the weekday field. The blank slot 0
  // of the months is skipped, so an empty term cannot match it and falls through to ParseUint.
  for (size_t i = 0; i < b.names.size(); ++i) {
    if (!b.names[i].empty() && b.names[i] == lower) return static_cast<int>(i);
  }
  return ParseUint(expr);
}

uint64_t Bits(int min, int max, int step) {
  // Both shifts cut a run of ones: for 1 to 5 the first keeps bits 0-5, the second clears bit 0,
  // leaving 0b111110. Needs 0 <= min and max <= 63, which ParseRange checks before it calls.
  if (step == 1) return (~0ULL >> (63 - max)) & (~0ULL << min);
  uint64_t bits = 0;
  for (int i = min; i <= max; i += step) bits |= 1ULL << i;
  return bits;
}

// One term of a list: "*", "?", a value, a range a-b, any of these with "/step".
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& b) {
  const auto range_and_step = Split(expr, '/');
  const auto low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;
  int start = 0, end = 0;
  uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = b.min;
    end = b.max;
    // Only a literal star sets this bit; a written-out full range such as "1-31" does not, and so
    // counts as a restriction in the day rule of SpecSchedule::Next.
    extra = kStarBit;
  } else {
    auto s = ParseValue(low_and_high[0], b);
    if (s.err) return s.err;
    start = end = s.value();
    if (low_and_high.size() == 2) {
      auto e = ParseValue(low_and_high[1], b);
      if (e.err) return e.err;
      end = e.value();
    } else if (low_and_high.size() > 2) {
      return errors::Plain(fmt::format("too many hyphens: {}", expr));
    }
  }
  int step = 1;
  // In the seconds field "5/15" becomes 5 to 59 by 15, that is 5, 20, 35 and 50, while "5-30/15"
  // keeps its own end and gives 5 and 20.
  if (range_and_step.size() == 2) {
    auto st = ParseUint(range_and_step[1]);
    if (st.err) return st.err;
    step = st.value();
    // "N/step" means N through the end of the field.
    if (single && extra == 0) end = b.max;
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return errors::Plain(fmt::format("too many slashes: {}", expr));
  }
  if (start < b.min)
    return errors::Plain(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, expr));
  if (end > b.max) return errors::Plain(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, expr));
  // Ranges do not wrap: "fri-mon" is 5 to 1 and is refused.
  if (start > end) {
    return errors::Plain(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr));
  }
  // A zero step would keep the loop in Bits from ever advancing.
  if (step == 0) return errors::Plain(fmt::format("step of range should be a positive number: {}", expr));
  return Bits(start, end, step) | extra;
}

Result<uint64_t> ParseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (auto term : Split(field, ',')) {
    auto r = ParseRange(term, b);
    if (r.err) return r.err;
    // Terms are united, the star bit included, so a single "*" in a list marks the whole field.
    bits |= r.value();
  }
  return bits;
}

std::shared_ptr<SpecSchedule> Make(uint64_t s, uint64_t mi, uint64_t h, uint64_t dom, uint64_t mo, uint64_t dow,
                                   const timex::Location& loc) {
  auto sc = std::make_shared<SpecSchedule>();
  sc->Second = s;
  sc->Minute = mi;
  sc->Hour = h;
  sc->Dom = dom;
  sc->Month = mo;
  sc->Dow = dow;
  sc->Location = loc;
  return sc;
}

// The arguments to Make are masks, not values: 1 is bit 0 and means value 0, while 1 << 1 means
// value 1. "@weekly" therefore runs at 00:00:00 on Sundays. Names are matched case-sensitively.
Result<SchedulePtr> ParseDescriptor(std::string_view d, const timex::Location& loc) {
  // Hours go without the star bit because Next tests it only on the two day fields.
  const uint64_t all_h = Bits(0, 23, 1), all_dom = Bits(1, 31, 1) | kStarBit, all_mo = Bits(1, 12, 1) | kStarBit,
                 all_dow = Bits(0, 6, 1) | kStarBit;
  if (d == "@yearly" || d == "@annually") return SchedulePtr(Make(1, 1, 1, 1 << 1, 1 << 1, all_dow, loc));
  if (d == "@monthly") return SchedulePtr(Make(1, 1, 1, 1 << 1, all_mo, all_dow, loc));
  if (d == "@weekly") return SchedulePtr(Make(1, 1, 1, all_dom, all_mo, 1, loc));
  if (d == "@daily" || d == "@midnight") return SchedulePtr(Make(1, 1, 1, all_dom, all_mo, all_dow, loc));
  if (d == "@hourly") return SchedulePtr(Make(1, 1, all_h, all_dom, all_mo, all_dow, loc));
  constexpr std::string_view kEvery = "@every ";
  // loc plays no part here, since a fixed delay does not depend on wall time.
  if (d.substr(0, kEvery.size()) == kEvery) {
    const auto text = Trim(d.substr(kEvery.size()));
    auto dur = ParseDuration(text);
    if (dur.err) return errors::Plain(fmt::format("failed to parse duration {}: {}", d, dur.err.Text()));
    return SchedulePtr(Every(dur.value()));
  }
  return errors::Plain(fmt::format("unrecognized descriptor: {}", d));
}

// Civil-field search state: each Bump moves one field on, carries, and clears the finer fields.
struct Cursor {
  int64_t y;
  int mo, d, h, mi, s;
  void BumpMonth() {
    d = 1;
    h = mi = s = 0;
    if (++mo > 12) {
      mo = 1;
      ++y;
    }
  }
  void BumpDay() {
    h = mi = s = 0;
    // The length is that of the current month, so February 29 is reached only in leap years.
    if (++d > timex::detail::DaysIn(y, mo)) BumpMonth();
  }
  void BumpHour() {
    mi = s = 0;
    if (++h > 23) BumpDay();
  }
  void BumpMinute() {
    s = 0;
    if (++mi > 59) BumpHour();
  }
  void BumpSecond() {
    if (++s > 59) BumpMinute();
  }
  int WeekdayFromSunday() const {
    const auto days = static_cast<int64_t>(timex::detail::DaysFromCivil(y, mo, d));
    // The offset fits a day count whose day 0 is Thursday 1970-01-01: 0 + 4 gives 4, Thursday in
    // the numbering of kDowBounds.
    return static_cast<int>(timex::detail::FloorMod(days + 4, 7));
  }
};

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

}  // namespace

Time SpecSchedule::Next(Time t) const {
  using namespace std::chrono;
  // Starting at the next whole second makes the result strictly later than t: both 10:00:00.0 and
  // 10:00:00.4 begin the search at 10:00:01.
  const Time from = floor<seconds>(t) + seconds(1);
  const CivilTime c = Location.Civil(from);
  Cursor cur{c.Year,
             static_cast<int>(c.Month),
             static_cast<int>(c.Day),
             static_cast<int>(c.Hour),
             static_cast<int>(c.Minute),
             static_cast<int>(c.Second)};
  // Bounds the search for dates that never come, such as February 30.
  const int64_t year_limit = c.Year + 5;
  auto day_matches = [this](const Cursor& k) {
    const bool dom = Has(Dom, k.d), dow = Has(Dow, k.WeekdayFromSunday());
    // With day 1 and "mon" a run falls on the 1st and also on every Monday. With "*" and "mon" the
    // day of month is always true, so AND leaves just the Mondays.
    if ((Dom & kStarBit) || (Dow & kStarBit)) return dom && dow;
    return dom || dow;
  };
  // Fields are tested from coarse to fine, and each bump restarts the tests because it may have
  // carried. For 09:30:00 daily, starting at 10:15:20, the hour climbs past 23, the day moves on,
  // and then hour and minute climb from 00:00:00 to 09:30:00.
  while (cur.y <= year_limit) {
    if (!Has(Month, cur.mo)) {
      cur.BumpMonth();
    } else if (!day_matches(cur)) {
      cur.BumpDay();
    } else if (!Has(Hour, cur.h)) {
      cur.BumpHour();
    } else if (!Has(Minute, cur.mi)) {
      cur.BumpMinute();
    } else if (!Has(Second, cur.s)) {
      cur.BumpSecond();
    } else {
      const Time r = Location.FromCivil(cur.y, cur.mo, cur.d, cur.h, cur.mi, cur.s);
      const CivilTime back = Location.Civil(r);
      // A wall time the zone skips, or the first pass of a repeated hour already behind us: look further.
      if (r > t && back.Hour == cur.h && back.Minute == cur.mi && back.Day == cur.d) return r;
      // Goes on from the next wall second, so a daily 02:30:00 run whose hour is skipped by a
      // clock change moves to the following day.
      cur.BumpSecond();
    }
  }
  return Time{};
}

// Strictly later than t because Delay is at least one second: from 10:00:00.7 with a delay of 5
// the result is 10:00:05.
Time ConstantDelaySchedule::Next(Time t) const { return std::chrono::floor<std::chrono::seconds>(t) + Delay; }

std::shared_ptr<const ConstantDelaySchedule> Every(std::chrono::nanoseconds d) {
  auto s = std::make_shared<ConstantDelaySchedule>();
  // 1.9s becomes 1s; zero and negative durations are raised to 1s as well.
  s->Delay = std::max(std::chrono::seconds(1), std::chrono::floor<std::chrono::seconds>(d));
  return s;
}

Parser::Parser(unsigned options, timex::Location default_location)
    : options_(options), loc_(std::move(default_location)) {}

Parser SecondParser(timex::Location default_location) {
  return Parser(kSecond | kMinute | kHour | kDom | kMonth | kDow | kDescriptor, std::move(default_location));
}

Result<SchedulePtr> Parser::Parse(std::string_view spec) const {
  spec = Trim(spec);
  if (spec.empty()) return errors::Plain("empty spec string");
  timex::Location loc = loc_;
  if (spec.substr(0, 3) == "TZ=" || spec.substr(0, 8) == "CRON_TZ=") {
    const size_t eq = spec.find('=');
    size_t sp = eq;
    while (sp < spec.size() && !std::isspace(static_cast<unsigned char>(spec[sp]))) ++sp;
    // For "TZ=UTC 0 0 9 * * *", eq is 2 and sp is 6, so the name is the 3 characters from index 3.
    const std::string_view name = spec.substr(eq + 1, sp - eq - 1);
    auto l = timex::Location::Load(name);
    if (l.err) return errors::Plain(fmt::format("provided bad location {}: {}", name, l.err.Text()));
    loc = l.value();
    spec = Trim(spec.substr(sp));
  }
  // spec can be empty again here, when only a zone was given; it then fails the field count below.
  if (!spec.empty() && spec.front() == '@') {
    if (!(options_ & kDescriptor)) return errors::Plain(fmt::format("parser does not accept descriptors: {}", spec));
    return ParseDescriptor(spec, loc);
  }

  // Field order is fixed; optional fields may be left out from the ends.
  const unsigned places[] = {kSecond, kMinute, kHour, kDom, kMonth, kDow};
  int min = 0, max = 0;
  for (unsigned p : places) {
    if (options_ & p) {
      ++min;
      ++max;
    }
  }
  if (options_ & kSecondOptional) ++max;
  if (options_ & kDowOptional) ++max;
  auto fields = Fields(spec);
  const int count = static_cast<int>(fields.size());
  if (count < min || count > max) {
    if (min == max) {
      return errors::Plain(fmt::format("expected exactly {} fields, found {}: {}", min, count, Show(fields)));
    }
    return errors::Plain(fmt::format("expected {} to {} fields, found {}: {}", min, max, count, Show(fields)));
  }
  // Optional fields that were written are taken seconds first; the others get their defaults.
  int extra = count - min;
  std::vector<std::string_view> full;
  size_t next = 0;
  for (unsigned p : places) {
    bool present = (options_ & p) != 0;
    if (!present && ((p == kSecond && (options_ & kSecondOptional)) || (p == kDow && (options_ & kDowOptional))) &&
        extra > 0) {
      present = true;
      --extra;
    }
    if (present) {
      full.push_back(fields[next++]);
    } else {
      // Seconds default to 0, since "*" would fire every second of a matching minute. The "*" for
      // a weekday carries the star bit, leaving the day of month to decide alone.
      full.push_back(p == kSecond ? std::string_view("0") : std::string_view("*"));
    }
  }
  // Must stay in the same order as places, because full, bounds and bits share one index.
  const Bounds* bounds[] = {&kSeconds, &kMinutes, &kHours, &kDomBounds, &kMonths, &kDowBounds};
  uint64_t bits[6];
  for (int i = 0; i < 6; ++i) {
    auto r = ParseField(full[static_cast<size_t>(i)], *bounds[i]);
    if (r.err) return r.err;
    bits[i] = r.value();
  }
  return SchedulePtr(Make(bits[0], bits[1], bits[2], bits[3], bits[4], bits[5], loc));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // s is consumed while parsing, so errors quote this copy.
  const std::string orig(s);
  auto bad = [&] { return errors::Plain(fmt::format("time: invalid duration \"{}\"", orig)); };
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  // Each pass takes one number with its unit and adds it up: "1h30m" is 3600e9 + 30 * 60e9 =
  // 5400e9 ns.
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return bad();
    // The unit runs to the next digit or dot, so "ms" is not taken for "m", and the blank in "1h
    // 30m" makes the unit "h ", which is unknown.
    const size_t u = i;
    while (i < s.size() && s[i] != '.' && !std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    const std::string_view unit = s.substr(u, i - u);
    long double mult = 0;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else if (unit.empty()) {
      return errors::Plain(fmt::format("time: missing unit in duration \"{}\"", orig));
    } else {
      return errors::Plain(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, orig));
    }
    total += v * mult;
    // Checked after every term, before the conversion to int64_t below, where an oversized value
    // would be undefined behavior.
    if (total > static_cast<long double>(INT64_MAX)) return bad();
    s.remove_prefix(i);
  }
  // Drops any fraction of a nanosecond: "1.5ns" gives 1.
  const auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace dms::cron

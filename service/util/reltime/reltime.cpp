/*
 * Turns one text such as "前3天" or "now - 3d" into a half-open range of instants around a given
 * now. ReadValue decides which form the text has and hands it to a reader, which cuts out the
 * count and the unit and passes them to ComputeRange. ComputeRange splits now into local calendar
 * fields and lets the timex helpers move one field by the count and carry the rest. A text that
 * cannot be read comes back as a Reading whose kind says why. Nothing is kept between calls.
 */
#include "service/util/reltime/reltime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "service/util/numberx/numberx.h"

namespace dms::reltime {
namespace {

// In UTF-8 each of these characters takes three bytes, and the sizes below are in bytes. "当前" ends
// with "前" but does not begin with it, so the prefix test for "前" in ReadValue cannot catch a "当前"
// text.
constexpr std::string_view kBack = "前";
constexpr std::string_view kForward = "后";
constexpr std::string_view kCurrentWord = "当前";

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Whole Unix seconds a time point holds, with two days of margin so a zone offset stays inside.
constexpr int64_t kMinSeconds = -9223372036LL + 2 * 86400;
constexpr int64_t kMaxSeconds = 9223372036LL - 2 * 86400;

// Count arithmetic saturates: a saturated count is already far beyond the clamped calendar range, so the
// result is the same as with exact arithmetic.
int64_t clampWide(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}
int64_t neg(int64_t n) { return clampWide(-static_cast<__int128>(n)); }
int64_t mul(int64_t a, int64_t b) { return clampWide(static_cast<__int128>(a) * b); }
int64_t add(int64_t a, int64_t b) { return clampWide(static_cast<__int128>(a) + b); }

// Unix seconds of now (floored) moved by delta seconds, as a whole-second time.
Time shiftSeconds(Time now, int64_t delta) {
  // Flooring, unlike truncation, also moves times before 1970 to the earlier second: half a second
  // before the epoch becomes -1, not 0.
  const int64_t s = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  __int128 r = static_cast<__int128>(s) + delta;
  if (r < kMinSeconds) r = kMinSeconds;
  if (r > kMaxSeconds) r = kMaxSeconds;
  return Time(std::chrono::seconds(static_cast<int64_t>(r)));
}

// Seconds have no boundary apart from now, so the boundary and from-now modes agree. Only the
// moved end loses its fraction: with now at 10:00:00.7, five seconds back runs from 09:59:55 to
// 10:00:00.7.
Range secondRange(Mode mode, int64_t n, Time now) {
  switch (mode) {
    case Mode::kCurrent:
      return {now, shiftSeconds(now, 1)};
    case Mode::kBackBoundary:
    case Mode::kBackFromNow:
      return {shiftSeconds(now, neg(n)), now};
    case Mode::kForwardBoundary:
    case Mode::kForwardFromNow:
      return {now, shiftSeconds(now, n)};
  }
  return {now, now};
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Every non-overlapping occurrence of `old` removed, scanning left to right once.
std::string removeAll(std::string_view s, std::string_view old) {
  std::string out;
  // An empty `old` would be found at pos every time without moving it, and the loop would never
  // end.
  if (old.empty()) return std::string(s);
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(old, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    pos = hit + old.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Each blank ends a part, so two blanks in a row leave an empty part between them and change the
// part count that readNow relies on. The parts are views into s and must not outlive it.
std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(' ', pos);
    if (hit == std::string_view::npos) break;
    parts.push_back(s.substr(pos, hit - pos));
    pos = hit + 1;
  }
  parts.push_back(s.substr(pos));
  return parts;
}

Reading rangeReading(Unit unit, Mode mode, int64_t n, Time now, bool nowExpression) {
  Reading r;
  r.kind = Reading::Kind::kRange;
  r.range = ComputeRange(unit, mode, n, now);
  r.unit = unit;
  r.mode = mode;
  r.count = n;
  r.nowExpression = nowExpression;
  return r;
}

Reading kindReading(Reading::Kind kind, bool nowExpression) {
  Reading r;
  r.kind = kind;
  r.nowExpression = nowExpression;
  return r;
}

Reading countError(std::string why, bool nowExpression) {
  Reading r = kindReading(Reading::Kind::kCountError, nowExpression);
  r.countError = std::move(why);
  return r;
}

// "前" / "后" N unit, optionally ending in "当前".
Reading readCounted(std::string_view value, std::string_view prefix, bool back, Time now) {
  // Traced for "前3天当前": the tail is cut to leave "前3天", the number is "3", and removing "前3"
  // leaves the unit "天", which gives kBackFromNow with a count of 3. Without the tail the same
  // text gives kBackBoundary.
  std::string text(value);
  bool fromNow = false;
  if (value.size() >= kCurrentWord.size() && endsWith(value, kCurrentWord)) {
    text = removeAll(value, kCurrentWord);
    fromNow = true;
  }
  // The expression also takes a sign and a decimal part, and ParseCount then decides: "前-3天"
  // counts -3, while "前1.5天" is a count error because of the point.
  const std::string number = numberx::GetNumberExp(text);
  std::string why;
  const auto n = ParseCount(number, &why);
  // The count is checked before the unit, so a text without digits such as "前天" is a count error
  // and not an unknown unit.
  if (!n) return countError(std::move(why), false);
  std::string prefixed(prefix);
  prefixed += number;
  // Prefix and number are removed as one piece, so they must stand side by side. In "前x3天" the
  // piece "前3" does not occur, the whole text stays and no unit matches it.
  const auto unit = UnitFromWord(removeAll(text, prefixed));
  if (!unit) return kindReading(Reading::Kind::kUnknownUnit, false);
  Mode mode = back ? (fromNow ? Mode::kBackFromNow : Mode::kBackBoundary)
                   : (fromNow ? Mode::kForwardFromNow : Mode::kForwardBoundary);
  return rangeReading(*unit, mode, *n, now, false);
}

Reading readCurrent(std::string_view value, Time now) {
  const auto unit = UnitFromWord(removeAll(value, kCurrentWord));
  if (!unit) return kindReading(Reading::Kind::kUnknownUnit, false);
  return rangeReading(*unit, Mode::kCurrent, 0, now, false);
}

bool isNowExpression(std::string_view value) {
  return value.find(' ') != std::string_view::npos && value.find("now") != std::string_view::npos &&
         value.find('(') == std::string_view::npos;
}

Reading readNow(std::string_view value, Time now) {
  const auto parts = splitBlanks(value);
  if (parts.size() == 2) {
    const auto unit = UnitFromLetter(parts[1]);
    if (!unit) return kindReading(Reading::Kind::kUnknownUnit, true);
    return rangeReading(*unit, Mode::kCurrent, 0, now, true);
  }
  if (parts.size() != 3 || (parts[1] != "+" && parts[1] != "-")) return kindReading(Reading::Kind::kMalformed, true);
  const bool back = parts[1] == "-";
  // Exactly "now" counts from the instant itself. Another first part, such as "now/d", counts from
  // the start of the current unit: "now/d - 3d" is kBackBoundary with 3 days.
  const bool fromNow = parts[0] == "now";
  const std::string number = numberx::GetNumberExp(parts[2]);
  std::string why;
  const auto n = ParseCount(number, &why);
  if (!n) return countError(std::move(why), true);
  const auto unit = UnitFromLetter(removeAll(parts[2], number));
  if (!unit) return kindReading(Reading::Kind::kUnknownUnit, true);
  Mode mode = back ? (fromNow ? Mode::kBackFromNow : Mode::kBackBoundary)
                   : (fromNow ? Mode::kForwardFromNow : Mode::kForwardBoundary);
  return rangeReading(*unit, mode, *n, now, true);
}

// Time points cover only the years 1678 to 2261. A timestamp of another four-digit year is read in the year of
// the same 400-year Gregorian cycle inside 1800..2199, whose calendar is identical, so its text comes out exact.
bool readLiteral(std::string_view value, Time* t, std::string* text) {
  std::string shifted(value);
  int64_t shift = 0;
  if (value.size() >= 4 &&
      std::all_of(value.begin(), value.begin() + 4, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    const int64_t year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
    if (year < 1800 || year > 2199) {
      const int64_t rest = year % 400;  // the calendar repeats every 400 years
      // Year 1500 has the rest 300 and is read as 1900 with a shift of -400; year 9999 has the
      // rest 399 and is read as 1999 with a shift of 8000.
      const int64_t inCycle = rest >= 200 ? 1600 + rest : 2000 + rest;
      shift = year - inCycle;
      const std::string digits = std::to_string(inCycle);
      // Four digits replace four digits, so the text keeps its length, from which
      // timex::FormatTimeFormat picks the layout.
      shifted.replace(0, 4, digits);
    }
  }
  auto parsed = timex::ParseLocalTime(shifted);
  if (parsed.err) return false;
  // The shift is added back to the year field and not to the instant. Date clamps a year such as
  // 9999 to what a time point holds, but the text below is printed from the fields and keeps 9999.
  const timex::CivilTime c = timex::LocalCivil(parsed.value());
  *t = shift == 0 ? parsed.value()
                  : timex::Date(c.Year + shift, c.Month, c.Day, c.Hour, c.Minute, c.Second, c.Nanosecond);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(c.Year + shift),
                static_cast<long long>(c.Month), static_cast<long long>(c.Day), static_cast<long long>(c.Hour),
                static_cast<long long>(c.Minute), static_cast<long long>(c.Second));
  *text = buf;
  return true;
}

}  // namespace

// The timex helpers count in opposite directions, which decides where neg is applied. The
// GetLastServeral helpers and GetUnixToOldYearTime subtract their count, so forward modes negate
// it; the GetFuture helpers and GetUnixToNewTimeDay add it, so backward modes negate it. Boundary
// modes zero the smaller fields, while from-now modes pass on those of now.
Range ComputeRange(Unit unit, Mode mode, int64_t n, Time now) {
  using namespace timex;
  if (unit == Unit::kSecond) return secondRange(mode, n, now);
  const CivilTime c = LocalCivil(now);
  const int64_t w = c.Weekday;          // Monday 1 .. Sunday 7
  const int64_t q = (c.Month - 1) % 3;  // months since the quarter's first month
  switch (unit) {
    case Unit::kSecond:
      break;
    case Unit::kMinute:
      switch (mode) {
        case Mode::kCurrent:
          return {GetFutureMinuteTime(now, 0), GetFutureMinuteTime(now, 1)};
        case Mode::kBackBoundary:
          // At 10:30:45 with n = 5 this runs from 10:25:00 to 10:30:00; kBackFromNow below runs
          // from 10:25:45 to now.
          return {GetLastServeralMinuteFromZero(now, n), GetLastServeralMinuteFromZero(now, 0)};
        case Mode::kBackFromNow:
          return {GetFutureMinuteTimeSpecific(now, neg(n), c.Second), now};
        case Mode::kForwardBoundary:
          return {GetLastServeralMinuteFromZero(now, 0), GetLastServeralMinuteFromZero(now, neg(n))};
        case Mode::kForwardFromNow:
          return {now, GetFutureMinuteTimeSpecific(now, n, c.Second)};
      }
      break;
    case Unit::kHour:
      switch (mode) {
        case Mode::kCurrent:
          return {GetFutureHourTime(now, 0), GetFutureHourTime(now, 1)};
        case Mode::kBackBoundary:
          return {GetLastServeralHoursFromZero(now, n), GetLastServeralHoursFromZero(now, 0)};
        case Mode::kBackFromNow:
          return {GetFutureHourTimeSpecific(now, neg(n), c.Minute, c.Second), now};
        case Mode::kForwardBoundary:
          return {GetLastServeralHoursFromZero(now, 0), GetLastServeralHoursFromZero(now, neg(n))};
        case Mode::kForwardFromNow:
          return {now, GetFutureHourTimeSpecific(now, n, c.Minute, c.Second)};
      }
      break;
    case Unit::kDay:
    case Unit::kWeek: {
      // A week is seven days counted from Monday; a day counts from today.
      const int64_t days = unit == Unit::kWeek ? mul(n, 7) : n;
      const int64_t first = unit == Unit::kWeek ? 1 - w : 0;
      const int64_t span = unit == Unit::kWeek ? 7 : 1;
      switch (mode) {
        case Mode::kCurrent:
          return {GetFutureDayTime(now, first), GetFutureDayTime(now, first + span)};
        case Mode::kBackBoundary:
          // On Wednesday the 24th, two weeks back gives 14 days and the offsets -16 and -2: from
          // the 8th to the 22nd, both Mondays.
          return {GetUnixToNewTimeDay(now, add(first, neg(days))), GetUnixToNewTimeDay(now, first)};
        case Mode::kBackFromNow:
          return {GetFutureDayTimeSpecific(now, neg(days), c.Hour, c.Minute, c.Second), now};
        case Mode::kForwardBoundary:
          return {GetUnixToNewTimeDay(now, first), GetUnixToNewTimeDay(now, add(first, days))};
        case Mode::kForwardFromNow:
          return {now, GetFutureDayTimeSpecific(now, days, c.Hour, c.Minute, c.Second)};
      }
      break;
    }
    case Unit::kMonth:
    case Unit::kQuarter: {
      // A quarter is three months counted from its first month; a month counts from the current one.
      const int64_t months = unit == Unit::kQuarter ? mul(n, 3) : n;
      const int64_t back = unit == Unit::kQuarter ? q : 0;
      const int64_t span = unit == Unit::kQuarter ? 3 : 1;
      switch (mode) {
        case Mode::kCurrent:
          return {GetFutureMonthTime(now, -back), GetFutureMonthTime(now, span - back)};
        case Mode::kBackBoundary:
          // Counts here are months to go back. One quarter back in November gives 4 and 1: from 1
          // July to 1 October.
          return {GetUnixToOldYearTime(now, 0, add(back, months)), GetUnixToOldYearTime(now, 0, back)};
        case Mode::kBackFromNow:
          // The day is kept and carries if the month is too short: 31 March moved back one month
          // is 31 February, that is 3 March, or 2 March in a leap year.
          return {GetFutureMonthTimeSpecific(now, neg(months), c.Day, c.Hour, c.Minute, c.Second), now};
        case Mode::kForwardBoundary:
          return {GetUnixToOldYearTime(now, 0, back), GetUnixToOldYearTime(now, 0, add(back, neg(months)))};
        case Mode::kForwardFromNow:
          return {now, GetFutureMonthTimeSpecific(now, months, c.Day, c.Hour, c.Minute, c.Second)};
      }
      break;
    }
    case Unit::kYear:
      switch (mode) {
        case Mode::kCurrent:
          return {GetFutureYearTime(now, 0), GetFutureYearTime(now, 1)};
        case Mode::kBackBoundary:
          return {GetUnixToOldYearTime(now, n, c.Month - 1), GetUnixToOldYearTime(now, 0, c.Month - 1)};
        case Mode::kBackFromNow:
          return {GetFutureYearTimeSpecific(now, neg(n), c.Month, c.Day, c.Hour, c.Minute, c.Second), now};
        case Mode::kForwardBoundary:
          return {GetUnixToOldYearTime(now, 0, c.Month - 1), GetUnixToOldYearTime(now, neg(n), c.Month - 1)};
        case Mode::kForwardFromNow:
          return {now, GetFutureYearTimeSpecific(now, n, c.Month, c.Day, c.Hour, c.Minute, c.Second)};
      }
      break;
  }
  return {now, now};
}

std::optional<Range> FixedWordRange(std::string_view value, Time now) {
  using timex::GetFutureYearTime;
  using timex::GetUnixToNewTimeDay;
  // The words are all two characters of three UTF-8 bytes, so other lengths are turned away before
  // any comparison.
  if (value.size() != 6) return std::nullopt;
  if (value == "今天") return Range{GetUnixToNewTimeDay(now, 0), GetUnixToNewTimeDay(now, 1)};
  if (value == "昨天") return Range{GetUnixToNewTimeDay(now, -1), GetUnixToNewTimeDay(now, 0)};
  if (value == "明天") return Range{GetUnixToNewTimeDay(now, 1), GetUnixToNewTimeDay(now, 2)};
  const int64_t w = timex::Weekday(now);
  // On a Wednesday w is 3: this week runs from offset -2 to 5 and last week from -9 to -2, so the
  // two meet at this Monday without a gap.
  if (value == "本周") return Range{GetUnixToNewTimeDay(now, 1 - w), GetUnixToNewTimeDay(now, 8 - w)};
  if (value == "上周") return Range{GetUnixToNewTimeDay(now, -6 - w), GetUnixToNewTimeDay(now, 1 - w)};
  if (value == "今年") return Range{GetFutureYearTime(now, 0), GetFutureYearTime(now, 1)};
  if (value == "去年") return Range{GetFutureYearTime(now, -1), GetFutureYearTime(now, 0)};
  if (value == "明年") return Range{GetFutureYearTime(now, 1), GetFutureYearTime(now, 2)};
  return std::nullopt;
}

// No measure word is accepted: "前3个月" leaves "个月" and is an unknown unit.
std::optional<Unit> UnitFromWord(std::string_view text) {
  if (text == "秒") return Unit::kSecond;
  if (text == "分") return Unit::kMinute;
  if (text == "时") return Unit::kHour;
  if (text == "天") return Unit::kDay;
  if (text == "周") return Unit::kWeek;
  if (text == "月") return Unit::kMonth;
  if (text == "年") return Unit::kYear;
  if (text == "季度") return Unit::kQuarter;
  return std::nullopt;
}

std::optional<Unit> UnitFromLetter(std::string_view text) {
  if (text.size() != 1) return std::nullopt;
  switch (text[0]) {
    case 's':
      return Unit::kSecond;
    case 'm':
      return Unit::kMinute;
    case 'h':
      return Unit::kHour;
    case 'd':
      return Unit::kDay;
    case 'w':
      return Unit::kWeek;
    case 'M':
      return Unit::kMonth;
    case 'Q':
      return Unit::kQuarter;
    case 'Y':
      return Unit::kYear;
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> ParseCount(std::string_view text, std::string* error) {
  auto fail = [&](std::string_view reason) -> std::optional<int64_t> {
    if (error) {
      *error = "parsing \"";
      *error += text;
      *error += "\": ";
      *error += reason;
    }
    return std::nullopt;
  };
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return fail("invalid syntax");
  // Accumulate towards the negative side, which holds one more value than the positive side.
  __int128 v = 0;
  // Once set, the value stops growing but the scan goes on, so a wrong character after too many
  // digits is still reported as invalid syntax and not as out of range.
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch < '0' || ch > '9') return fail("invalid syntax");
    if (!overflow) {
      v = v * 10 + (ch - '0');
      // One more than kMax passes here because "-9223372036854775808" is a valid count; without
      // the minus sign the check after the loop refuses it.
      if (v > static_cast<__int128>(kMax) + 1) overflow = true;
    }
  }
  if (overflow || (!negative && v > kMax)) return fail("value out of range");
  return static_cast<int64_t>(negative ? -v : v);
}

Reading ReadValue(std::string_view value, Time now, bool withNowExpressions) {
  if (auto fixed = FixedWordRange(value, now)) {
    Reading r;
    r.kind = Reading::Kind::kFixedWord;
    r.range = *fixed;
    return r;
  }
  if (value.empty()) return kindReading(Reading::Kind::kEmpty, false);
  // When the caller does not ask for them, a text such as "now - 3d" falls through to the literal
  // reader and ends as kNotTime.
  if (withNowExpressions && isNowExpression(value)) return readNow(value, now);
  if (value.size() >= kBack.size() && startsWith(value, kBack)) return readCounted(value, kBack, true, now);
  if (startsWith(value, kForward)) return readCounted(value, kForward, false, now);
  if (value.size() >= kCurrentWord.size() && startsWith(value, kCurrentWord)) return readCurrent(value, now);
  Reading r;
  if (!readLiteral(value, &r.literal, &r.literalText)) return kindReading(Reading::Kind::kNotTime, false);
  r.kind = Reading::Kind::kLiteral;
  return r;
}

std::string TimeText(Time t) { return timex::FormatDateTime(t); }

}  // namespace dms::reltime

// Relative time ranges: the eight units, the five modes and the eight fixed words, computed on local calendar
// fields, plus the reading of one relative time text down to a unit, a mode and a count.
//
// Both filter converters (the store's and the flow's) use this one computation and this one reading; each keeps
// its own encoding of the outcome (nulls or empty texts, time values or texts) and its own log lines.
//
// Every range of one reading comes from the single `now` the caller passes: nothing here reads the clock.
// Counts are signed 64-bit and used with their sign; calendar fields carry as the calendar does, and results
// beyond what a time point can hold are clamped to its range (see timex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/util/timex/timex.h"

namespace dms::reltime {

using Time = timex::Time;

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

enum class Mode {
  kCurrent,          // the unit holding now
  kBackBoundary,     // N units before the current unit's start, up to that start
  kBackFromNow,      // now moved back N units, up to now
  kForwardBoundary,  // the current unit's start, up to N units after it
  kForwardFromNow,   // now, up to now moved forward N units
};

// A half-open range [start, end). A negative count gives start after end; nothing swaps the ends.
struct Range {
  Time start;
  Time end;
  bool operator==(const Range&) const = default;
};

// The range of a unit in a mode (n is ignored in kCurrent). Ends at "now" are `now` itself, fraction included;
// every other end is a whole second. Never fails.
Range ComputeRange(Unit unit, Mode mode, int64_t n, Time now);

// The eight fixed words ("今天", "昨天", "明天", "本周", "上周", "今年", "去年", "明年"), matched against the
// whole value. The three year words are calendar years: 1 January of this, last or next year up to the
// following 1 January.
std::optional<Range> FixedWordRange(std::string_view value, Time now);

// Unit words ("秒", "分", "时", "天", "周", "月", "年", "季度") and letters ("s", "m", "h", "d", "w", "M", "Q",
// "Y"); the whole text must be one of them.
std::optional<Unit> UnitFromWord(std::string_view text);
std::optional<Unit> UnitFromLetter(std::string_view text);

// A count: an optional sign and one or more ASCII digits, within the signed 64-bit range. On failure `error`
// quotes the text and says whether its syntax is invalid or its value out of range.
std::optional<int64_t> ParseCount(std::string_view text, std::string* error);

// What one text value reads as, in recognition order: fixed word, empty, "now" expression (only when asked
// for), the prefixes "前", "后" and "当前", and last a literal timestamp.
struct Reading {
  enum class Kind {
    kFixedWord,    // range holds the fixed word's range
    kEmpty,        // the empty text
    kRange,        // a counted, current or "now" form with a known unit: range holds it
    kUnknownUnit,  // a valid form whose unit text is no unit
    kMalformed,    // a "now" expression of an unusable shape
    kCountError,   // the count is not a signed 64-bit integer: countError says why
    kLiteral,      // a timestamp text: literal holds the local time it names
    kNotTime,      // none of the above: the text does not parse as a timestamp
  };
  Kind kind = Kind::kNotTime;
  Range range{};
  Time literal{};           // kLiteral, clamped to what a time point holds
  std::string literalText;  // kLiteral: its "YYYY-MM-DD hh:mm:ss" local text, exact for any four-digit year
  std::string countError;
  bool nowExpression = false;  // the value was read as a "now" expression
  Unit unit = Unit::kSecond;   // kRange: the unit, mode and count that gave the range
  Mode mode = Mode::kCurrent;
  int64_t count = 0;
};

Reading ReadValue(std::string_view value, Time now, bool withNowExpressions);

// "2006-01-02 15:04:05"-shaped local text of t, to the second (the fraction is cut off).
std::string TimeText(Time t);

}  // namespace dms::reltime

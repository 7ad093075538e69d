// Calendar helpers in the host's local time zone, time zones, and reading of timestamp texts.
//
// Instants are system_clock time points. Every instant a helper builds from calendar fields has 0 nanoseconds
// (except a parsed fraction) and names a wall-clock time in the local zone. Counts are signed 64-bit: overflow in
// any field carries into the larger ones, and results beyond the range a time point can hold are clamped to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"

namespace dms::timex {

using Time = std::chrono::system_clock::time_point;

// Where "now" comes from. Tests install a fixed clock; an empty function restores the system clock.
using NowFunc = std::function<Time()>;
void SetNowFunc(NowFunc fn);
Time Now();

// Broken-down wall-clock fields of an instant in some zone.
struct CivilTime {
  int64_t Year = 1970;
  int64_t Month = 1;  // 1..12
  int64_t Day = 1;    // 1..31
  int64_t Hour = 0;
  int64_t Minute = 0;
  int64_t Second = 0;
  int64_t Nanosecond = 0;
  int64_t Weekday = 4;        // 1 = Monday .. 7 = Sunday
  int64_t OffsetSeconds = 0;  // east of UTC
  bool operator==(const CivilTime&) const = default;
};

namespace detail {
class Zone;
}

// A time zone: the host's local zone, UTC, a fixed offset or a zone loaded from the zone database.
class Location {
 public:
  // The host's local zone (TZ / /etc/localtime through the C library).
  static Location Local();
  static Location UTC();
  static Location Fixed(std::string name, int offset_seconds);
  // "" and "UTC" give UTC, "Local" the local zone, anything else an IANA name such as "Asia/Shanghai".
  static Result<Location> Load(std::string_view name);

  Location();  // UTC
  const std::string& Name() const;
  // The wall-clock fields of t in this zone.
  CivilTime Civil(Time t) const;
  // The same for a count of seconds since the Unix epoch, over the whole 64-bit range (a time point holds only
  // the years 1677 to 2262).
  CivilTime CivilAt(int64_t unixSeconds) const;
  // The instant of the given wall-clock fields in this zone, carrying overflow in every field. A wall-clock time
  // skipped by a zone change is read with the offset before the change; a repeated one names its first occurrence.
  Time FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                 int64_t nanosecond = 0) const;

  const detail::Zone* zone() const { return z_.get(); }

 private:
  explicit Location(std::shared_ptr<const detail::Zone> z) : z_(std::move(z)) {}
  std::shared_ptr<const detail::Zone> z_;
};

// Shorthands in the local zone.
CivilTime LocalCivil(Time t);
Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
          int64_t nanosecond = 0);
// 1 = Monday .. 7 = Sunday, in the local zone.
int64_t Weekday(Time t);
// Monday 00:00:00 of the local week holding t.
Time GetWeekStartDay(Time t);

// Relative to now (the forms with `now` take one reading of the clock from the caller).
// Start of the hour i hours before the current hour.
Time GetLastServeralHoursFromZero(int64_t i);
Time GetLastServeralHoursFromZero(Time now, int64_t i);
// Start of the minute i minutes before the current minute.
Time GetLastServeralMinuteFromZero(int64_t i);
Time GetLastServeralMinuteFromZero(Time now, int64_t i);
// Local midnight i days after today (before it when i < 0).
Time GetUnixToNewTimeDay(int64_t i);
Time GetUnixToNewTimeDay(Time now, int64_t i);
// The 1st, 00:00, of the month `month` months before the current month, i years back.
Time GetUnixToOldYearTime(int64_t i, int64_t month);
Time GetUnixToOldYearTime(Time now, int64_t i, int64_t month);

// Relative to a reference instant, read in the local zone.
Time GetFutureDayTimeSpecific(Time ref, int64_t i, int64_t hour, int64_t minute, int64_t second);
Time GetFutureMinuteTimeSpecific(Time ref, int64_t i, int64_t second);
Time GetFutureHourTimeSpecific(Time ref, int64_t i, int64_t minute, int64_t second);
Time GetFutureMonthTimeSpecific(Time ref, int64_t i, int64_t day, int64_t hour, int64_t minute, int64_t second);
Time GetFutureYearTimeSpecific(Time ref, int64_t i, int64_t month, int64_t day, int64_t hour, int64_t minute,
                               int64_t second);
Time GetFutureDayTime(Time ref, int64_t i);
Time GetFutureMinuteTime(Time ref, int64_t i);
Time GetFutureHourTime(Time ref, int64_t i);
Time GetFutureMonthTime(Time ref, int64_t i);
Time GetFutureYearTime(Time ref, int64_t i);
// 00:00 of the last day of the reference's month.
Time GetLastDayOfMonth(Time ref);

// The layout of a timestamp text: elements and literal texts.
struct TimePattern {
  enum class Kind { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kLiteral };
  struct Element {
    Kind kind;
    std::string text;  // kLiteral: the text to match
    int digits = 0;    // kFraction: exact number of digits
    bool operator==(const Element&) const = default;
  };
  std::vector<Element> elements;

  // A readable form such as YYYY-MM-DDThh:mm:ss.fff"Z" (literals other than separators quoted).
  std::string String() const;
  bool operator==(const TimePattern&) const = default;
};

// Guesses the layout of a time text from its length and letters. Never fails.
TimePattern FormatTimeFormat(std::string_view text);
// Reads value by the pattern as a wall-clock time in loc; a "Z" or an offset in the value is matched as text and
// not applied.
Result<Time> ConvertStringToTime(const TimePattern& pattern, std::string_view value, const Location& loc);
// ConvertStringToTime(FormatTimeFormat(text), text, Location::Local()).
Result<Time> ParseLocalTime(std::string_view text);

// "2006-01-02 15:04:05"-shaped text (zero-padded, 24-hour clock) of t in the local zone.
std::string FormatDateTime(Time t);
// RFC 3339 text of t in loc, to the second: date, "T", time, then "Z" for a zero offset or "+hh:mm"/"-hh:mm".
std::string FormatRFC3339(Time t, const Location& loc = Location::Local());
// The same two texts of Unix seconds, for instants beyond a time point's range.
std::string FormatDateTimeAt(int64_t unixSeconds, const Location& loc = Location::Local());
std::string FormatRFC3339At(int64_t unixSeconds, const Location& loc = Location::Local());
// Whether Unix seconds name a wall-clock time of the years 0000 to 9999 in loc: the years that RFC 3339 texts (and
// the stores' time columns) can hold.
bool InTextRange(int64_t unixSeconds, const Location& loc = Location::Local());

}  // namespace dms::timex

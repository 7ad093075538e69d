// Schedules and the expression grammar of the scheduler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/timex/timex.h"

namespace dms::cron {

using Time = timex::Time;

// When a job runs next. Next returns the first activation strictly after t, or Time{} for never.
class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual Time Next(Time t) const = 0;
};
using SchedulePtr = std::shared_ptr<const Schedule>;

// Set when a field was written "*" or "?": day of month and day of week then combine with AND instead of OR.
inline constexpr uint64_t kStarBit = 1ULL << 63;

// One bit per allowed value of each field, read in Location.
struct SpecSchedule final : Schedule {
  uint64_t Second = 0, Minute = 0, Hour = 0, Dom = 0, Month = 0, Dow = 0;
  timex::Location Location;
  Time Next(Time t) const override;
};

// Every Delay (whole seconds, at least one), counted from the last activation on a whole second.
struct ConstantDelaySchedule final : Schedule {
  std::chrono::seconds Delay{1};
  Time Next(Time t) const override;
};
// Rounds d down to whole seconds, with one second as the least delay.
std::shared_ptr<const ConstantDelaySchedule> Every(std::chrono::nanoseconds d);

// Which fields an expression has.
enum ParseOption : unsigned {
  kSecond = 1 << 0,
  kSecondOptional = 1 << 1,
  kMinute = 1 << 2,
  kHour = 1 << 3,
  kDom = 1 << 4,
  kMonth = 1 << 5,
  kDow = 1 << 6,
  kDowOptional = 1 << 7,
  kDescriptor = 1 << 8,
};

class Parser {
 public:
  explicit Parser(unsigned options, timex::Location default_location = timex::Location::Local());
  // Reads an expression, optionally led by "TZ=<zone> " or "CRON_TZ=<zone> ".
  Result<SchedulePtr> Parse(std::string_view spec) const;

 private:
  unsigned options_;
  timex::Location loc_;
};

// The process grammar: six fields, seconds first, all required, and descriptors.
Parser SecondParser(timex::Location default_location = timex::Location::Local());

// Durations with unit letters, such as "1h30m", "10s", "1.5h", "300ms".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace dms::cron

// Instants of the stores' time columns, to the microsecond: their years 0000 to 9999 lie partly beyond the range
// of a nanosecond time point (1677 to 2262), which the other helpers clamp to.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/timex/timex.h"

namespace dms::timex {

using MicroTime = std::chrono::sys_time<std::chrono::microseconds>;

// ConvertStringToTime to the microsecond, over the whole range of four-digit years.
Result<MicroTime> ConvertStringToTimeMicros(const TimePattern& pattern, std::string_view value, const Location& loc);
// ParseLocalTime likewise.
Result<MicroTime> ParseLocalTimeMicros(std::string_view text, const Location& loc = Location::Local());
// RFC 3339 text to the second, as FormatRFC3339.
std::string FormatRFC3339(MicroTime t, const Location& loc = Location::Local());

}  // namespace dms::timex

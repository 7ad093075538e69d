// Trace ids of HTTP requests that arrive without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace dms::trace {

// "trace-id-<pid>-<yyyy.mm.dd.hh.mm.ss[.fff]>-<counter>": local time, the fraction truncated to milliseconds with
// trailing zeros (and a bare point) dropped; the counter starts at 1 and grows by one per id in this process.
std::string NewTraceID();

// The same form for a given instant, process id and counter value.
std::string FormatTraceID(int64_t pid, std::chrono::system_clock::time_point now, uint64_t counter);

}  // namespace dms::trace

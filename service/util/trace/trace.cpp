#include "service/util/trace/trace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace dms::trace {

namespace {
std::atomic<uint64_t> g_counter{0};
}  // namespace

std::string FormatTraceID(int64_t pid, std::chrono::system_clock::time_point now, uint64_t counter) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(now);
  auto millis = duration_cast<milliseconds>(now - secs).count();
  if (millis < 0) millis = 0;
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string frac;
  if (millis > 0) {
    frac = fmt::format(".{:03d}", millis);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("trace-id-{}-{:04d}.{:02d}.{:02d}.{:02d}.{:02d}.{:02d}{}-{}", pid, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, counter);
}

std::string NewTraceID() {
  const uint64_t n = g_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return FormatTraceID(static_cast<int64_t>(::getpid()), std::chrono::system_clock::now(), n);
}

}  // namespace dms::trace

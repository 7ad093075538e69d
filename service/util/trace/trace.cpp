/*
 * Builds ids from a process id, a local-time stamp and a counter. NewTraceID takes the next
 * counter value, the cached process id and the current time and hands them to the formatter, which
 * FormatTraceID also uses with its caller's values. The text of the last second is kept in a
 * SecondText, one per thread for NewTraceID and a fresh one per call for FormatTraceID, so no
 * thread shares it with another.
 */
#include "service/util/trace/trace.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iterator>
#include <string_view>

namespace dms::trace {

namespace {

std::atomic<uint64_t> g_counter{0};

// getpid is a system call; the id asks for it per request. Cached, and refreshed in a forked child.
std::atomic<int64_t> g_pid{0};

int64_t pid() {
  int64_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    // A function-local static is initialized once even when threads race here, so the fork handler
    // is registered a single time.
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
    p = static_cast<int64_t>(::getpid());
    g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

// The date and time part for one second, kept per thread: localtime_r takes a process-wide lock.
struct SecondText {
  std::time_t second = -1;
  char text[24] = {};
  size_t size = 0;
};

std::string_view localSecond(std::time_t t, SecondText& cache) {
  if (cache.second != t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    auto r = fmt::format_to_n(cache.text, sizeof cache.text, "{:04d}.{:02d}.{:02d}.{:02d}.{:02d}.{:02d}",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // format_to_n reports the untruncated length, so it is capped at the buffer size before it
    // bounds the view.
    cache.size = std::min(r.size, sizeof cache.text);
    cache.second = t;
  }
  return std::string_view(cache.text, cache.size);
}

std::string format(int64_t pid, std::chrono::system_clock::time_point now, uint64_t counter, SecondText& cache) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(now);
  auto millis = duration_cast<milliseconds>(now - secs).count();
  if (millis < 0) millis = 0;
  std::string out = fmt::format("trace-id-{}-{}", pid, localSecond(system_clock::to_time_t(secs), cache));
  if (millis > 0) {
    char frac[5];
    fmt::format_to(frac, ".{:03d}", millis);
    // The text is a point and three digits. A value of 120 gives ".120" and leaves ".12"; since
    // millis is above zero, the loop meets a nonzero digit before the point.
    size_t n = 4;
    while (frac[n - 1] == '0') --n;
    out.append(frac, n);
  }
  fmt::format_to(std::back_inserter(out), "-{}", counter);
  return out;
}

}  // namespace

std::string FormatTraceID(int64_t pid, std::chrono::system_clock::time_point now, uint64_t counter) {
  SecondText cache;
  return format(pid, now, counter, cache);
}

std::string NewTraceID() {
  const uint64_t n = g_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  thread_local SecondText cache;
  return format(pid(), std::chrono::system_clock::now(), n, cache);
}

}  // namespace dms::trace

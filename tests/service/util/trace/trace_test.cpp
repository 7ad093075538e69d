#include "service/util/trace/trace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace dms::trace {
namespace {

std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(TraceID, FormatsLocalTimeWithTrimmedFraction) {
  struct Case {
    int ms;
    std::string want;
  } cases[] = {
      {120, "trace-id-4242-2024.03.05.14.07.09.12-17"},  {0, "trace-id-4242-2024.03.05.14.07.09-17"},
      {5, "trace-id-4242-2024.03.05.14.07.09.005-17"},   {100, "trace-id-4242-2024.03.05.14.07.09.1-17"},
      {999, "trace-id-4242-2024.03.05.14.07.09.999-17"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTraceID(4242, localTime(2024, 3, 5, 14, 7, 9, c.ms), 17), c.want) << c.ms;
  }
}

TEST(TraceID, CounterGrowsByOneAndCarriesPid) {
  const std::string a = NewTraceID();
  const std::string b = NewTraceID();
  const std::string pid = "trace-id-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.starts_with(pid)) << a;
  ASSERT_TRUE(b.starts_with(pid)) << b;
  const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(counter(b), counter(a) + 1);
  EXPECT_NE(a, b);
}

// The process id is cached: a forked child must still carry its own.
TEST(TraceID, AForkedChildCarriesItsOwnPid) {
  ASSERT_TRUE(NewTraceID().starts_with("trace-id-" + std::to_string(::getpid()) + "-"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string want = "trace-id-" + std::to_string(::getpid()) + "-";
    std::_Exit(NewTraceID().starts_with(want) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace dms::trace

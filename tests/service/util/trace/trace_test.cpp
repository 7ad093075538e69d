#include "service/util/trace/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace dms::trace

/*
 * Runs formatDynamicTimeValue over tables of input texts and a fixed moment, and compares the
 * returned value. A result is a range with $gte and $lt, a single time text, or nothing when the
 * value is to stay as it is. Input that is only partly understood gives either a range of two
 * empty texts or one empty text, and the tables pin which. The last test looks at the logged
 * errors instead of the result.
 */
#include "service/flow/reltime_value.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/logger/logger.h"
#include "tests/support/log_capture.h"

namespace dms::flow {
namespace {

using reltime::Time;

// Milliseconds are scaled to the nanoseconds Date takes, so 400 becomes 400000000.
Time Local(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0, int64_t ms = 0) {
  return timex::Date(y, mo, d, h, mi, s, ms * 1000000);
}

// Wednesday 15 May 2024, 10:20:30.4 local time.
const Time kNow = Local(2024, 5, 15, 10, 20, 30, 400);

// The end is exclusive: today runs up to midnight of the next day.
json::Value Range(const char* start, const char* end) {
  json::Value m = json::Value::object();
  m["$gte"] = start;
  m["$lt"] = end;
  return m;
}
// The two failure results differ: a range of empty texts when the shape is accepted but the unit
// is not, and a single empty text when the shape itself is wrong.
const json::Value kNoUnit = Range("", "");
const json::Value kEmpty = json::Value("");

// The messages of the error entries written while it lives.
struct LogCapture : dms::testing::LogCapture {
  std::vector<std::string> Take() { return Messages("error"); }
};

struct Case {
  const char* value;
  std::optional<json::Value> want;  // nullopt: the value stays unchanged
  // A row can bring its own moment, as the one that asks for last week on a Sunday does.
  Time now = kNow;
};

void Check(const Case& c) {
  // Holds back the error entries that some rows are expected to cause.
  LogCapture quiet;
  EXPECT_EQ(formatDynamicTimeValue(c.value, c.now, "f1"), c.want) << "[" << c.value << "]";
  quiet.Take();
}

TEST(FlowTimeValueTest, FixedWordsAsTexts) {
  // Weeks start on Monday, so Wednesday 15 May lies in the week from 13 May. Sunday 19 May still
  // belongs to that same week, which is why last week is 6 to 13 May from there too.
  const Case cases[] = {
      {"今天", Range("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {"昨天", Range("2024-05-14 00:00:00", "2024-05-15 00:00:00")},
      {"明天", Range("2024-05-16 00:00:00", "2024-05-17 00:00:00")},
      {"本周", Range("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {"上周", Range("2024-05-06 00:00:00", "2024-05-13 00:00:00")},
      {"上周", Range("2024-05-06 00:00:00", "2024-05-13 00:00:00"), Local(2024, 5, 19, 12)},
      // The year words are calendar years.
      {"今年", Range("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {"去年", Range("2023-01-01 00:00:00", "2024-01-01 00:00:00")},
      {"明年", Range("2025-01-01 00:00:00", "2026-01-01 00:00:00")},
      {"今年", Range("2024-01-01 00:00:00", "2025-01-01 00:00:00"), Local(2024, 12, 3)},
  };
  for (const auto& c : cases) Check(c);
}

TEST(FlowTimeValueTest, NowExpressions) {
  // now keeps the time of day and nowzero first cuts to the start of the unit: nowzero - 2w goes
  // from Monday 13 May back 14 days to 29 April. Units are case-sensitive, m being minutes and M
  // months. A negative count is taken as it is, so now + -2d ends before it starts. Spacing counts
  // as well: now + 3 d gives the empty text and now+3d is left alone.
  const Case cases[] = {
      {"now d", Range("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {"now w", Range("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {"now s", Range("2024-05-15 10:20:30", "2024-05-15 10:20:31")},
      {"now - 3d", Range("2024-05-12 10:20:30", "2024-05-15 10:20:30")},
      {"now + 2h", Range("2024-05-15 10:20:30", "2024-05-15 12:20:30")},
      {"nowzero + 3d", Range("2024-05-15 00:00:00", "2024-05-18 00:00:00")},
      {"nowzero - 2w", Range("2024-04-29 00:00:00", "2024-05-13 00:00:00")},
      {"nowzero - 1M", Range("2024-04-01 00:00:00", "2024-05-01 00:00:00")},
      {"nowhere d", Range("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {"now m", Range("2024-05-15 10:20:00", "2024-05-15 10:21:00")},
      {"now M", Range("2024-05-01 00:00:00", "2024-06-01 00:00:00")},
      {"now + 0d", Range("2024-05-15 10:20:30", "2024-05-15 10:20:30")},
      {"now + -2d", Range("2024-05-15 10:20:30", "2024-05-13 10:20:30")},
      {"now + 3s", Range("2024-05-15 10:20:30", "2024-05-15 10:20:33")},
      {"nowzero + 3s", Range("2024-05-15 10:20:30", "2024-05-15 10:20:33")},
      {"nowzero - 3s", Range("2024-05-15 10:20:27", "2024-05-15 10:20:30")},
      {"now x", kNoUnit},
      {"now ", kNoUnit},
      {"前3天 now", kNoUnit},
      {"now + 3", kNoUnit},
      {"now + 3 d", kEmpty},
      {"now  d", kEmpty},
      {" now d", kEmpty},
      {"now ++ 3d", kEmpty},
      {"now + d", std::nullopt},
      {"now + 1.5d", std::nullopt},
      {"NOW d", std::nullopt},
      {"Now - 1h", std::nullopt},
      {"now", std::nullopt},
      {"now+3d", std::nullopt},
      {"now (d)", std::nullopt},
  };
  for (const auto& c : cases) Check(c);
}

TEST(FlowTimeValueTest, CountedAndCurrentForms) {
  // Counted forms start from the beginning of the unit unless the text ends in 当前, which keeps the
  // time of day: 后1季度 is the quarter from 1 April to 1 July, while 后1季度当前 runs from 15 May to 15
  // August at 10:20:30. Hours and minutes are not units here, although the now form has them. A
  // count that is no integer leaves the value unchanged.
  const Case cases[] = {
      {"前3天", Range("2024-05-12 00:00:00", "2024-05-15 00:00:00")},
      {"前3天当前", Range("2024-05-12 10:20:30", "2024-05-15 10:20:30")},
      {"前3当前天当前", Range("2024-05-12 10:20:30", "2024-05-15 10:20:30")},
      {"前03天", Range("2024-05-12 00:00:00", "2024-05-15 00:00:00")},
      {"前-3天", Range("2024-05-18 00:00:00", "2024-05-15 00:00:00")},
      {"前0天", Range("2024-05-15 00:00:00", "2024-05-15 00:00:00")},
      {"前3天前3", Range("2024-05-12 00:00:00", "2024-05-15 00:00:00")},
      {"后1季度", Range("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {"后1季度当前", Range("2024-05-15 10:20:30", "2024-08-15 10:20:30")},
      {"前5秒", Range("2024-05-15 10:20:25", "2024-05-15 10:20:30")},
      {"前5秒当前", Range("2024-05-15 10:20:25", "2024-05-15 10:20:30")},
      {"后5秒", Range("2024-05-15 10:20:30", "2024-05-15 10:20:35")},
      {"当前周", Range("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {"当前天当前", Range("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {"当前年", Range("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {"前+3天", kNoUnit},
      {"前3天3", kNoUnit},
      {"前3", kNoUnit},
      {"前3 天", kNoUnit},
      {"前3小时", kNoUnit},
      {"后2分钟", kNoUnit},
      {"当前", kNoUnit},
      {"当前3天", kNoUnit},
      {"前1.5天", std::nullopt},
      {"前天", std::nullopt},
      {"后天", std::nullopt},
      {"前年", std::nullopt},
      {"前\xef\xbc\x93天", std::nullopt},
      {"前12345678901234567890天", std::nullopt},
      {"", kEmpty},
  };
  for (const auto& c : cases) Check(c);
}

TEST(FlowTimeValueTest, Timestamps) {
  // The clock time is kept as written: an offset such as +08:00 is dropped without shifting the
  // hour, and fractions are cut. Impossible dates and months or days without a leading zero are
  // not timestamps.
  const Case cases[] = {
      {"2023-05-01", json::Value("2023-05-01 00:00:00")},
      {"2023", json::Value("2023-01-01 00:00:00")},
      {"2023-05-01T08:30:00Z", json::Value("2023-05-01 08:30:00")},
      {"2023-05-01 08:30:00.250", json::Value("2023-05-01 08:30:00")},
      {"2023-05-01 08:30:00+08:00", json::Value("2023-05-01 08:30:00")},
      {"2023-05-01 08:30:00", json::Value("2023-05-01 08:30:00")},
      {"2023-02-30", std::nullopt},
      {"2023-5-1", std::nullopt},
      {"12:30", std::nullopt},
      {"abc", std::nullopt},
      {" 前3天", std::nullopt},
  };
  for (const auto& c : cases) Check(c);
}

TEST(FlowTimeValueTest, CountErrorsNameTheFlowOnlyForChineseForms) {
  struct LogCase {
    const char* value;
    std::vector<std::string> want;
  };
  // The Chinese forms put the flow id in front of the message and the now forms do not. An unknown
  // unit, a wrong shape and plain text are not count errors and log nothing.
  const LogCase cases[] = {
      {"前1.5天", {"流程(f1)时间周期转数字失败:parsing \"1.5\": invalid syntax"}},
      {"后天", {"流程(f1)时间周期转数字失败:parsing \"\": invalid syntax"}},
      {"前12345678901234567890天", {"流程(f1)时间周期转数字失败:parsing \"12345678901234567890\": value out of range"}},
      {"now + 1.5d", {"时间周期转数字失败:parsing \"1.5\": invalid syntax"}},
      {"now + 99999999999999999999d", {"时间周期转数字失败:parsing \"99999999999999999999\": value out of range"}},
      {"前3小时", {}},
      {"now + 3 d", {}},
      {"abc", {}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The result is dropped on purpose; the other tests cover it.
    formatDynamicTimeValue(c.value, kNow, "f1");
    EXPECT_EQ(log.Take(), c.want) << c.value;
  }
}

}  // namespace
}  // namespace dms::flow

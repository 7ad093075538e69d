/*
 * Checks how relative-time texts in filters, such as 今天, 前3天 or now - 3d, become ranges with a
 * $gte start and an $lt end. The tests go from one value, to one map of operators, to walks over
 * whole filter documents with nested $or and $and lists. Expected results are written as JSON, in
 * which marked texts are turned into time values, so a row says whether an end should be a time or
 * a text. The clock is passed in as a fixed instant, except in the test that swaps the
 * process-wide clock and has to put it back.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "tests/support/log_capture.h"

namespace dms::formatx {
namespace {

// The last argument is in milliseconds and timex::Date takes nanoseconds, so 500 becomes
// 500000000.
Time Local(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0, int64_t ms = 0) {
  return timex::Date(y, mo, d, h, mi, s, ms * 1000000);
}

// Wednesday 6 May 2026, 10:15:20.5 local time.
const Time kNow = Local(2026, 5, 6, 10, 15, 20, 500);

// Expected documents are written as JSON where a text "@YYYY-MM-DD hh:mm:ss[.fff]" stands for a time value.
json::Value Doc(std::string_view text) {
  json::Value v = json::Value::parse(text);
  // A lambda cannot call itself by name, so it receives itself as its first argument. It changes
  // the tree in place through references, at whatever depth a marked text sits.
  auto fix = [](auto& self, json::Value& x) -> void {
    if (x.is_string()) {
      const auto& s = x.get_ref<const std::string&>();
      if (!s.empty() && s[0] == '@') {
        auto t = timex::ParseLocalTime(s.substr(1));
        // ASSERT_FALSE leaves the function it stands in with a plain return, which is why the
        // lambda is declared void. After a bad time text Doc itself carries on, with that text
        // unconverted.
        ASSERT_FALSE(t.err) << s;
        // s refers to the string inside x, so the text has to be parsed before this assignment
        // replaces it.
        x = TimeValue(t.value());
      }
    } else if (x.is_structured()) {
      for (auto& e : x) self(self, e);
    }
  };
  fix(fix, v);
  return v;
}

// A range whose ends are texts, the result of counted forms such as 前3天 under Form::kText.
json::Value Texts(const char* a, const char* b) {
  return Doc(std::string(R"({"$gte":")") + a + R"(","$lt":")" + b + "\"}");
}
// The same range with the mark in front of both ends, so Doc turns them into time values. Fixed
// words such as 今天 give this in either form.
json::Value Times(const char* a, const char* b) {
  return Doc(std::string(R"({"$gte":"@)") + a + R"(","$lt":"@)" + b + "\"}");
}
// The result for a text that is recognised as a period but has a unit the converter does not know.
json::Value Nulls() { return Doc(R"({"$gte":null,"$lt":null})"); }

// The messages of the error entries written while it lives.
struct LogCapture : dms::testing::LogCapture {
  std::vector<std::string> Take() { return Messages("error"); }
};

// An absent want means the function returns nothing and the caller keeps its text. That differs
// from a want holding JSON null, which replaces the text with null. The clock comes last so that
// rows can leave it out.
struct ValueCase {
  const char* value;
  Form form;
  std::optional<json::Value> want;  // nullopt: unchanged
  Time now = kNow;
};

// A range includes its start and excludes its end. 前 counts back from the start of the current
// unit and leaves that unit out: 前3天 on 6 May runs from 3 May to 6 May. 后 begins with the current
// unit: 后2周 runs from Monday 4 May to 18 May. With 当前 at the end, the range is measured from the
// present moment instead.
TEST(FormatDynamicTimeValueTest, ForwardsBackwardsCurrentAndFixedWords) {
  const Form T = Form::kText;
  // Rows with their own clock test edges. Sunday 10 May at 23:59 still belongs to the week that
  // began on Monday 4 May. One month before 31 March 2026 would be 31 February; with 28 days in
  // that month it rolls over to 3 March. A count that is no integer leaves the text alone, an
  // unknown unit gives null ends, and an empty text gives null.
  const ValueCase cases[] = {
      {"今天", T, Times("2026-05-06 00:00:00", "2026-05-07 00:00:00")},
      {"今天", Form::kTime, Times("2026-05-06 00:00:00", "2026-05-07 00:00:00")},
      {"本周", T, Times("2026-05-04 00:00:00", "2026-05-11 00:00:00")},
      {"本周", T, Times("2026-05-04 00:00:00", "2026-05-11 00:00:00"), Local(2026, 5, 10, 23, 59)},
      {"今年", T, Times("2026-01-01 00:00:00", "2027-01-01 00:00:00")},
      {"去年", T, Times("2025-01-01 00:00:00", "2026-01-01 00:00:00")},
      {"明年", T, Times("2027-01-01 00:00:00", "2028-01-01 00:00:00")},
      {"当前年", T, Texts("2026-01-01 00:00:00", "2027-01-01 00:00:00")},
      {"前3天", T, Texts("2026-05-03 00:00:00", "2026-05-06 00:00:00")},
      {"前3天当前", T, Texts("2026-05-03 10:15:20", "2026-05-06 10:15:20")},
      {"后2周", T, Texts("2026-05-04 00:00:00", "2026-05-18 00:00:00")},
      {"后2周当前", T, Texts("2026-05-06 10:15:20", "2026-05-20 10:15:20")},
      {"后5分", T, Texts("2026-05-06 10:15:00", "2026-05-06 10:20:00")},
      {"前2时", T, Texts("2026-05-06 08:00:00", "2026-05-06 10:00:00")},
      {"当前季度", T, Texts("2026-04-01 00:00:00", "2026-07-01 00:00:00")},
      {"前1季度", T, Texts("2026-01-01 00:00:00", "2026-04-01 00:00:00")},
      {"后2季度", T, Texts("2026-04-01 00:00:00", "2026-10-01 00:00:00")},
      {"当前季度", T, Texts("2026-10-01 00:00:00", "2027-01-01 00:00:00"), Local(2026, 11, 15, 9)},
      {"前2年", T, Texts("2024-01-01 00:00:00", "2026-01-01 00:00:00")},
      {"当前秒", T, Texts("2026-05-06 10:15:20", "2026-05-06 10:15:21")},
      {"前10秒", T, Texts("2026-05-06 10:15:10", "2026-05-06 10:15:20")},
      {"前10秒当前", T, Texts("2026-05-06 10:15:10", "2026-05-06 10:15:20")},
      {"前1月当前", T, Texts("2026-03-03 10:00:00", "2026-03-31 10:00:00"), Local(2026, 3, 31, 10)},
      {"前-2天", T, Texts("2026-05-08 00:00:00", "2026-05-06 00:00:00")},
      {"前天", T, std::nullopt},
      {"后天", T, std::nullopt},
      {"前1.5天", T, std::nullopt},
      {"前3 天", T, Nulls()},
      {"前3小时", T, Nulls()},
      {"当前", T, Nulls()},
      {"", T, json::Value(nullptr)},
      {"", Form::kTime, json::Value(nullptr)},
  };
  for (const auto& c : cases) {
    // Some rows make the converter log an error; the capture takes those entries while the row
    // runs.
    LogCapture quiet;
    EXPECT_EQ(FormatDynamicTimeValue(c.value, c.now, c.form), c.want) << c.value;
    quiet.Take();
  }
}

// These forms are split at spaces, so the place of a space matters: now - 3d is a range, while now
// - 3 d gives null.
TEST(FormatDynamicTimeValueTest, EnglishFormsOnlyInTheTextForm) {
  const Form T = Form::kText;
  // now measures from the present moment and nowzero from the start of the unit: nowzero - 3d
  // begins at midnight on 3 May. Without a count, now M means the whole current month. The word is
  // matched with case, so NOW is left alone, yet xnow is accepted. The last rows show that
  // Form::kTime leaves such texts unchanged.
  const ValueCase cases[] = {
      {"now - 3d", T, Texts("2026-05-03 10:15:20", "2026-05-06 10:15:20")},
      {"nowzero - 3d", T, Texts("2026-05-03 00:00:00", "2026-05-06 00:00:00")},
      {"nowzero + 1M", T, Texts("2026-05-01 00:00:00", "2026-06-01 00:00:00")},
      {"now M", T, Texts("2026-05-01 00:00:00", "2026-06-01 00:00:00")},
      {"xnow h", T, Texts("2026-05-06 10:00:00", "2026-05-06 11:00:00")},
      {"now - 3x", T, Nulls()},
      {"now - 3 d", T, json::Value(nullptr)},
      {"now * 3d", T, json::Value(nullptr)},
      {"now - 1.5h", T, std::nullopt},
      {"now", T, std::nullopt},
      {"NOW - 3d", T, std::nullopt},
      {"now - 3d (x)", T, std::nullopt},
      {"now - 3d", Form::kTime, std::nullopt},
      {"now d", Form::kTime, std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    EXPECT_EQ(FormatDynamicTimeValue(c.value, c.now, c.form), c.want) << c.value;
    quiet.Take();
  }
}

// The clock stands at 10:15:20.5. The computed start is cut to the whole second, while the end is
// the clock value itself with its half second. Texts have no fraction, so this difference shows in
// the time form alone.
TEST(FormatDynamicTimeValueTest, TimeFormEndsAreTimeValuesAndNowKeepsItsFraction) {
  auto got = FormatDynamicTimeValue("前3天当前", kNow, Form::kTime);
  ASSERT_TRUE(got);
  EXPECT_EQ(GetTimeValue((*got)["$gte"]), Local(2026, 5, 3, 10, 15, 20));
  EXPECT_EQ(GetTimeValue((*got)["$lt"]), kNow);
  EXPECT_EQ(FormatDynamicTimeValue("前3 天", kNow, Form::kTime), Nulls());
}

TEST(FormatDynamicTimeValueTest, Timestamps) {
  // A bare year means 1 January. The text form drops the fraction that the time form keeps, and
  // the row ending in Z keeps its clock digits as written. 2023-02-30 is refused as no date,
  // unlike the month arithmetic above, which rolls over.
  const ValueCase cases[] = {
      {"2026-05-01", Form::kText, json::Value("2026-05-01 00:00:00")},
      {"2026", Form::kText, json::Value("2026-01-01 00:00:00")},
      {"2024-05-01 08:30:00.250", Form::kText, json::Value("2024-05-01 08:30:00")},
      {"2024-05-01T08:30:00Z", Form::kText, json::Value("2024-05-01 08:30:00")},
      {"2026-05-01", Form::kTime, TimeValue(Local(2026, 5, 1))},
      {"2024-05-01 08:30:00.250", Form::kTime, TimeValue(Local(2024, 5, 1, 8, 30, 0, 250))},
      {"abc", Form::kText, std::nullopt},
      {"abc", Form::kTime, std::nullopt},
      {"2023-02-30", Form::kText, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDynamicTimeValue(c.value, c.now, c.form), c.want) << c.value;
}

TEST(FormatDynamicTimeValueTest, OnlyCountErrorsAreLogged) {
  struct Case {
    const char* value;
    const char* line;  // nullptr: nothing logged
  };
  // The log line quotes the count as it was cut out of the text. For 后天 nothing stands between the
  // prefix and the unit, so the quoted count is empty. The twenty nines exceed the largest 64-bit
  // integer, which has 19 digits, and are reported as out of range. Unknown units and misplaced
  // spaces fail without a log entry.
  const Case cases[] = {
      {"前1.5天", "时间周期转数字失败:parsing \"1.5\": invalid syntax"},
      {"后天", "时间周期转数字失败:parsing \"\": invalid syntax"},
      {"now + 99999999999999999999d", "时间周期转数字失败:parsing \"99999999999999999999\": value out of range"},
      {"前3小时", nullptr},
      {"now x", nullptr},
      {"now + 3 d", nullptr},
      {"abc", nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FormatDynamicTimeValue(c.value, kNow, Form::kText);
    const auto msgs = log.Take();
    if (c.line) {
      // The whole list is compared, so a second entry for the same value would fail the test as
      // well.
      EXPECT_EQ(msgs, std::vector<std::string>{c.line}) << c.value;
    } else {
      EXPECT_TRUE(msgs.empty()) << c.value;
    }
  }
}

TEST(FormatDynamicTimeLoopMapTest, ConvertsTextEntriesInTheTimeForm) {
  // Text entries are converted one by one and the result stays under its operator, so $gte ends up
  // holding a range of its own. The number and the list are passed over, and now - 3d stays
  // because the time form does not know it.
  json::Value m = Doc(R"({"$gte":"前1天","$lt":5,"$ne":"now - 3d","$eq":"2026-05-01 08:30:00","$in":["今天"]})");
  FormatDynamicTimeLoopMap(m, kNow);
  EXPECT_EQ(m, Doc(R"({"$gte":{"$gte":"@2026-05-05 00:00:00","$lt":"@2026-05-06 00:00:00"},"$lt":5,)"
                   R"("$ne":"now - 3d","$eq":"@2026-05-01 08:30:00","$in":["今天"]})"));
  // A value that is not a map is left as it is, even when its text would convert.
  json::Value text("今天");
  FormatDynamicTimeLoopMap(text, kNow);
  EXPECT_EQ(text, json::Value("今天"));
}

// Stands in for a caller's column type: the walk takes a map from names to values with a Format
// member. An empty Format means the column exists but is not to be converted.
struct Column {
  std::string Format;
};
using Columns = std::map<std::string, Column>;

// With no want the filter text itself is parsed again as the expected result, so rows for
// untouched filters need not repeat it.
struct WalkCase {
  const char* name;
  Columns columns;
  const char* filter;
  const char* want;  // nullptr: the filter stays as it was
};

// A key is converted if its column has a format, or if it is no column but one of the known
// time-field names. The column map is asked first, so createTime with an empty format stays as it
// is. The walk goes from the top level into the maps of $or, and from there into the maps of $and,
// and no deeper. An $and at the top level is not entered.
TEST(FormatDynamicTimeRangeMapTest, WhichKeysAndLevelsAreConverted) {
  const Columns none;
  const Columns title{{"title", {"date"}}};
  // Operator maps change form with depth. On level 1 a time field's map gets time values and a
  // column's map gets texts; on level 3 it is the other way round. This also decides whether now -
  // 3d works inside the map, since the time form leaves it alone: it stays on level 1 and converts
  // on level 3.
  const WalkCase cases[] = {
      {"null filter", none, "null", nullptr},
      {"empty filter", none, "{}", nullptr},
      {"no time keys", none, R"({"name":"今天","n":1})", nullptr},
      {"fixed word gives time values", none, R"({"createTime":"今天"})",
       R"({"createTime":{"$gte":"@2026-05-06 00:00:00","$lt":"@2026-05-07 00:00:00"}})"},
      {"counted form gives texts", none, R"({"updateTime":"前3天"})",
       R"({"updateTime":{"$gte":"2026-05-03 00:00:00","$lt":"2026-05-06 00:00:00"}})"},
      {"empty text gives null", none, R"({"createTime":""})", R"({"createTime":null})"},
      {"timestamp is rewritten", none, R"({"time":"2024-05-01"})", R"({"time":"2024-05-01 00:00:00"})"},
      {"no timestamp stays", none, R"({"createTime":"abc"})", nullptr},
      {"level-1 time field operator map goes through the time form", none, R"({"createTime":{"$gte":"前3天"}})",
       R"({"createTime":{"$gte":{"$gte":"@2026-05-03 00:00:00","$lt":"@2026-05-06 00:00:00"}}})"},
      {"the time form has no now expressions", none, R"({"createTime":{"$gte":"now - 3d"}})", nullptr},
      {"a now expression as the value", none, R"({"createTime":"now - 3d"})",
       R"({"createTime":{"$gte":"2026-05-03 10:15:20","$lt":"2026-05-06 10:15:20"}})"},
      {"a now expression in a level-3 operator map", none, R"({"$or":[{"$and":[{"createTime":{"$gte":"now - 3d"}}]}]})",
       R"({"$or":[{"$and":[{"createTime":{"$gte":{"$gte":"2026-05-03 10:15:20","$lt":"2026-05-06 10:15:20"}}}]}]})"},
      {"column operator map in the walk", title, R"({"title":{"$ne":"","$in":["a"],"$gte":"前3天"}})",
       R"({"title":{"$ne":null,"$in":["a"],"$gte":{"$gte":"2026-05-03 00:00:00","$lt":"2026-05-06 00:00:00"}}})"},
      {"not a column, not a time field", none, R"({"title":"今天"})", nullptr},
      {"a column with a format", title, R"({"title":"今天"})",
       R"({"title":{"$gte":"@2026-05-06 00:00:00","$lt":"@2026-05-07 00:00:00"}})"},
      {"a column without a format hides a time field", {{"createTime", {""}}}, R"({"createTime":"今天"})", nullptr},
      {"four digits read as a year", {{"code", {"x"}}}, R"({"code":"1234"})", R"({"code":"1234-01-01 00:00:00"})"},
      {"two digits are no timestamp", {{"code", {"x"}}}, R"({"code":"12"})", nullptr},
      {"a level-1 $and is not walked", none, R"({"$and":[{"createTime":"今天"}]})", nullptr},
      {"$or maps are walked, other elements passed over", none,
       R"({"$or":[{"createTime":"今天","x":"今天"},"今天",5]})",
       R"({"$or":[{"createTime":{"$gte":"@2026-05-06 00:00:00","$lt":"@2026-05-07 00:00:00"},"x":"今天"},"今天",5]})"},
      {"level 3 converts a time field's operator map in the walk", none,
       R"({"$or":[{"$and":[{"createTime":{"$gte":"前3天"}}]}]})",
       R"({"$or":[{"$and":[{"createTime":{"$gte":{"$gte":"2026-05-03 00:00:00","$lt":"2026-05-06 00:00:00"}}}]}]})"},
      {"level 2 converts it in the time form", none, R"({"$or":[{"createTime":{"$gte":"前3天"}}]})",
       R"({"$or":[{"createTime":{"$gte":{"$gte":"@2026-05-03 00:00:00","$lt":"@2026-05-06 00:00:00"}}}]})"},
      {"level 3 converts a column's operator map in the time form", title,
       R"({"$or":[{"$and":[{"title":{"$gte":"前3天"}}]}]})",
       R"({"$or":[{"$and":[{"title":{"$gte":{"$gte":"@2026-05-03 00:00:00","$lt":"@2026-05-06 00:00:00"}}}]}]})"},
      {"level 3 texts", none, R"({"$or":[{"$and":[{"endTime":"前3天"}, 7]}]})",
       R"({"$or":[{"$and":[{"endTime":{"$gte":"2026-05-03 00:00:00","$lt":"2026-05-06 00:00:00"}}, 7]}]})"},
      {"an $or inside an $or element is not walked", none, R"({"$or":[{"$or":[{"createTime":"今天"}]}]})", nullptr},
      {"an $and inside an $and element is not walked", none,
       R"({"$or":[{"$and":[{"$and":[{"createTime":"今天"}],"$or":[{"createTime":"今天"}]}]}]})", nullptr},
      {"$and under $or holding no list", none, R"({"$or":[{"$and":{"createTime":"今天"}}]})", nullptr},
      {"$or holding a map", none, R"({"$or":{"createTime":"今天"}})", nullptr},
      {"time-field names are matched with case", none, R"({"createtime":"今天","CreateTime":"今天"})", nullptr},
      {"dotted keys are no time fields", none, R"({"data.createTime":"今天"})", nullptr},
      {"lists and nested maps stay", none, R"({"createTime":{"$in":["今天"],"$not":{"$gte":"今天"}},"time":["今天"]})",
       nullptr},
      {"numbers, booleans and nulls stay", none, R"({"createTime":5,"time":true,"endTime":null})", nullptr},
      {"a count error leaves the value", none, R"({"createTime":"前x天","time":"今天"})",
       R"({"createTime":"前x天","time":{"$gte":"@2026-05-06 00:00:00","$lt":"@2026-05-07 00:00:00"}})"},
  };
  for (const auto& c : cases) {
    json::Value filter = json::Value::parse(c.filter);
    // Opened for the row with 前x天, whose bad count is logged as an error during the walk.
    LogCapture quiet;
    FormatDynamicTimeRangeMap(filter, c.columns, kNow);
    quiet.Take();
    EXPECT_EQ(filter, c.want ? Doc(c.want) : json::Value::parse(c.filter)) << c.name;
  }
}

TEST(FormatDynamicTimeRangeMapTest, CountErrorLoggedOncePerValue) {
  // Both keys hold the same bad text, but name is neither a column nor a time field. Its value is
  // never parsed, so one entry is logged, not two.
  json::Value filter = json::Value::parse(R"({"createTime":"前x天","name":"前x天"})");
  LogCapture log;
  FormatDynamicTimeRangeMap(filter, Columns{}, kNow);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"时间周期转数字失败:parsing \"\": invalid syntax"});
  EXPECT_EQ(filter, json::Value::parse(R"({"createTime":"前x天","name":"前x天"})"));
}

TEST(FormatDynamicTimeRangeMapTest, ALaterRunFindsWhatTheFirstLeft) {
  // Filters may be walked twice, with column formats the first time and none the second. The rows
  // record what the second walk makes of ranges and timestamps that the first one wrote.
  struct Case {
    const char* name;
    Columns first;
    const char* filter;
    const char* afterFirst;
    const char* afterSecond;  // the second run has an empty column map
  };
  // A text range under createTime is an operator map to the second walk, and on level 1 that gives
  // time values. On level 3 the walk uses the text form, so the ends are written back as the same
  // texts. The range under title stays text, because without its column entry title is no longer a
  // key to convert.
  const Case cases[] = {
      {"a range map becomes time values",
       {},
       R"({"createTime":"前3天"})",
       R"({"createTime":{"$gte":"2026-05-03 00:00:00","$lt":"2026-05-06 00:00:00"}})",
       R"({"createTime":{"$gte":"@2026-05-03 00:00:00","$lt":"@2026-05-06 00:00:00"}})"},
      {"level-3 ends are written back the same",
       {},
       R"({"$or":[{"$and":[{"createTime":"前3天"}]}]})",
       R"({"$or":[{"$and":[{"createTime":{"$gte":"2026-05-03 00:00:00","$lt":"2026-05-06 00:00:00"}}]}]})",
       R"({"$or":[{"$and":[{"createTime":{"$gte":"2026-05-03 00:00:00","$lt":"2026-05-06 00:00:00"}}]}]})"},
      {"a timestamp stays the same text",
       {},
       R"({"createTime":"2024-05-01 08:30:00"})",
       R"({"createTime":"2024-05-01 08:30:00"})",
       R"({"createTime":"2024-05-01 08:30:00"})"},
      {"columns keep what the first run wrote",
       {{"title", {"date"}}},
       R"({"title":"前1天","createTime":"前1天"})",
       R"({"title":{"$gte":"2026-05-05 00:00:00","$lt":"2026-05-06 00:00:00"},)"
       R"("createTime":{"$gte":"2026-05-05 00:00:00","$lt":"2026-05-06 00:00:00"}})",
       R"({"title":{"$gte":"2026-05-05 00:00:00","$lt":"2026-05-06 00:00:00"},)"
       R"("createTime":{"$gte":"@2026-05-05 00:00:00","$lt":"@2026-05-06 00:00:00"}})"},
      {"time values and range maps under operators stay",
       {},
       R"({"createTime":{"$gte":"前3天"},"time":"今天"})",
       R"({"createTime":{"$gte":{"$gte":"@2026-05-03 00:00:00","$lt":"@2026-05-06 00:00:00"}},)"
       R"("time":{"$gte":"@2026-05-06 00:00:00","$lt":"@2026-05-07 00:00:00"}})",
       R"({"createTime":{"$gte":{"$gte":"@2026-05-03 00:00:00","$lt":"@2026-05-06 00:00:00"}},)"
       R"("time":{"$gte":"@2026-05-06 00:00:00","$lt":"@2026-05-07 00:00:00"}})"},
  };
  for (const auto& c : cases) {
    json::Value filter = json::Value::parse(c.filter);
    FormatDynamicTimeRangeMap(filter, c.first, kNow);
    EXPECT_EQ(filter, Doc(c.afterFirst)) << c.name;
    // What is left after the first walk is absolute, so a clock one hour later must not show in
    // the result.
    FormatDynamicTimeRangeMap(filter, Columns{}, kNow + std::chrono::hours(1));
    EXPECT_EQ(filter, Doc(c.afterSecond)) << c.name;
  }
}

TEST(FormatDynamicTimeRangeMapTest, OneReadingOfTheClockPerWalk) {
  // Every from-now end of one walk is the same instant, read once when the walk starts.
  std::vector<Time> readings;
  // A clock that moves one second per reading. The size is taken before the new entry is added, so
  // the first reading is kNow itself and a second would be 10:15:21, which would show in the texts
  // below as well as in the count.
  timex::SetNowFunc([&] {
    readings.push_back(kNow + std::chrono::seconds(readings.size()));
    return readings.back();
  });
  // Three from-now forms spread over two levels. The present moment is the end of the 前 and now -
  // ranges but the start of the 后 range, hence $gte in the last check.
  json::Value filter =
      json::Value::parse(R"({"createTime":"前1秒当前","time":"now - 1s","$or":[{"endTime":"后1秒当前"}]})");
  FormatDynamicTimeRangeMap(filter);
  // The clock function refers to the local readings, so it has to be removed before they go out of
  // scope. It comes ahead of the assertions because a failing ASSERT_EQ returns at once and would
  // leave it installed.
  timex::SetNowFunc(nullptr);
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(filter["createTime"]["$lt"], "2026-05-06 10:15:20");
  EXPECT_EQ(filter["time"]["$lt"], "2026-05-06 10:15:20");
  EXPECT_EQ(filter["$or"][0]["endTime"]["$gte"], "2026-05-06 10:15:20");
}

// A function can take the place of the map. No value means the name is not a column, an empty text
// means a column without a format, and other text is the format. So a converts, createTime is held
// back by its empty format, and b is unknown and stays.
TEST(FormatDynamicTimeRangeMapTest, TakesALookupFunctionAsColumnMap) {
  json::Value filter = json::Value::parse(R"({"a":"今天","b":"今天","createTime":"今天"})");
  FormatDynamicTimeRangeMap(
      filter,
      [](std::string_view name) -> std::optional<std::string_view> {
        // The result is a view, so the text it points to must outlive the call; string literals
        // do.
        if (name == "a") return "date";
        if (name == "createTime") return "";
        return std::nullopt;
      },
      kNow);
  EXPECT_EQ(filter, Doc(R"({"a":{"$gte":"@2026-05-06 00:00:00","$lt":"@2026-05-07 00:00:00"},)"
                        R"("b":"今天","createTime":"今天"})"));
}

}  // namespace
}  // namespace dms::formatx

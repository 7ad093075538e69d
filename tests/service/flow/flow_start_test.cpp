/*
 * Exercises what a flow start is built from: the call to the engine with its config, element and
 * variables, the source of unique times, the start timestamp text, the column map read from a
 * table schema, and the walk that turns relative time words in a filter into ranges. StartFlow
 * runs against a recording engine, so the tests compare the very texts it was handed. The column
 * map is also what the filter walk consults to decide which fields hold times. Filter tests pin a
 * process-wide clock and must release it again after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "service/flow/column_map.h"
#include "service/flow/engine/uu_time/uu_time.h"
#include "service/flow/filter_walk.h"
#include "service/flow/start_flow.h"
#include "service/util/timex/timex.h"
#include "tests/service/flow/support.h"

namespace dms::flow {
namespace {

json::Value J(const char* text) { return json::Value::parse(text); }

TEST(StartFlowTest, SendsConfigElementAndVariables) {
  testing::FakeEngine engine;
  uu_time::UniqueTime times(7, 0);
  json::Value config = J(R"([{"id":"n1","type":"start","x":2}])");
  json::Value settings = J(R"({"cmdStatus":"send","n":3,"ratio":1.5,"nested":{"k":[1,2]}})");
  // Kept to show that StartFlow builds the element from the settings without changing the caller's
  // object.
  const json::Value settingsBefore = settings;
  // Both reserved keys start with old values, so the test tells overwriting from merely adding
  // them when absent.
  json::Value payload = J(R"({"cmdName":"open","__user__":"old","__triggerType__":"old"})");

  ASSERT_FALSE(StartFlow(Context(), engine, times, config, "p1", "command", "f1", "user", "u7", payload, settings));
  auto calls = engine.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].project, "p1");
  EXPECT_EQ(calls[0].config, R"([{"id":"n1","type":"start","x":2}])");
  // Compared as text, so key order counts: inside _config the keys come out sorted, with nested
  // before ratio, although the settings list ratio first.
  EXPECT_EQ(calls[0].element,
            R"({"id":"f1","type":"command","_config":{"cmdStatus":"send","n":3,"nested":{"k":[1,2]},"ratio":1.5}})");
  // The copy's numbers are doubles, printed without ".0" where integral.
  json::Value element = J(calls[0].element.c_str());
  EXPECT_TRUE(element["_config"]["n"].is_number_integer());  // as parsed back from "3"
  EXPECT_EQ(settings, settingsBefore);

  const json::Value& vars = calls[0].variables;
  EXPECT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars["#project"], "p1");
  EXPECT_EQ(vars["f1"], J(R"({"cmdName":"open","__user__":"u7","__triggerType__":"user"})"));
  EXPECT_EQ(payload, vars["f1"]);  // amended in place
  // The first 19 characters are the date and time down to the second. The fraction and zone behind
  // them vary in length, so they are cut off before parsing.
  auto ts = timex::ParseLocalTime(vars["#startTimestamp"].get<std::string>().substr(0, 19));
  EXPECT_FALSE(ts.err) << vars["#startTimestamp"];
}

// Pins how far a failing start gets. A null config stops it before the engine is called and before
// the payload is touched, while an engine failure comes back with a prefix after the payload was
// already amended.
TEST(StartFlowTest, FailuresSayWhatFailed) {
  testing::FakeEngine engine;
  uu_time::UniqueTime times(7, 0);
  json::Value payload = json::Value::object();
  Error none = StartFlow(Context(), engine, times, nullptr, "p1", "command", "f1", "user", "u", payload, J("{}"));
  EXPECT_EQ(none.Text(), "流程配置为空");
  EXPECT_TRUE(engine.Calls().empty());
  EXPECT_TRUE(payload.empty());

  engine.Fail("流程执行错误,unavailable");
  // An empty list is not a null config, so this call does reach the engine.
  Error failed = StartFlow(Context(), engine, times, J("[]"), "p1", "driverEvent", "f1", "", "", payload, J("{}"));
  EXPECT_EQ(failed.Text(), "流程触发失败:流程执行错误,unavailable");
  // An empty trigger type and user are still written as empty texts, not left out.
  EXPECT_EQ(payload, J(R"({"__triggerType__":"","__user__":""})"));
}

TEST(StartTimestampTest, TextTrimsTheFraction) {
  // 2023-11-14 22:13:20 UTC; the zone follows TZ, so compare the parts that do not depend on it.
  const int64_t base = 1700000000LL * 1000000000LL;
  struct Case {
    int64_t nanos;
    std::string fraction;
  };
  // The fraction is nine digits of nanoseconds without trailing zeros: 120000000 becomes .12,
  // while 5000 is 000005000 and so becomes .000005 with its leading zeros kept. A whole second has
  // no dot at all.
  for (const Case& c : std::vector<Case>{
           {base, ""}, {base + 123020017, ".123020017"}, {base + 120000000, ".12"}, {base + 5000, ".000005"}}) {
    std::string text = startTimestampText(c.nanos);
    // Nineteen characters of date and time plus at least a Z. The check must end the test here,
    // since substr below throws when its start lies past the end.
    ASSERT_GE(text.size(), 20u) << text;
    // For the whole second this compares two empty texts and proves nothing; a stray fraction
    // would show up in the zone check instead.
    EXPECT_EQ(text.substr(19, c.fraction.size()), c.fraction) << text;
    std::string zone = text.substr(19 + c.fraction.size());
    // The offset is looked up for the same instant as the text, because a zone with daylight
    // saving has different offsets through the year.
    auto civil = timex::LocalCivil(json::TimePoint(std::chrono::seconds(1700000000)));
    if (civil.OffsetSeconds == 0) {
      EXPECT_EQ(zone, "Z");
    } else {
      EXPECT_EQ(zone.size(), 6u) << text;
      EXPECT_TRUE(zone[0] == '+' || zone[0] == '-') << text;
    }
  }
}

// A call held up between its clock reading and its counter while 9999 others took theirs: with the two taken apart,
// it came back with the millisecond it read and the counter of the first call in that millisecond. The clock here
// makes the hold-up itself: the first reading lets the others run before it answers.
TEST(UniqueTimeTest, ACallHeldUpAfterItsClockReadingIsStillDistinct) {
  constexpr int64_t kMs = 1797581241577;
  // Declared before it is filled because the clock passed to the constructor calls back through
  // this pointer.
  std::unique_ptr<uu_time::UniqueTime> times;
  std::vector<int64_t> got;
  int readings = 0;
  // The clock re-enters GetTime on the same object and thread, so GetTime must not hold a
  // non-recursive lock while it reads the clock, or this test would hang.
  times = std::make_unique<uu_time::UniqueTime>(7, 0, [&]() -> int64_t {
    // The count goes up before the inner calls are made, so their own readings start at 2 and do
    // not enter this branch again.
    if (++readings == 1) {
      // The others: one more in this millisecond, the rest in the next.
      for (int i = 0; i < 9999; ++i) got.push_back(times->GetTime());
      return kMs;
    }
    // Reading 2 falls in kMs and the later ones in kMs + 1, so the millisecond has already moved
    // on when the outer call finally gets kMs back.
    return readings <= 2 ? kMs : kMs + 1;
  });
  // The held-up call is stored last, after the 9999 values its own clock reading produced.
  got.push_back(times->GetTime());
  ASSERT_EQ(got.size(), 10000u);
  std::map<int64_t, std::set<int64_t>> byMilli;
  for (int64_t x : got) {
    // Dividing by 1000000 strips the process and counter digits and leaves the millisecond; insert
    // reports false when the full value was seen before.
    EXPECT_TRUE(byMilli[x / 1000000].insert(x).second) << "value " << x << " twice";
  }
  // Also catches a value filed under some other millisecond, since the two sets together would
  // then be smaller than got.
  EXPECT_EQ(byMilli[kMs].size() + byMilli[kMs + 1].size(), got.size());
}

TEST(UniqueTimeTest, DistinctWithinAMillisecondAcrossThreads) {
  auto made = uu_time::UniqueTime::New();
  ASSERT_FALSE(made.err) << made.err.Text();
  uu_time::UniqueTime& times = *made.value();
  constexpr int kThreads = 8, kEach = 2500;
  // Sized before the threads start, so the outer vector does not move and each thread appends to
  // its own inner one without a lock.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, &times, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(times.GetTime());
    });
  }
  // The results may be read only after all threads are joined.
  for (auto& th : threads) th.join();

  std::map<int64_t, std::vector<int64_t>> byMilli;
  for (const auto& v : got) {
    for (int64_t x : v) {
      // A value reads as milliseconds, then two digits for the process, then four for the counter.
      // Taking the last six digits and dividing by 10000 leaves the two process digits.
      EXPECT_LT(x % 1000000 / 10000, 99);  // the process part
      EXPECT_LT(x % 10000, 9999);          // the counter part
      byMilli[x / 1000000].push_back(x);
    }
  }
  for (auto& [ms, v] : byMilli) {
    if (v.size() >= 9999) continue;  // more than the counter can tell apart in one millisecond
    std::set<int64_t> distinct(v.begin(), v.end());
    EXPECT_EQ(distinct.size(), v.size()) << "millisecond " << ms;
  }
  // Cut to milliseconds, a value is the clock: it lies between two readings around it.
  int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  int64_t t = times.GetTime() / 1000000;
  int64_t after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

TEST(ColumnMapTest, DescribesEveryPropertyShape) {
  json::Value schema = J(R"({"properties":{
    "no_type": {"need": true},
    "bad_type": {"type": 3},
    "not_object": 7,
    "name": {"type":"string","need":true,"unique":true,"format":"custom","layout":"YYYY","fieldType":"select",
             "enum1":["a",1,{"x":1},""],"enum_title1":["A"]},
    "plain": {"type":"string","format":"date","layout":"ignored","enum1":["a"]},
    "num": {"type":"number","dbType":"int","key":"amount"},
    "dept": {"type":"array","relateTo":"Department"},
    "warn": {"type":"object","relateTo":"Warning"},
    "other": {"type":"array","relateTo":"SomeKind"},
    "otherUnicode": {"type":"array","relateTo":"ÜberKind"},
    "rel": {"type":"object","relate":{"id":"t9","fields":[{"key":"a"},3,{"key":"b"}]}},
    "relNoId": {"type":"object","relate":{"relateName":"title","fields":[{"key":"a"}]}},
    "special": {"type":"object","fieldType":"geo"},
    "dup1": {"type":"boolean","key":"same"},
    "dup2": {"type":"boolean","key":"same"}
  }})");
  ColumnMap m = colsNameMapOfSchema(schema);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // Fifteen properties give eleven columns: the three without a usable type are dropped, dup1 and
  // dup2 fall together under their shared key, and num is filed under its key amount.
  EXPECT_EQ(keys, (std::vector<std::string>{"amount", "dept", "name", "other", "otherUnicode", "plain", "rel",
                                            "relNoId", "same", "special", "warn"}));
  ExcelColNameTypeExt name = m["name"];
  EXPECT_TRUE(name.Required);
  EXPECT_TRUE(name.Unique);
  EXPECT_TRUE(name.IsForeign);
  EXPECT_EQ(name.Format, "custom");
  EXPECT_EQ(name.Layout, "YYYY");
  EXPECT_EQ(name.FieldType, "select");
  // A number is kept as its text, an object is dropped and an empty text stays, so positions can
  // shift against the schema's list.
  EXPECT_EQ(name.Enum1, (std::vector<std::string>{"a", "1", ""}));
  EXPECT_EQ(name.Enum_title1, (std::vector<std::string>{"A"}));
  // The layout survives beside the custom format above, but not beside the date format here.
  EXPECT_EQ(m["plain"].Layout, "");
  // No value at all rather than an empty list, although the schema gives an enum1; this property
  // has no fieldType.
  EXPECT_FALSE(m["plain"].Enum1.has_value());
  // The key decides where the column is filed, while Name still holds the property name.
  EXPECT_EQ(m["amount"].Name, "num");
  EXPECT_EQ(m["amount"].DbType, "int");
  // Department is a known target and is translated to the table dept. SomeKind below is not known:
  // it gets no target and no name field, just its lower-cased text as FieldType.
  EXPECT_EQ(m["dept"].RelateTo, "dept");
  EXPECT_EQ(m["dept"].FieldType, "department");
  EXPECT_EQ(m["dept"].RelateName, "name");
  EXPECT_EQ(m["warn"].RelateName, "desc");
  EXPECT_EQ(m["other"].RelateTo, "");
  EXPECT_EQ(m["other"].RelateName, "");
  EXPECT_EQ(m["other"].FieldType, "somekind");
  // Lower-casing has to cover letters outside ASCII as well.
  EXPECT_EQ(m["otherUnicode"].FieldType, "überkind");
  EXPECT_EQ(m["rel"].RelateTo, "t9");
  EXPECT_EQ(m["rel"].FieldType, "t9");
  // From the fields a, 3 and b the number is passed over; a becomes the name and b the related
  // field.
  EXPECT_EQ(m["rel"].RelateField, "b");
  EXPECT_EQ(m["rel"].RelateName, "a");
  // The explicit relateName is used here instead of the first field's key.
  EXPECT_EQ(m["relNoId"].RelateName, "title");
  EXPECT_EQ(m["relNoId"].RelateTo, "");
  EXPECT_EQ(m["relNoId"].RelateField, "");
  EXPECT_EQ(m["special"].SpecialObj, "geo");

  // A properties value of the wrong kind and a null schema both describe no columns instead of
  // failing.
  EXPECT_TRUE(colsNameMapOfSchema(J(R"({"properties":[]})")).empty());
  EXPECT_TRUE(colsNameMapOfSchema(json::Value()).empty());
}

// Wednesday 15 May 2024, 10:20:30 local time.
class FilterWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timex::SetNowFunc([] { return timex::Date(2024, 5, 15, 10, 20, 30); });
  }
  // The function is process-wide, so leaving it set would carry the fixed date into tests run
  // later.
  void TearDown() override { timex::SetNowFunc(nullptr); }
};

TEST_F(FilterWalkTest, ChangesOnlyTheVisitedPositions) {
  ColumnMap cols;
  cols["dt"].Format = "date";
  cols["dt2"].Format = "datetime";
  cols["createTime"].Format = "";  // a column, never a time-field name
  cols["plain"].Format = "";
  const char* today = R"({"$gte":"2024-05-15 00:00:00","$lt":"2024-05-16 00:00:00"})";
  struct Case {
    const char* name;
    const char* in;
    std::string want;  // empty: unchanged
  };
  const std::string t = today;
  // Expected texts are written out in full because the walk may change nothing else: neighbours,
  // list items and branches it does not enter must come out as they went in.
  const std::vector<Case> cases = {
      {"top-level formatted column", R"({"dt":"今天","plain":"今天","other":"今天"})",
       R"({"dt":)" + t + R"(,"plain":"今天","other":"今天"})"},
      {"column with an empty Format hides the time-field name", R"({"createTime":"今天"})", ""},
      {"time-field names outside the column map",
       R"({"modifyTime":"今天","createTime_default":"今天","CreateTime":"今天"})",
       R"({"modifyTime":)" + t + R"(,"createTime_default":)" + t + R"(,"CreateTime":"今天"})"},
      {"operator map: texts converted in place", R"({"dt":{"$gte":"今天","$ne":3,"$in":["今天"]}})",
       R"({"dt":{"$gte":)" + t + R"(,"$ne":3,"$in":["今天"]}})"},
      {"empty text stays empty", R"({"dt":"","dt2":{"$eq":""}})", ""},
      {"timestamp becomes a time text", R"({"dt":"2024-05-01T08:09:10Z"})", R"({"dt":"2024-05-01 08:09:10"})"},
      {"no form, no timestamp", R"({"dt":"hello"})", ""},
      {"$or with $and inside", R"({"$or":[{"dt":"今天"},"今天",{"$and":[{"dt2":"今天"},"x"],"modifyTime":"今天"}]})",
       R"({"$or":[{"dt":)" + t + R"(},"今天",{"$and":[{"dt2":)" + t + R"(},"x"],"modifyTime":)" + t + "}]}"},
      {"top-level $and is not walked", R"({"$and":[{"dt":"今天"}]})", ""},
      {"$or in $or is not walked", R"({"$or":[{"$or":[{"dt":"今天"}]}]})", ""},
      {"$or in $and in $or is not walked", R"({"$or":[{"$and":[{"$or":[{"dt":"今天"}]}]}]})", ""},
      {"$or holding a map", R"({"$or":{"dt":"今天"}})", ""},
      {"list under a column", R"({"dt":["今天","昨天"]})", ""},
      {"unknown unit gives two empty texts", R"({"dt":"now x"})", R"({"dt":{"$gte":"","$lt":""}})"},
      {"bad now shape gives the empty text", R"({"dt":"now + 1 d"})", R"({"dt":""})"},
  };
  for (const auto& c : cases) {
    json::Value filter = J(c.in);
    // The contains check keeps operator[] from adding a dt entry to filters that have none.
    json::Value* dtBefore = filter.contains("dt") ? &filter["dt"] : nullptr;
    testing::LogCapture quiet;
    FormatTableDataFilterInMap(filter, cols, "f1");
    quiet.Lines();
    // A case without an expected text is compared with its own input.
    json::Value want = c.want.empty() ? J(c.in) : J(c.want.c_str());
    EXPECT_EQ(filter, want) << c.name << ": " << filter.dump();
    if (dtBefore != nullptr) {
      EXPECT_EQ(dtBefore, &filter["dt"]) << c.name;  // the same object, not rebuilt
    }
    // Walking the output again changes nothing.
    json::Value again = filter;
    // Converted values have to be stable, for example 2024-05-15 00:00:00 under $gte is read as a
    // timestamp and written back the same.
    FormatTableDataFilterInMap(again, cols, "f1");
    EXPECT_EQ(again, filter) << c.name;
  }
}

TEST_F(FilterWalkTest, CountErrorsAreLoggedAndTheWalkGoesOn) {
  ColumnMap cols;
  cols["dt"].Format = "date";
  // The x stands where a count belongs, so this value cannot be converted; createTime is there to
  // show that the other fields still are.
  json::Value filter = J(R"({"dt":"前x天","createTime":"今天"})");
  testing::LogCapture logs;
  FormatTableDataFilterInMap(filter, cols, "f9");
  auto lines = logs.Lines();
  EXPECT_EQ(filter["dt"], "前x天");
  EXPECT_TRUE(filter["createTime"].is_object());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].msg.rfind("流程(f9)时间周期转数字失败:", 0), 0u) << lines[0].msg;

  json::Value empty = J(R"({"createTime":"今天","dt":"今天"})");
  // Without any columns dt is an ordinary field, but createTime is still recognised by its name.
  FormatTableDataFilterInMap(empty, ColumnMap{}, "f9");
  EXPECT_TRUE(empty["createTime"].is_object());
  EXPECT_EQ(empty["dt"], "今天");
}

}  // namespace
}  // namespace dms::flow

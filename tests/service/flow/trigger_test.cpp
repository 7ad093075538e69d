/*
 * Drives the two entry points that start flows, one for commands and one for driver events, with a
 * recorder for the platform, a recording engine, a running Redis and a fixed clock. A call gets
 * the flows of its type and the record, tests each flow's state and settings, and starts those
 * that match. The tests read the outcome from three places: the elements the engine received, the
 * platform calls made, and the log entries in order. Flow lists are cached per project, so a test
 * that changes the Query answer halfway has to switch to another project name.
 */
#include "service/flow/trigger.h"

#include <gtest/gtest.h>

#include <limits>

#include "service/cache/flow/flow.h"
#include "service/interfaces/fake/fake.h"
#include "service/util/timex/timex.h"
#include "tests/service/cache/redis_support.h"
#include "tests/service/flow/support.h"
#include "tests/support/scoped_env.h"

namespace dms::flow {
namespace {

using interfaces::fake::Answer;
using interfaces::fake::Recorder;
using testing::LogLine;

json::Value J(const std::string& text) { return json::Value::parse(text); }
// The same value with its keys in sorted order, so that key order does not count.
nlohmann::json U(const json::Value& v) { return nlohmann::json::parse(v.dump()); }

// The depts column makes the record's values appear as departments in the variables, and name has
// no format, so time words in it stay plain text.
const char* kTable = R"({"id":"t1","schema":{"properties":{
  "depts":{"type":"array","relateTo":"Department"},
  "day":{"type":"string","format":"date"},
  "name":{"type":"string"}}}})";

// Flows in every state the status and time tests tell apart, then one that passes them. `settings` is the valid
// flow's; the others carry it too, so that only their state keeps them from starting.
std::string StateFixture(const std::string& settings) {
  const std::string pub = R"("publishFlow":[{"id":"n1"}])";
  const std::string s = R"("settings":)" + settings;
  // Puts the id first, then what sets this flow apart, then the shared settings.
  auto flow = [&](const std::string& id, const std::string& extra) {
    return R"({"id":")" + id + R"(",)" + extra + "," + s + "}";
  };
  // The clock stands at 10:20:30.5. A start at 10:20:31 is still ahead, an end at 10:20:30 has
  // passed, and the last flow's window from :30 to :31 encloses the moment.
  return "[" + flow("unpub", R"("status":"draft",)" + pub) + "," +
         flow("invalid", R"("status":"published","invalid":true,)" + pub) + "," +
         flow("disabled", R"("status":"published","disable":true,)" + pub) + "," +
         flow("nopub", R"("status":"published","publishFlow":[])") + "," +
         flow("recycled", R"("status":"published","isDelete":true,)" + pub) + "," +
         flow("future", R"("status":"published","startTime":"2024-05-15 10:20:31",)" + pub) + "," +
         flow("badstart", R"("status":"published","startTime":"2024-13-45 99:00:00",)" + pub) + "," +
         flow("expired", R"("status":"published","endTime":"2024-05-15 10:20:30",)" + pub) + "," +
         flow("valid",
              R"("status":"published","startTime":"2024-05-15 10:20:30","endTime":"2024-05-15 10:20:31",)" + pub) +
         "]";
}

class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = dms::testing::ConnectRedis();
    DMS_REQUIRE_SERVER(redis_ == nullptr, "DMS_TEST_REDIS names no running Redis");
    project_ = dms::testing::FreshProject("trig");
    // The half second matters: it puts the clock strictly between the whole-second start and end
    // times used in the fixture.
    timex::SetNowFunc([] { return timex::Date(2024, 5, 15, 10, 20, 30, 500000000); });
    platform_.Set("Get", Answer::Of(kTable));
    // d1 is listed twice so that the tests show it ending up as a single department.
    platform_.Set("GetData", Answer::Of(R"({"id":"r1","depts":["d1","d2","d1"],"name":"pump"})"));
  }
  void TearDown() override {
    timex::SetNowFunc(nullptr);
    // The triggers were built on *redis_, so they go before the client does.
    triggers_.reset();
    redis_.reset();
  }

  // The record id is passed as JSON, not as a string, because its type takes part in the matching
  // and some tests send a number.
  Error cmd(const json::Value& recordID, const std::string& status = "send", const std::string& name = "open") {
    json::Value data = json::Value::object();
    data["tableDataId"] = recordID;
    data["tableId"] = "t1";
    data["command"] = json::Value::object({{"name", name}});
    data["cmdStatus"] = status;
    return triggers().TriggerExecCmdFlow(ctx_, project_, "user", "u1", data);
  }
  Error event(entitys::DriverEvent ev) { return triggers().TriggerExecDriverEvent(ctx_, project_, ev); }
  // Reads the ids back from the elements the engine was given, in call order and across all calls
  // of the test. The fake engine records a run before it fails it, so failed starts are listed
  // too.
  std::vector<std::string> startedFlows() const {
    std::vector<std::string> out;
    for (const auto& c : engine_.Calls()) out.push_back(J(c.element)["id"]);
    return out;
  }
  // Removes entries by their exact message whatever their level, for tests where a repeated line
  // would only get in the way.
  static std::vector<LogLine> without(std::vector<LogLine> lines, const std::string& msg) {
    std::erase_if(lines, [&](const LogLine& l) { return l.msg == msg; });
    return lines;
  }

  Context ctx_;
  redisdb::ClientPtr redis_;
  Recorder platform_;
  testing::FakeEngine engine_;
  uu_time::UniqueTime times_{7, 0};
  // One set of triggers per test, as the service keeps one: its caches last across the test's calls.
  Triggers& triggers() {
    // Built on first use, when SetUp has already connected redis_.
    if (!triggers_) triggers_ = std::make_unique<Triggers>(*redis_, platform_, engine_, times_);
    return *triggers_;
  }
  // Declared after the client, recorder, engine and time source it is built from, so it is also
  // destroyed before them.
  std::unique_ptr<Triggers> triggers_;
  std::string project_;
};

// Lines whose wanted text ends in "*" match by prefix.
void ExpectLines(const std::vector<LogLine>& got, const std::vector<LogLine>& want) {
  // Guards the indexing below when the lengths differ. It returns from this helper only, so the
  // calling test carries on.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].level, want[i].level) << i << " " << got[i];
    if (!want[i].msg.empty() && want[i].msg.back() == '*') {
      // The star is cut off and the rest has to stand at position 0; this serves messages that end
      // in a parser's own wording.
      EXPECT_EQ(got[i].msg.rfind(want[i].msg.substr(0, want[i].msg.size() - 1), 0), 0u) << i << " " << got[i];
    } else {
      EXPECT_EQ(got[i].msg, want[i].msg) << i;
    }
  }
}

// close comes first and open is listed twice, so a match need not be the first entry and a
// repeated name must not start the flow twice.
const char* kCmdSettings =
    R"({"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"close"},{"name":"open"},{"name":"open"}]})";

TEST_F(TriggerTest, CommandOnlyTheValidFlowStartsAndTheExpiredOneIsMarkedEachCall) {
  platform_.Set("Query", Answer::Of(StateFixture(kCmdSettings)));
  // The second call works on the cached list and must log and do exactly the same as the first.
  for (int call = 1; call <= 2; ++call) {
    testing::LogCapture logs;
    ASSERT_FALSE(cmd("r1")) << call;
    // One entry per rejected flow, in the order of the fixture, then two for the valid one. A flow
    // is reported for its first failing test only.
    ExpectLines(logs.Lines(), {
                                  {"warning", "流程(unpub)未发版"},
                                  {"warning", "流程(invalid)已经失效"},
                                  {"warning", "流程(disabled)已经被禁用"},
                                  {"warning", "流程(nopub)未发布"},
                                  {"warning", "流程(recycled)已经被回收"},
                                  {"debug", "流程(future)的定时任务开始时间未到，不执行"},
                                  {"error", "开始时间范围字段值格式错误:*"},
                                  {"debug", "流程(expired)的定时任务结束时间已到，不执行"},
                                  {"debug", "开始分析流程"},
                                  {"debug", "流程(valid)推进到下一阶段成功"},
                              });
    // The engine's record grows over both calls, so one valid start is expected after the first
    // and two after the second.
    EXPECT_EQ(startedFlows(), std::vector<std::string>(call, "valid"));
    auto updates = platform_.Calls("Update");
    // The expired flow is written again on the second call, because the cached list still holds it
    // without the invalid mark.
    ASSERT_EQ(updates.size(), static_cast<size_t>(call));
    EXPECT_EQ(updates.back().args["tableName"], "flow");
    EXPECT_EQ(updates.back().args["id"], "expired");
    EXPECT_EQ(updates.back().args["data"], J(R"({"invalid":true})"));
  }
  // One flow query for both calls: the list came from the flow cache.
  EXPECT_EQ(platform_.Calls("Query").size(), 1u);

  auto run = engine_.Calls().front();
  EXPECT_EQ(run.project, project_);
  EXPECT_EQ(run.config, R"([{"id":"n1"}])");
  // Both sides go through sorted keys, since the order in which the element is written is not the
  // point here.
  EXPECT_EQ(U(J(run.element)), U(J(std::string(R"({"id":"valid","type":"command","_config":)") + kCmdSettings + "}")));
  // The departments are keyed by id, so d1, d2, d1 gives two entries. The time is the fixed clock
  // cut to whole seconds, and the record is reduced to its id and table name.
  EXPECT_EQ(U(run.variables["valid"]), U(J(R"({
      "time":"2024-05-15 10:20:30",
      "#$table":{"id":"t1","_tableName":"table"},
      "#$department":{"d1":{"id":"d1","_tableName":"dept"},"d2":{"id":"d2","_tableName":"dept"}},
      "#$tableData":{"id":"r1","_tableName":"t1"},
      "cmdName":"open","__triggerType__":"user","__user__":"u1"})")));
}

TEST_F(TriggerTest, CommandStatusNameAndTableMustMatch) {
  platform_.Set("Query", Answer::Of(StateFixture(kCmdSettings)));
  struct Case {
    std::string status, name;
  };
  // Each row gets one of the two wrong and leaves the other right, so neither test can stand in
  // for the other.
  for (const Case& c : std::vector<Case>{{"success", "open"}, {"send", "stop"}}) {
    testing::LogCapture quiet;
    ASSERT_FALSE(cmd("r1", c.status, c.name));
  }
  EXPECT_TRUE(engine_.Calls().empty());
}

TEST_F(TriggerTest, CommandDataIsCheckedBeforeAnyLookup) {
  struct Case {
    std::string data, err;
  };
  // Each row passes the checks the rows before it fail on, which fixes their order: record id,
  // table id, command, its name, then the status.
  for (const Case& c : std::vector<Case>{
           {R"({"tableDataId":null,"tableId":"t1"})", "数据消息中tableDataId字段不存在或类型错误"},
           {R"({"tableDataId":"r1","tableId":1})", "数据消息中tableId字段不存在或类型错误"},
           {R"({"tableDataId":"r1","tableId":"t1","command":[]})", "数据消息中command字段不存在或类型错误"},
           {R"({"tableDataId":"r1","tableId":"t1","command":{}})", "数据消息中command对象中name字段不存在或类型错误"},
           {R"({"tableDataId":"r1","tableId":"t1","command":{"name":"o"}})", "数据消息中cmdStatus字段不存在或类型错误"},
       }) {
    // Called directly because the cmd helper would fill in the very fields that are missing here.
    Error err = triggers().TriggerExecCmdFlow(ctx_, project_, "user", "u1", J(c.data));
    EXPECT_EQ(err.Text(), c.err) << c.data;
  }
  // A malformed message is turned down before anything is read from the platform.
  EXPECT_TRUE(platform_.Calls().empty());
}

TEST_F(TriggerTest, CommandWithoutFlowsStillReadsRecordAndTable) {
  // With no flows to start there is no use for the record or the table, yet a failure to read
  // either is still returned.
  platform_.Set("Query", Answer::Of("[]"));
  platform_.Set("Get", Answer::Fail("table gone"));
  testing::LogCapture logs;
  Error err = cmd("r1");
  EXPECT_EQ(err.Text(), "工作表(t1)中解析工作表字段失败:查询接口错误,table gone");
  ExpectLines(logs.Lines(), {{"error", "工作表(t1)中解析工作表字段失败:查询接口错误,table gone"}});
  EXPECT_EQ(platform_.Calls("GetData").size(), 1u);

  // A definition that is no table record (a number as its title) describes no columns.
  platform_.Set("Get", Answer::Of(R"({"id":"t1","title":5,"schema":{"properties":{}}})"));
  // The new answer shows up for the same table, so the earlier failure was not kept in a cache.
  err = cmd("r1");
  EXPECT_EQ(err.Text().rfind("工作表(t1)中解析工作表字段失败:解序列化工作表详情错误,", 0), 0u) << err.Text();

  // The table answer is still the unusable one, so getting the record's error shows that the
  // record is read first. A new record id is used because r1 has been read already.
  platform_.Set("GetData", Answer::Fail("record gone"));
  EXPECT_EQ(cmd("r2").Text(), "获取当前模型(t1)的资产(r2)失败:查询接口错误,record gone");
}

TEST_F(TriggerTest, CommandRangeDefinitionSendsConvertedQueryAndKeepsTheCachedFlow) {
  // createTime is converted for its field name alone, as the table has no such column, while name
  // is a column without a format and keeps its text.
  const std::string settings =
      R"({"table":{"id":"t1"},"selectType":"范围定义","query":{"createTime":"今天","name":"今天"},)"
      R"("cmdStatus":"send","command":[{"name":"open"}]})";
  platform_.Set("Query",
                Answer::Of(R"([{"id":"range","status":"published","publishFlow":[{}],"settings":)" + settings + "}]"));
  // The record that was triggered is second in the answer, so the whole list has to be searched.
  platform_.Set("QueryData", Answer::Of(R"([{"id":"r0"},{"id":"r1"}])"));
  testing::LogCapture quiet;
  ASSERT_FALSE(cmd("r1"));
  auto q = platform_.Calls("QueryData");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].args["tableID"], "t1");
  EXPECT_EQ(q[0].args["query"],
            J(R"({"createTime":{"$gte":"2024-05-15 00:00:00","$lt":"2024-05-16 00:00:00"},"name":"今天"})"));
  EXPECT_EQ(startedFlows(), std::vector<std::string>{"range"});
  // The engine gets the converted query as well, not the words from the stored settings.
  EXPECT_EQ(J(engine_.Calls()[0].element)["_config"]["query"], q[0].args["query"]);

  auto cached = cache::flow::GetByType(ctx_, triggers().Caches().FlowTypes, platform_, project_, "指令事件");
  ASSERT_FALSE(cached.err);
  // The conversion must work on a copy. If it wrote into the cached flow, the word for today would
  // be frozen to the day of the first call.
  EXPECT_EQ((*cached.value())[0].Settings.at("query")["createTime"], "今天");

  // A record the query does not return does not start the flow.
  platform_.Set("QueryData", Answer::Of(R"([{"id":"r0"}])"));
  ASSERT_FALSE(cmd("r1"));
  EXPECT_EQ(engine_.Calls().size(), 1u);
}

TEST_F(TriggerTest, CommandRecordIdsMatchOnlyInTypeAndValue) {
  auto selecting = [](const std::string& id, const std::string& records) {
    return R"({"id":")" + id +
           R"(","status":"published","publishFlow":[{}],"settings":{"table":{"id":"t1"},"selectType":"记录选择",)"
           R"("selectRecord":)" +
           records + R"(,"cmdStatus":"send","command":[{"name":"open"}]}})";
  };
  // Three flows tell the cases apart: a numeric id, the same id as text both bare and inside an
  // object, and a selection that is an object instead of a list.
  platform_.Set("Query", Answer::Of("[" + selecting("numeric", R"([{"id":1}])") + "," +
                                    selecting("text", R"(["1",{"id":"1"}])") + "," + selecting("all", "{}") + "]"));
  testing::LogCapture quiet;
  ASSERT_FALSE(cmd("1"));
  // The text id matches two entries of one flow but starts it once. The flow whose selection is
  // not a list does not start for either kind of id.
  EXPECT_EQ(startedFlows(), std::vector<std::string>{"text"});
  ASSERT_FALSE(cmd(1));
  // The list is cumulative: text comes from the first call and numeric from the second, with no
  // match across the types.
  EXPECT_EQ(startedFlows(), (std::vector<std::string>{"text", "numeric"}));
}

TEST_F(TriggerTest, CommandBrokenFlowsAreSkippedAndTheFirstErrorReturned) {
  const std::string tail = R"(,"cmdStatus":"send","command":[{"name":"open"}]}})";
  auto flow = [&](const std::string& id, const std::string& sel) {
    return R"({"id":")" + id + R"(","status":"published","publishFlow":[{}],"settings":{"table":{"id":"t1"},)" + sel +
           tail;
  };
  // The two faulty flows stand between two good ones, so the test sees both that the walk goes on
  // and which error wins. An empty or unknown selectType puts no limit on the records.
  platform_.Set("Query", Answer::Of("[" + flow("before", R"("selectType":"")") + "," +
                                    flow("empty", R"("selectType":"记录选择","selectRecord":[])") + "," +
                                    flow("badquery", R"("selectType":"范围定义","query":{})") + "," +
                                    flow("after", R"("selectType":"other")") + "]"));
  platform_.Set("QueryData", Answer::Fail("调用工作表记录grpc错误,boom"));
  testing::LogCapture logs;
  Error err = cmd("r1");
  // The first error is the one returned, although a later flow failed as well and after still
  // started.
  EXPECT_EQ(err.Text(), "记录选择长度为0");
  EXPECT_EQ(startedFlows(), (std::vector<std::string>{"before", "after"}));
  auto lines = logs.Lines();
  // Keeps just the errors; the entries of the flows that did start do not matter here.
  std::vector<LogLine> errorsLogged;
  for (const auto& l : lines) {
    if (l.level == "error") errorsLogged.push_back(l);
  }
  EXPECT_EQ(errorsLogged,
            (std::vector<LogLine>{{"error", "记录选择长度为0"}, {"error", "调用工作表记录grpc错误,boom"}}));
}

TEST_F(TriggerTest, CommandFailedStartIsLoggedAndTheNextFlowStarts) {
  platform_.Set(
      "Query",
      Answer::Of(R"([{"id":"a","status":"published","publishFlow":[{}],"settings":)" + std::string(kCmdSettings) +
                 R"(},{"id":"b","status":"published","publishFlow":[{}],"settings":)" + kCmdSettings + "}]"));
  // The failure applies to both flows, so two entries show that the second was tried after the
  // first had failed.
  engine_.Fail("流程执行错误,down");
  testing::LogCapture logs;
  // An engine failure is logged but not returned, unlike the faulty settings in the test above,
  // which make the call itself fail.
  ASSERT_FALSE(cmd("r1"));
  auto lines = without(logs.Lines(), "开始分析流程");
  EXPECT_EQ(lines, (std::vector<LogLine>{{"error", "流程(a)推进到下一阶段失败:流程触发失败:流程执行错误,down"},
                                         {"error", "流程(b)推进到下一阶段失败:流程触发失败:流程执行错误,down"}}));
}

// Builds an event for record r1 of table t1. Without a time the flow gets the current one, and the
// data ends up in the variables under the event id.
entitys::DriverEvent Ev(std::optional<int64_t> time = std::nullopt, std::string eventID = "alarm") {
  entitys::DriverEvent e;
  e.Table = "t1";
  e.ID = "r1";
  e.EventID = std::move(eventID);
  e.UnixTime = time;
  e.Data = json::Value::object({{"level", 3}});
  return e;
}

const char* kEventSettings = R"({"table":{"id":"t1"},"event":{"id":"alarm"}})";

TEST_F(TriggerTest, EventOnlyTheValidFlowStartsWithThePayload) {
  platform_.Set("Query", Answer::Of(StateFixture(kEventSettings)));
  for (int call = 1; call <= 2; ++call) {
    testing::LogCapture logs;
    ASSERT_FALSE(event(Ev(1700000000000)));
    // The same states as for commands, but several entries differ in level, brackets and even the
    // kind of comma, so the texts cannot be shared between the two tests.
    ExpectLines(logs.Lines(), {
                                  {"warning", "流程(unpub)未发版"},
                                  {"info", "项目[" + project_ + "]流程[invalid]已经失效"},
                                  {"info", "项目[" + project_ + "]流程[disabled]已经被禁用"},
                                  {"info", "流程[nopub]未发布"},
                                  {"warning", "流程(recycled)已经被回收"},
                                  {"debug", "流程[future]的定时任务开始时间未到,不执行"},
                                  {"error", "开始时间范围字段值格式错误:*"},
                                  {"debug", "流程[expired]的定时任务结束时间已到，不执行"},
                                  {"debug", "开始分析流程"},
                              });
    EXPECT_EQ(startedFlows(), std::vector<std::string>(call, "valid"));
    ASSERT_EQ(platform_.Calls("Update").size(), static_cast<size_t>(call));
    EXPECT_EQ(platform_.Calls("Update").back().args["data"], J(R"({"invalid":true})"));
  }
  auto run = engine_.Calls().front();
  EXPECT_EQ(U(J(run.element)),
            U(J(std::string(R"({"id":"valid","type":"driverEvent","_config":)") + kEventSettings + "}")));
  // Worked out through the same formatter because the text depends on the local zone; the
  // 1700000000000 sent above are milliseconds and equal these seconds.
  std::string when = timex::FormatDateTime(timex::Time(std::chrono::seconds(1700000000)));
  // The event's data is filed under its id, alarm. Unlike a command there are no departments, and
  // the trigger type and user are present but empty.
  EXPECT_EQ(U(run.variables["valid"]), U(J(R"({"time":")" + when +
                                           R"(","#$table":{"id":"t1","_tableName":"table"},)"
                                           R"("#$tableData":{"id":"r1","_tableName":"t1"},"alarm":{"level":3},)"
                                           R"("__triggerType__":"","__user__":""})")));
  // The record read through the table-record cache: once from the platform, then from memory.
  EXPECT_EQ(platform_.Calls("GetData").size(), 1u);
}

TEST_F(TriggerTest, EventTimeIsSecondsUpToTenToTheTwelveElseMilliseconds) {
  platform_.Set("Query", Answer::Of(R"([{"id":"v","status":"published","publishFlow":[{}],"settings":)" +
                                    std::string(kEventSettings) + "}]"));
  // Makes the expected texts independent of the machine. The fixed clock is given as local time,
  // so it still reads 10:20:30 in this zone.
  dms::testing::ScopedTimeZone utc("UTC");
  // Worked out in seconds: a time whose year would pass 9999 counts as none (the current time), with a warning.
  struct Case {
    std::optional<int64_t> time;
    std::string want;
    bool warned;
  };
  // The unit changes just above 1000000000000: that value itself is taken as seconds and
  // overshoots the year range, while one more is milliseconds and lands in 2001. Milliseconds are
  // cut, so 1700000000999 gives the same second as 1700000000000. Negative values count back from
  // 1970, and a missing time means now without a warning.
  for (const Case& c : std::vector<Case>{{1700000000, "2023-11-14 22:13:20", false},
                                         {1700000000000, "2023-11-14 22:13:20", false},
                                         {1700000000999, "2023-11-14 22:13:20", false},
                                         {1000000000001, "2001-09-09 01:46:40", false},
                                         {32503680000, "3000-01-01 00:00:00", false},
                                         {253402300799, "9999-12-31 23:59:59", false},
                                         {253402300799999, "9999-12-31 23:59:59", false},
                                         {253402300800, "2024-05-15 10:20:30", true},
                                         {1000000000000, "2024-05-15 10:20:30", true},  // seconds: year 33658
                                         {-1, "1969-12-31 23:59:59", false},
                                         {std::numeric_limits<int64_t>::min(), "2024-05-15 10:20:30", true},
                                         {0, "1970-01-01 00:00:00", false},
                                         {std::nullopt, "2024-05-15 10:20:30", false}}) {
    testing::LogCapture log;
    ASSERT_FALSE(event(Ev(c.time)));
    // The trailing number only labels a failure; a missing time is shown as -1, the same as the
    // real -1 row.
    EXPECT_EQ(engine_.Calls().back().variables["v"]["time"], c.want) << c.time.value_or(-1);
    // The warning is found by part of its text, and its absence is checked for the rows that are
    // in range.
    EXPECT_EQ(log.Text().find("超出0000至9999年") != std::string::npos, c.warned) << c.time.value_or(-1);
  }
  // An event id equal to a payload key replaces that entry.
  testing::LogCapture quiet;
  platform_.Set("Query", Answer::Of(R"([{"id":"v2","status":"published","publishFlow":[{}],"settings":)"
                                    R"({"table":{"id":"t1"},"event":{"id":"time"}}}])"));
  auto e = Ev(std::nullopt, "time");
  // The changed flow list is seen only under another project name, as the one for project_ is
  // already cached.
  ASSERT_FALSE(triggers().TriggerExecDriverEvent(ctx_, project_ + "x", e));
  // The event's data has replaced the time text that normally stands under this key.
  EXPECT_EQ(engine_.Calls().back().variables["v2"]["time"], J(R"({"level":3})"));
}

TEST_F(TriggerTest, EventRecordDecidesBeforeTableAndBrokenEventIdsAreSkipped) {
  auto flow = [](const std::string& id, const std::string& settings) {
    return R"({"id":")" + id + R"(","status":"published","publishFlow":[{}],"settings":)" + settings + "}";
  };
  // A flow that names a record is judged by the record: otherRecord fails although its table fits,
  // and record starts although it names no table. The last flow is a good one, to show that the
  // faulty ones before it do not end the walk.
  platform_.Set(
      "Query",
      Answer::Of("[" + flow("otherRecord", R"({"tableData":{"id":"r9"},"table":{"id":"t1"},"event":{"id":"alarm"}})") +
                 "," + flow("record", R"({"tableData":{"id":"r1"},"event":{"id":"alarm"}})") + "," +
                 flow("otherTable", R"({"table":{"id":"t2"},"event":{"id":"alarm"}})") + "," +
                 flow("noEvent", R"({"table":{"id":"t1"}})") + "," +
                 flow("numericEvent", R"({"table":{"id":"t1"},"event":{"id":7}})") + "," +
                 flow("otherEvent", R"({"table":{"id":"t1"},"event":{"id":"fire"}})") + "," +
                 flow("table", kEventSettings) + "]"));
  testing::LogCapture logs;
  Error err = event(Ev(1700000000));
  EXPECT_EQ(err.Text(), "节点配置中事件id格式错误");
  EXPECT_EQ(startedFlows(), (std::vector<std::string>{"record", "table"}));
  // The two info entries belong to the flows with another record or table. Among the three without
  // a matching event id just one error is logged; the other two are passed over silently.
  EXPECT_EQ(without(logs.Lines(), "开始分析流程"), (std::vector<LogLine>{{"info", "非事件触发资产或模型"},
                                                                         {"info", "非事件触发资产或模型"},
                                                                         {"error", "节点配置中事件id格式错误"}}));
}

TEST_F(TriggerTest, EventChecksIdsAndReadsTheRecordEvenWithoutFlows) {
  struct Case {
    std::string table, id, eventID, err;
  };
  for (const Case& c :
       std::vector<Case>{{"", "r1", "e", "表id为空"}, {"t1", "", "e", "设备id为空"}, {"t1", "r1", "", "事件id为空"}}) {
    entitys::DriverEvent e;
    e.Table = c.table;
    e.ID = c.id;
    e.EventID = c.eventID;
    EXPECT_EQ(event(e).Text(), c.err);
  }
  // None of the three reaches the platform.
  EXPECT_TRUE(platform_.Calls().empty());

  // No flow could start, but the record is read all the same and its failure is returned.
  platform_.Set("Query", Answer::Of("[]"));
  platform_.Set("GetData", Answer::Fail("record gone"));
  EXPECT_EQ(event(Ev()).Text(), "获取当前表[t1]资产[r1]失败:查询接口错误,record gone");
  platform_.Set("Query", Answer::Fail("down"));
  // A new project is needed because the empty list for project_ is cached. The record answer still
  // fails too, so getting the query's error shows that the flows are fetched before the record.
  EXPECT_EQ(triggers().TriggerExecDriverEvent(ctx_, project_ + "y", Ev()).Text(),
            "获取驱动事件流程失败: 按类型查询流程错误,查询接口错误,down");
}

}  // namespace
}  // namespace dms::flow

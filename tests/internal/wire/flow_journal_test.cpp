// The flow triggers over the real engine adapter: the platform API client against fake-platform on loopback, real
// Redis for the table and record caches, and the engine's Run read back from fake-platform's journal.
#include <gtest/gtest.h>

#include <regex>

#include "internal/bll/driver_event.h"
#include "internal/model/model/model.h"
#include "internal/wire/adapters.h"
#include "internal/wire/flow_adapters.h"
#include "internal/wire/pool_runner.h"
#include "service/flow/trigger.h"
#include "service/interfaces/client/client.h"
#include "service/util/timex/timex.h"
#include "tests/apiclient/platform_fixture.h"
#include "tests/service/cache/redis_support.h"
#include "tests/support/error_matchers.h"
#include "tests/support/sql_servers.h"

namespace dms::bll {
namespace {

using apiclient::testing::HttpDo;
using apiclient::testing::Json;
namespace http = boost::beast::http;

constexpr const char* kRun = "/engine.EngineService/Run";

// Key order and number spelling do not count.
nlohmann::json U(const Json& v) { return nlohmann::json::parse(v.dump()); }

class FlowJournalTest : public apiclient::testing::PlatformTest {
 protected:
  std::vector<std::string> Services() const override { return {"core", "flow", "flow-engine"}; }

  // Redis is looked for first, so a run without it ends before the platform fixture is set up. The
  // objects are then built from the bottom up: client wrappers first, and the triggers over them
  // last.
  void SetUp() override {
    redis_ = dms::testing::ConnectRedis();
    DMS_REQUIRE_SERVER(redis_ == nullptr, "DMS_TEST_REDIS names no running Redis");
    PlatformTest::SetUp();
    // A fatal failure or a skip inside the base SetUp returns from that function only. Without
    // this check the lines below would go on to use a client that may not have been made.
    if (HasFatalFailure() || IsSkipped()) return;
    project_ = dms::testing::FreshProject("flowjournal");
    data_ = interfaces::NewDataAquisitionClient(client_);
    engine_ = std::make_unique<internal::wire::ClientFlowEngine>(*client_);
    triggers_ = std::make_unique<flow::Triggers>(*redis_, *data_, *engine_, times_);
    // The clock is process-wide and is fixed here, so the command payload's time is exactly
    // "2024-05-15 10:20:30". TearDown puts the real clock back, or later tests in the same process
    // would keep this time.
    timex::SetNowFunc([] { return timex::Date(2024, 5, 15, 10, 20, 30, 0); });
  }
  void TearDown() override {
    timex::SetNowFunc(nullptr);
    // Users are released before what they were built from: the triggers, then the engine and data
    // clients, then the platform fixture, and Redis last.
    triggers_.reset();
    engine_.reset();
    data_.reset();
    PlatformTest::TearDown();
    redis_.reset();
  }

  // Puts the list of flows into fake-platform over its admin address. A failed ASSERT here leaves
  // only this helper: the test is marked as failed but its body goes on.
  void Flows(const std::string& list) { ASSERT_EQ(HttpDo(admin_, http::verb::put, "/fixtures/flows", list), 200); }
  // Keeps only the engine's Run calls from the journal, so other platform calls made by a trigger
  // do not change the counts. Tests call ClearJournal after their preparation and before the
  // action they measure.
  std::vector<Json> Runs() {
    std::vector<Json> out;
    for (auto& c : Calls()) {
      if (c["method"] == kRun) out.push_back(std::move(c));
    }
    return out;
  }
  // The run's request fields, the JSON ones parsed.
  static Json Field(const Json& run, const char* name) {
    // The run is const, so the lookup cannot add a missing key: the name must be present in the
    // request. A string value must hold JSON, as plain text such as the project id would make the
    // parse throw; the tests read that field directly.
    const Json& v = run["request"][name];
    return v.is_string() ? Json::parse(v.get<std::string>()) : v;
  }

  redisdb::ClientPtr redis_;
  std::string project_;
  std::shared_ptr<interfaces::DataAquisitionClient> data_;
  std::unique_ptr<internal::wire::ClientFlowEngine> engine_;
  flow::uu_time::UniqueTime times_{7, 0};
  std::unique_ptr<flow::Triggers> triggers_;
  flow::Triggers& triggers() { return *triggers_; }
};

// The integral settings number must reach the engine without ".0"; the fraction stays.
constexpr const char* kCmdSettings =
    R"({"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"stop"},{"name":"start"}],"limit":5,"ratio":2.5})";

// Both flows are published for table t1 and status "send", and differ in their commands. "other"
// lists only "open", while "fc" lists "stop" and "start". The data names "start", so only "fc"
// runs: one match anywhere in the list is enough.
TEST_F(FlowJournalTest, CommandStatusStartsOneEngineRunWithTheFlowsFields) {
  Flows(std::string(R"([{"id":"other","type":"指令事件","status":"published","publishFlow":[{"id":"n0"}],)"
                    R"("settings":{"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"open"}]}},)"
                    R"({"id":"fc","type":"指令事件","status":"published","publishFlow":[{"id":"n1","type":"start"}],)"
                    R"("settings":)") +
        kCmdSettings + "}]");
  ClearJournal();
  const Json data = Json::parse(R"({"tableDataId":"r1","tableId":"t1","command":{"name":"start"},"cmdStatus":"send"})");
  ASSERT_OK(triggers().TriggerExecCmdFlow(Ctx(), project_, "user", "u1", data));

  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u) << ::testing::PrintToString(Calls());
  const Json& run = runs[0];
  EXPECT_EQ(apiclient::testing::Values(run, "x-request-project"), std::vector<std::string>{project_});
  EXPECT_EQ(run["request"]["projectId"], project_);
  EXPECT_EQ(U(Field(run, "config")), U(Json::parse(R"([{"id":"n1","type":"start"}])")));
  // These two checks look at the text because the parsed comparison below takes 5 and 5.0 as
  // equal. The comma after the 5 is what rules out "5.0".
  const std::string element = run["request"]["element"].get<std::string>();
  EXPECT_NE(element.find(R"("limit":5,)"), std::string::npos) << element;
  EXPECT_NE(element.find(R"("ratio":2.5)"), std::string::npos) << element;
  EXPECT_EQ(U(Json::parse(element)),
            U(Json::parse(std::string(R"({"id":"fc","type":"command","_config":)") + kCmdSettings + "}")));

  // The variables hold three entries: the project, the start timestamp and the payload under the
  // flow's own id. The timestamp is checked by its form only: a fraction may be absent but must
  // not end in zero, and the zone is Z or an offset.
  Json vars = Field(run, "variables");
  EXPECT_EQ(vars["#project"], project_);
  const std::string stamp = vars["#startTimestamp"].get<std::string>();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))")))
      << stamp;
  EXPECT_EQ(U(vars["fc"]), U(Json::parse(R"({"time":"2024-05-15 10:20:30",
      "#$table":{"id":"t1","_tableName":"table"},"#$department":{},"#$tableData":{"id":"r1","_tableName":"t1"},
      "cmdName":"start","__triggerType__":"user","__user__":"u1"})")));
  EXPECT_EQ(vars.size(), 3u) << vars.dump();
}

// Both flows watch table t1, but "quiet" waits for the event "other", so the event "alarm" starts
// "fe" alone.
TEST_F(FlowJournalTest, DriverEventStartsOneEngineRunWithTheEventPayload) {
  Flows(R"([{"id":"fe","type":"驱动事件","status":"published","publishFlow":[{"id":"n1"}],
             "settings":{"table":{"id":"t1"},"event":{"id":"alarm"},"retries":3}},
            {"id":"quiet","type":"驱动事件","status":"published","publishFlow":[{"id":"n2"}],
             "settings":{"table":{"id":"t1"},"event":{"id":"other"}}}])");
  ClearJournal();
  entitys::DriverEvent ev;
  ev.Table = "t1";
  ev.ID = "r1";
  ev.EventID = "alarm";
  ev.UnixTime = 1700000000000;  // milliseconds
  ev.Data = Json::parse(R"({"level":3})");
  ASSERT_OK(triggers().TriggerExecDriverEvent(Ctx(), project_, ev));

  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u) << ::testing::PrintToString(Calls());
  const Json& run = runs[0];
  EXPECT_EQ(run["request"]["projectId"], project_);
  EXPECT_EQ(U(Field(run, "config")), U(Json::parse(R"([{"id":"n1"}])")));
  const std::string element = run["request"]["element"].get<std::string>();
  EXPECT_NE(element.find(R"("retries":3)"), std::string::npos) << element;
  // The search above would also accept "retries":3.0, so this one excludes it.
  EXPECT_EQ(element.find("3.0"), std::string::npos) << element;
  EXPECT_EQ(U(Json::parse(element)), U(Json::parse(R"({"id":"fe","type":"driverEvent",
      "_config":{"table":{"id":"t1"},"event":{"id":"alarm"},"retries":3}})")));
  Json vars = Field(run, "variables");
  EXPECT_EQ(vars["#project"], project_);
  // The payload's time is the event's own, not the fixed clock's: 1700000000000 milliseconds are
  // 1700000000 seconds. The event's data appears in the payload under the event id, "alarm".
  const std::string when = timex::FormatDateTime(timex::Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(U(vars["fe"]), U(Json::parse(R"({"time":")" + when + R"(",
      "#$table":{"id":"t1","_tableName":"table"},"#$tableData":{"id":"r1","_tableName":"t1"},
      "alarm":{"level":3},"__triggerType__":"","__user__":""})")));
}

TEST_F(FlowJournalTest, NullConfigMakesNoEngineCall) {
  ClearJournal();
  Json payload = Json::object();
  // StartFlow is called directly, without the triggers, with a default Json, which is null, as the
  // flow's config. It must fail before the engine is reached, which the empty journal shows.
  Error err = flow::StartFlow(Ctx(), *engine_, times_, Json(), project_, "command", "f1", "user", "u1", payload,
                              Json::object());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "流程配置为空");
  EXPECT_TRUE(Runs().empty());
}

TEST_F(FlowJournalTest, EngineRefusalIsTheStartsError) {
  Script(kRun, R"({"grpc_code":"INTERNAL","grpc_message":"engine down"})");
  ClearJournal();
  Json payload = Json::object();
  Error err = flow::StartFlow(Ctx(), *engine_, times_, Json::parse(R"([{"id":"n1"}])"), project_, "command", "f1",
                              "user", "u1", payload, Json::object());
  ASSERT_TRUE(err);
  // Only the start of the text is compared: the flow's own wording, then the gRPC status name.
  // What follows is left open.
  EXPECT_EQ(err.Text().rfind("流程触发失败:流程执行错误,rpc error: code = Internal", 0), 0u) << err.Text();
  // The refused call is in the journal once, so the start was not tried again.
  EXPECT_EQ(Runs().size(), 1u);
}

// The event handler with its real store, platform and trigger: the event is stored, then its flow starts on the
// event pool.
class EventHandlerTest : public FlowJournalTest {
 protected:
  // The Postgres settings are checked before the base SetUp, so without them nothing else is
  // built. The second check stops here when the base found no Redis or failed.
  void SetUp() override {
    auto cfg = dms::testing::SqlConfigFor(sqlstore::db::Dialect::kPostgres);
    DMS_REQUIRE_SERVER(!cfg, "DMS_TEST_PG_HOST not set");
    FlowJournalTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto db = sqlstore::NewDB(*cfg);
    ASSERT_OK(db);
    db_ = std::move(db.value());
    store_ = std::make_shared<model::DriverEvent>(*db_, nullptr);
    pool_ = std::make_unique<exec::WorkerPool>("test-event", 1, 16);
    trigger_ = std::make_shared<internal::wire::FlowEventTrigger>(*triggers_);
    platform_ = internal::wire::PlatformOf(*client_);
    runner_ = std::make_unique<internal::wire::PoolTaskRunner>(*pool_, "event pool stopped");
    // The trigger and the runner are passed as raw pointers and stay owned by the fixture, so
    // TearDown releases the handler before them.
    handler_ = std::make_unique<DriverEvent>(*store_, *platform_, trigger_.get(), runner_.get());
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp was skipped or failed, so the pool may not exist yet.
    // The resets below do nothing on empty pointers.
    if (pool_) pool_->Stop();  // the queued flows end before what they use goes
    handler_.reset();
    runner_.reset();
    trigger_.reset();
    pool_.reset();
    store_.reset();
    FlowJournalTest::TearDown();
  }
  // Counts the project's stored events. A failed query has already failed the test through
  // EXPECT_OK; the 0 only avoids reading a value that is not there.
  size_t Stored() {
    sqlstore::QueryOption q;
    q.WithCount = true;
    auto page = store_->Query(Ctx(), project_, q);
    EXPECT_OK(page);
    return page.err ? 0 : static_cast<size_t>(page.value().Count);
  }

  sqlstore::ClientPtr db_;
  std::shared_ptr<model::DriverEvent> store_;
  std::unique_ptr<exec::WorkerPool> pool_;
  std::shared_ptr<internal::wire::FlowEventTrigger> trigger_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<internal::wire::PoolTaskRunner> runner_;
  std::unique_ptr<DriverEvent> handler_;
};

TEST_F(EventHandlerTest, StoresTheEventThenStartsItsFlow) {
  Flows(R"([{"id":"fe","type":"驱动事件","status":"published","publishFlow":[{"id":"n1"}],
             "settings":{"table":{"id":"t1"},"event":{"id":"alarm"}}}])");
  ClearJournal();
  entitys::DriverEvent ev;
  ev.Table = "t1";
  ev.ID = "r1";
  ev.EventID = "alarm";
  ev.UnixTime = 1700000000123;
  ev.Data = Json::parse(R"({"level":3})");
  ASSERT_OK(handler_->Handler(Ctx(), project_, ev));
  EXPECT_EQ(Stored(), 1u);
  // The flow starts on the pool's thread, so the journal is read only after the pool has stopped;
  // read earlier, it might not yet hold the run. TearDown stops the pool a second time.
  pool_->Stop();  // the flow start has run
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u) << ::testing::PrintToString(Calls());
  EXPECT_EQ(Json::parse(runs[0]["request"]["element"].get<std::string>())["id"], "fe");
  EXPECT_EQ(Field(runs[0], "variables")["fe"]["alarm"], Json::parse(R"({"level":3})"));
}

TEST_F(EventHandlerTest, UnknownTableRefusesTheEventWithNothingStored) {
  ClearJournal();
  entitys::DriverEvent ev;
  ev.Table = "no-such-table";
  ev.ID = "r1";
  ev.EventID = "alarm";
  EXPECT_THAT(handler_->Handler(Ctx(), project_, ev), dms::testing::HasCode(130020009));
  // Stopping the pool first gives the empty journal its meaning: a flow start that had been queued
  // despite the refusal would have run by now and would show.
  pool_->Stop();
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(Stored(), 0u);
}

}  // namespace
}  // namespace dms::bll

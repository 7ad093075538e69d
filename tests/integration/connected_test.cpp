// Connected drivers end to end: the driver binary on PostgreSQL, Redis and etcd, fake-platform for the platform,
// simulated instances on its DriverService port and its REST routes.
#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "tests/integration/connected_support.h"

namespace dms::connected {
namespace {

constexpr int kNotFound = 5;
constexpr int kUnavailable = 14;

// The end lines of the instance's streams, by stream.
std::map<std::string, Json> endsOf(const std::vector<Json>& lines, const std::string& id) {
  std::map<std::string, Json> out;
  for (const auto& l : lines) {
    if (l["event"] == "end" && l["serviceId"] == id) out[l["stream"].get<std::string>()] = l;
  }
  return out;
}

std::string readGolden(const std::string& name) {
  std::string s = dms::testing::ReadFile(fs::path(GOLDEN_DIR) / name);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Json tables(int n) {
  Json out = Json::array();
  for (int i = 1; i <= n; ++i) out.push_back(TableFixture(i));
  return out;
}

TEST_F(ConnectedTest, EveryStreamChecksItsIdentityAndItsRow) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  AddRow("a", "one", "average", false, "", "modbus");
  AddRow("o", "one", "average", false, "", "opc");
  using VM = sim::ValueMode;
  struct Case {
    const char* id;
    sim::IdentityModes modes;
    int code;
    std::string message;
  };
  auto m = [](VM p, VM d, VM n, VM s) { return sim::IdentityModes{p, d, n, s}; };
  const std::string odd = "encoding/hex: odd length hex string";
  const std::string bad = "encoding/hex: invalid byte: U+007A 'z'";
  const Case cases[] = {
      {"c1", m(VM::kMissing, VM::kHex, VM::kHex, VM::kHex), kNotFound, "项目id为空"},
      {"c2", m(VM::kHex, VM::kMissing, VM::kHex, VM::kHex), kNotFound, "驱动id为空"},
      {"c3", m(VM::kHex, VM::kHex, VM::kHex, VM::kMissing), kNotFound, "服务id为空"},
      // Presence is checked before any value is decoded, project, driver, then service.
      {"c4", m(VM::kOdd, VM::kHex, VM::kHex, VM::kMissing), kNotFound, "服务id为空"},
      {"c5", m(VM::kHex, VM::kMissing, VM::kHex, VM::kMissing), kNotFound, "驱动id为空"},
      {"c6", m(VM::kOdd, VM::kHex, VM::kHex, VM::kHex), kUnavailable, "项目id," + odd},
      {"c7", m(VM::kNonHex, VM::kHex, VM::kHex, VM::kHex), kUnavailable, "项目id," + bad},
      {"c8", m(VM::kHex, VM::kOdd, VM::kHex, VM::kHex), kUnavailable, "驱动id," + odd},
      {"c9", m(VM::kHex, VM::kHex, VM::kNonHex, VM::kHex), kUnavailable, "驱动name," + bad},
      {"c10", m(VM::kHex, VM::kHex, VM::kHex, VM::kOdd), kUnavailable, "服务id," + odd},
      // Decoding goes project, service, driver, name.
      {"c11", m(VM::kHex, VM::kOdd, VM::kHex, VM::kNonHex), kUnavailable, "服务id," + bad},
      {"c12", m(VM::kHex, VM::kHex, VM::kOdd, VM::kOdd), kUnavailable, "服务id," + odd},
      // Well-formed identities without their row, or with another driver type.
      {"ghost", {}, kNotFound, "驱动实例 ghost 不存在"},
      {"o", {}, kNotFound, "驱动实例 o 的驱动类型不是 modbus"},
  };
  for (const Case& c : cases) Connect(c.id, "{}", "modbus", "", c.modes);
  ASSERT_TRUE(Eventually([&] {
    const auto lines = SimLines();
    for (const Case& c : cases) {
      if (endsOf(lines, c.id).size() != sim::kStreamCount) return false;
    }
    return true;
  }));
  const auto lines = SimLines();
  for (const Case& c : cases) {
    for (const auto& [stream, end] : endsOf(lines, c.id)) {
      EXPECT_EQ(end["code"], c.code) << c.id << " " << stream;
      EXPECT_EQ(end["message"], c.message) << c.id << " " << stream;
    }
  }
  // A missing driver name is no fault; the instance with its row is served.
  sim::IdentityModes noName;
  noName.driver_name = VM::kMissing;
  Connect("a", "{}", "modbus", "", noName);
  ASSERT_TRUE(Eventually([&] { return Drivers(project_).size() == 1; }));
  EXPECT_EQ(Drivers(project_)[0], (Json{{"id", "modbus"}, {"name", ""}}));
  EXPECT_TRUE(endsOf(SimLines(), "a").empty());
}

TEST_F(ConnectedTest, CommandLogsAndEventsAreStored) {
  SetTables(tables(1));
  ASSERT_EQ(HttpDo(admin_, http::verb::put, "/fixtures/flows", R"([
      {"id": "fe1", "name": "on alarm", "type": "驱动事件", "status": "published",
       "settings": {"table": {"id": "t1"}, "event": {"id": "alarm"}}, "publishFlow": [{"id": "n1", "type": "start"}]},
      {"id": "fe2", "name": "on other", "type": "驱动事件", "status": "published",
       "settings": {"table": {"id": "t1"}, "event": {"id": "other"}}, "publishFlow": [{"id": "n1", "type": "start"}]}
    ])")
                .status,
            200);
  // The calls come from the host of a connected instance of the project, which serves t1.
  AddRow("a", "one", "average");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ConnectListed("a");

  Json log = SimCall("command-log", {"--project", project_, "--data",
                                     R"({"serialNo":"s1","status":"成功","time":1700000000789,"desc":"ok"})"});
  EXPECT_EQ(log["status"], true) << log.dump();
  model::DriverInstructLog logs(*db_, nullptr);
  sqlstore::QueryOption all;
  all.Project = Json{{"id", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
  auto stored = logs.Query(Context::Background(), project_, all);
  ASSERT_FALSE(stored.err) << stored.err.Text();
  ASSERT_EQ(stored.value().Items.size(), 1u);
  const entity::DriverInstructLog& row = stored.value().Items[0];
  EXPECT_EQ(row.SerialNo, "s1");
  EXPECT_EQ(row.Status, "成功");
  ASSERT_TRUE(row.Time);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(row.Time->time_since_epoch()).count(), 1700000000000);

  Json ev = SimCall("event", {"--project", project_, "--data",
                              R"({"table":"t1","id":"r1","eventId":"alarm","time":1700000000456,"data":{"v":1}})"});
  EXPECT_EQ(ev["status"], true) << ev.dump();
  model::DriverEvent events(*db_, nullptr);
  sqlstore::QueryOption evAll;
  evAll.Project = Json{{"id", 1}, {"event", 1}, {"table", 1}, {"tableData", 1}, {"data", 1}, {"time", 1}};
  auto evRows = events.Query(Context::Background(), project_, evAll);
  ASSERT_FALSE(evRows.err) << evRows.err.Text();
  ASSERT_EQ(evRows.value().Items.size(), 1u);
  EXPECT_EQ(evRows.value().Items[0].Event, "alarm");
  EXPECT_EQ(evRows.value().Items[0].Table, "t1");
  EXPECT_EQ(evRows.value().Items[0].TableData, "r1");
  // The matching flow starts once on the engine; the other flow's event differs.
  auto runs = [&] {
    size_t n = 0;
    for (const auto& l : Journal()) {
      n += l["method"] == "/engine.EngineService/Run";
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return runs() >= 1; })) << HttpDo(admin_, http::verb::get, "/journal").body;
  for (const auto& l : Journal()) {
    if (l["method"] != "/engine.EngineService/Run") continue;
    const Json element = Json::parse(l["request"]["element"].get<std::string>());
    EXPECT_EQ(element["id"], "fe1");
    EXPECT_EQ(element["type"], "driverEvent");
    const Json vars = Json::parse(l["request"]["variables"].get<std::string>());
    EXPECT_EQ(vars["fe1"]["alarm"], (Json{{"v", 1}}));
    EXPECT_EQ(vars["fe1"]["#$tableData"], (Json{{"_tableName", "t1"}, {"id", "r1"}}));
  }

  // An event of a table the platform does not know is refused and not stored.
  Json unknown = SimCall("event", {"--project", project_, "--data",
                                   R"({"table":"nope","id":"r1","eventId":"alarm","time":1700000000456})"});
  EXPECT_NE(unknown.value("grpcCode", 0), 0) << unknown.dump();
  evRows = events.Query(Context::Background(), project_, evAll);
  ASSERT_FALSE(evRows.err);
  EXPECT_EQ(evRows.value().Items.size(), 1u);
  EXPECT_EQ(runs(), 1u);
}

TEST_F(ConnectedTest, CommandLogsAreNotStoredWhenSwitchedOff) {
  AddRow("a", "one", "average", false, "");
  ASSERT_NO_FATAL_FAILURE(StartDriver("  CloseDriverInstruct: true\n"));
  ConnectListed("a", "{}", "", false);
  Json log = SimCall("command-log", {"--project", project_, "--data", R"({"serialNo":"s1","status":"成功"})"});
  EXPECT_EQ(log["status"], true) << log.dump();
  model::DriverInstructLog logs(*db_, nullptr);
  sqlstore::QueryOption all;
  // A project without the table reads as empty; a failed read is no proof that nothing was stored.
  auto stored = logs.Query(Context::Background(), project_, all);
  ASSERT_FALSE(stored.err) << stored.err.Text();
  EXPECT_TRUE(stored.value().Items.empty());
}

TEST_F(ConnectedTest, AverageSharesTablesInRowOrder) {
  // The connections' reloads push the tables with other settings, so that the route's push can be told apart.
  Json old = tables(8);
  for (auto& t : old) t["device"]["settings"]["port"] = 0;
  SetTables(old);
  AddRow("a", "cluster", "average");
  AddRow("b", "node");
  AddRow("c", "node");
  AddRow("x", "node");  // never connected
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  for (const char* id : {"a", "b", "c"}) ConnectListed(id);
  // Each connection's reload has read the old tables; whatever it still pushes holds the old settings.
  auto tableQueries = [&] {
    size_t n = 0;
    for (const auto& l : Journal()) n += l["method"] == "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return tableQueries() == 3; })) << tableQueries();
  std::map<std::string, size_t> seen;
  for (const char* id : {"a", "b", "c"}) seen[id] = Pushes(id).size();
  SetTables(tables(8));
  ASSERT_EQ(Reload().status, 200);
  // The route answers once every instance has taken its push: each has had its share with the new settings.
  const std::map<std::string, std::vector<std::string>> want = {
      {"a", {"t1", "t2"}}, {"b", {"t3", "t4"}}, {"c", {"t5", "t6", "t7", "t8"}}};
  for (const auto& [id, ids] : want) {
    const auto p = Pushes(id);
    std::vector<std::string> fresh;
    for (size_t i = seen[id]; i < p.size(); ++i) {
      if (Json::parse(p[i])["tables"][0]["device"]["settings"]["port"] != 0) fresh.push_back(p[i]);
    }
    ASSERT_EQ(fresh.size(), 1u) << id;
    EXPECT_EQ(TableIds(fresh[0]), ids) << fresh[0];
    if (id == "a") {
      EXPECT_EQ(fresh[0], readGolden("average-a.json"));
    }
  }
}

TEST_F(ConnectedTest, AllAndCustomized) {
  SetTables(tables(3));
  AddRow("a", "one", "all");
  AddRow("b", "node");
  AddRow("k", "one", "customized", false, "g2");
  AddRow("d", "node", "", true, "g2");
  Json g2 = tables(0);
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  for (const char* id : {"a", "b", "d"}) ConnectListed(id);
  ConnectListed("k", "{}", "", false);  // a customized instance is never pushed anything
  ASSERT_EQ(Reload("g1").status, 200);
  const std::vector<std::string> every = {"t1", "t2", "t3"};
  ASSERT_TRUE(Eventually([&] {
    auto a = Pushes("a"), b = Pushes("b");
    return !a.empty() && !b.empty() && TableIds(a.back()) == every && TableIds(b.back()) == every;
  }));
  ASSERT_EQ(Reload("g2").status, 200);
  EXPECT_TRUE(Pushes("k").empty());
  ASSERT_FALSE(Pushes("d").empty());
  EXPECT_EQ(Json::parse(Pushes("d").back())["tables"], Json::array());
}

TEST_F(ConnectedTest, ReloadFailures) {
  SetTables(tables(2));
  AddRow("a", "one", "average");
  AddRow("n", "one", "average", false, "g3");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  // Rows, but nobody connected.
  HttpAnswer none = Reload("g3");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json["code"], 130010014) << none.body;

  ConnectListed("a", R"({"start": {"code": 500, "error": "bad config"}})");
  HttpAnswer rejected = Reload("g1");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(rejected.json["code"], 130010031) << rejected.body;
  EXPECT_EQ(rejected.json["message"], "执行实例 a 重载错误,bad config") << rejected.body;

  HttpAnswer noRows = Reload("nothing");
  EXPECT_EQ(noRows.status, 400);
  EXPECT_EQ(noRows.json["code"], 130030027) << noRows.body;
}

TEST_F(ConnectedTest, TheRemainingInstanceTakesOverWhenAStartStreamEnds) {
  SetTables(tables(4));
  AddRow("a", "one", "average");
  AddRow("b", "node");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ConnectListed("a");
  // b opens its start stream only, so that stream's end is the end of its entry.
  sim::Instance* b = ConnectListed("b", "{}", "", true, {false, true, false, false, false, false});
  ASSERT_TRUE(Eventually([&] {
    auto p = Pushes("a");
    return !p.empty() && TableIds(p.back()).size() == 2;
  }));
  b->CloseStream(sim::StreamKind::kStart);
  ASSERT_TRUE(Eventually([&] {
    auto p = Pushes("a");
    return TableIds(p.back()) == std::vector<std::string>{"t1", "t2", "t3", "t4"};
  }));
  EXPECT_EQ(Drivers(project_).size(), 1u);
}

TEST_F(ConnectedTest, AFailedStreamReloadIsQueuedForTheGroupInItsProjectOnly) {
  AddRow("a", "one", "average");
  AddRow("b", "node");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  // A second project with an instance of the same driver type and group.
  const std::string other = project_ + "_x";
  {
    entity::DriverInstance row;
    row.ID = "z";
    row.Name = "z";
    row.GroupId = "g1";
    row.DriverType = "modbus";
    row.RunMode = "one";
    row.Distributed = "average";
    Error err = instances_->Create(Context::Background(), other, &row);
    ASSERT_FALSE(err) << err.Text();
  }
  ConnectListed("z", "{}", other);
  ConnectListed("a");
  Script("/core.TableSchemaService/QueryDeviceByDriverAndGroup",
         R"({"status": false, "code": 500, "info": "tables down", "detail": "tables down"})");
  ConnectListed("b", "{}", "", false);  // its start stream reloads the group, which fails

  auto health = [&](const std::string& id) { return SimCall("health", {"--service", id}); };
  Json first;
  ASSERT_TRUE(Eventually([&] {
    first = health("a");
    return first["errors"].is_array() && !first["errors"].empty();
  }));
  EXPECT_EQ(first["status"], "SERVING");
  ASSERT_EQ(first["errors"].size(), 1u) << first.dump();
  EXPECT_EQ(first["errors"][0]["code"], "Start");
  EXPECT_EQ(health("a")["errors"], Json::array());
  EXPECT_EQ(health("z")["errors"], Json::array());
  (void)db_->DropDB(other);
}

TEST_F(ConnectedTest, ConcurrentDebugRequestsEachGetTheirOwnAnswer) {
  AddRow("a", "one", "average");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  // The first 49 answers are held back until the last one has gone out.
  Json rules = Json::array();
  rules.push_back({{"result", "probe"}});
  for (int i = 0; i < 49; ++i) rules.push_back({{"reply", "outOfOrder"}, {"result", {{"echo", "{{data}}"}}}});
  rules.push_back({{"result", {{"echo", "{{data}}"}}}});
  ConnectListed("a", Json{{"debug", rules}}.dump());
  // Until the debug stream is attached the request is refused without reaching the driver.
  ASSERT_TRUE(Eventually([&] { return Rest(http::verb::post, "/driver/driver/g1/debug", "").status == 200; }));
  std::vector<std::future<HttpAnswer>> calls;
  for (int i = 0; i < 50; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      return Rest(http::verb::post, "/driver/driver/g1/debug", "caller-" + std::to_string(i));
    }));
  }
  for (int i = 0; i < 50; ++i) {
    HttpAnswer a = calls[i].get();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json, (Json{{"echo", "caller-" + std::to_string(i)}})) << a.body;
  }
  // The driver answered the last request first.
  std::vector<std::string> asked, answered;
  for (const auto& l : SimLines()) {
    if (l["stream"] != "debug") continue;
    if (l["event"] == "request") asked.push_back(l["request"].get<std::string>());
    if (l["event"] == "reply") answered.push_back(l["request"].get<std::string>());
  }
  ASSERT_EQ(asked.size(), 51u);
  ASSERT_EQ(answered.size(), 51u);
  // After the probe, the last request was answered first, then the held ones in the order they came.
  EXPECT_EQ(answered[1], asked.back());
  EXPECT_EQ(std::vector<std::string>(answered.begin() + 2, answered.end()),
            std::vector<std::string>(asked.begin() + 1, asked.end() - 1));
}

TEST_F(ConnectedTest, AWaitingRequestFailsWhenItsStreamCloses) {
  AddRow("a", "one", "average");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  sim::Instance* a = ConnectListed("a", R"({"debug": [{"result": "probe"}, {"reply": "never"}]})");
  ASSERT_TRUE(Eventually([&] { return Rest(http::verb::post, "/driver/driver/g1/debug", "").status == 200; }));
  auto call = std::async(std::launch::async, [this] { return Rest(http::verb::post, "/driver/driver/g1/debug", "x"); });
  ASSERT_TRUE(Eventually([&] {
    size_t n = 0;
    for (const auto& l : SimLines()) n += l["event"] == "request" && l["stream"] == "debug";
    return n == 2;
  }));
  const auto closed = std::chrono::steady_clock::now();
  a->CloseStream(sim::StreamKind::kDebug);
  HttpAnswer answer = call.get();
  const auto took = std::chrono::steady_clock::now() - closed;
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(answer.json["code"], 130010013) << answer.body;
  RecordProperty("ms_after_close", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(ConnectedTest, ReconnectingWhileTheOldStreamsEndStaysRegistered) {
  AddRow("a", "one", "average", false, "");  // no group: no reloads in between
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  // Each connection counts its own streams; a driver that sees any of its streams end opens all six again.
  auto connect = [&] {
    sim::Counters* c = &ownCounters_.emplace_back();
    return std::make_pair(Connect("a", "{}", "modbus", "", {}, {true, true, true, true, true, true}, c), c);
  };
  // A heartbeat on the test's own channel: a driver-sim process per look would cost more than the round itself.
  auto serving = [&](const std::string& id) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pb::HealthCheckRequest req;
    req.set_service(id);
    pb::HealthCheckResponse resp;
    return stubs_.front()->HealthCheck(&ctx, req, &resp).ok() && resp.status() == pb::HealthCheckResponse::SERVING;
  };
  auto [current, currentCounters] = connect();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    auto [next, nextCounters] = connect();
    // The old streams end while the new ones attach.
    current->Cancel();
    ASSERT_TRUE(Eventually([&, c = currentCounters] { return c->streams_open.load() == 0; }));
    current = next;
    currentCounters = nextCounters;
    ASSERT_TRUE(Eventually([&] {
      if (currentCounters->streams_ended.load() > 0) {
        // The entry went while this connection attached: reconnect.
        current->Cancel();
        if (!Eventually([&] { return currentCounters->streams_open.load() == 0; })) return false;
        std::tie(current, currentCounters) = connect();
      }
      return currentCounters->streams_open.load() == sim::kStreamCount && serving("a");
    }));
  }
  EXPECT_EQ(Drivers(project_).size(), 1u);
}

TEST_F(ConnectedTest, AutomaticReloadPushesOnlyChanges) {
  SetTables(tables(2));
  AddRow("a", "one", "average", false, "g1", "modbus", R"({"cronExpression":"*/2 * * * * *"})");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ConnectListed("a");
  ASSERT_TRUE(Eventually([&] { return !Pushes("a").empty(); }));
  const size_t before = Pushes("a").size();
  // Nothing changed: two runs of the job (each reads the tables) push nothing.
  auto tableQueries = [&] {
    size_t n = 0;
    for (const auto& l : Journal()) n += l["method"] == "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
    return n;
  };
  const size_t queried = tableQueries();
  ASSERT_TRUE(Eventually([&] { return tableQueries() >= queried + 2; }));
  EXPECT_EQ(Pushes("a").size(), before);
  // A change is pushed by the next run.
  Json changed = tables(2);
  changed[1]["devices"][0]["name"] = "renamed";
  SetTables(changed);
  ASSERT_TRUE(Eventually([&] { return Pushes("a").size() > before; }));
  EXPECT_NE(Pushes("a").back().find("renamed"), std::string::npos);

  AddRow("bad", "one", "average", false, "g9", "modbus", R"({"cronExpression":"not a cron"})");
  HttpAnswer invalid = Reload("g9");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.json["code"], 130010050) << invalid.body;
}

}  // namespace
}  // namespace dms::connected

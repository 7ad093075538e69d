// Connected drivers end to end, the rules around them: projects never share a driver (over gRPC and REST), the
// driver data calls come only from a host of the project's drivers, a reload configures every instance it can,
// and the operation backend's calls outlive the REST request.
#include <optional>

#include "tests/integration/connected_support.h"
#include "tests/support/other_host.h"

namespace dms::connected {
namespace {

constexpr int kPermissionDenied = 7;
constexpr int kAlreadyExists = 6;

// One table of group g1 with a command, so that commands can be routed.
Json commandTables() {
  Json t = TableFixture(1);
  t["device"]["commands"] = Json::array({{{"name", "start"}}});
  return Json::array({t});
}

class ConnectedRulesTest : public ConnectedTest {
 protected:
  // The requests of one stream kind that `id` received, in order.
  std::vector<Json> Requests(const std::string& id, const std::string& stream) {
    std::vector<Json> out;
    for (const auto& l : SimLines()) {
      if (l["event"] == "request" && l["stream"] == stream && l["serviceId"] == id) out.push_back(l);
    }
    return out;
  }
  HttpAnswer Command(const std::string& project) {
    return Rest(http::verb::post, "/driver/driver/command", R"({"table":"t1","tableData":"r1","name":"start"})",
                project);
  }
};

// Instance ids are unique per project only. A second project's stream with a connected id is refused, and
// nothing of the second project reaches the first one's driver: not over gRPC, not over REST with an instance
// created with the same id under the second project's token.
TEST_F(ConnectedRulesTest, TwoProjectsWithTheSameInstanceIdNeverShareADriver) {
  SetTables(commandTables());
  AddRow("dup", "one", "average");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  const std::string other = project_ + "_b";
  HttpAnswer created = Rest(http::verb::post, "/driver/driverInstance",
                            R"({"id":"dup","name":"dup of b","groupId":"g1","driverType":"modbus","runMode":"one",)"
                            R"("distributed":"average"})",
                            other);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json["InsertedID"], "dup");

  ConnectListed("dup");
  const size_t pushed = Pushes("dup").size();

  // The other project's driver with the same id: each of its six streams is refused, nothing attached.
  Connect("dup", "{}", "modbus", other);
  ASSERT_TRUE(Eventually([&] {
    size_t refused = 0;
    for (const auto& l : SimLines()) refused += l["event"] == "end" && l["serviceId"] == "dup" && l["code"] == 6;
    return refused == sim::kStreamCount;
  }));
  for (const auto& l : SimLines()) {
    if (l["event"] == "end" && l["serviceId"] == "dup") {
      EXPECT_EQ(l["code"], kAlreadyExists) << l.dump();
      EXPECT_EQ(l["message"], "该服务id的驱动实例已在其他项目中连接") << l.dump();
    }
  }
  EXPECT_EQ(Drivers(project_).size(), 1u);
  EXPECT_TRUE(Drivers(other).empty());

  // The first project's command reaches its driver; the other project's reload and command reach nothing.
  HttpAnswer own = Command(project_);
  EXPECT_EQ(own.status, 200) << own.body;
  HttpAnswer reload = Rest(http::verb::post, "/driver/driver/g1/change/config", "", other);
  EXPECT_EQ(reload.status, 400);
  EXPECT_EQ(reload.json["code"], 130010014) << reload.body;
  HttpAnswer foreign = Command(other);
  EXPECT_EQ(foreign.status, 400) << foreign.body;
  EXPECT_EQ(Requests("dup", "run").size(), 1u);
  EXPECT_EQ(Pushes("dup").size(), pushed);
  EXPECT_NE(driver_->Output().find("驱动实例 dup 已由项目 " + project_ + " 连接,拒绝项目 " + other), std::string::npos);
  (void)db_->DropDB(other);
}

// Events, command logs and record updates carry no credential: they are taken only from a host that holds (or held
// a short while ago) a stream of a registered instance of the project; the heartbeat of another host learns
// nothing. The drivers come from 127.0.0.1, the other host from 127.0.0.2.
TEST_F(ConnectedRulesTest, DriverDataCallsComeOnlyFromAHostOfTheProjectsDrivers) {
  SetTables(commandTables());
  AddRow("a", "one", "average");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ConnectListed("a");
  dms::testing::OtherHost relay(grpc_);
  const std::string otherHost = relay.Address();

  model::DriverInstructLog logs(*db_, nullptr);
  model::DriverEvent events(*db_, nullptr);
  // A query that fails counts as no answer, never as "nothing stored".
  auto stored = [&]() -> std::optional<size_t> {
    sqlstore::QueryOption all;
    auto l = logs.Query(Context::Background(), project_, all);
    auto e = events.Query(Context::Background(), project_, all);
    EXPECT_FALSE(l.err) << l.err.Text();
    EXPECT_FALSE(e.err) << e.err.Text();
    if (l.err || e.err) return std::nullopt;
    return l.value().Items.size() + e.value().Items.size();
  };
  auto updates = [&] {
    size_t n = 0;
    for (const auto& l : Journal()) n += l["method"] == "/core.TableDataService/Update";
    return n;
  };
  const std::string event = R"({"table":"t1","id":"r1","eventId":"alarm","time":1700000000456})";
  const std::string log = R"({"serialNo":"s1","status":"成功","time":1700000000789,"desc":"ok"})";
  const std::string update = R"({"table":"t1","id":"r1","data":{"pressure":3}})";
  struct Case {
    const char* cmd;
    std::string data;
  };
  const std::vector<Case> cases = {{"event", event}, {"command-log", log}, {"update-table-data", update}};

  for (const auto& c : cases) {
    Json refused = SimCall(c.cmd, {"--project", project_, "--data", c.data}, otherHost);
    EXPECT_EQ(refused.value("grpcCode", 0), kPermissionDenied) << c.cmd << " " << refused.dump();
    EXPECT_EQ(refused.value("message", ""),
              "主机 127.0.0.2 没有(近5分钟内也没有)项目 " + project_ + " 中已注册驱动实例的连接,拒绝该调用")
        << c.cmd;
  }
  EXPECT_EQ(stored(), std::optional<size_t>(0));
  EXPECT_EQ(updates(), 0u);
  Json health = SimCall("health", {"--service", "a"}, otherHost);
  EXPECT_EQ(health["status"], "SERVICE_UNKNOWN") << health.dump();

  // From the drivers' own host they work as before; an event of a table no instance there serves does not.
  for (const auto& c : cases) {
    Json ok = SimCall(c.cmd, {"--project", project_, "--data", c.data});
    EXPECT_EQ(ok["status"], true) << c.cmd << " " << ok.dump();
  }
  EXPECT_EQ(stored(), std::optional<size_t>(2));
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(SimCall("health", {"--service", "a"})["status"], "SERVING");
  Json unrouted = SimCall("event", {"--project", project_, "--data", R"({"table":"t9","id":"r1","eventId":"alarm"})"});
  EXPECT_EQ(unrouted.value("grpcCode", 0), kPermissionDenied) << unrouted.dump();
  Json otherProject = SimCall("command-log", {"--project", project_ + "_none", "--data", log});
  EXPECT_EQ(otherProject.value("grpcCode", 0), kPermissionDenied) << otherProject.dump();
  EXPECT_EQ(stored(), std::optional<size_t>(2));
}

// Every instance that serves a table may report on it from its own host, whatever the group's distribution: under
// "average" only the instance that got the table, under "all" each of them, under "customized" (where the service
// pushes nothing and the drivers share the tables out themselves) any instance of the group. Two instances per
// group, one on 127.0.0.1 and one on 127.0.0.2.
TEST_F(ConnectedRulesTest, EveryInstanceServingATableReportsOnItFromItsHost) {
  struct Mode {
    const char* distributed;
    const char* group;
    int first;           // the group's tables: t<first>, t<first + 1>
    bool pushed;         // whether the service pushes the instances their tables
    bool allowed[2][2];  // [host of instance 1, 2][table first, first + 1]
  };
  const std::vector<Mode> modes = {
      {"average", "ga", 1, true, {{true, false}, {false, true}}},
      {"all", "gl", 3, true, {{true, true}, {true, true}}},
      {"customized", "gc", 5, false, {{true, true}, {true, true}}},
  };
  Json tables = Json::array();
  Json records = Json::object();  // the record each call names, r<n> of table t<n>
  for (const auto& m : modes) {
    for (int k = 0; k < 2; ++k) {
      const std::string n = std::to_string(m.first + k);
      tables.push_back(TableFixture(m.first + k, m.group));
      records["t" + n] = Json::array({Json{{"id", "r" + n}}});
    }
    AddRow(std::string(m.group) + "1", "one", m.distributed, false, m.group);
    AddRow(std::string(m.group) + "2", "node", "", false, m.group);
  }
  SetTables(tables);
  ASSERT_EQ(HttpDo(admin_, http::verb::put, "/fixtures/records", records.dump()).status, 200);
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  dms::testing::OtherHost relay(grpc_);
  auto otherStub = pb::DriverService::NewStub(grpc::CreateChannel(relay.Address(), grpc::InsecureChannelCredentials()));
  const std::string hosts[2] = {grpc_, relay.Address()};
  for (const auto& m : modes) {
    ConnectListed(std::string(m.group) + "1", "{}", "", m.pushed);
    ConnectListed(std::string(m.group) + "2", "{}", "", m.pushed, {true, true, true, true, true, true},
                  otherStub.get());
    // Both are in the group's last reload.
    HttpAnswer reload = Reload(m.group);
    ASSERT_EQ(reload.status, 200) << m.distributed << " " << reload.body;
  }
  for (const auto& m : modes) {
    for (int host = 0; host < 2; ++host) {
      for (int k = 0; k < 2; ++k) {
        const std::string n = std::to_string(m.first + k);
        const std::string where = std::string(m.distributed) + " host " + std::to_string(host + 1) + " t" + n;
        const std::string record = R"({"table":"t)" + n + R"(","id":"r)" + n + R"(",)";
        Json ev = SimCall("event", {"--project", project_, "--data", record + R"("eventId":"alarm"})"}, hosts[host]);
        Json up =
            SimCall("update-table-data", {"--project", project_, "--data", record + R"("data":{"p":1}})"}, hosts[host]);
        for (const Json* answer : {&ev, &up}) {
          if (m.allowed[host][k]) {
            EXPECT_EQ((*answer)["status"], true) << where << " " << answer->dump();
          } else {
            EXPECT_EQ(answer->value("grpcCode", 0), kPermissionDenied) << where << " " << answer->dump();
          }
        }
      }
    }
  }
}

// A reload sends every push side by side: an instance that cannot take its configuration (connected without its
// start stream) ahead of a healthy one in the group's rows keeps the healthy one from nothing.
TEST_F(ConnectedRulesTest, AReloadConfiguresTheHealthyInstanceBehindAnUnreachableOne) {
  SetTables(Json::array({TableFixture(1), TableFixture(2), TableFixture(3), TableFixture(4)}));
  AddRow("u", "one", "average");
  AddRow("h", "node");
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ConnectListed("u", "{}", "", false, {true, false, true, true, true, true});
  ConnectListed("h", "{}", "", true);
  HttpAnswer reload = Reload();
  EXPECT_EQ(reload.status, 400);
  EXPECT_EQ(reload.json["code"], 130010031) << reload.body;
  EXPECT_EQ(reload.json["message"], "执行实例 u 重载错误,服务为空") << reload.body;
  ASSERT_FALSE(Pushes("h").empty());
  EXPECT_EQ(TableIds(Pushes("h").back()), (std::vector<std::string>{"t3", "t4"}));
}

// The operation backend's calls run under a context of their own, bounded by the client's 60 seconds: a backend
// slower than the REST request's time-out still removes the container, and the list still gets its states.
// The backend answers later than the whole time-out after a call reaches it, so the request's deadline passes during
// the call however slow the machine is; the statements before the call have the whole time-out.
TEST_F(ConnectedRulesTest, BackendCallsOutliveTheRequestTimeout) {
  constexpr int kTimeoutSeconds = 6;
  constexpr int kBackendDelayMs = kTimeoutSeconds * 1000 + 1000;
  // Under "docker" a container is named project-instance-driver type.
  const std::string name = project_ + "-a-modbus";
  const fs::path script = dir_ / "backend.json";
  std::ofstream(script) << Json{{"routes",
                                 {{{"method", "DELETE"},
                                   {"path", "/api/backend/driver/*"},
                                   {"status", 200},
                                   {"body", Json::object()},
                                   {"delayMs", kBackendDelayMs}},
                                  {{"method", "GET"},
                                   {"path", "/api/backend/service"},
                                   {"status", 200},
                                   {"delayMs", kBackendDelayMs},
                                   {"body",
                                    {{"runEnv", "docker"}, {"services", {{{"name", name}, {"state", "running"}}}}}}}}}}
                               .dump();
  const fs::path backendLog = dir_ / "backend.jsonl";
  dms::testing::Child backend(FAKE_BACKEND_BINARY,
                              {"--public-key", std::string(FIXTURES_DIR) + "/keys/backend_test_public.pem", "--script",
                               script.string(), "--log", backendLog.string(), "--host", "127.0.0.1", "--port", "0"},
                              dir_ / "backend.out");
  constexpr std::string_view kListening = "listening on ";
  ASSERT_TRUE(Eventually([&] { return backend.Output().find('\n') != std::string::npos || !backend.Running(); }));
  const std::string out = backend.Output();
  const size_t at = out.find(kListening);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string backendHost = out.substr(at + kListening.size(), out.find('\n', at) - at - kListening.size());
  std::string key;
  {
    std::istringstream in(dms::testing::ReadFile(std::string(FIXTURES_DIR) + "/keys/backend_test_private.pem"));
    for (std::string line; std::getline(in, line);) key += "    " + line + "\n";
  }
  extraYaml_ = "Operation:\n  Schema: http\n  Host: \"" + backendHost + "\"\n  PrivateKey: |\n" + key;
  httpTimeout_ = kTimeoutSeconds;
  AddRow("a", "one", "average");
  ASSERT_NO_FATAL_FAILURE(StartDriver());

  // {"project":{"driverType":1,"state":1}}: the container name needs the driver type.
  HttpAnswer list =
      Rest(http::verb::get,
           "/driver/driverInstance?query=%7B%22project%22%3A%7B%22driverType%22%3A1%2C%22state%22%3A1%7D%7D");
  EXPECT_EQ(list.status, 200) << list.body;
  ASSERT_TRUE(list.json.is_array() && list.json.size() == 1) << list.body;
  EXPECT_EQ(list.json[0]["state"], "running") << list.body;

  HttpAnswer removed = Rest(http::verb::delete_, "/driver/driverInstance/a");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json, (Json{{"status", "OK"}})) << removed.body;
  const std::string seen = dms::testing::ReadFile(backendLog);
  EXPECT_NE(seen.find("/api/backend/driver/" + name), std::string::npos) << seen;
  backend.Stop(SIGTERM);
}

}  // namespace
}  // namespace dms::connected

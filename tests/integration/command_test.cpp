// The command road end to end: the built binary with real PostgreSQL and Redis, fake-platform for the platform's
// services and a driver-sim instance that takes the group's tables at its start-stream reload.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiclient/driver/server.h"
#include "internal/model/entity/entity.h"
#include "internal/model/model/model.h"
#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "service/exec/tsan.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"
#include "service/sqlstore/store.h"
#include "tests/support/child.h"
#include "tests/support/exchange.h"
#include "tests/support/rawhttp.h"
#include "tests/support/servers.h"
#include "tests/support/sql_servers.h"
#include "tools/cmdload/flood.h"
#include "tools/portattack/h2.h"

namespace dms {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Json = json::Value;
using testing::Answer;
using testing::Child;
using testing::EnvOrEmpty;
using testing::Exchange;
using testing::kGuard;
using testing::RandomSuffix;
using testing::ReadFile;
using testing::WaitFor;

constexpr const char* kSigningKey = "command-test-signing-key";
constexpr const char* kRedisPrefix = "cmd:";
constexpr const char* kLogCreate = "/core.LogService/Create";
constexpr const char* kFlowRun = "/engine.EngineService/Run";
constexpr const char* kDriverType = "simdrv";

template <class P>
bool WaitUntil(std::chrono::steady_clock::time_point end, P pred) {
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// The rows of a project's table as JSON objects, read straight from PostgreSQL.
std::vector<Json> Rows(const std::string& project, const std::string& table) {
  const std::string conninfo = "host=" + EnvOrEmpty("DMS_TEST_PG_HOST") + " port=" + EnvOrEmpty("DMS_TEST_PG_PORT") +
                               " user=" + EnvOrEmpty("DMS_TEST_PG_USER") +
                               " password=" + EnvOrEmpty("DMS_TEST_PG_PASSWORD") + " dbname=postgres";
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::vector<Json> out;
  if (PQstatus(c) == CONNECTION_OK) {
    const std::string q = "SELECT row_to_json(t)::text FROM \"" + project + "\".\"" + table + "\" t";
    PGresult* r = PQexec(c, q.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) out.push_back(Json::parse(PQgetvalue(r, i, 0)));
    }
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

std::string Token(const std::string& kind, const std::string& project) {
  redisdb::Redis rc;
  rc.Addrs = {EnvOrEmpty("DMS_TEST_REDIS")};
  auto [redis, err] = redisdb::NewRedisDB(rc);
  if (err) return "";
  auth::JWTAuth cfg;
  cfg.SigningKey = kSigningKey;
  cfg.Expired = 600;
  cfg.RedisPrefix = kRedisPrefix;
  auto a = auth::auther::NewAuth(redis.get(), cfg);
  auto t = a->GenerateToken(Context::Background(), auth::Custom{kind}, project, "u1");
  return t.err ? "" : t.value()->GetAccessToken();
}

// The device model t1 of group g1: setSpeed converts 0..100 onto 0..4000, double runs a doubling script. t2 is of
// another group, so no reload gives it a route.
std::string TablesFixture() {
  return R"([
    {"id":"t1","name":"pumps","device":{"driver":"simdrv","groupId":"g1","commands":[
      {"name":"setSpeed","form":[{"type":"number","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4000}}],
       "zeta":1,"alpha":"first"},
      {"name":"double","paramsScript":"function handler(v){return v*2}"},
      {"name":"trim","form":[{"type":"number","tagValue":{"minValue":0,"maxValue":0.9}}]}],
     "tags":[{"id":"level","name":"level","type":"number"}]}},
    {"id":"t2","name":"fans","device":{"driver":"simdrv","groupId":"other","commands":[{"name":"setSpeed"}]}}
  ])";
}

std::string RecordsFixture(int n) {
  Json rows = Json::array();
  rows.push_back({{"id", "r1"}, {"name", "pump 1"}, {"device", Json::object()}});
  rows.push_back({{"id", "a"}, {"name", "pump a"}});
  rows.push_back({{"id", "b"}, {"name", "pump b"}});
  for (int i = 4; i <= n; ++i) rows.push_back({{"id", "r" + std::to_string(i)}, {"name", "pump"}});
  return Json{{"t1", rows}, {"t2", Json::array({{{"id", "r1"}, {"name", "fan"}}})}}.dump();
}

std::string FlowsFixture() {
  return R"([
    {"id":"fsend","type":"指令事件","status":"published","publishFlow":[{"id":"n1"}],
     "settings":{"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"setSpeed"}]}},
    {"id":"fok","type":"指令事件","status":"published","publishFlow":[{"id":"n2"}],
     "settings":{"table":{"id":"t1"},"cmdStatus":"success","command":[{"name":"setSpeed"}]}},
    {"id":"ffail","type":"指令事件","status":"published","publishFlow":[{"id":"n3"}],
     "settings":{"table":{"id":"t1"},"cmdStatus":"fail","command":[{"name":"trim"}]}}
  ])";
}

// One ChangeCommand call in flight, with what it ends into.
struct AsyncCall {
  grpc::ClientContext ctx;
  ::api::UpdateRequest req;
  ::api::Response resp;
  grpc::Status status;
};

// Starts `n` ChangeCommand calls of `body` at once; each adds one to `ended` when it ends.
void StartChangeCommands(apiclient::driver::pb::DriverService::Stub& stub, int n, const std::string& token,
                         const std::string& project, const std::string& body, std::chrono::seconds deadline,
                         std::vector<std::unique_ptr<AsyncCall>>& calls, std::atomic<int>& ended) {
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<AsyncCall>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    c->ctx.AddMetadata("authorization", token);
    c->ctx.AddMetadata("x-request-project", project);
    c->req.set_data(body);
    AsyncCall* raw = c.get();
    exec::TsanRelease(raw);
    {
      exec::TsanOpening opening;
      stub.async()->ChangeCommand(&raw->ctx, &raw->req, &raw->resp, [raw, &ended](grpc::Status st) {
        exec::TsanAcquire(raw);
        raw->status = std::move(st);
        ended.fetch_add(1);
      });
    }
    calls.push_back(std::move(c));
  }
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"DMS_TEST_ETCD", "DMS_TEST_REDIS", "DMS_TEST_PG_HOST"}) {
      DMS_REQUIRE_SERVER(EnvOrEmpty(v).empty(), v << " not set");
    }
    suffix_ = RandomSuffix();
    project_ = "cmd" + suffix_;
    dir_ = fs::temp_directory_path() / ("command_test_" + suffix_);
    fs::create_directories(dir_ / "fixtures");
  }
  void TearDown() override {
    sim_.reset();
    driver_.reset();
    platform_.reset();
    if (etcd_) {
      (void)etcd_->DeletePrefix(Context::Background(), "/microservices/" + name_ + "/");
      (void)etcd_->Close();
    }
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // fake-platform, the binary, the instance row and one driver-sim instance answering by `script`; returns once
  // the instance got its start push (the routes are written before it).
  void Start(const std::string& script, int records = 1) {
    std::ofstream(dir_ / "fixtures" / "tables.json") << TablesFixture();
    std::ofstream(dir_ / "fixtures" / "records.json") << RecordsFixture(records);
    std::ofstream(dir_ / "fixtures" / "flows.json") << FlowsFixture();
    std::ofstream(dir_ / "fixtures" / "token.json")
        << R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"command-test-token"})";
    std::vector<std::string> args = {"--fixtures",   (dir_ / "fixtures").string(),
                                     "--etcd",       EnvOrEmpty("DMS_TEST_ETCD"),
                                     "--ready-file", (dir_ / "ready.json").string()};
    for (const char* s : {"spm", "core", "flow", "flow-engine", "data-service", "warning", "report"}) {
      args.push_back("--register");
      args.push_back(std::string(s) + ":test=" + suffix_);
    }
    platform_ = std::make_unique<Child>(FAKE_PLATFORM_BINARY, args, dir_ / "platform.log");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "ready.json") || !platform_->Running(); }));
    ASSERT_TRUE(fs::exists(dir_ / "ready.json")) << platform_->Output();
    admin_ = Json::parse(ReadFile(dir_ / "ready.json"))["admin"];

    ASSERT_NO_FATAL_FAILURE(addInstanceRow());
    startDriver();
    ASSERT_TRUE(WaitFor([&] { return !grpcTarget().empty() || !driver_->Running(); })) << driver_->Output();
    ASSERT_FALSE(httpHost().empty()) << driver_->Output();

    ASSERT_NO_FATAL_FAILURE(sim_ = startSim(project_, serviceId_, script, "sim"));
    // The start answer has gone out; the reload is over once the driver logs nothing more for it. The route itself
    // was written before the push.
    (void)Exchange(admin_, http::verb::delete_, "/journal", "");
  }

  // A driver-sim instance of `project` with the row `serviceId`, answering by `script` and recording its requests
  // to `<name>.jsonl`; returns once it got its start push.
  std::unique_ptr<Child> startSim(const std::string& project, const std::string& serviceId, const std::string& script,
                                  const std::string& name) {
    std::ofstream(dir_ / (name + ".json")) << script;
    auto sim = std::make_unique<Child>(
        DRIVER_SIM_BINARY,
        std::vector<std::string>{"--addr", grpcTarget(), "run", "--project", project, "--driver-id", kDriverType,
                                 "--driver-name", name, "--service-id", serviceId, "--script",
                                 (dir_ / (name + ".json")).string(), "--record", (dir_ / (name + ".jsonl")).string()},
        dir_ / (name + ".log"));
    EXPECT_TRUE(WaitFor([&] { return !SimRequests("start", name).empty() || !sim->Running(); })) << driver_->Output();
    EXPECT_FALSE(SimRequests("start", name).empty()) << ReadFile(dir_ / (name + ".log")) << driver_->Output();
    return sim;
  }

  // A second project, `projectB`, with an instance row and a driver-sim "simb" answering every run with "b".
  std::unique_ptr<Child> startProjectB(const std::string& projectB) {
    const std::string serviceB = addInstanceRow(projectB);
    EXPECT_FALSE(serviceB.empty());
    return startSim(projectB, serviceB, R"({"run":{"code":200,"result":"b"}})", "simb");
  }

  void addInstanceRow() {
    serviceId_ = addInstanceRow(project_);
    ASSERT_FALSE(serviceId_.empty());
  }
  // The instance row of a driver-sim in `project`; its id, empty when it cannot be stored.
  std::string addInstanceRow(const std::string& project) {
    auto cfg = testing::SqlConfigFor(sqlstore::db::Dialect::kPostgres);
    EXPECT_TRUE(cfg);
    if (!cfg) return "";
    auto db = sqlstore::NewDB(*cfg);
    EXPECT_FALSE(db.err) << db.err.Text();
    if (db.err) return "";
    redisdb::Redis rc;
    rc.Addrs = {EnvOrEmpty("DMS_TEST_REDIS")};
    auto [redis, err] = redisdb::NewRedisDB(rc);
    EXPECT_FALSE(err) << err.Text();
    if (err) return "";
    sqlstore::ClientPtr client(std::move(db.value()));
    model::DriverInstance store(*client, redis.get(), nullptr);
    entity::DriverInstance row;
    row.Name = "sim-" + suffix_;
    row.GroupId = "g1";
    row.DriverType = kDriverType;
    row.RunMode = "one";
    row.Distributed = "average";
    row.Disable = false;
    EXPECT_FALSE(store.Create(Context::Background(), project, &row));
    return row.ID;
  }

  void startDriver() {
    name_ = "cmdbin_" + suffix_;
    std::ostringstream y;
    y << "App:\n  ServerName: \"" << name_ << "\"\n  RunMode: release\n"
      << "  EtcdConfig: /command-config/" << name_ << "/\n"
      << "  Etcd:\n    Endpoints: [\"" << EnvOrEmpty("DMS_TEST_ETCD") << "\"]\n    DialTimeout: 5\n"
      << "  Log:\n    Level: 5\n    Output: stdout\n"
      << "  Redis:\n    Addrs: [\"" << EnvOrEmpty("DMS_TEST_REDIS") << "\"]\n"
      << "  JWTAuth:\n    SigningKey: " << kSigningKey << "\n    Expired: 600\n    RedisPrefix: \"" << kRedisPrefix
      << "\"\n"
      << "  API:\n    Metadata: {test: \"" << suffix_ << "\"}\n    Type: project\n    ProjectId: p-token\n"
      << "    AK: ak\n    SK: sk\n    Timeout: 30\n"
      << "  Orm:\n    DBType: postgres\n    MaxOpenConns: " << maxOpenConns_ << "\n    MaxIdleConns: 10\n"
      << ormExtra_ << "    Postgres:\n"
      << "      Host: " << EnvOrEmpty("DMS_TEST_PG_HOST") << "\n      Port: " << EnvOrEmpty("DMS_TEST_PG_PORT")
      << "\n      User: " << EnvOrEmpty("DMS_TEST_PG_USER") << "\n      Password: \""
      << EnvOrEmpty("DMS_TEST_PG_PASSWORD") << "\"\n      DBName: postgres\n      SSLMode: disable\n"
      << "  Root:\n    UserName: root\n"
      << "  Server:\n    HTTP:\n      Host: 127.0.0.1\n      Port: 0\n"
      << httpExtra_ << "    GRPC:\n      Host: 127.0.0.1\n      Port: 0\n"
      << grpcExtra_ << serviceYaml_;
    std::ofstream(dir_ / "config.yaml") << y.str();
    etcd::Config ec;
    ec.Endpoints = {EnvOrEmpty("DMS_TEST_ETCD")};
    ec.DialTimeout = 5;
    auto c = etcd::New(Context::Background(), ec);
    ASSERT_FALSE(c.err) << c.err.Text();
    etcd_ = std::move(c.value());
    std::vector<std::string> args = {"-c", (dir_ / "config.yaml").string()};
    if (softFdLimit_ > 0 || hardFdLimit_ > 0) {
      // Started under a low soft limit on descriptors, as a service manager may start it, or a low hard one.
      const std::string limit =
          hardFdLimit_ > 0 ? "ulimit -n " + std::to_string(hardFdLimit_) : "ulimit -Sn " + std::to_string(softFdLimit_);
      args.insert(args.begin(), {"-c", limit + R"( && exec "$0" "$@")", DRIVER_BINARY});
      driver_ = std::make_unique<Child>("/bin/sh", args, dir_ / "driver.log");
      return;
    }
    driver_ = std::make_unique<Child>(DRIVER_BINARY, args, dir_ / "driver.log");
  }

  std::string endpoint(const std::string& scheme) {
    if (!etcd_) return "";
    auto r = etcd_->GetPrefix(Context::Background(), "/microservices/" + name_ + "/");
    if (r.err) return "";
    for (const auto& kv : r.value().Kvs) {
      Json v = Json::parse(kv.Value, nullptr, false);
      if (!v.is_object()) continue;
      for (const auto& ep : v["endpoints"]) {
        const std::string e = ep.get<std::string>();
        if (e.starts_with(scheme + "://127.0.0.1:")) return e.substr(scheme.size() + 3);
      }
    }
    return "";
  }
  std::string grpcTarget() { return endpoint("grpc"); }
  std::string httpHost() { return endpoint("http"); }

  std::vector<Json> SimRequests(const std::string& stream, const std::string& sim = "sim") {
    std::vector<Json> out;
    for (auto& l : JsonLines(ReadFile(dir_ / (sim + ".jsonl")))) {
      if (l["event"] == "request" && l["stream"] == stream) out.push_back(std::move(l));
    }
    return out;
  }
  std::vector<Json> Calls(const std::string& method) {
    std::vector<Json> out;
    for (auto& l : JsonLines(Exchange(admin_, http::verb::get, "/journal", "").body)) {
      if (l["method"] == method) out.push_back(std::move(l));
    }
    return out;
  }
  // The audit entries' messages.
  std::vector<std::string> AuditMessages() {
    std::vector<std::string> out;
    for (const auto& c : Calls(kLogCreate)) {
      Json data = Json::parse(c["request"].value("data", std::string("{}")), nullptr, false);
      out.push_back(data.is_object() ? data.value("message", std::string()) : c.dump());
    }
    return out;
  }
  // The cmdStatus of each flow run, in order.
  std::vector<std::string> FlowStatuses() {
    std::vector<std::string> out;
    for (const auto& c : Calls(kFlowRun)) {
      Json el = Json::parse(c["request"].value("element", std::string("{}")), nullptr, false);
      out.push_back(el.is_object() ? el["_config"].value("cmdStatus", std::string()) : std::string());
    }
    return out;
  }

  Answer Command(const std::string& body, std::chrono::steady_clock::duration guard = kGuard) {
    return Exchange(httpHost(), http::verb::post, "/driver/driver/command", body,
                    {{"Authorization", "Bearer " + Token("project", project_)}, {"x-request-project", project_}},
                    guard);
  }

  std::string suffix_, project_, name_, admin_, serviceId_;
  int softFdLimit_ = 0;  // > 0: the binary starts with this soft limit on open descriptors
  int hardFdLimit_ = 0;  // > 0: and this hard one
  // Lines added to the configuration's HTTP and GRPC server sections, and a Service section.
  std::string httpExtra_, grpcExtra_, serviceYaml_;
  // The database pool's connections, and lines added to the Orm section.
  int maxOpenConns_ = 50;
  std::string ormExtra_;
  fs::path dir_;
  etcd::ClientPtr etcd_;
  std::unique_ptr<Child> platform_, driver_, sim_;
};

TEST_F(CommandTest, CommandAfterReloadReachesTheDriverAndLeavesItsTrail) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":200,"result":{"done":"{{serialNo}}"}}})"));
  const Answer a = Command(R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})");
  ASSERT_EQ(a.status, 200) << a.body << driver_->Output();

  auto runs = SimRequests("run");
  ASSERT_EQ(runs.size(), 1u);
  const std::string serial = runs[0]["serialNo"];
  EXPECT_EQ(serial.size(), 36u);
  EXPECT_EQ(runs[0]["tableId"], "t1");
  EXPECT_EQ(runs[0]["id"], "r1");
  // Sorted keys, the converted value.
  const std::string cmd = runs[0]["command"];
  EXPECT_LT(cmd.find("\"alpha\""), cmd.find("\"form\"")) << cmd;
  EXPECT_LT(cmd.find("\"params\""), cmd.find("\"zeta\"")) << cmd;
  EXPECT_EQ(Json::parse(cmd)["params"]["speed"], 2000) << cmd;
  // The HTTP answer is the driver's result.
  EXPECT_EQ(a.JSON(), Json({{"done", serial}}));

  // One instruct row, one relation, one log row, tied by the serial number; the log row is written at the try's end.
  ASSERT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 1; }));
  auto instructs = Rows(project_, "driver_instruct");
  auto relations = Rows(project_, "driver_instruct_relations");
  auto logs = Rows(project_, "driver_instruct_log");
  ASSERT_EQ(instructs.size(), 1u);
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(relations[0]["serialNo"], serial);
  EXPECT_EQ(relations[0]["instructid"], instructs[0]["id"]);
  EXPECT_EQ(logs[0]["serialNo"], serial);
  EXPECT_EQ(logs[0]["status"], "成功");
  EXPECT_EQ(logs[0]["desc"], "指令执行成功");

  ASSERT_TRUE(WaitFor([&] { return AuditMessages().size() == 1 && FlowStatuses().size() == 2; }))
      << Exchange(admin_, http::verb::get, "/journal", "").body;
  EXPECT_NE(AuditMessages()[0].find("<span style=\"color: green\">指令执行成功"), std::string::npos)
      << AuditMessages()[0];
  EXPECT_EQ(FlowStatuses(), (std::vector<std::string>{"send", "success"}));
}

TEST_F(CommandTest, RetriesAgainstAFailingDriverLeaveOneTrailPerTry) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":500,"error":"pump <7> & valve down"}})"));
  const Answer a = Command(R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50},"retry":2})");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.Code(), 130010030) << a.body;
  EXPECT_EQ(a.JSON()["message"], "pump <7> & valve down") << a.body;

  auto runs = SimRequests("run");
  ASSERT_EQ(runs.size(), 3u);
  std::set<std::string> serials;
  for (const auto& r : runs) serials.insert(r["serialNo"].get<std::string>());
  EXPECT_EQ(serials.size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 3; }));
  for (const auto& row : Rows(project_, "driver_instruct_log")) {
    EXPECT_EQ(row["status"], "失败");
    EXPECT_TRUE(serials.count(row["serialNo"].get<std::string>())) << row.dump();
  }
  EXPECT_EQ(Rows(project_, "driver_instruct").size(), 3u);
  ASSERT_TRUE(WaitFor([&] { return AuditMessages().size() == 3; }));
  for (const auto& m : AuditMessages()) {
    EXPECT_NE(m.find("<span style=\"color: red\">"), std::string::npos) << m;
    EXPECT_NE(m.find("pump &lt;7&gt; &amp; valve down"), std::string::npos) << m;
  }
}

TEST_F(CommandTest, UnreadableTableAndMissingRouteEndBeforeTheDriver) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":200,"result":1}})"));
  // No table: a "fail" trigger without "send", no rows.
  Answer a = Command(R"({"table":"nope","tableData":"r1","name":"setSpeed","params":{"speed":50}})");
  EXPECT_EQ(a.Code(), 130010034) << a.body;
  ASSERT_TRUE(WaitFor([&] { return AuditMessages().size() == 1; }));
  EXPECT_TRUE(Rows(project_, "driver_instruct").empty());
  EXPECT_TRUE(Rows(project_, "driver_instruct_log").empty());
  // The trigger cannot read the record of an unknown table, so no flow starts, not even for "fail".
  EXPECT_EQ(FlowStatuses(), std::vector<std::string>()) << Exchange(admin_, http::verb::get, "/journal", "").body;

  // A table no reload handed out: 130010037 after the rows were stored.
  a = Command(R"({"table":"t2","tableData":"r1","name":"setSpeed","params":{"speed":50}})");
  EXPECT_EQ(a.Code(), 130010037) << a.body;
  ASSERT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 1; }));
  EXPECT_EQ(Rows(project_, "driver_instruct_log")[0]["desc"], "未找到运行设备采集的驱动服务");
  EXPECT_TRUE(SimRequests("run").empty());
}

TEST_F(CommandTest, ScriptDoublesOncePerTry) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":[{"code":500,"error":"busy"},{"code":200,"result":"ok"}]})"));
  const Answer a = Command(R"({"table":"t1","tableData":"r1","name":"double","params":{"v":21},"retry":1})");
  EXPECT_EQ(a.status, 200) << a.body << driver_->Output();
  auto runs = SimRequests("run");
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) EXPECT_EQ(Json::parse(r["command"].get<std::string>())["params"]["v"], 42) << r.dump();
}

// The platform-facing calls, and a caller that leaves a silent driver: the trail is still written.
TEST_F(CommandTest, PlatformCallsAndACallerThatGivesUp) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":[{"code":200,"result":{"ok":true}},{"reply":"never"}]})"));
  auto stub = apiclient::driver::pb::DriverService::NewStub(
      grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials()));
  const std::string body = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ctx.AddMetadata("authorization", Token("project", project_));
    ctx.AddMetadata("x-request-project", project_);
    ::api::UpdateRequest req;
    req.set_data(body);
    ::api::Response resp;
    auto st = stub->ChangeCommand(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.status());
    EXPECT_EQ(Json::parse(resp.result()), Json({{"ok", true}}));
  }
  {
    // The silent driver: the caller leaves after a second.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    ctx.AddMetadata("authorization", Token("project", project_));
    ctx.AddMetadata("x-request-project", project_);
    ::api::UpdateRequest req;
    req.set_data(body);
    ::api::Response resp;
    EXPECT_FALSE(stub->ChangeCommand(&ctx, req, &resp).ok());
    ASSERT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return AuditMessages().size() == 2; }));
    int failed = 0;
    for (const auto& row : Rows(project_, "driver_instruct_log")) failed += row["status"] == "失败";
    EXPECT_EQ(failed, 1);
  }
  for (const auto& [type, want] :
       std::vector<std::pair<std::string, std::string>>{{"ALL", "指令配置中类型未找到"}, {"sync", ""}}) {
    SCOPED_TRACE(type);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ctx.AddMetadata("authorization", Token("project", project_));
    ctx.AddMetadata("x-request-project", project_);
    ::api::CreateRequest req;
    req.set_data(R"({"type":")" + type +
                 R"(","tableId":"t1","tableDataIds":["a"],"command":{"name":"setSpeed","params":{"speed":1}}})");
    ::api::Response resp;
    auto st = stub->BatchCommand(&ctx, req, &resp);
    if (want.empty()) {
      ASSERT_TRUE(st.ok()) << st.error_message();
      // The batch id as a JSON text.
      EXPECT_EQ(Json::parse(resp.result()).get<std::string>().size(), 36u) << resp.result();
    } else {
      EXPECT_EQ(st.error_message(), want);
    }
  }
}

// A caller that closes its connection normally (as an HTTP client that gives up does) has left: its command ends,
// leaving its log row and audit entry, long before the request's deadline.
TEST_F(CommandTest, ACallerThatClosesItsConnectionEndsItsCommand) {
  httpExtra_ = "      Timeout: 60\n";
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"reply":"never"}})"));
  const std::string body = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  const std::string host = httpHost();
  const int fd = testing::Dial(static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1))));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      testing::SendAll(fd, "POST /driver/driver/command HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                               Token("project", project_) + "\r\nx-request-project: " + project_ +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body));
  ASSERT_TRUE(WaitFor([&] { return SimRequests("run").size() == 1; }));
  ::close(fd);
  // The guard is half the deadline: a row written only at the deadline comes too late.
  EXPECT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 1; }));
  for (const auto& row : Rows(project_, "driver_instruct_log")) EXPECT_EQ(row["status"], "失败") << row.dump();
  EXPECT_TRUE(WaitFor([&] { return AuditMessages().size() == 1; })) << AuditMessages().size();
}

// Commands waiting for a silent driver hold the service's workers and connections; 500 of them, half over REST and
// half over ChangeCommand, while list routes and the driver-facing calls must still answer. Ending the driver ends
// them all.
TEST_F(CommandTest, CommandsWaitingForASilentDriverDoNotStarveTheService) {
  constexpr int kPerSide = 250;
  // Fewer descriptors than the waiting commands' connections: the binary must take what the hard limit allows.
  softFdLimit_ = 256;
  // Every ChangeCommand waits on one connection.
  grpcExtra_ = "      MaxStreams: 600\n";
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"reply":"never"}})"));
  const std::string token = Token("project", project_);
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                                    {"x-request-project", project_}};
  const std::string body = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  // The hanging calls outlive the usual guard only on a slow machine; they end when the driver goes.
  constexpr auto kHang = std::chrono::minutes(3);
  std::atomic<int> ended{0};

  std::vector<Answer> rest(kPerSide);
  std::vector<std::thread> clients;
  const std::string host = httpHost();
  for (int i = 0; i < kPerSide; ++i) {
    clients.emplace_back([&, i] {
      rest[i] = Exchange(host, http::verb::post, "/driver/driver/command", body, headers, kHang);
      ended.fetch_add(1);
    });
  }

  auto stub = apiclient::driver::pb::DriverService::NewStub(
      grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials()));
  std::vector<std::unique_ptr<AsyncCall>> calls;
  StartChangeCommands(*stub, kPerSide, token, project_, body, kHang, calls, ended);
  // However the test ends, no call outlives what it writes into.
  struct Drain {
    std::function<void()> run;
    ~Drain() { run(); }
  } drain{[&] {
    sim_.reset();
    for (auto& c : calls) c->ctx.TryCancel();
    for (auto& t : clients) {
      if (t.joinable()) t.join();
    }
    while (ended.load() < 2 * kPerSide) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }};

  // Every command has reached the driver and waits for it.
  const bool allWaiting = WaitUntil(std::chrono::steady_clock::now() + kHang,
                                    [&] { return SimRequests("run").size() == 2u * kPerSide || ended.load() > 0; });
  const auto firstEnded = [&] {
    for (const auto& a : rest) {
      if (a.status != 0) return a.body;
    }
    for (const auto& c : calls) {
      if (!c->status.ok() || c->resp.status()) return c->status.error_message() + c->resp.result();
    }
    return std::string();
  };
  ASSERT_TRUE(allWaiting && ended.load() == 0)
      << "runs seen " << SimRequests("run").size() << ", ended " << ended.load() << ": " << firstEnded();

  // The rest of the service answers meanwhile.
  const Answer list = Exchange(host, http::verb::get, "/driver/driver/list", "", headers);
  EXPECT_EQ(list.status, 200) << list.body;
  const Answer logs = Exchange(host, http::verb::get, "/driver/instructLog?query=%7B%7D", "", headers);
  EXPECT_EQ(logs.status, 200) << logs.body;
  EXPECT_TRUE(logs.JSON().is_array()) << logs.body;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ::driver::HealthCheckRequest req;
    req.set_service(serviceId_);
    ::driver::HealthCheckResponse resp;
    const grpc::Status st = stub->HealthCheck(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status(), ::driver::HealthCheckResponse::SERVING);
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ::driver::Request req;
    req.set_project(project_);
    req.set_data(R"({"serialNo":"side","status":"成功","desc":"ok"})");
    ::driver::Response resp;
    const grpc::Status st = stub->CommandLog(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.status());
  }
  // ...while every one of the 500 was still waiting.
  EXPECT_EQ(ended.load(), 0);

  // The driver goes: each waiting command ends with its error and leaves its log row.
  sim_.reset();
  EXPECT_TRUE(WaitUntil(std::chrono::steady_clock::now() + kHang, [&] { return ended.load() == 2 * kPerSide; }))
      << ended.load();
  drain.run();
  for (const auto& a : rest) {
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.Code(), 130010028) << a.body;
  }
  for (const auto& c : calls) {
    EXPECT_FALSE(c->status.ok()) << c->resp.result();
    EXPECT_EQ(c->status.error_message(), "发送grpc请求响应超时");
  }
  EXPECT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 2u * kPerSide + 1; }))
      << Rows(project_, "driver_instruct_log").size();
}

// The host's token check lets a project-management token through without a project; the call's own check answers.
TEST_F(CommandTest, ProjectManagementTokenWithoutProject) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":200,"result":1}})"));
  auto stub = apiclient::driver::pb::DriverService::NewStub(
      grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials()));
  const std::string body = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ctx.AddMetadata("authorization", Token("spm", ""));
    ::api::UpdateRequest req;
    req.set_data(body);
    ::api::Response resp;
    auto st = stub->ChangeCommand(&ctx, req, &resp);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_message(), "无项目信息");
  }
  EXPECT_TRUE(SimRequests("run").empty());
}

// A retry count out of its range is refused on every entry, REST and RPC, commands and batches (a batch's count
// before its own checks), and nothing is read, written or sent for it.
TEST_F(CommandTest, RetryOutsideItsRangeIsRefusedOnEveryEntryWithNothingTouched) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":200,"result":1},"batchRun":{"code":200,"result":1}})"));
  auto stub = apiclient::driver::pb::DriverService::NewStub(
      grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials()));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + Token("project", project_)}, {"x-request-project", project_}};
  struct Case {
    bool batch;
    const char* data;
    const char* text;
  };
  const Case cases[] = {
      {false, R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":5},"retry":-1})", "retry不能小于0"},
      {false, R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":5},"retry":101})",
       "retry不能大于100"},
      {true, R"({"type":"all","tableId":"t1","tableDataIds":["r1"],"command":{"name":"setSpeed","retry":-1}})",
       "retry不能小于0"},
      {true, R"({"type":"sync","tableId":"","command":{"name":"setSpeed","retry":101}})", "retry不能大于100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Answer a = Exchange(httpHost(), http::verb::post, c.batch ? "/driver/driver/batchRun" : "/driver/driver/command",
                        c.data, headers);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.Code(), 400) << a.body;
    EXPECT_EQ(a.JSON().value("retry", std::string()), c.text) << a.body;

    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ctx.AddMetadata("authorization", Token("project", project_));
    ctx.AddMetadata("x-request-project", project_);
    ::api::Response resp;
    grpc::Status st;
    if (c.batch) {
      ::api::CreateRequest req;
      req.set_data(c.data);
      st = stub->BatchCommand(&ctx, req, &resp);
    } else {
      ::api::UpdateRequest req;
      req.set_data(c.data);
      st = stub->ChangeCommand(&ctx, req, &resp);
    }
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_message(), c.text);
    EXPECT_FALSE(resp.status());
  }
  EXPECT_TRUE(Calls(kLogCreate).empty()) << Exchange(admin_, http::verb::get, "/journal", "").body;
  EXPECT_TRUE(Calls(kFlowRun).empty());
  EXPECT_TRUE(Rows(project_, "driver_instruct").empty());
  EXPECT_TRUE(Rows(project_, "driver_instruct_log").empty());
  EXPECT_TRUE(SimRequests("run").empty());
  EXPECT_TRUE(SimRequests("batchRun").empty());
}

TEST_F(CommandTest, WriteTagAndBatches) {
  // Requests in arrival order: the write, "a" twice, "b" once, then the async records.
  ASSERT_NO_FATAL_FAILURE(Start(R"({"writeTag":{"code":200,"result":{"written":true}},
      "run":[{"code":500,"error":"a first"},{"code":500,"error":"a second"},{"code":200,"result":1}]})",
                                200));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + Token("project", project_)}, {"x-request-project", project_}};
  Answer a = Exchange(httpHost(), http::verb::post, "/driver/driver/r1/tag",
                      R"({"table":"t1","tableData":"r1","id":"level","params":{"value":3}})", headers);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON(), Json({{"written", true}}));
  auto writes = SimRequests("writeTag");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Json::parse(writes[0]["command"].get<std::string>())["id"], "level");
  ASSERT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 1; }));
  EXPECT_EQ(Rows(project_, "driver_instruct_log")[0]["desc"], "数据点写入执行成功");

  // Wrong batch type.
  a = Exchange(httpHost(), http::verb::post, "/driver/driver/batchRun",
               R"({"type":"ALL","tableId":"t1","tableDataIds":["a"],"command":{"name":"setSpeed"}})", headers);
  EXPECT_EQ(a.Code(), 130010018) << a.body;

  const auto batchLog = [&](const std::string& id) {
    return Exchange(httpHost(), http::verb::get, "/driver/driver/batchRunLog/" + id, "", headers).JSON();
  };
  // sync: "a" fails twice, "b" succeeds.
  a = Exchange(httpHost(), http::verb::post, "/driver/driver/batchRun",
               R"({"type":"sync","tableId":"t1","tableDataIds":["a","b"],
                   "command":{"name":"setSpeed","params":{"speed":5},"retry":1}})",
               headers);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string syncId = a.JSON().get<std::string>();
  ASSERT_TRUE(WaitFor([&] { return batchLog(syncId).size() == 2; })) << batchLog(syncId).dump();
  EXPECT_EQ(batchLog(syncId), Json({{"a", "a second"}, {"b", "指令执行成功！"}}));

  // async over every record of the table.
  a = Exchange(httpHost(), http::verb::post, "/driver/driver/batchRun",
               R"({"type":"async","tableId":"t1","query":"{}","command":{"name":"setSpeed","params":{"speed":5}}})",
               headers);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string asyncId = a.JSON().get<std::string>();
  // 200 full tries on a shared machine: a longer guard, still only against hangs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  ASSERT_TRUE(WaitUntil(until, [&] {
    Json log = batchLog(asyncId);
    return log.size() == 200 &&
           std::all_of(log.begin(), log.end(), [](const Json& v) { return v == "指令执行成功！"; });
  })) << batchLog(asyncId).dump();
  EXPECT_EQ(SimRequests("run").size(), 3u + 200u);
}

// ---- waits that hold no thread, and what a stop, an oversized request or a bad reply leaves ----

// The threads the binary runs now.
size_t ThreadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// As many descriptors as the hard limit allows: the test holds a connection per waiting command.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// 2,000 commands wait for a driver that never answers, half over REST and half over ChangeCommand, on pools that
// may grow to 128 threads each: every one reaches the driver, the rest of the service answers meanwhile, and the
// threads stay far below one per wait. The commands come in waves, each sent once the one before waits at the
// driver, so that no command's database steps queue behind those of all the others: what is counted is the threads
// held by the waits, not how fast 2,000 sets of rows are written at once.
TEST_F(CommandTest, TwoThousandCommandsOnASilentDriverHoldNoThreadEach) {
  constexpr int kPerSide = 1000;
  constexpr int kWave = 50;  // per side
  RaiseDescriptorLimit();
  httpExtra_ = "      MaxWorkers: 128\n";
  // Every ChangeCommand waits on one connection.
  grpcExtra_ = "      MaxWorkers: 128\n      MaxStreams: 1100\n";
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"reply":"never"}})"));
  const std::string token = Token("project", project_);
  const std::string body = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  http::request<http::string_body> req(http::verb::post, "/driver/driver/command", 11);
  req.set(http::field::authorization, "Bearer " + token);
  req.set("x-request-project", project_);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  std::vector<std::unique_ptr<tools::cmdload::Flood>> rest;

  auto stub = apiclient::driver::pb::DriverService::NewStub(
      grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials()));
  std::vector<std::unique_ptr<AsyncCall>> calls;
  std::atomic<int> rpcEnded{0};
  constexpr auto kHang = std::chrono::minutes(5);  // the calls end when the driver goes
  struct Drain {
    std::function<void()> run;
    ~Drain() { run(); }
  } drain{[&] {
    sim_.reset();
    for (auto& c : calls) c->ctx.TryCancel();
    for (auto& f : rest) f->Abandon();
    while (rpcEnded.load() < static_cast<int>(calls.size())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }};
  const auto restAnswered = [&] {
    int n = 0;
    for (const auto& f : rest) n += f->Answered();
    return n;
  };
  // The first command that ended while the driver was silent, as it came.
  const auto firstEnded = [&] {
    for (const auto& f : rest) {
      for (const auto& a : f->Answers()) {
        if (a.status != 0) return "REST " + std::to_string(a.status) + " " + a.body;
      }
    }
    for (const auto& c : calls) {
      if (!c->status.ok() || c->resp.status()) {
        return "ChangeCommand " + std::to_string(c->status.error_code()) + " " + c->status.error_message() + " " +
               c->resp.result();
      }
    }
    return std::string("none");
  };

  for (int sent = 0; sent < kPerSide; sent += kWave) {
    rest.push_back(std::make_unique<tools::cmdload::Flood>(httpHost(), kWave, req));
    StartChangeCommands(*stub, kWave, token, project_, body, kHang, calls, rpcEnded);
    const size_t want = 2u * static_cast<size_t>(sent + kWave);
    ASSERT_TRUE(
        WaitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(3),
                  [&] { return SimRequests("run").size() == want || restAnswered() > 0 || rpcEnded.load() > 0; }))
        << "runs seen " << SimRequests("run").size() << " of " << want;
    ASSERT_EQ(restAnswered() + rpcEnded.load(), 0)
        << "ended while the driver was silent: " << firstEnded() << "; runs seen " << SimRequests("run").size();
  }
  ASSERT_EQ(SimRequests("run").size(), 2u * kPerSide);

  const size_t threads = ThreadsOf(driver_->Pid());
  EXPECT_LT(threads, static_cast<size_t>(kPerSide)) << "threads while 2,000 commands wait";

  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                                    {"x-request-project", project_}};
  const Answer list = Exchange(httpHost(), http::verb::get, "/driver/driver/list", "", headers);
  EXPECT_EQ(list.status, 200) << list.body;
  const Answer logs = Exchange(httpHost(), http::verb::get, "/driver/instructLog?query=%7B%7D", "", headers);
  EXPECT_EQ(logs.status, 200) << logs.body;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ::driver::HealthCheckRequest hreq;
    hreq.set_service(serviceId_);
    ::driver::HealthCheckResponse hresp;
    EXPECT_TRUE(stub->HealthCheck(&ctx, hreq, &hresp).ok());
    EXPECT_EQ(hresp.status(), ::driver::HealthCheckResponse::SERVING);
  }
  // A command that fails before its driver is answered at once, too.
  const Answer other = Command(R"({"table":"t2","tableData":"r1","name":"setSpeed","params":{"speed":5}})");
  EXPECT_EQ(other.Code(), 130010037) << other.body;
  EXPECT_EQ(restAnswered(), 0) << firstEnded();
  EXPECT_EQ(rpcEnded.load(), 0) << firstEnded();

  // The driver goes: every waiting command ends with its error and leaves its log row.
  sim_.reset();
  for (auto& f : rest) ASSERT_TRUE(f->Wait(std::chrono::minutes(3)));
  ASSERT_TRUE(WaitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(3),
                        [&] { return rpcEnded.load() == kPerSide; }));
  for (const auto& f : rest) {
    for (const auto& a : f->Answers()) {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_NE(a.body.find("130010028"), std::string::npos) << a.body;
    }
  }
  for (const auto& c : calls) EXPECT_EQ(c->status.error_message(), "发送grpc请求响应超时");
  EXPECT_TRUE(WaitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(2), [&] {
    return Rows(project_, "driver_instruct_log").size() == 2u * kPerSide + 1;
  })) << Rows(project_, "driver_instruct_log").size();
}

// A request larger than the streams' send limit is refused before it is sent, and the instance stays connected:
// the next command and debug request go through.
TEST_F(CommandTest, AnOversizedRequestIsRefusedAndTheInstanceStays) {
  grpcExtra_ = "      Limit: 1\n";
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":200,"result":"ok"},"debug":{"code":200,"result":"dbg"}})"));
  const std::string big(1200 * 1024, 'x');
  const Answer a = Command(R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"blob":")" + big + R"("}})");
  EXPECT_EQ(a.status, 400) << a.body.substr(0, 300);
  EXPECT_EQ(a.Code(), 130010027) << a.body.substr(0, 300);
  EXPECT_NE(a.JSON().value("message", std::string()).find("请求数据过大"), std::string::npos) << a.body.substr(0, 300);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + Token("project", project_)}, {"x-request-project", project_}};
  Answer d = Exchange(httpHost(), http::verb::post, "/driver/driver/g1/debug", big, headers);
  EXPECT_EQ(d.Code(), 130010013) << d.body.substr(0, 300);
  EXPECT_NE(d.body.find("请求数据过大"), std::string::npos) << d.body.substr(0, 300);

  // Nothing was sent, and the instance's streams are all still there.
  EXPECT_TRUE(SimRequests("run").empty());
  const Answer ok = Command(R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":5}})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  d = Exchange(httpHost(), http::verb::post, "/driver/driver/g1/debug", R"({"probe":1})", headers);
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.JSON(), "dbg");
  ASSERT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 2; }));
}

// A driver reply that is not valid UTF-8: the try still has its log row, with the bytes made valid.
TEST_F(CommandTest, AReplyThatIsNotUtf8KeepsItsLogRow) {
  // {"code":500,"error":"valve \xff\xfe"}
  ASSERT_NO_FATAL_FAILURE(
      Start(R"({"run":{"rawHex":"7b22636f6465223a3530302c226572726f72223a2276616c766520fffe227d"}})"));
  const Answer a = Command(R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":5}})");
  EXPECT_EQ(a.status, 400) << a.body;
  ASSERT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 1; }))
      << driver_->Output().substr(0, 4000);
  const Json row = Rows(project_, "driver_instruct_log")[0];
  EXPECT_EQ(row["status"], "失败");
  EXPECT_NE(row["desc"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << row.dump();
  ASSERT_TRUE(WaitFor([&] { return AuditMessages().size() == 1; }));
}

// A stop while commands wait for a silent driver: every caller is answered with the error its row records before
// the servers close.
TEST_F(CommandTest, AStopAnswersEveryWaitingCaller) {
  constexpr int kWaiting = 20;
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"reply":"never"}})"));
  http::request<http::string_body> req(http::verb::post, "/driver/driver/command", 11);
  req.set(http::field::authorization, "Bearer " + Token("project", project_));
  req.set("x-request-project", project_);
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  tools::cmdload::Flood waiting(httpHost(), kWaiting, req);
  ASSERT_TRUE(WaitFor([&] { return SimRequests("run").size() == kWaiting; }));
  ASSERT_EQ(waiting.Answered(), 0);

  EXPECT_EQ(driver_->Stop(SIGTERM), 0);
  ASSERT_TRUE(waiting.Wait(kGuard));
  const std::vector<Json> logs = Rows(project_, "driver_instruct_log");
  ASSERT_EQ(logs.size(), static_cast<size_t>(kWaiting));
  for (const auto& l : logs) EXPECT_EQ(l["status"], "失败") << l.dump();
  for (const auto& a : waiting.Answers()) {
    ASSERT_EQ(a.status, 400) << a.body;
    const Json j = Json::parse(a.body, nullptr, false);
    EXPECT_EQ(j["code"], 130010028) << a.body;
    EXPECT_EQ(j["detail"], logs[0]["desc"]) << a.body;
  }
}

// A stop while commands with retries left wait for a silent driver, one over REST and one over ChangeCommand: the
// stop ends their waits and starts no further try, and each caller gets its try's error before the servers close,
// also when every further try would have spent seconds reading the table.
TEST_F(CommandTest, AStopStartsNoFurtherTryOfAWaitingCommand) {
  constexpr const char* kTableRead = "/core.TableSchemaService/Get";
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"reply":"never"}})"));
  const std::string token = Token("project", project_);
  http::request<http::string_body> req(http::verb::post, "/driver/driver/command", 11);
  req.set(http::field::authorization, "Bearer " + token);
  req.set("x-request-project", project_);
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50},"retry":3})";
  tools::cmdload::Flood rest(httpHost(), 1, req);
  auto stub = apiclient::driver::pb::DriverService::NewStub(
      grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials()));
  std::vector<std::unique_ptr<AsyncCall>> calls;
  std::atomic<int> ended{0};
  StartChangeCommands(*stub, 1, token, project_,
                      R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50},"retry":20})", kGuard,
                      calls, ended);
  struct Drain {
    std::function<void()> run;
    ~Drain() { run(); }
  } drain{[&] {
    for (auto& c : calls) c->ctx.TryCancel();
    while (ended.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }};
  ASSERT_TRUE(WaitFor([&] { return SimRequests("run").size() == 2; })) << SimRequests("run").size();
  ASSERT_EQ(rest.Answered(), 0);
  ASSERT_EQ(ended.load(), 0);
  // Each further try would first read the table for 4 s: three of them outlast the servers' grace period.
  ASSERT_EQ(Exchange(admin_, http::verb::put, std::string("/script") + kTableRead, R"({"delay_ms":4000})").status, 200);

  EXPECT_EQ(driver_->Stop(SIGTERM), 0);
  ASSERT_TRUE(rest.Wait(kGuard));
  const auto answers = rest.Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 400) << answers[0].body << driver_->Output().substr(0, 4000);
  const Json body = Json::parse(answers[0].body, nullptr, false);
  EXPECT_TRUE(body.is_object() && body.value("code", int64_t{0}) == 130010028) << answers[0].body;
  ASSERT_TRUE(WaitFor([&] { return ended.load() == 1; }));
  EXPECT_EQ(calls[0]->status.error_message(), "发送grpc请求响应超时");

  // One command record per try: no try began after the signal.
  EXPECT_EQ(Rows(project_, "driver_instruct").size(), 2u);
  EXPECT_EQ(SimRequests("run").size(), 2u);
  const std::vector<Json> logs = Rows(project_, "driver_instruct_log");
  EXPECT_EQ(logs.size(), 2u);
  for (const auto& l : logs) EXPECT_EQ(l["status"], "失败") << l.dump();
}

// A parameter whose conversion once threw (a bound below one), on every entrance, against a driver that fails:
// the service keeps running and each try leaves its log row, audit entry and "fail" trigger.
TEST_F(CommandTest, ConversionFaultsLeaveTheServiceRunningWithTheirTrail) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":500,"error":"valve stuck"}})"));
  const std::string cmd = R"({"table":"t1","tableData":"r1","name":"trim","params":{"v":0.9}})";
  Answer a = Command(cmd);
  EXPECT_EQ(a.Code(), 130010030) << a.body;
  EXPECT_EQ(a.JSON()["message"], "valve stuck");
  {
    auto stub = apiclient::driver::pb::DriverService::NewStub(
        grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ctx.AddMetadata("authorization", Token("project", project_));
    ctx.AddMetadata("x-request-project", project_);
    ::api::UpdateRequest req;
    req.set_data(cmd);
    ::api::Response resp;
    EXPECT_EQ(stub->ChangeCommand(&ctx, req, &resp).error_message(), "valve stuck");
  }
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + Token("project", project_)}, {"x-request-project", project_}};
  const auto batchLog = [&](const std::string& id) {
    return Exchange(httpHost(), http::verb::get, "/driver/driver/batchRunLog/" + id, "", headers).JSON();
  };
  for (const char* type : {"sync", "async"}) {
    SCOPED_TRACE(type);
    a = Exchange(httpHost(), http::verb::post, "/driver/driver/batchRun",
                 std::string(R"({"type":")") + type +
                     R"(","tableId":"t1","tableDataIds":["a","b"],"command":{"name":"trim","params":{"v":0.9}}})",
                 headers);
    ASSERT_EQ(a.status, 200) << a.body << driver_->Output().substr(0, 4000);
    const std::string id = a.JSON().get<std::string>();
    ASSERT_TRUE(WaitFor([&] { return batchLog(id).size() == 2; })) << batchLog(id).dump();
    EXPECT_EQ(batchLog(id), Json({{"a", "valve stuck"}, {"b", "valve stuck"}}));
  }
  EXPECT_TRUE(driver_->Running());
  EXPECT_EQ(Exchange(httpHost(), http::verb::get, "/driver/driver/list", "", headers).status, 200);
  // The driver got the value as converted (0.9, within its bound), six times.
  const auto runs = SimRequests("run");
  ASSERT_EQ(runs.size(), 6u);
  for (const auto& r : runs) EXPECT_EQ(Json::parse(r["command"].get<std::string>())["params"]["v"], 0.9) << r.dump();
  ASSERT_TRUE(WaitFor([&] { return Rows(project_, "driver_instruct_log").size() == 6; }));
  for (const auto& row : Rows(project_, "driver_instruct_log")) EXPECT_EQ(row["desc"], "valve stuck") << row.dump();
  ASSERT_TRUE(WaitFor([&] { return AuditMessages().size() == 6; }));
  ASSERT_TRUE(WaitFor([&] { return FlowStatuses().size() == 6; })) << FlowStatuses().size();
  for (const auto& st : FlowStatuses()) EXPECT_EQ(st, "fail");
}

// Two projects' async batches: project A's driver holds its replies until project B's batch has finished, and B
// finishes meanwhile; then A's go on.
TEST_F(CommandTest, AsyncBatchesOfTwoProjectsProgressSideBySide) {
  constexpr int kRecords = 64;  // more than the tries one batch has under way at once
  serviceYaml_ = "Service:\n  Timeout: 600\n";
  const fs::path release = dir_ / "release-a";
  ASSERT_NO_FATAL_FAILURE(
      Start(R"({"run":{"code":200,"result":"a","holdUntil":")" + release.string() + R"("}})", kRecords));
  const std::string projectB = project_ + "b";
  std::unique_ptr<Child> simB;
  ASSERT_NO_FATAL_FAILURE(simB = startProjectB(projectB));

  const auto post = [&](const std::string& project) {
    return Exchange(
        httpHost(), http::verb::post, "/driver/driver/batchRun",
        R"({"type":"async","tableId":"t1","query":"{}","command":{"name":"setSpeed","params":{"speed":5}}})",
        {{"Authorization", "Bearer " + Token("project", project)}, {"x-request-project", project}});
  };
  const auto batchLog = [&](const std::string& project, const std::string& id) {
    return Exchange(httpHost(), http::verb::get, "/driver/driver/batchRunLog/" + id, "",
                    {{"Authorization", "Bearer " + Token("project", project)}, {"x-request-project", project}})
        .JSON();
  };
  Answer a = post(project_);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string idA = a.JSON().get<std::string>();
  ASSERT_TRUE(WaitFor([&] { return SimRequests("run").size() >= 32; })) << SimRequests("run").size();
  Answer b = post(projectB);
  ASSERT_EQ(b.status, 200) << b.body;
  const std::string idB = b.JSON().get<std::string>();

  // B's batch finishes while every try of A still waits.
  ASSERT_TRUE(WaitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(2), [&] {
    return batchLog(projectB, idB).size() == static_cast<size_t>(kRecords);
  })) << batchLog(projectB, idB).size();
  const Json logB = batchLog(projectB, idB);
  for (const auto& [k, v] : logB.items()) EXPECT_EQ(v, "指令执行成功！") << k;
  EXPECT_TRUE(batchLog(project_, idA).empty()) << batchLog(project_, idA).dump();

  std::ofstream(release) << "go";
  ASSERT_TRUE(WaitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(2), [&] {
    return batchLog(project_, idA).size() == static_cast<size_t>(kRecords);
  })) << batchLog(project_, idA).size();
  const Json logA = batchLog(project_, idA);
  for (const auto& [k, v] : logA.items()) EXPECT_EQ(v, "指令执行成功！") << k;
}

// With one place on the road and a queue of one per project, project A's burst past them is answered busy at once,
// on REST (503 with its code) and on ChangeCommand (RESOURCE_EXHAUSTED), with nothing written for it, while project
// B's commands are never refused: they wait their turn, and go before the rest of A's.
TEST_F(CommandTest, AProjectBeyondItsShareIsBusyWhileAnotherProjectsCommandsGoThrough) {
  constexpr const char* kTableRead = "/core.TableSchemaService/Get";
  serviceYaml_ = "Service:\n  Timeout: 600\n  CommandShare: 1\n  CommandQueue: 1\n";
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":200,"result":"a"}})"));
  const std::string projectB = project_ + "b";
  std::unique_ptr<Child> simB;
  ASSERT_NO_FATAL_FAILURE(simB = startProjectB(projectB));
  const std::string tokenA = Token("project", project_), tokenB = Token("project", projectB);
  const std::string body = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  // The next table read, that of A's first command, takes a few seconds: the road's place stays taken meanwhile.
  ASSERT_EQ(Exchange(admin_, http::verb::put, std::string("/script") + kTableRead, R"([{"delay_ms":5000},{}])").status,
            200);
  (void)Exchange(admin_, http::verb::delete_, "/journal", "");

  http::request<http::string_body> req(http::verb::post, "/driver/driver/command", 11);
  req.set(http::field::authorization, "Bearer " + tokenA);
  req.set("x-request-project", project_);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // One takes the share, one waits for it, two are refused.
  tools::cmdload::Flood burst(httpHost(), 4, req);
  ASSERT_TRUE(WaitFor([&] { return burst.Answered() == 2; })) << burst.Answered();
  for (const auto& a : burst.Answers()) {
    if (a.status == 0) continue;
    EXPECT_EQ(a.status, 503) << a.body;
    const Json answer = Json::parse(a.body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.value("code", int64_t{0}) == 130010051) << a.body;
    EXPECT_NE(a.body.find("项目 " + project_ + " 的指令排队已满,请稍后重试"), std::string::npos) << a.body;
  }
  auto stub = apiclient::driver::pb::DriverService::NewStub(
      grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials()));
  std::vector<std::unique_ptr<AsyncCall>> calls;
  std::atomic<int> ended{0};
  StartChangeCommands(*stub, 2, tokenA, project_, body, kGuard, calls, ended);
  ASSERT_TRUE(WaitFor([&] { return ended.load() == 2; }));
  for (const auto& c : calls) {
    EXPECT_EQ(c->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << c->status.error_message();
    EXPECT_EQ(c->status.error_message(), "项目 " + project_ + " 的指令排队已满,请稍后重试");
  }

  // B's commands wait for the place beside A's full queue, and take it in turn.
  const Answer rest = Exchange(httpHost(), http::verb::post, "/driver/driver/command", body,
                               {{"Authorization", "Bearer " + tokenB}, {"x-request-project", projectB}});
  EXPECT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(rest.JSON(), "b");
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ctx.AddMetadata("authorization", tokenB);
    ctx.AddMetadata("x-request-project", projectB);
    ::api::UpdateRequest change;
    change.set_data(body);
    ::api::Response resp;
    const grpc::Status st = stub->ChangeCommand(&ctx, change, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.result(), R"("b")");
  }
  // A's two admitted commands and B's two left rows and audit entries; the refused ones nothing.
  ASSERT_TRUE(WaitFor([&] { return burst.Answered() == 4; })) << burst.Answered();
  EXPECT_EQ(Rows(projectB, "driver_instruct").size(), 2u);
  EXPECT_EQ(Rows(project_, "driver_instruct").size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return AuditMessages().size() == 4; })) << AuditMessages().size();
  EXPECT_EQ(SimRequests("run").size(), 2u);
  EXPECT_EQ(SimRequests("run", "simb").size(), 2u);
}

// A connection of the test's own to PostgreSQL, for what the binary must not see coming (a lock, a count).
class Pg {
 public:
  Pg() {
    const std::string conninfo = "host=" + EnvOrEmpty("DMS_TEST_PG_HOST") + " port=" + EnvOrEmpty("DMS_TEST_PG_PORT") +
                                 " user=" + EnvOrEmpty("DMS_TEST_PG_USER") +
                                 " password=" + EnvOrEmpty("DMS_TEST_PG_PASSWORD") + " dbname=postgres";
    c_ = PQconnectdb(conninfo.c_str());
  }
  ~Pg() { PQfinish(c_); }
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;
  // The first value of the statement's answer; empty when it has none or failed.
  std::string Value(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    PQclear(r);
    return out;
  }
  bool Exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }

 private:
  PGconn* c_ = nullptr;
};

// Project A's record lists are slow (its command-record table is locked: each list holds its connection until the
// test cancels its statement) and there are many more of them than the pool's two connections. Project B's command,
// its rows and its log row still go through: each connection given back goes to B's next statement first, so B
// needs a few of A's lists to end, not all those that came before it.
TEST_F(CommandTest, AnotherProjectsCommandsAndLogRowsGoThroughWhileOneProjectsSlowListsHoldThePool) {
  constexpr int kLists = 30;
  maxOpenConns_ = 2;
  ormExtra_ = "    ListTimeout: 600\n";
  httpExtra_ = "      Timeout: 600\n";
  serviceYaml_ = "Service:\n  Timeout: 600\n";
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":200,"result":"a"}})"));
  const std::string projectB = project_ + "b";
  std::unique_ptr<Child> simB;
  ASSERT_NO_FATAL_FAILURE(simB = startProjectB(projectB));
  const std::string body = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  auto command = [&](const std::string& project) {
    http::request<http::string_body> req(http::verb::post, "/driver/driver/command", 11);
    req.set(http::field::authorization, "Bearer " + Token("project", project));
    req.set("x-request-project", project);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    return req;
  };
  // Both projects' tables exist before the lock: one command each.
  for (const std::string& p : {project_, projectB}) {
    tools::cmdload::Flood first(httpHost(), 1, command(p));
    ASSERT_TRUE(WaitFor([&] { return first.Answered() == 1; }));
    ASSERT_EQ(first.Answers()[0].status, 200) << first.Answers()[0].body;
    ASSERT_TRUE(WaitFor([&] { return Rows(p, "driver_instruct_log").size() == 1; }));
  }

  Pg lock, look;
  ASSERT_TRUE(lock.Exec("BEGIN"));
  ASSERT_TRUE(lock.Exec("LOCK TABLE \"" + project_ + "\".\"driver_instruct\" IN ACCESS EXCLUSIVE MODE"));
  http::request<http::string_body> list(http::verb::get, "/driver/instruct?query=%7B%7D", 11);
  list.set(http::field::authorization, "Bearer " + Token("project", project_));
  list.set("x-request-project", project_);
  tools::cmdload::Flood lists(httpHost(), kLists, list);
  // Both connections are taken by A's lists, waiting on the lock; the rest of A's wait for a connection.
  const std::string onLock = " FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%\"" + project_ +
                             "\".\"driver_instruct\"%'";
  ASSERT_TRUE(WaitFor([&] { return look.Value("SELECT count(*)" + onLock) == "2"; }))
      << look.Value("SELECT count(*)" + onLock);

  tools::cmdload::Flood b(httpHost(), 1, command(projectB));
  auto bThrough = [&] { return b.Answered() == 1 && Rows(projectB, "driver_instruct_log").size() == 2; };
  // One of A's lists ends at a time; the connection it gives back goes to whoever the pool picks.
  int ended = 0;
  while (!bThrough() && ended < kLists) {
    ASSERT_EQ(look.Value("SELECT count(pg_cancel_backend(pid)) FROM (SELECT pid" + onLock + " LIMIT 1) one"), "1");
    ++ended;
    ASSERT_TRUE(WaitFor([&] { return bThrough() || look.Value("SELECT count(*)" + onLock) == "2"; }));
  }
  EXPECT_TRUE(bThrough());
  // In the order of arrival B would have waited for nearly all of A's lists.
  EXPECT_LT(ended, kLists / 2) << ended << " of A's lists ended first";
  EXPECT_EQ(b.Answers()[0].status, 200) << b.Answers()[0].body;
  EXPECT_EQ(b.Answers()[0].body, R"("b")");
  for (const auto& row : Rows(projectB, "driver_instruct_log")) EXPECT_EQ(row["status"], "成功") << row.dump();
  EXPECT_EQ(Rows(projectB, "driver_instruct").size(), 2u);
  EXPECT_EQ(Rows(projectB, "driver_instruct_relations").size(), 2u);

  // Once the lock goes, A's lists still waiting are answered.
  ASSERT_TRUE(lock.Exec("ROLLBACK"));
  ASSERT_TRUE(WaitFor([&] { return lists.Answered() == kLists; })) << lists.Answered();
  int listed = 0;
  for (const auto& a : lists.Answers()) listed += a.status == 200;
  EXPECT_GE(listed, kLists - ended - 2);
}

// The binary's threads named `name` (the pools name theirs, see exec/threads.h).
size_t ThreadsNamed(pid_t pid, std::string_view name) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string comm = ReadFile(it->path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name;
  }
  return n;
}

// The first of a flood's answers that came (a slot whose request is still waiting has none), for a failure's text.
std::string FirstAnswer(tools::cmdload::Flood& flood) {
  const auto answers = flood.Answers();
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].status != 0) {
      return "request " + std::to_string(i) + " answered " + std::to_string(answers[i].status) + ": " + answers[i].body;
    }
  }
  return "no answer yet";
}

// 600 reloads of a group whose instance never answers its push: the first waits for the answer, the others for
// their turn, and none holds an HTTP worker meanwhile; another route is answered. Ending the driver ends them all.
TEST_F(CommandTest, ReloadsWaitingForASilentGroupHoldNoWorker) {
  constexpr int kReloads = 600;
  RaiseDescriptorLimit();
  // A start that takes the burst of arrivals, so that any growth is a wait holding a worker.
  httpExtra_ = "      Workers: 64\n      MaxWorkers: 256\n";
  // The push at connect is answered, every later one is not.
  ASSERT_NO_FATAL_FAILURE(Start(R"({"start":[{"code":200},{"reply":"never"}]})"));
  const size_t base = ThreadsNamed(driver_->Pid(), "dms-http-wk");
  ASSERT_GT(base, 0u);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + Token("project", project_)}, {"x-request-project", project_}};
  http::request<http::string_body> req(http::verb::post, "/driver/driver/g1/change/config", 11);
  for (const auto& [k, v] : headers) req.set(k, v);
  tools::cmdload::Flood flood(httpHost(), kReloads, req);
  struct Drain {
    std::function<void()> run;
    ~Drain() { run(); }
  } drain{[&] {
    sim_.reset();
    flood.Abandon();
  }};

  // The first reload's push has reached the driver; every request has been written.
  ASSERT_TRUE(WaitFor([&] { return SimRequests("start").size() == 2 && flood.Sent() == kReloads; }))
      << SimRequests("start").size() << " pushes, " << flood.Sent() << " sent";
  const Answer list = Exchange(httpHost(), http::verb::get, "/driver/driverInstance", "", headers);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(flood.Answered(), 0) << FirstAnswer(flood);
  // The pool grows only while all its threads are busy: a wait holding one would take it towards its bound.
  EXPECT_LE(ThreadsNamed(driver_->Pid(), "dms-http-wk"), base + 16);

  // The driver goes: the push's wait ends, and each reload in turn finds no instance left.
  sim_.reset();
  ASSERT_TRUE(flood.Wait(std::chrono::minutes(3))) << flood.Answered();
  for (const auto& a : flood.Answers()) {
    EXPECT_EQ(a.status, 400) << a.body;
  }
  EXPECT_EQ(SimRequests("start").size(), 2u);
}

// Every JSON text taken from a request is bounded as bodies are (here 1,000 elements): a list route's query, a
// batch's query (6 million elements) and a body are refused with their own codes before any work; a query within
// the bound is served.
TEST_F(CommandTest, EveryRequestTextIsBoundedAsBodiesAre) {
  httpExtra_ = "      MaxBodyElements: 1000\n";
  ASSERT_NO_FATAL_FAILURE(Start(R"({"batchRun":{"code":200,"result":1}})"));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + Token("project", project_)}, {"x-request-project", project_}};
  // A valid query option carrying n elements (a key that no list reads).
  auto query = [](size_t n) {
    std::string q = R"({"distinct":{"k":[)";
    for (size_t i = 0; i < n; ++i) q += i == 0 ? "0" : ",0";
    return q + "]}}";
  };
  auto escaped = [](const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      static const char* kHex = "0123456789ABCDEF";
      if (std::isalnum(ch)) {
        out += static_cast<char>(ch);
      } else {
        out += '%';
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
      }
    }
    return out;
  };
  (void)Exchange(admin_, http::verb::delete_, "/journal", "");
  struct Case {
    const char* name;
    http::verb verb;
    std::string target, body;
    int status;
    int64_t code;
  };
  const Case cases[] = {
      {"list query within the bound", http::verb::get, "/driver/driverInstance?query=" + escaped(query(500)), "", 200,
       0},
      {"list query beyond it", http::verb::get, "/driver/driverInstance?query=" + escaped(query(2000)), "", 400,
       130030006},
      {"batch query of 6 million elements", http::verb::post, "/driver/driver/batchRun",
       json::Value{
           {"type", "sync"}, {"tableId", "t1"}, {"query", query(6'000'000)}, {"command", {{"name", "setSpeed"}}}}
           .dump(),
       400, 130010016},
      {"body beyond it", http::verb::post, "/driver/driver/batchRun",
       json::Value{{"type", "sync"}, {"tableId", "t1"}, {"tableDataIds", std::vector<std::string>(2000, "r1")}}.dump(),
       400, 100020001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Exchange(httpHost(), c.verb, c.target, c.body, headers);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    if (c.code != 0) {
      EXPECT_EQ(a.Code(), c.code) << a.body.substr(0, 300);
    }
  }
  // No record was read for the refused batch, and no batch reached the driver.
  for (const auto& l : JsonLines(Exchange(admin_, http::verb::get, "/journal", "").body)) {
    EXPECT_EQ(l.value("method", std::string()).find("TableData"), std::string::npos) << l.dump().substr(0, 300);
  }
  EXPECT_TRUE(SimRequests("batchRun").empty());
}

// Resident bytes and threads of a process; 0 when they cannot be read.
std::pair<uint64_t, size_t> RssAndThreads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  uint64_t rss = 0;
  size_t threads = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stoull(line.substr(6)) * 1024;
    if (line.starts_with("Threads:")) threads = std::stoul(line.substr(8));
  }
  return {rss, threads};
}

// "name=count" of a process's threads, for a failure's message.
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> n;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = ReadFile(it->path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++n[name];
  }
  std::string out;
  for (const auto& [k, v] : n) out += k + "=" + std::to_string(v) + " ";
  return out;
}

// A heartbeat on a connection of its own: whether the port takes a new driver.
bool NewConnectionAnswers(const std::string& target, const std::string& service) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = apiclient::driver::pb::DriverService::NewStub(
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::driver::HealthCheckRequest req;
  req.set_service(service);
  ::driver::HealthCheckResponse resp;
  return stub->HealthCheck(&ctx, req, &resp).ok() && resp.status() == ::driver::HealthCheckResponse::SERVING;
}

namespace pa = tools::portattack;

// One unauthenticated client after another attacks the driver port while the project's driver stays connected: each
// connection that misbehaves is closed, and afterwards the project's commands are answered, the binary's memory is
// back near its base, its threads are bounded, and the port takes a new driver.
TEST_F(CommandTest, TheDriverPortHoldsAgainstOneUnauthenticatedClient) {
  // Few descriptors and threads, so that a flood reaches their ends quickly; the connection caps are set above the
  // descriptors on purpose, so that running out of them is met too.
  hardFdLimit_ = 1024;
  grpcExtra_ = "      MaxConnections: 5000\n      MaxConnectionsPerAddress: 5000\n      MaxThreads: 16\n";
  ASSERT_NO_FATAL_FAILURE(Start(R"({"run":{"code":200,"result":1}})"));
  const std::string body = R"({"table":"t1","tableData":"r1","name":"setSpeed","params":{"speed":50}})";
  ASSERT_EQ(Command(body).status, 200);
  const std::string target = grpcTarget();
  const std::string host = target.substr(0, target.rfind(':'));
  const int port = std::stoi(target.substr(target.rfind(':') + 1));
  const pid_t pid = driver_->Pid();
  const auto [base_rss, base_threads] = RssAndThreads(pid);
  constexpr uint64_t kMiB = 1024 * 1024;

  struct Attack {
    const char* name;
    // Runs the attack; false when the server did not close what it should have.
    std::function<bool()> run;
  };
  const std::vector<Attack> attacks = {
      {"streams opened and reset at once",
       [&] {
         auto c = pa::RawH2::Connect(host, port);
         if (!c || !c->Preface(true)) return false;
         const std::string block = pa::RequestBlock("/driver.DriverService/Event");
         std::string batch;
         for (uint32_t id = 1; id < 2 * 44000; id += 2) {
           batch += pa::FrameBytes(pa::kHeaders, pa::kEndHeaders, id, block);
           batch += pa::FrameBytes(pa::kRstStream, 0, id, std::string("\0\0\0\x08", 4));
           if (batch.size() > 64 * 1024 && (!c->Send(batch) || !c->Drain())) return true;
           if (batch.size() > 64 * 1024) batch.clear();
         }
         return c->ClosedWithin(std::chrono::seconds(5));
       }},
      {"20,000 streams on one connection, never acknowledged or read",
       [&] {
         auto c = pa::RawH2::Connect(host, port);
         if (!c || !c->Preface(false)) return false;
         const std::string block = pa::RequestBlock("/driver.DriverService/Event");
         for (uint32_t id = 1; id < 2 * 20000; id += 2) {
           if (!c->Frame(pa::kHeaders, pa::kEndHeaders, id, block)) return true;
         }
         return c->ClosedWithin(std::chrono::seconds(5));
       }},
      {"a header block without end",
       [&] {
         auto c = pa::RawH2::Connect(host, port);
         if (!c || !c->Preface(true)) return false;
         if (!c->Frame(pa::kHeaders, 0, 1, pa::RequestBlock("/driver.DriverService/Event"))) return true;
         const std::string chunk(16384, 'a');
         // Far beyond any header limit, far below what would hurt if it were kept.
         for (int i = 0; i < 64 * 64; ++i) {
           if (!c->Frame(pa::kContinuation, 0, 1, chunk)) return true;
         }
         return c->ClosedWithin(std::chrono::seconds(5));
       }},
      {"2,000 reflection streams held open",
       [&] {
         std::vector<std::unique_ptr<pa::RawH2>> held;
         const std::string block = pa::RequestBlock("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo");
         for (int i = 0; i < 20; ++i) {
           auto c = pa::RawH2::Connect(host, port);
           if (!c || !c->Preface(true)) return false;
           for (uint32_t id = 1; id < 200; id += 2) (void)c->Frame(pa::kHeaders, pa::kEndHeaders, id, block);
           held.push_back(std::move(c));
         }
         // While they are held, the blocking services' threads stay within their bound (16), beside gRPC's own
         // executor, which grows to two per core under load.
         std::this_thread::sleep_for(std::chrono::seconds(1));
         const size_t threads = RssAndThreads(pid).second;
         EXPECT_LT(threads, base_threads + 16 + 2 * std::thread::hardware_concurrency() + 8)
             << "threads while 2,000 reflection streams are held: " << ThreadNames(pid);
         EXPECT_EQ(Command(body).status, 200) << "a command while the reflection streams are held";
         return true;
       }},
      {"descriptors: idle connections to both ports past the descriptor limit",
       [&] {
         const std::string http = httpHost();
         const int http_port = std::stoi(http.substr(http.rfind(':') + 1));
         std::vector<std::unique_ptr<pa::RawH2>> held;
         for (int i = 0; i < 1100; ++i) {
           auto c = pa::RawH2::Connect(host, i % 2 == 0 ? http_port : port);
           if (c) held.push_back(std::move(c));
         }
         // A driver arriving meanwhile may be turned away; the port must not stay so.
         (void)NewConnectionAnswers(target, serviceId_);
         // Running out is said a few times, not once a connection; the driver port's connections need more
         // descriptors than the limit, the HTTP side's may be refused before they reach their acceptor.
         const std::string log = driver_->Output();
         for (const std::string line : {"driver port: cannot accept", "http server cannot accept"}) {
           size_t n = 0;
           for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
           if (line.starts_with("driver")) {
             EXPECT_GE(n, 1u) << line;
           }
           EXPECT_LE(n, 5u) << line;
         }
         return true;
       }},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    EXPECT_TRUE(a.run()) << "the server left the attacking connection open";
    // Commands of the project go on, and a new driver connection is taken.
    EXPECT_TRUE(WaitUntil(std::chrono::steady_clock::now() + kGuard, [&] { return Command(body).status == 200; }))
        << driver_->Output().substr(0, 2000);
    EXPECT_TRUE(
        WaitUntil(std::chrono::steady_clock::now() + kGuard, [&] { return NewConnectionAnswers(target, serviceId_); }));
    const auto [rss, threads] = RssAndThreads(pid);
    EXPECT_LT(rss, base_rss + 150 * kMiB) << "base " << base_rss / kMiB << " MiB, now " << rss / kMiB << " MiB";
    EXPECT_LT(threads, base_threads + 16 + 2 * std::thread::hardware_concurrency() + 8)
        << "base " << base_threads << " threads, now " << ThreadNames(pid);
  }
  EXPECT_TRUE(driver_->Running());
}

}  // namespace
}  // namespace dms

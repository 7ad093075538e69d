// The driver binary with its connected drivers: the binary on the test servers (PostgreSQL, Redis, etcd),
// fake-platform for the platform's services, instance rows written through the instance store, and simulated
// instances (driver-sim) on the binary's DriverService port.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/beast/http.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/model/model.h"
#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"
#include "service/sqlstore/store.h"
#include "tests/support/child.h"
#include "tests/support/exchange.h"
#include "tests/support/servers.h"
#include "tests/support/sql_servers.h"
#include "tools/driver-sim/instance.h"
#include "tools/driver-sim/script.h"

namespace dms::connected {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace sim = tools::driversim;
namespace pb = ::driver;
using Json = json::Value;
using namespace std::chrono_literals;

// StartDriver writes this key into the binary's JWTAuth section and Token signs with it. The two
// must be the same value, or the REST routes would see tokens signed with a foreign key.
inline constexpr const char* kSigningKey = "connected-signing-key";

inline std::string Env(const char* name) { return dms::testing::EnvOrEmpty(name); }

// Polls `pred` until it holds; the bound is only against hangs.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::seconds guard = 30s) {
  // A steady clock, so a change of the machine's wall time neither cuts the wait short nor
  // stretches it.
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep, and
  // a guard of zero still gets one evaluation.
  return pred();
}

struct HttpAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
  Json json;
};

// Sends one request and keeps the body both as text and parsed. A body that is not JSON does not
// throw but leaves a discarded value in json, so a caller looks at the status or the JSON type
// before it reads fields.
inline HttpAnswer HttpDo(const std::string& hostport, http::verb verb, const std::string& target,
                         const std::string& body = "", const std::map<std::string, std::string>& headers = {}) {
  const dms::testing::Answer r =
      dms::testing::Exchange(hostport, verb, target, body, {headers.begin(), headers.end()}, 60s);
  HttpAnswer a{r.status, r.Header("content-type"), r.body, Json()};
  a.json = Json::parse(a.body, nullptr, false);
  return a;
}

// One table of driver "modbus", group "g1", with one record of each kind: served, off, disabled.
inline Json TableFixture(int i, const std::string& group = "g1") {
  const std::string n = std::to_string(i);
  // With i = 2 this gives table t2 with port 2 and the records r2 (slave 2), off2 and dis2. The
  // number appears in ids and settings alike, so a pushed configuration shows which table it came
  // from.
  return Json{{"id", "t" + n},
              {"name", "table " + n},
              {"device", {{"driver", "modbus"}, {"groupId", group}, {"settings", {{"port", i}}}}},
              {"devices",
               {{{"id", "r" + n}, {"name", "dev " + n}, {"device", {{"settings", {{"slave", i}}}}}},
                {{"id", "off" + n}, {"name", "off"}, {"off", true}},
                {{"id", "dis" + n}, {"name", "dis"}, {"disable", true}}}}};
}

// Gives each test its own platform process, project database and etcd prefix. A test adds rows and
// tables, calls StartDriver, then connects simulated instances and checks what the routes, the two
// journals and the database show. StartDriver must come before Connect, Rest and SimCall, which
// use the addresses and the stub it finds. The ASSERT macros in the void helpers leave only the
// helper itself, so a test that must stop on a failed start wraps the call in
// ASSERT_NO_FATAL_FAILURE.
class ConnectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"DMS_TEST_ETCD", "DMS_TEST_REDIS", "DMS_TEST_PG_HOST"}) {
      DMS_REQUIRE_SERVER(Env(v).empty(), v << " not set");
    }
    std::random_device rd;
    // The servers are shared between runs, so the random mark separates this run's etcd keys,
    // service metadata and temporary directory from those of others. The project name does the
    // same for the database rows.
    mark_ = "c" + dms::testing::RandomSuffix();
    project_ = "it_conn_" + std::to_string(rd() % 100000000);
    dir_ = fs::temp_directory_path() / ("connected-" + mark_);
    fs::create_directories(dir_);

    etcd::Config ec;
    ec.Endpoints = {Env("DMS_TEST_ETCD")};
    ec.DialTimeout = 10;
    auto e = etcd::New(Context::Background(), ec);
    ASSERT_FALSE(e.err) << e.err.Text();
    etcd_ = std::move(e.value());

    auto cfg = dms::testing::SqlConfigFor(sqlstore::db::Dialect::kPostgres);
    ASSERT_TRUE(cfg);
    auto [client, err] = sqlstore::NewDB(*cfg);
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(client);
    instances_ = std::make_unique<model::DriverInstance>(*db_, nullptr, nullptr);

    std::vector<std::string> args = {"--fixtures",         FIXTURE_DIR,    "--etcd",
                                     Env("DMS_TEST_ETCD"), "--ready-file", (dir_ / "ready.json").string()};
    for (const char* name : {"core", "flow", "flow-engine", "data-service", "spm"}) {
      args.push_back("--register");
      // Gives for example "core:test=" followed by the mark. StartDriver writes the same mark as
      // the value of test under API Metadata, so the two sides must change together.
      args.push_back(std::string(name) + ":test=" + mark_);
    }
    platform_ = std::make_unique<dms::testing::Child>(FAKE_PLATFORM_BINARY, args, dir_ / "platform.log");
    // The wait also ends when the process exits, so a platform that fails to start is reported at
    // once with its output instead of after the full guard. The assertion that follows tells the
    // two outcomes apart.
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "ready.json") || !platform_->Running(); }));
    ASSERT_TRUE(fs::exists(dir_ / "ready.json")) << platform_->Output();
    admin_ = Json::parse(dms::testing::ReadFile(dir_ / "ready.json"))["admin"].get<std::string>();
    // Sets the tables before the test body runs, so a test starts from the same state whatever the
    // fixture directory holds. It needs the admin address read just above.
    SetTables({});
  }

  void TearDown() override {
    // Every instance is cancelled before the wait, so their streams end side by side within one 30
    // second bound rather than one after another.
    for (auto& i : sims_) i->Cancel();
    (void)pending_.Wait(Context::WithTimeout(Context::Background(), 30s).first);
    // The instances go only after the wait, because their streams may still use the script,
    // recorder and counters they were given. The stubs and the channel follow once no instance
    // refers to them.
    sims_.clear();
    sched_.Stop();
    stubs_.clear();
    channel_.reset();
    // googletest calls TearDown even when SetUp stopped early, so each handle may still be null
    // here. Both processes are stopped before the etcd keys and the project's database are
    // removed, so that neither writes into them again.
    if (driver_) {
      if (HasFailure()) std::cerr << "driver output:\n" << driver_->Output();
      driver_->Stop(SIGTERM);
      driver_.reset();
    }
    if (platform_) platform_->Stop(SIGTERM);
    platform_.reset();
    if (etcd_) {
      (void)etcd_->DeletePrefix(Context::Background(), "/microservices/" + mark_ + "/");
      (void)etcd_->Close();
    }
    if (db_) (void)db_->DropDB(project_);
    // After a failure the directory stays, with the configuration, the process logs and sim.jsonl
    // for a look at what happened. The error_code overload keeps a failed removal from throwing
    // out of TearDown.
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Starts the binary and waits for its registration; `service` holds more lines under Service.
  // Idle database connections are kept as configs/config.yaml keeps them: with none, every statement opens a server
  // connection, and on a loaded machine a new project's first command (three tables made on the way) outlasts its
  // request.
  void StartDriver(const std::string& service = "") {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the binary is started on it. Both ports are 0: the system picks free ones and
    // readEndpoints learns them from etcd. The service text lands directly under the Service key,
    // so its lines need two spaces of indent, as in "  CloseDriverInstruct: true".
    std::ofstream(dir_ / "config.yaml") << "App:\n"
                                        << "  ServerName: \"" << mark_ << "\"\n"
                                        << "  RunMode: release\n"
                                        << "  EtcdConfig: /connected-config/" << mark_ << "/\n"
                                        << "  Etcd:\n    Endpoints: [\"" << Env("DMS_TEST_ETCD")
                                        << "\"]\n    DialTimeout: 5\n"
                                        << "  Log:\n    Level: 5\n    Output: stdout\n"
                                        << "  Redis:\n    Addrs: [\"" << Env("DMS_TEST_REDIS") << "\"]\n"
                                        << "  JWTAuth:\n    SigningKey: " << kSigningKey
                                        << "\n    Expired: 600\n    RedisPrefix: \"conn:\"\n"
                                        << "  Orm:\n    DBType: postgres\n    MaxIdleConns: 10\n    Postgres:\n"
                                        << "      Host: " << Env("DMS_TEST_PG_HOST") << "\n"
                                        << "      Port: " << Env("DMS_TEST_PG_PORT") << "\n"
                                        << "      User: " << Env("DMS_TEST_PG_USER") << "\n"
                                        << "      Password: " << Env("DMS_TEST_PG_PASSWORD") << "\n"
                                        << "      DBName: postgres\n      SSLMode: disable\n"
                                        << "  Root:\n    UserName: root\n"
                                        << "  API:\n    Metadata:\n      test: " << mark_
                                        << "\n    Type: project\n    ProjectId: " << project_
                                        << "\n    AK: ak\n    SK: sk\n    Timeout: 30\n"
                                        << "  Server:\n    HTTP:\n      Host: 127.0.0.1\n      Port: 0\n"
                                        << "      Timeout: " << httpTimeout_ << "\n"
                                        << "    GRPC:\n      Host: \"" << grpcHost_ << "\"\n      Port: 0\n"
                                        << "Service:\n"
                                        << service << extraYaml_;
    driver_ = std::make_unique<dms::testing::Child>(
        DRIVER_BINARY, std::vector<std::string>{"-c", (dir_ / "config.yaml").string()}, dir_ / "driver.log");
    // Stops waiting as soon as the binary exits. That alone would pass this assertion, so the next
    // one checks that the process is still running.
    ASSERT_TRUE(Eventually([&] { return readEndpoints() || !driver_->Running(); })) << driver_->Output();
    ASSERT_TRUE(driver_->Running()) << driver_->Output();
    // Dialled on IPv4 loopback whatever address the service listens on and registers.
    grpc_ = "127.0.0.1:" + grpc_.substr(grpc_.rfind(':') + 1);
    grpc::ChannelArguments args;
    // 64 << 20 is 67108864 bytes. The gRPC default for received messages is 4 MB, which a
    // configuration with many tables could exceed.
    args.SetMaxReceiveMessageSize(64 << 20);
    channel_ = grpc::CreateCustomChannel(grpc_, grpc::InsecureChannelCredentials(), args);
    // The first stub is the one Connect falls back to, so it has to stay at the front if a test
    // adds more.
    stubs_.push_back(pb::DriverService::NewStub(channel_));
  }

  // An instance row of the project.
  void AddRow(const std::string& id, const std::string& runMode, const std::string& distributed = "",
              bool disable = false, const std::string& group = "g1", const std::string& driverType = "modbus",
              const std::string& autoReload = "") {
    entity::DriverInstance row;
    row.ID = id;
    row.Name = "name-" + id;
    row.GroupId = group;
    row.DriverType = driverType;
    row.RunMode = runMode;
    row.Disable = disable;
    row.Device = R"({"settings":{"host":"<plc>"},"z":1})";
    row.Distributed = distributed;
    row.AutoReload = autoReload;
    // Goes straight to the database and not through the binary, so rows can be added before
    // StartDriver as well as after it.
    Error err = instances_->Create(Context::Background(), project_, &row);
    ASSERT_FALSE(err) << err.Text();
  }
  void UpdateRowDevice(const std::string& id, const std::string& device) {
    entity::DriverInstance row;
    row.Device = device;
    ASSERT_FALSE(instances_->Update(Context::Background(), project_, id, row).err);
  }

  void SetTables(const Json& tables) {
    ASSERT_EQ(HttpDo(admin_, http::verb::put, "/fixtures/tables", tables.dump()).status, 200);
  }
  void Script(const std::string& method, const std::string& steps) {
    // The method starts with its own slash: "/core.TableSchemaService/QueryDeviceByDriverAndGroup"
    // becomes "/script/core.TableSchemaService/QueryDeviceByDriverAndGroup".
    ASSERT_EQ(HttpDo(admin_, http::verb::put, "/script" + method, steps).status, 200);
  }
  std::vector<Json> Journal() {
    std::vector<Json> out;
    // One JSON document per line. The whole answer has arrived before it is split, so there is no
    // half-written last line to drop as in SimLines.
    std::istringstream in(HttpDo(admin_, http::verb::get, "/journal").body);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

  // A simulated instance of the project on the binary's port; `record` names its journal of requests.
  sim::Instance* Connect(const std::string& id, const std::string& script = "{}",
                         const std::string& driverId = "modbus", const std::string& project = "",
                         sim::IdentityModes modes = {},
                         std::array<bool, sim::kStreamCount> streams = {true, true, true, true, true, true},
                         sim::Counters* counters = nullptr, pb::DriverService::Stub* via = nullptr) {
    Result<sim::Script> s = sim::Script::Parse(script);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_FALSE(s.err) << s.err.Text();
    // The options below keep a plain pointer to the script. Holding each one through a unique_ptr
    // keeps its address fixed when the vector grows.
    scripts_.push_back(std::make_unique<sim::Script>(std::move(s.value())));
    // Opened on the first connection and shared by later ones, so the lines of different instances
    // mix in one file and readers pick theirs by serviceId.
    if (!recorder_) {
      auto r = sim::Recorder::Open((dir_ / "sim.jsonl").string());
      EXPECT_FALSE(r.err);
      recorder_ = std::move(r.value());
    }
    sim::InstanceOptions o;
    o.identity = {project.empty() ? project_ : project, driverId, "Modbus TCP", id};
    o.modes = modes;
    o.streams = streams;
    o.script = scripts_.back().get();
    o.recorder = recorder_.get();
    o.scheduler = &sched_;
    // The default counters add up the streams of several instances. A test that must follow one
    // connection passes its own, as the reconnect test does to see streams_open reach 0 for the
    // old connection.
    o.counters = counters != nullptr ? counters : &counters_;
    o.pending = &pending_;
    sims_.push_back(std::make_unique<sim::Instance>(via != nullptr ? via : stubs_.front().get(), std::move(o)));
    sims_.back()->Start();
    // The fixture keeps ownership. The pointer stays valid until TearDown, also after the instance
    // has been cancelled.
    return sims_.back().get();
  }
  // Connects (through `via`, default the service's own stub) and waits until the binary lists the instance and,
  // with `pushed`, until its start stream has had the configuration that its connection's reload sends.
  sim::Instance* ConnectListed(const std::string& id, const std::string& script = "{}", const std::string& project = "",
                               bool pushed = true,
                               std::array<bool, sim::kStreamCount> streams = {true, true, true, true, true, true},
                               pb::DriverService::Stub* via = nullptr) {
    // Counted before connecting, because the listed entries carry the driver's id and name but not
    // the instance id. With a and b listed, before is 2 and the wait is for 3, so no other
    // instance of the project may come or go meanwhile.
    const size_t before = Drivers(project.empty() ? project_ : project).size();
    sim::Instance* i = Connect(id, script, "modbus", project, {}, streams, nullptr, via);
    EXPECT_TRUE(Eventually([&] { return Drivers(project.empty() ? project_ : project).size() == before + 1; }));
    // Pass false where no push will come, such as for a row without a group, a customized instance
    // or a scripted table failure; otherwise this would wait out the guard and fail.
    if (pushed) {
      EXPECT_TRUE(Eventually([&] { return !Pushes(id).empty(); })) << id;
    }
    return i;
  }

  // The recorded lines of the simulated instances. The simulators may be writing a line meanwhile: a last line
  // without its end of line is not complete yet.
  std::vector<Json> SimLines() {
    std::vector<Json> out;
    std::ifstream f(dir_ / "sim.jsonl");
    for (std::string line; std::getline(f, line);) {
      // A line without its end is still being written; a later read sees it whole.
      if (f.eof()) break;
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // The configurations pushed to `id`, in order.
  std::vector<std::string> Pushes(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& l : SimLines()) {
      if (l["event"] == "request" && l["stream"] == "start" && l["serviceId"] == id) {
        // Kept as the text that was sent, not reparsed, so that a test can compare it exactly with
        // a golden file.
        out.push_back(l["config"].get<std::string>());
      }
    }
    return out;
  }
  static std::vector<std::string> TableIds(const std::string& config) {
    std::vector<std::string> ids;
    const Json doc = Json::parse(config);
    // Keeps the order of the configuration, so comparisons check the order of the tables as well
    // as the share.
    for (const auto& t : doc["tables"]) ids.push_back(t["id"].get<std::string>());
    return ids;
  }

  std::string Token(const std::string& project) {
    // The map has no lock. The test with 50 concurrent debug requests polls the route first, so
    // its threads find the token here and none of them inserts.
    if (auto it = tokens_.find(project); it != tokens_.end()) return it->second;
    redisdb::Redis rc;
    rc.Addrs = {Env("DMS_TEST_REDIS")};
    auto [redis, err] = redisdb::NewRedisDB(rc);
    EXPECT_FALSE(err) << err.Text();
    auth::JWTAuth cfg;
    cfg.SigningKey = kSigningKey;
    cfg.Expired = 600;
    auto a = auth::auther::NewAuth(redis.get(), cfg);
    auto t = a->GenerateToken(Context::Background(), auth::Custom{"project"}, project, "u1");
    EXPECT_FALSE(t.err) << t.err.Text();
    return tokens_[project] = t.value()->GetAccessToken();
  }
  HttpAnswer Rest(http::verb verb, const std::string& target, const std::string& body = "",
                  const std::string& project = "") {
    const std::string p = project.empty() ? project_ : project;
    // The token and the project header are built from the same project, so a request for a second
    // project switches both together.
    return HttpDo(http_, verb, target, body, {{"Authorization", "Bearer " + Token(p)}, {"x-request-project", p}});
  }
  std::vector<Json> Drivers(const std::string& project) {
    HttpAnswer a = Rest(http::verb::get, "/driver/driver/list", "", project);
    // A refused or malformed answer reads as an empty list, which lets Eventually keep polling
    // instead of failing on the first try.
    if (a.status != 200 || !a.json.is_array()) return {};
    return a.json.get<std::vector<Json>>();
  }
  HttpAnswer Reload(const std::string& group = "g1") {
    return Rest(http::verb::post, "/driver/driver/" + group + "/change/config");
  }

  // One driver-sim one-shot call: its printed reply. `addr` (default the service's gRPC address) is where it dials.
  Json SimCall(const std::string& cmd, const std::vector<std::string>& more, const std::string& addr = "") {
    std::vector<std::string> args = {"--addr", addr.empty() ? grpc_ : addr, cmd};
    args.insert(args.end(), more.begin(), more.end());
    // Numbered, so the output of an earlier call is not overwritten and can still be read after a
    // failure.
    const fs::path out = dir_ / ("call-" + std::to_string(++calls_) + ".log");
    dms::testing::Child c(DRIVER_SIM_BINARY, args, out);
    // Checks only that the process ended, not its exit code: a refused call is a valid result,
    // which the caller recognises by grpcCode in the printed reply.
    EXPECT_TRUE(c.Wait().has_value());
    return Json::parse(dms::testing::ReadFile(out), nullptr, false);
  }

  std::string mark_, project_, admin_, http_, grpc_;
  std::map<std::string, std::string> tokens_;  // by project
  fs::path dir_;
  etcd::ClientPtr etcd_;
  sqlstore::ClientPtr db_;
  std::unique_ptr<model::DriverInstance> instances_;
  std::unique_ptr<dms::testing::Child> platform_;
  std::unique_ptr<dms::testing::Child> driver_;
  std::shared_ptr<grpc::Channel> channel_;
  std::vector<std::unique_ptr<pb::DriverService::Stub>> stubs_;
  std::unique_ptr<sim::Recorder> recorder_;
  sim::Scheduler sched_;
  sim::Counters counters_;
  // Counters of single connections: they outlive the streams, which count into them until TearDown has waited.
  std::deque<sim::Counters> ownCounters_;
  sim::Latch pending_;
  std::vector<std::unique_ptr<sim::Script>> scripts_;
  // Members are destroyed in reverse order, so the instances, declared after the scheduler,
  // counters, latch, recorder and scripts they point to, go before them.
  std::vector<std::unique_ptr<sim::Instance>> sims_;
  int calls_ = 0;
  // Read by StartDriver: the gRPC listening host, the HTTP request time-out (0: none) and more top-level YAML.
  std::string grpcHost_ = "127.0.0.1";
  int httpTimeout_ = 0;
  std::string extraYaml_;

 private:
  bool readEndpoints() {
    // The mark in the prefix limits the search to this run's registrations. A failed read counts
    // as not registered yet, and the next poll tries again.
    auto r = etcd_->GetPrefix(Context::Background(), "/microservices/" + mark_ + "/");
    if (r.err) return false;
    for (const auto& kv : r.value().Kvs) {
      Json v = Json::parse(kv.Value, nullptr, false);
      // A value that is not JSON is skipped. An object without endpoints is harmless too: the
      // lookup adds a null, and the loop over it runs zero times.
      if (v.is_discarded()) continue;
      for (const auto& ep : v["endpoints"]) {
        const std::string s = ep.get<std::string>();
        if (s.starts_with("http://")) http_ = s.substr(7);
        if (s.starts_with("grpc://")) grpc_ = s.substr(7);
      }
    }
    // The two addresses may turn up in different polls. Each is kept in its member once found, and
    // the driver counts as ready when both are known.
    return !http_.empty() && !grpc_.empty();
  }
};

}  // namespace dms::connected

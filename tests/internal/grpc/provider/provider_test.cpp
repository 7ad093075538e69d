// The driver-facing DriverService over loopback with simulated driver instances: identity checks on every
// stream, heartbeats with queued errors, requests and replies over the streams, ends and reconnects.
#include "internal/grpc/provider/provider.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiclient/api/status.h"
#include "internal/bll/driver/requests.h"
#include "internal/grpc/provider/peer_hosts.h"
#include "internal/grpc/provider/row_reads.h"
#include "internal/wire/pool_runner.h"
#include "service/exec/tsan.h"
#include "tests/internal/bll/driver/blocking_requests.h"
#include "tests/internal/grpc/provider/pooled_row_reads.h"
#include "tests/internal/grpc/provider/refusing_callers.h"
#include "tests/support/error_matchers.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_host.h"
#include "tests/support/wait.h"
#include "tools/driver-sim/instance.h"
#include "tools/driver-sim/script.h"

namespace dms::internal::provider {
namespace {

namespace sim = tools::driversim;
using model::StreamKind;
using namespace std::chrono_literals;

constexpr auto kGuard = 30s;  // only against hangs

class FakeInstances : public InstanceReader {
 public:
  Result<std::optional<InstanceRow>> GetInstance(const Context& ctx, const std::string& project,
                                                 const std::string& id) override {
    std::unique_lock<std::mutex> l(mu);
    const std::string key = project + "/" + id;
    ++reads[key];
    if (key == hold && !held) {
      held = true;
      cv.notify_all();
      ctx.Wait(l, cv, [&] { return released; });
    }
    auto it = rows.find(key);
    if (it == rows.end()) return std::optional<InstanceRow>();
    return std::optional<InstanceRow>(it->second);
  }
  // The next read of "project/id" waits in the read until Release: its stream stays in its set-up meanwhile.
  void HoldNext(const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    hold = key;
    held = released = false;
  }
  bool AwaitHeld() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kGuard, [&] { return held; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu);
      released = true;
    }
    cv.notify_all();
  }
  int Reads(const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    return reads[key];
  }
  void Put(const std::string& key, InstanceRow row) {
    std::lock_guard<std::mutex> l(mu);
    rows[key] = std::move(row);
  }
  void Delete(const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    rows.erase(key);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, InstanceRow> rows;  // "project/id", guarded by mu
  std::map<std::string, int> reads;         // guarded by mu
  std::string hold;                         // guarded by mu
  bool held = false;                        // guarded by mu
  bool released = false;                    // guarded by mu
};

class FakeEvents : public EventHandler {
 public:
  Error Handler(const Context&, const std::string& project, const entitys::DriverEvent& ev) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(mu);
      hook = onHandle;
      entered.push_back(project);
    }
    if (hook) hook();
    std::lock_guard<std::mutex> l(mu);
    if (ev.Table == "unknown") return errors::New400Response(130020001, "表不存在");
    seen.push_back(project + "/" + ev.Table + "/" + ev.ID + "/" + ev.EventID);
    return nullptr;
  }
  // Read under the lock: the handler ran on the server's pool.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu);
    return seen;
  }
  std::vector<std::string> Entered() {
    std::lock_guard<std::mutex> l(mu);
    return entered;
  }
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::string> entered;  // guarded by mu: the project of each event as it reached the store
  // Runs as an event comes in. Set through SetOnHandle: the handler runs on the server's threads, and the call that
  // reaches it goes through a socket, which orders nothing for the race checker.
  void SetOnHandle(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu);
    onHandle = std::move(fn);
  }
  std::function<void()> onHandle;  // guarded by mu
};

class FakeLogs : public CommandLogHandler {
 public:
  Error Handler(const Context&, const std::string& project, const entity::Log& log) override {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(project + "/" + log.SerialNo + "/" + log.Status);
    return nullptr;
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class FakeTableData : public TableDataUpdater {
 public:
  Result<json::Value> UpdateTableData(const Context&, const std::string&, const entity::DriverTableData& u) override {
    return json::Value{{"id", u.ID}, {"updated", u.Data}};
  }
};

class FakeReloader : public GroupReloader {
 public:
  void ReloadInBackground(const std::string& project, const std::string& group, const std::string&, bool,
                          std::function<void(Error)> done) override {
    {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(project + "/" + group);
    }
    done(nullptr);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class FakeRoutes : public TableRoutes {
 public:
  std::vector<std::string> Servers(const std::string& project, const std::string& table) const override {
    std::lock_guard<std::mutex> l(mu);
    auto it = servers.find({project, table});
    if (it == servers.end()) return {};
    return it->second;
  }
  void Add(const std::string& project, const std::string& table, const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    servers[{project, table}].push_back(id);
  }
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> servers;  // guarded by mu
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instances_.Put("p1/i1", {"modbus", "g1"});
    instances_.Put("p1/i2", {"modbus", "g1"});
    Deps deps{&registry_, &errors_, &events_, &logs_, &table_data_, &reloader_};
    deps.Rows = &rows_.reads;
    deps.Routes = &routes_;
    deps.Hosts = &hosts_;
    if (callShares_) {
      callProjects_ = std::make_unique<bll::FairShares>(*callShares_);
      callPool_ = std::make_unique<exec::WorkerPool>("calls", 2, 16, exec::kNeverRefused);
      callRunner_ = std::make_unique<internal::wire::PoolTaskRunner>(*callPool_, "calls stopped");
      deps.CallProjects = callProjects_.get();
      deps.Calls = callRunner_.get();
    }
    provider_ = std::make_unique<DriverProvider>(deps, auther_, commands_);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    handler_ = apiclient::driver::RegisterDriverServiceServer(b, provider_.get());
    server_ = b.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = pb::DriverService::NewStub(channel_);
  }
  void TearDown() override {
    instances_.Release();
    for (auto& i : sims_) i->Cancel();
    pending_.Wait(Context::WithTimeout(Context::Background(), kGuard).first);
    sims_.clear();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    sched_.Stop();
    if (callPool_) callPool_->Stop();
  }

  // A script that lives as long as the fixture: the streams read it until they have ended, after the test body.
  const sim::Script* parseScript(std::string_view text) {
    Result<sim::Script> s = sim::Script::Parse(text);
    if (s.err) {
      ADD_FAILURE() << s.err.Text();
      return nullptr;
    }
    return &scripts_.emplace_back(std::move(s.value()));
  }

  sim::Instance* connect(const std::string& id, const sim::Script* script, const std::string& project = "p1",
                         const std::string& driver = "modbus") {
    sim::InstanceOptions o;
    o.identity = {project, driver, "m1", id};
    o.script = script;
    o.scheduler = &sched_;
    o.counters = &counters_;
    o.pending = &pending_;
    sims_.push_back(std::make_unique<sim::Instance>(stub_.get(), std::move(o)));
    sims_.back()->Start();
    return sims_.back().get();
  }

  // Whether `id` is registered with all six streams.
  // Every slot holds a live stream. A slot may still hold a stream whose end the client has seen: the server
  // answers the end before its handler detaches the stream.
  bool fullyRegistered(const std::string& id) {
    Result<model::ServicePtr> e = registry_.GetServiceById(id);
    if (e.err) return false;
    const auto& s = *e.value();
    auto live = [](const auto& stream) { return stream && !stream->Ended(); };
    return live(s.GetSchemaStreamServer()) && live(s.GetStartStreamServer()) && live(s.GetRunStreamServer()) &&
           live(s.GetWriteTagStreamServer()) && live(s.GetBatchRunStreamServer()) && live(s.GetDebugStreamServer());
  }
  // The slots of the entry of `id`: "-" empty, "L" live, "E" ended.
  std::string slots(const std::string& id) {
    Result<model::ServicePtr> e = registry_.GetServiceById(id);
    if (e.err) return "none";
    const auto& s = *e.value();
    auto c = [](const auto& stream) { return !stream ? '-' : stream->Ended() ? 'E' : 'L'; };
    return {c(s.GetSchemaStreamServer()),   c(s.GetStartStreamServer()),    c(s.GetRunStreamServer()),
            c(s.GetWriteTagStreamServer()), c(s.GetBatchRunStreamServer()), c(s.GetDebugStreamServer())};
  }
  // No slot holds an ended stream whose handler has yet to detach it.
  bool noEndedStreams(const std::string& id) {
    Result<model::ServicePtr> e = registry_.GetServiceById(id);
    if (e.err) return true;
    const auto& s = *e.value();
    auto ok = [](const auto& stream) { return !stream || !stream->Ended(); };
    return ok(s.GetSchemaStreamServer()) && ok(s.GetStartStreamServer()) && ok(s.GetRunStreamServer()) &&
           ok(s.GetWriteTagStreamServer()) && ok(s.GetBatchRunStreamServer()) && ok(s.GetDebugStreamServer());
  }

  model::DriverService registry_;
  model::DriverError errors_;
  FakeInstances instances_;
  FakeEvents events_;
  FakeLogs logs_;
  FakeTableData table_data_;
  FakeReloader reloader_;
  FakeRoutes routes_;
  std::atomic<int64_t> clock_s_{3600};  // the hosts' clock, moved by the tests
  PeerHosts hosts_{[this] { return PeerHosts::Clock::time_point() + std::chrono::seconds(clock_s_.load()); }};
  PooledRowReads rows_{instances_};
  RefusingAuther auther_;
  RefusingCommands commands_;
  // The driver calls' shares (project, host), when a test sets them before SetUp.
  std::optional<bll::FairSharesOptions> callShares_;
  std::unique_ptr<bll::FairShares> callProjects_;
  std::unique_ptr<exec::WorkerPool> callPool_;
  std::unique_ptr<bll::TaskRunner> callRunner_;
  std::unique_ptr<DriverProvider> provider_;
  int port_ = 0;
  std::unique_ptr<apiclient::driver::DriverServiceHandler> handler_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::DriverService::Stub> stub_;
  sim::Scheduler sched_;
  sim::Counters counters_;
  sim::Latch pending_;
  // Declared before sims_: scripts and counters outlive the instances that use them.
  sim::Script default_script_;
  std::deque<sim::Script> scripts_;
  std::vector<std::unique_ptr<sim::Instance>> sims_;
  bll::StreamRequests requests_{registry_};
};

// Opens one stream of `kind` with `md`, closes its sending side and returns the final status.
grpc::Status openAndClose(pb::DriverService::Stub& stub, StreamKind kind,
                          const std::vector<std::pair<std::string, std::string>>& md) {
  grpc::ClientContext ctx;
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
  auto finish = [](auto rw) {
    rw->WritesDone();
    return rw->Finish();
  };
  switch (kind) {
    case StreamKind::kSchema:
      return finish(stub.SchemaStream(&ctx));
    case StreamKind::kStart:
      return finish(stub.StartStream(&ctx));
    case StreamKind::kRun:
      return finish(stub.RunStream(&ctx));
    case StreamKind::kWriteTag:
      return finish(stub.WriteTagStream(&ctx));
    case StreamKind::kBatchRun:
      return finish(stub.BatchRunStream(&ctx));
    case StreamKind::kDebug:
      return finish(stub.DebugStream(&ctx));
  }
  return grpc::Status::CANCELLED;
}

TEST_F(ProviderTest, EveryStreamRefusesBadIdentitiesUnknownInstancesAndOtherDriverTypes) {
  struct Case {
    const char* name;
    sim::Identity id;
    sim::IdentityModes modes;
    grpc::StatusCode code;
    std::string message;
  };
  sim::IdentityModes nonhex_service;
  nonhex_service.service_id = sim::ValueMode::kNonHex;
  sim::IdentityModes no_driver;
  no_driver.driver_id = sim::ValueMode::kMissing;
  const std::vector<Case> cases = {
      {"no row", {"p1", "modbus", "m", "ghost"}, {}, grpc::StatusCode::NOT_FOUND, "驱动实例 ghost 不存在"},
      {"row of another project", {"p2", "modbus", "m", "i1"}, {}, grpc::StatusCode::NOT_FOUND, "驱动实例 i1 不存在"},
      {"other driver type",
       {"p1", "opc", "m", "i1"},
       {},
       grpc::StatusCode::NOT_FOUND,
       "驱动实例 i1 的驱动类型不是 opc"},
      {"service id not hex",
       {"p1", "modbus", "m", "i1"},
       nonhex_service,
       grpc::StatusCode::UNAVAILABLE,
       "服务id,encoding/hex: invalid byte: U+007A 'z'"},
      {"no driver key", {"p1", "modbus", "m", "i1"}, no_driver, grpc::StatusCode::NOT_FOUND, "驱动id为空"},
  };
  for (const auto& c : cases) {
    auto md = sim::IdentityMetadata(c.id, c.modes);
    if (c.modes.driver_id == sim::ValueMode::kMissing) {
      md.erase(std::remove_if(md.begin(), md.end(), [](const auto& kv) { return kv.first == "driverid"; }), md.end());
    }
    for (size_t k = 0; k < model::kStreamKinds; ++k) {
      grpc::Status st = openAndClose(*stub_, static_cast<StreamKind>(k), md);
      EXPECT_EQ(st.error_code(), c.code) << c.name << " stream " << k;
      EXPECT_EQ(st.error_message(), c.message) << c.name << " stream " << k;
    }
  }
  grpc::Status st = openAndClose(*stub_, StreamKind::kRun, {});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);  // no identity keys at all
  EXPECT_EQ(registry_.Services().size(), 0u);
  EXPECT_TRUE(reloader_.Calls().empty());
}

TEST_F(ProviderTest, HeartbeatAnswersUnknownInstancesAndDrainsQueuedErrorsOnce) {
  auto beat = [&](const std::string& id) {
    grpc::ClientContext ctx;
    pb::HealthCheckRequest req;
    req.set_service(id);
    pb::HealthCheckResponse resp;
    EXPECT_TRUE(stub_->HealthCheck(&ctx, req, &resp).ok());
    return resp;
  };
  pb::Error queued;
  queued.set_code(pb::Error::Start);
  queued.set_message("reload failed");
  errors_.Set("p1", "i1", queued);

  pb::HealthCheckResponse unknown = beat("i1");
  EXPECT_EQ(unknown.status(), pb::HealthCheckResponse::SERVICE_UNKNOWN);
  ASSERT_EQ(unknown.errors_size(), 1);
  EXPECT_EQ(unknown.errors(0).code(), pb::Error::Health);
  EXPECT_EQ(unknown.errors(0).message(), "未找到运行的驱动服务");

  connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  pb::HealthCheckResponse first = beat("i1");
  EXPECT_EQ(first.status(), pb::HealthCheckResponse::SERVING);
  ASSERT_EQ(first.errors_size(), 1);  // kept while the instance was unknown
  EXPECT_EQ(first.errors(0).message(), "reload failed");
  EXPECT_EQ(beat("i1").errors_size(), 0);

  // An error queued for the same id in another project stays with that project's instance.
  queued.set_message("reload of p2 failed");
  errors_.Set("p2", "i1", queued);
  EXPECT_EQ(beat("i1").errors_size(), 0);
  EXPECT_EQ(errors_.Get("p2", "i1").size(), 1u);
}

// A unary driver call on `stub`: its status and reply.
template <class Method>
std::pair<grpc::Status, pb::Response> dataCall(pb::DriverService::Stub& stub, Method method, const std::string& project,
                                               const std::string& data) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
  pb::Request req;
  req.set_project(project);
  req.set_data(data);
  pb::Response resp;
  grpc::Status st = (stub.*method)(&ctx, req, &resp);
  return {st, resp};
}

TEST_F(ProviderTest, UnaryCallsDecodeTheirDocumentAndAnswer) {
  // The calls come from the host of a connected instance of the project, for tables routed to it.
  connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  for (const char* t : {"t1", "unknown", "t"}) routes_.Add("p1", t, "i1");
  auto call = [&](auto method, const std::string& data) { return dataCall(*stub_, method, "p1", data); };
  auto [ev_st, ev] = call(&pb::DriverService::Stub::Event, R"({"table":"t1","id":"r1","eventId":"e1","data":1})");
  EXPECT_TRUE(ev_st.ok()) << ev_st.error_message();
  EXPECT_TRUE(ev.status());
  EXPECT_EQ(ev.code(), 200);
  EXPECT_FALSE(call(&pb::DriverService::Stub::Event, "not json").first.ok());
  EXPECT_FALSE(call(&pb::DriverService::Stub::Event, R"({"table":"unknown","id":"r1","eventId":"e1"})").first.ok());
  EXPECT_EQ(events_.Seen(), (std::vector<std::string>{"p1/t1/r1/e1"}));

  EXPECT_TRUE(call(&pb::DriverService::Stub::CommandLog, R"({"serialNo":"s1","status":"ok","time":1})").first.ok());
  EXPECT_EQ(logs_.Seen(), (std::vector<std::string>{"p1/s1/ok"}));

  auto [up_st, up] = call(&pb::DriverService::Stub::UpdateTableData, R"({"table":"t","id":"r9","data":{"a":1}})");
  ASSERT_TRUE(up_st.ok()) << up_st.error_message();
  EXPECT_EQ(json::Value::parse(up.result()), json::Value::parse(R"({"id":"r9","updated":{"a":1}})"));
}

TEST_F(ProviderTest, StartStreamReloadsTheGroupOnAttachAndOnRemoval) {
  sim::Instance* a = connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  EXPECT_EQ(reloader_.Calls(), (std::vector<std::string>{"p1/g1"}));
  a->Close();
  ASSERT_TRUE(testing::WaitFor([&] { return registry_.Services().size() == 0 && reloader_.Calls().size() == 2; }));
}

// The six streams of a connecting driver read its row once; a stream after that read reads again.
TEST_F(ProviderTest, TheStreamsOfAnInstanceShareOneRowReadAndALaterStreamReadsAgain) {
  instances_.HoldNext("p1/i1");
  connect("i1", &default_script_);
  ASSERT_TRUE(instances_.AwaitHeld());
  ASSERT_TRUE(testing::WaitFor([&] { return rows_.reads.Waiting("p1", "i1") == 6; }))
      << rows_.reads.Waiting("p1", "i1");
  EXPECT_EQ(registry_.Services().size(), 0u);
  instances_.Release();
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); })) << "slots=" << slots("i1");
  EXPECT_EQ(instances_.Reads("p1/i1"), 1);

  // The row goes: the next stream of the instance is refused, not served from the earlier read.
  instances_.Delete("p1/i1");
  grpc::Status st = openAndClose(*stub_, StreamKind::kDebug, sim::IdentityMetadata({"p1", "modbus", "m1", "i1"}, {}));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "驱动实例 i1 不存在");
  EXPECT_EQ(instances_.Reads("p1/i1"), 2);
}

TEST_F(ProviderTest, RequestsGetTheirOwnRepliesAnsweredInReverseOrder) {
  constexpr int kN = 50;
  json::Value rules = json::Value::array();
  for (int i = 0; i < kN; ++i) rules.push_back({{"echo", "serialNo"}, {"delayMs", (kN - i) * 4}});
  const sim::Script* script = parseScript(json::Value{{"run", rules}, {"debug", rules}}.dump());
  ASSERT_NE(script, nullptr);
  connect("i1", script);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));

  std::vector<std::future<bool>> calls;
  for (int i = 0; i < kN; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      const std::string serial = "s" + std::to_string(i);
      Result<json::Value> r = testing::GrpcRun(requests_, Context::Background(), "p1", "i1", "t1", "r1", serial, "{}");
      return !r.err && r.value() == serial;
    }));
  }
  int right = 0;
  for (auto& c : calls) right += c.get() ? 1 : 0;
  EXPECT_EQ(right, kN);
  Result<model::ServicePtr> e = registry_.GetServiceById("i1");
  ASSERT_FALSE(e.err);
  EXPECT_EQ(e.value()->GetRunRequest().Pending(), 0u);
}

TEST_F(ProviderTest, ReplyFormsGiveTheirResultsAndErrors) {
  struct Case {
    const char* name;
    json::Value rule;
    int64_t code;  // 0: success
    std::string text;
    json::Value result;
  };
  const std::vector<Case> cases = {
      {"null result", {{"code", 200}}, 0, "", nullptr},
      {"error text ignored on 200", {{"code", 200}, {"error", "x"}, {"result", 5}}, 0, "", 5.0},
      {"no code", {{"document", json::Value::object()}}, 130010030, "", nullptr},
      {"driver text literally", {{"code", 500}, {"error", "bad %d %s"}}, 130010030, "bad %d %s", nullptr},
      {"not json", {{"raw", "plain text"}}, 130010029, "", nullptr},
      {"empty bytes", {{"raw", ""}}, 130010029, "", nullptr},
      {"code as text", {{"document", {{"code", "200"}}}}, 130010029, "", nullptr},
      {"code with a fraction", {{"raw", R"({"code":200.0,"result":"ok"})"}}, 130010029, "", nullptr},
      {"code with an exponent", {{"raw", R"({"code":2e2,"result":"ok"})"}}, 130010029, "", nullptr},
      {"code as an integer", {{"raw", R"({"code":200,"result":"ok"})"}}, 0, "", "ok"},
      {"json null", {{"document", nullptr}}, 130010030, "", nullptr},
  };
  json::Value rules = json::Value::array();
  for (const auto& c : cases) rules.push_back(c.rule);
  const sim::Script* script = parseScript(json::Value{{"run", rules}}.dump());
  ASSERT_NE(script, nullptr);
  connect("i1", script);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  for (const auto& c : cases) {
    Result<json::Value> r = testing::GrpcRun(requests_, Context::Background(), "p1", "i1", "t", "r", "s", "{}");
    if (c.code == 0) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_EQ(r.value(), c.result) << c.name;
      continue;
    }
    EXPECT_EQ(testing::CodeOf(r.err), c.code) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.err.Text(), c.text) << c.name;
    }
  }
}

TEST_F(ProviderTest, SchemaRequestsUseTheirPlainTexts) {
  const sim::Script* script = parseScript(R"({"schema": [{"result": "{\"type\":\"object\"}"},
      {"code": 500, "error": "no schema"}, {"result": 5}, {"raw": "x"}]})");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(testing::CodeOf(testing::GrpcSchema(requests_, Context::Background(), "p1", "modbus").err), 130010012);
  connect("i1", script);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  Result<std::string> ok = testing::GrpcSchema(requests_, Context::Background(), "p1", "modbus");
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.value(), R"({"type":"object"})");
  EXPECT_EQ(testing::GrpcSchema(requests_, Context::Background(), "p1", "modbus").err.Text(), "no schema");
  EXPECT_EQ(testing::GrpcSchema(requests_, Context::Background(), "p1", "modbus").err.Text(), "返回数据格式非字符串");
  EXPECT_EQ(
      testing::GrpcSchema(requests_, Context::Background(), "p1", "modbus").err.Text().rfind("序列化返回值错误, ", 0),
      0u);
}

TEST_F(ProviderTest, AWaitingRequestFailsWhenItsStreamEnds) {
  const sim::Script* script = parseScript(R"({"run": {"reply": "never"}})");
  ASSERT_NE(script, nullptr);
  sim::Instance* a = connect("i1", script);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  auto call = std::async(std::launch::async, [&] {
    return testing::GrpcRun(requests_, Context::Background(), "p1", "i1", "t", "r", "s", "{}").err;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return registry_.GetServiceById("i1").value()->GetRunRequest().Pending() == 1; }));
  a->Close();
  ASSERT_EQ(call.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(testing::CodeOf(call.get()), 130010028);
  EXPECT_EQ(testing::CodeOf(testing::GrpcRun(requests_, Context::Background(), "p1", "i1", "t", "r", "s", "{}").err),
            130010012);
}

TEST_F(ProviderTest, CancelledCallerGetsTimeoutAndLeavesNoSlot) {
  const sim::Script* script = parseScript(R"({"debug": {"reply": "never"}})");
  ASSERT_NE(script, nullptr);
  connect("i1", script);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto call =
      std::async(std::launch::async, [&, c = ctx] { return testing::GrpcDebug(requests_, c, "p1", "i1", "{}").err; });
  ASSERT_TRUE(
      testing::WaitFor([&] { return registry_.GetServiceById("i1").value()->GetDebugRequest().Pending() == 1; }));
  cancel();
  EXPECT_EQ(testing::CodeOf(call.get()), 130010028);
  EXPECT_EQ(registry_.GetServiceById("i1").value()->GetDebugRequest().Pending(), 0u);
}

TEST_F(ProviderTest, OneEndedStreamRemovesTheEntryAndEndsTheOthers) {
  connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  Result<model::ServicePtr> e = registry_.GetServiceById("i1");
  ASSERT_FALSE(e.err);
  e.value()->GetRunStreamServer()->Close(
      apiclient::api::NewStatusError(grpc::StatusCode::CANCELLED, "test ends the run stream"));
  ASSERT_TRUE(testing::WaitFor([&] { return counters_.streams_open.load() == 0; }));
  EXPECT_TRUE(e.value()->Closed());
  EXPECT_EQ(registry_.Services().size(), 0u);
}

// A stream of a connection whose entry goes while the stream is still being set up must not start an entry that
// holds only itself: requests would find the instance without its other streams (a reload: "服务为空").
TEST_F(ProviderTest, AStreamSetUpWhileItsEntryGoesGetsNoEntry) {
  connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  Result<model::ServicePtr> old_entry = registry_.GetServiceById("i1");
  ASSERT_FALSE(old_entry.err);

  instances_.HoldNext("p1/i1");
  grpc::ClientContext ctx;
  for (const auto& [k, v] : sim::IdentityMetadata({"p1", "modbus", "m1", "i1"}, {})) ctx.AddMetadata(k, v);
  ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
  auto late = stub_->DebugStream(&ctx);
  std::atomic<bool> ended{false};
  auto status = std::async(std::launch::async, [&] {
    pb::Debug msg;
    while (late->Read(&msg)) {
    }
    ended = true;
    return late->Finish();
  });
  ASSERT_TRUE(instances_.AwaitHeld());

  // The connection's start stream ends: the entry goes and its streams are ended.
  old_entry.value()->GetStartStreamServer()->Close(
      apiclient::api::NewStatusError(grpc::StatusCode::CANCELLED, "test ends the start stream"));
  ASSERT_TRUE(testing::WaitFor([&] { return old_entry.value()->Closed() && registry_.Services().size() == 0; }));
  instances_.Release();

  ASSERT_TRUE(testing::WaitFor([&] { return ended.load() || registry_.Services().size() > 0; }));
  EXPECT_EQ(registry_.Services().size(), 0u) << "slots=" << slots("i1");
  EXPECT_EQ(testing::CodeOf(testing::GrpcStart(requests_, Context::Background(), "p1", "i1", "{}")), 130010012);
  ctx.TryCancel();
  grpc::Status st = status.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED) << st.error_message();
  EXPECT_EQ(st.error_message(), "驱动实例的连接已移除,请重新连接");

  // The driver's next connection is served as usual.
  connect("i1", &default_script_);
  EXPECT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); })) << "slots=" << slots("i1");
}

TEST_F(ProviderTest, AReconnectingDriverStaysRegistered) {
  for (int round = 0; round < 100; ++round) {
    sim::Instance* old_conn = sims_.empty() ? connect("i1", &default_script_) : sims_.back().get();
    ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }))
        << round << " open=" << counters_.streams_open.load() << " slots=" << slots("i1");
    // The new connection opens its streams while the old handlers end.
    sim::Instance* fresh = connect("i1", &default_script_);
    old_conn->Close();
    // Settled: only the fresh connection's streams are open, or none when the old end took the entry while
    // they were all being set up.
    ASSERT_TRUE(testing::WaitFor([&] {
      const uint64_t open = counters_.streams_open.load();
      return open <= 6 && (registry_.Services().size() == 1 || open == 0) && noEndedStreams("i1");
    })) << round
        << " open=" << counters_.streams_open.load() << " slots=" << slots("i1");
    if (!fullyRegistered("i1")) {
      // Streams of the fresh connection that an old end removed with the entry: the driver opens them again.
      fresh->Cancel();
      // Also on the server: a late end of these streams must not remove the next connection's entry.
      ASSERT_TRUE(
          testing::WaitFor([&] { return counters_.streams_open.load() == 0 && registry_.Services().size() == 0; }));
      connect("i1", &default_script_);
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  EXPECT_FALSE(testing::GrpcRun(requests_, Context::Background(), "p1", "i1", "t", "r", "s", "{}").err);
}

// Events, command logs and record updates need no credential: they are taken only from a host that holds (or
// held within five minutes) a stream of a registered instance of the project, events and updates only for a
// table routed to such an instance. Nothing is stored or called for the others.
TEST_F(ProviderTest, DataCallsComeOnlyFromAHostWithAStreamOfTheProject) {
  using Stub = pb::DriverService::Stub;
  enum class Call { kEvent, kLog, kUpdate };
  struct Case {
    const char* name;
    Call call;
    const char* project;
    const char* data;
    bool allowed;  // once i1 of p1 is connected from this host
  };
  const std::vector<Case> cases = {
      {"event of a routed table", Call::kEvent, "p1", R"({"table":"t1","id":"r1","eventId":"e1"})", true},
      {"event of an unrouted table", Call::kEvent, "p1", R"({"table":"t2","id":"r1","eventId":"e1"})", false},
      {"event of a table routed to an instance not on this host", Call::kEvent, "p1",
       R"({"table":"t3","id":"r1","eventId":"e1"})", false},
      {"event of another project", Call::kEvent, "p2", R"({"table":"t1","id":"r1","eventId":"e1"})", false},
      {"command log", Call::kLog, "p1", R"({"serialNo":"s1"})", true},
      {"command log of another project", Call::kLog, "p2", R"({"serialNo":"s2"})", false},
      {"update of a routed table", Call::kUpdate, "p1", R"({"table":"t1","id":"r1"})", true},
      {"update of an unrouted table", Call::kUpdate, "p1", R"({"table":"t2","id":"r1"})", false},
  };
  auto send = [&](const Case& c) {
    switch (c.call) {
      case Call::kEvent:
        return dataCall(*stub_, &Stub::Event, c.project, c.data).first;
      case Call::kLog:
        return dataCall(*stub_, &Stub::CommandLog, c.project, c.data).first;
      case Call::kUpdate:
        return dataCall(*stub_, &Stub::UpdateTableData, c.project, c.data).first;
    }
    return grpc::Status::CANCELLED;
  };
  routes_.Add("p1", "t1", "i1");
  routes_.Add("p2", "t1", "i1");
  routes_.Add("p1", "t3", "i2");
  auto check = [&](const char* phase, bool connected) {
    for (const auto& c : cases) {
      grpc::Status st = send(c);
      if (connected && c.allowed) {
        EXPECT_TRUE(st.ok()) << phase << ": " << c.name << ": " << st.error_message();
      } else {
        EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << phase << ": " << c.name;
      }
    }
  };
  check("no stream yet", false);
  EXPECT_TRUE(events_.Seen().empty());
  EXPECT_TRUE(logs_.Seen().empty());
  grpc::Status refused = dataCall(*stub_, &Stub::CommandLog, "p1", R"({"serialNo":"s1"})").first;
  EXPECT_EQ(refused.error_message(), "主机 127.0.0.1 没有(近5分钟内也没有)项目 p1 中已注册驱动实例的连接,拒绝该调用");

  sim::Instance* a = connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  check("connected", true);
  grpc::Status noTable = dataCall(*stub_, &Stub::Event, "p1", R"({"table":"t2","id":"r1","eventId":"e1"})").first;
  EXPECT_EQ(noTable.error_message(),
            "主机 127.0.0.1 没有(近5分钟内也没有)项目 p1 中服务表 t2 的驱动实例的连接,拒绝该调用");
  EXPECT_EQ(events_.Seen(), (std::vector<std::string>{"p1/t1/r1/e1"}));
  EXPECT_EQ(logs_.Seen(), (std::vector<std::string>{"p1/s1/"}));

  // The instance goes: its host still counts for five minutes, then no more. The clock moves only once the server
  // has seen every stream end (the driver's side ends first), so no end is stamped with a moved clock.
  a->Close();
  ASSERT_TRUE(testing::WaitFor([&] {
    return registry_.Services().size() == 0 && counters_.streams_open.load() == 0 &&
           !hosts_.Holds("p1", "127.0.0.1", "i1");
  }));
  clock_s_ += 300;
  check("gone for five minutes", true);
  clock_s_ += 1;
  check("gone for longer", false);
  EXPECT_EQ(events_.Seen().size(), 2u);
  EXPECT_EQ(logs_.Seen().size(), 2u);
}

// A heartbeat hands out the instance's queued errors only to a host that holds one of its streams; any other host
// is answered as for an unknown id, and the errors stay queued.
TEST_F(ProviderTest, HeartbeatsFromAnotherHostLearnNothing) {
  testing::OtherHost otherHost("127.0.0.1:" + std::to_string(port_));
  auto otherStub =
      pb::DriverService::NewStub(grpc::CreateChannel(otherHost.Address(), grpc::InsecureChannelCredentials()));
  auto beat = [&](pb::DriverService::Stub& stub) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    pb::HealthCheckRequest req;
    req.set_service("i1");
    pb::HealthCheckResponse resp;
    EXPECT_TRUE(stub.HealthCheck(&ctx, req, &resp).ok());
    return resp;
  };
  connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  pb::Error queued;
  queued.set_code(pb::Error::Start);
  queued.set_message("reload failed");
  errors_.Set("p1", "i1", queued);

  pb::HealthCheckResponse other = beat(*otherStub);
  EXPECT_EQ(other.status(), pb::HealthCheckResponse::SERVICE_UNKNOWN);
  ASSERT_EQ(other.errors_size(), 1);
  EXPECT_EQ(other.errors(0).code(), pb::Error::Health);
  EXPECT_EQ(other.errors(0).message(), "未找到运行的驱动服务");
  grpc::Status refused = dataCall(*otherStub, &pb::DriverService::Stub::CommandLog, "p1", R"({"serialNo":"s1"})").first;
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "主机 127.0.0.2 没有(近5分钟内也没有)项目 p1 中已注册驱动实例的连接,拒绝该调用");

  pb::HealthCheckResponse own = beat(*stub_);
  EXPECT_EQ(own.status(), pb::HealthCheckResponse::SERVING);
  ASSERT_EQ(own.errors_size(), 1);
  EXPECT_EQ(own.errors(0).message(), "reload failed");
}

// Ids are unique per project only: a stream of another project with a connected instance's id is refused and
// attaches nothing; the connected instance keeps its entry.
TEST_F(ProviderTest, AnotherProjectsStreamWithAConnectedIdIsRefused) {
  instances_.Put("p2/i1", {"modbus", "g1"});
  connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  testing::LogCapture log;
  for (size_t k = 0; k < model::kStreamKinds; ++k) {
    grpc::Status st =
        openAndClose(*stub_, static_cast<StreamKind>(k), sim::IdentityMetadata({"p2", "modbus", "m1", "i1"}, {}));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS) << k;
    EXPECT_EQ(st.error_message(), "该服务id的驱动实例已在其他项目中连接") << k;
  }
  EXPECT_TRUE(fullyRegistered("i1"));
  EXPECT_EQ(registry_.GetServiceById("i1").value()->Meta.ProjectId, "p1");
  EXPECT_EQ(reloader_.Calls(), (std::vector<std::string>{"p1/g1"})) << "the refused start stream reloads nothing";
  EXPECT_NE(log.Text().find("驱动实例 i1 已由项目 p1 连接,拒绝项目 p2 的start stream"), std::string::npos)
      << log.Text();
  // Requests made for the other project do not reach the instance.
  EXPECT_EQ(testing::CodeOf(testing::GrpcRun(requests_, Context::Background(), "p2", "i1", "t", "r", "s", "{}").err),
            130010012);
}

// A stream that takes the slot of an older one of its kind ends the older one, so that the driver does not keep
// a stream that nothing uses: once the entry goes, every stream of the driver has ended and it opens all six again.
TEST_F(ProviderTest, AReplacedStreamIsEnded) {
  connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  const auto md = sim::IdentityMetadata({"p1", "modbus", "m1", "i1"}, {});
  auto open = [&](grpc::ClientContext& ctx) {
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    return stub_->RunStream(&ctx);
  };
  // The driver's own run stream is replaced and ended; so is the first intruder by the second.
  grpc::ClientContext c1, c2;
  auto first = open(c1);
  ASSERT_TRUE(testing::WaitFor([&] { return counters_.streams_open.load() == 5; }));
  auto second = open(c2);
  pb::RunRequest ignored;
  EXPECT_FALSE(first->Read(&ignored));
  grpc::Status st = first->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(st.error_message(), "驱动实例的连接已移除,请重新连接");
  ASSERT_TRUE(testing::WaitFor([&] {
    Result<model::ServicePtr> e = registry_.GetServiceById("i1");
    return !e.err && e.value()->GetRunStreamServer() && !e.value()->GetRunStreamServer()->Ended() &&
           noEndedStreams("i1");
  }));
  EXPECT_EQ(registry_.Services().size(), 1u) << "a replaced stream removes nothing";
  // The last intruder goes: the entry goes with it, and every stream of the driver has ended.
  second->WritesDone();
  EXPECT_TRUE(second->Finish().ok());
  ASSERT_TRUE(testing::WaitFor([&] { return registry_.Services().size() == 0 && counters_.streams_open.load() == 0; }))
      << "open=" << counters_.streams_open.load();
}

// The event store held shut: each event that reaches it waits there until the gate opens (at the latest when the
// gate goes). The handler holds the gate's state, so an event that comes after the gate finds it still there.
class StoreGate {
 public:
  explicit StoreGate(FakeEvents& events) : state_(std::make_shared<State>()) {
    events.SetOnHandle([st = state_] {
      std::unique_lock<std::mutex> l(st->mu);
      ++st->inside;
      st->cv.notify_all();
      st->cv.wait(l, [&] { return st->open || st->permits > 0; });
      if (!st->open) --st->permits;
      --st->inside;
    });
  }
  ~StoreGate() { Open(); }
  void Open() {
    {
      std::lock_guard<std::mutex> l(state_->mu);
      state_->open = true;
    }
    state_->cv.notify_all();
  }
  // Lets `n` of the events inside (or the next to come) go on.
  void Let(int n) {
    {
      std::lock_guard<std::mutex> l(state_->mu);
      state_->permits += n;
    }
    state_->cv.notify_all();
  }
  int Inside() {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->inside;
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> l(state_->mu);
    return state_->cv.wait_for(l, kGuard, [&] { return state_->inside == n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;     // guarded by mu: events waiting in the store
    int permits = 0;    // guarded by mu
    bool open = false;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

// Event calls sent at once without waiting, each keeping its answer; going, it cancels those still under way and
// waits for their ends.
class EventCalls {
 public:
  struct Call {
    grpc::ClientContext ctx;
    pb::Request req;
    pb::Response resp;
    grpc::Status status;
  };
  explicit EventCalls(pb::DriverService::Stub& stub) : stub_(stub) {}
  ~EventCalls() {
    for (auto& c : calls_) c->ctx.TryCancel();
    (void)testing::WaitFor([&] { return ended_.load() == static_cast<int>(calls_.size()); });
  }
  // Event `i` of table t1, record r1, for `project`.
  void Send(const std::string& project, int i) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    c->req.set_project(project);
    c->req.set_data(R"({"table":"t1","id":"r1","eventId":"e)" + std::to_string(i) + R"("})");
    Call* raw = c.get();
    exec::TsanRelease(raw);
    {
      exec::TsanOpening opening;
      stub_.async()->Event(&raw->ctx, &raw->req, &raw->resp, [this, raw](grpc::Status st) {
        exec::TsanAcquire(raw);
        raw->status = std::move(st);
        ended_.fetch_add(1);
      });
    }
    calls_.push_back(std::move(c));
  }
  int Ended() const { return ended_.load(); }
  // Read once every call has ended.
  const std::vector<std::unique_ptr<Call>>& Calls() const { return calls_; }

 private:
  pb::DriverService::Stub& stub_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::atomic<int> ended_{0};
};

// Driver calls with 2 places and 3 of a project waiting: a flood beyond it is refused with RESOURCE_EXHAUSTED at
// once, and every call answered OK was handed to the store; those that waited ran once a place was free.
class ProviderCallSharesTest : public ProviderTest {
 protected:
  ProviderCallSharesTest() { callShares_.emplace(bll::FairSharesOptions{.Total = 2, .Queue = 3}); }
};

TEST_F(ProviderCallSharesTest, AFloodBeyondTheBoundIsRefusedAndNoCallAnsweredOkIsLost) {
  constexpr int kCalls = 20;
  connect("i1", &default_script_);
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1"); }));
  routes_.Add("p1", "t1", "i1");
  // The events that reach the store wait there until the test lets them go (the gate goes first).
  EventCalls calls(*stub_);
  StoreGate gate(events_);
  for (int i = 0; i < kCalls; ++i) calls.Send("p1", i);
  // Two are in the store, three wait for the share, the rest are refused at once.
  ASSERT_TRUE(testing::WaitFor([&] { return calls.Ended() == kCalls - 5; })) << calls.Ended();
  ASSERT_TRUE(gate.WaitInside(2));
  EXPECT_EQ(callProjects_->Waiting("p1"), 3u);
  gate.Open();
  ASSERT_TRUE(testing::WaitFor([&] { return calls.Ended() == kCalls; }));
  std::vector<std::string> answeredOk;
  int refused = 0;
  for (const auto& c : calls.Calls()) {
    if (c->status.ok()) {
      EXPECT_TRUE(c->resp.status());
      answeredOk.push_back("p1/t1/r1/" + json::Value::parse(c->req.data())["eventId"].get<std::string>());
    } else {
      EXPECT_EQ(c->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(c->status.error_message(), "项目 p1 的驱动调用排队已满,请稍后重试");
      ++refused;
    }
  }
  EXPECT_EQ(refused, kCalls - 5);
  std::vector<std::string> stored = events_.Seen();
  std::sort(stored.begin(), stored.end());
  std::sort(answeredOk.begin(), answeredOk.end());
  EXPECT_EQ(stored, answeredOk);
  EXPECT_EQ(callProjects_->InFlight("p1"), 0u);
}

// Two projects' drivers on one host: while one project's flood holds both places and has more waiting, the other
// project's call from the same host takes the next place given back, ahead of the flood; no call holds a place of
// its host while it waits for its project's.
class ProviderHostShareTest : public ProviderTest {
 protected:
  ProviderHostShareTest() { callShares_.emplace(bll::FairSharesOptions{.Total = 2, .Queue = 100}); }
};

TEST_F(ProviderHostShareTest, AnotherProjectsCallFromTheFloodingHostTakesTheNextPlace) {
  instances_.Put("p2/i3", {"modbus", "g1"});
  connect("i1", &default_script_);
  connect("i3", &default_script_, "p2");
  ASSERT_TRUE(testing::WaitFor([&] { return fullyRegistered("i1") && fullyRegistered("i3"); }));
  routes_.Add("p1", "t1", "i1");
  routes_.Add("p2", "t1", "i3");
  EventCalls calls(*stub_);
  StoreGate gate(events_);
  for (int i = 0; i < 5; ++i) calls.Send("p1", i);
  ASSERT_TRUE(testing::WaitFor([&] { return callProjects_->Waiting("p1") == 3; }));
  ASSERT_TRUE(gate.WaitInside(2));
  calls.Send("p2", 100);
  ASSERT_TRUE(testing::WaitFor([&] { return callProjects_->Waiting("p2") == 1; }));
  gate.Let(1);
  ASSERT_TRUE(testing::WaitFor([&] { return events_.Entered().size() == 3; }));
  EXPECT_EQ(events_.Entered(), (std::vector<std::string>{"p1", "p1", "p2"}));
  gate.Open();
  ASSERT_TRUE(testing::WaitFor([&] { return calls.Ended() == 6; }));
  for (const auto& c : calls.Calls()) EXPECT_TRUE(c->status.ok()) << c->status.error_message();
  EXPECT_EQ(callProjects_->InFlight("p1"), 0u);
}

}  // namespace
}  // namespace dms::internal::provider

// Group reload over loopback with simulated instances: table shares and routes per distribution mode, the
// pushed configuration byte for byte, failures and where they are queued, the reload after a start stream ends.
#include "internal/bll/driver/driver.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/bll/driver/auto_reload.h"
#include "internal/bll/driver/auto_reload_detail.h"
#include "internal/bll/driver/driver_detail.h"
#include "internal/bll/driver/requests.h"
#include "internal/grpc/provider/provider.h"
#include "internal/wire/pool_runner.h"
#include "internal/wire/provider_adapters.h"
#include "tests/internal/bll/driver/blocking_requests.h"
#include "tests/internal/grpc/provider/pooled_row_reads.h"
#include "tests/internal/grpc/provider/refusing_callers.h"
#include "tests/support/error_matchers.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tools/driver-sim/instance.h"
#include "tools/driver-sim/script.h"

namespace dms::bll {
namespace {

namespace sim = tools::driversim;
namespace prov = internal::provider;
using namespace std::chrono_literals;
constexpr auto kGuard = 30s;  // only against hangs

entity::DriverInstanceSchema row(const std::string& id, const std::string& runMode, const std::string& distributed,
                                 bool disable = false) {
  entity::DriverInstanceSchema r;
  r.ID = id;
  r.Name = "name-" + id;
  r.RunMode = runMode;
  r.DriverType = "modbus";
  r.GroupId = "g1";
  r.Distributed = distributed;
  r.Disable = disable;
  r.Device = entitys::Object(json::Value{{"z", 1}, {"a", "<&>"}});
  return r;
}

class FakeInstances : public InstanceQuerier {
 public:
  Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const Context&, const std::string& project,
                                                                  const std::string& group) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = groups.find(project + "/" + group);
    if (it == groups.end() || it->second.empty()) return errors::New400Response(130030027, "未查到对应的驱动实例");
    return it->second;
  }
  Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(const Context& ctx,
                                                                              const std::string& project,
                                                                              const std::string& group) override {
    Result<std::vector<entity::DriverInstanceSchema>> all = QueryInstance(ctx, project, group);
    if (all.err) return all;
    std::erase_if(all.value(), [](const auto& r) { return r.RunMode == "node"; });
    if (all.value().empty()) return errors::New400Response(130030027, "未查到对应的驱动实例");
    return all;
  }
  void set(const std::string& key, std::vector<entity::DriverInstanceSchema> rows) {
    std::lock_guard<std::mutex> l(mu);
    groups[key] = std::move(rows);
  }
  std::mutex mu;
  std::map<std::string, std::vector<entity::DriverInstanceSchema>> groups;
};

class FakeTables : public TableQuerier {
 public:
  Result<std::vector<TableSchema>> QueryTableSchemaDeviceByDriverAndGroup(const Context&, const std::string& project,
                                                                          const std::string&,
                                                                          const std::string&) override {
    std::lock_guard<std::mutex> l(mu);
    if (fail) return errors::Plain("table query failed");
    if (throws) throw std::runtime_error("table port broke");
    if (auto it = byProject.find(project); it != byProject.end()) return it->second;
    return tables;
  }
  std::mutex mu;
  bool fail = false;
  bool throws = false;
  std::vector<TableSchema> tables;
  std::map<std::string, std::vector<TableSchema>> byProject;  // in place of `tables` for these projects
};

// The provider reads rows of its own: every instance of the fixture is a "modbus" row.
class ProviderRows : public prov::InstanceReader {
 public:
  Result<std::optional<prov::InstanceRow>> GetInstance(const Context&, const std::string&,
                                                       const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    return std::optional<prov::InstanceRow>(prov::InstanceRow{"modbus", groupOf.count(id) ? groupOf[id] : ""});
  }
  std::mutex mu;
  std::map<std::string, std::string> groupOf;  // none: no group, no reloads on connect
};

std::vector<TableSchema> tables(int n) {
  std::vector<TableSchema> out;
  for (int i = 1; i <= n; ++i) {
    TableSchema t;
    t.ID = "t" + std::to_string(i);
    t.Device.Driver = "modbus";
    t.Device.GroupId = "g1";
    TableDataSchema on{"r" + std::to_string(i), "dev", {}, false, false};
    TableDataSchema off{"off" + std::to_string(i), "x", {}, false, true};
    TableDataSchema disabled{"dis" + std::to_string(i), "y", {}, true, false};
    t.Devices = {on, off, disabled};
    out.push_back(t);
  }
  return out;
}

class FakeScheduler : public Scheduler {
 public:
  Result<cron::EntryID> AddFuncExt(const std::string& spec, std::function<void()> cmd) override {
    if (spec == "bad") return errors::Plain("expected 5 to 7 fields, found 1: [bad]");
    jobs[++next] = std::move(cmd);
    return next;
  }
  void Remove(cron::EntryID id) override { jobs.erase(id); }
  std::map<cron::EntryID, std::function<void()>> jobs;
  cron::EntryID next = 0;
};

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_path_ = (std::filesystem::temp_directory_path() /
                    ("dms_reload_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl"))
                       .string();
    std::filesystem::remove(record_path_);
    auto rec = sim::Recorder::Open(record_path_);
    ASSERT_FALSE(rec.err) << rec.err.Text();
    recorder_ = std::move(rec.value());
    provider_ = std::make_unique<prov::DriverProvider>(
        prov::Deps{
            .Service = &driver_.Service, .Errors = &driver_.Errors, .Reloader = &reloader_, .Rows = &rowReads_.reads},
        auther_, commands_);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    handler_ = apiclient::driver::RegisterDriverServiceServer(b, provider_.get());
    server_ = b.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = pb::DriverService::NewStub(channel_);
  }
  void TearDown() override {
    for (auto& i : sims_) i->Cancel();
    (void)pending_.Wait(Context::WithTimeout(Context::Background(), kGuard).first);
    sims_.clear();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    sched_.Stop();
    std::filesystem::remove(record_path_);
  }

  sim::Instance* connect(const std::string& id, const std::string& project = "p1", const sim::Script* script = nullptr,
                         pb::DriverService::Stub* stub = nullptr) {
    sim::InstanceOptions o;
    o.identity = {project, "modbus", "m", id};
    o.script = script != nullptr ? script : &script_;
    o.recorder = recorder_.get();
    o.scheduler = &sched_;
    o.counters = &counters_;
    o.pending = &pending_;
    sims_.push_back(std::make_unique<sim::Instance>(stub != nullptr ? stub : stub_.get(), std::move(o)));
    sims_.back()->Start();
    EXPECT_TRUE(testing::WaitFor([&] {
      auto e = driver_.Service.GetServiceById(id);
      return !e.err && e.value()->GetStartStreamServer() != nullptr;
    }));
    return sims_.back().get();
  }
  // A test's own script lives here, not in the test body: an instance reads it on its stream's threads until
  // TearDown has cancelled it.
  const sim::Script* script(std::string_view text) {
    Result<sim::Script> s = sim::Script::Parse(text);
    EXPECT_FALSE(s.err) << s.err.Text();
    return s.err ? &script_ : &scripts_.emplace_back(std::move(s.value()));
  }

  // Instances a and b of group g1 (reloaded when they connect) with four tables, two each; b, once a has its two.
  sim::Instance* connectTwoSharingFourTables() {
    instances_.set("p1/g1", {row("a", "one", "average"), row("b", "node", "")});
    tables_.tables = tables(4);
    {
      std::lock_guard<std::mutex> l(rows_.mu);
      rows_.groupOf = {{"a", "g1"}, {"b", "g1"}};
    }
    connect("a");
    sim::Instance* b = connect("b");
    const bool shared = testing::WaitFor([&] {
      auto got = pushes();
      return !got["a"].empty() && tableIds(got["a"].back()).size() == 2;
    });
    return shared ? b : nullptr;
  }

  // The configurations each instance got, in order. The simulator may be writing a line meanwhile: a last line
  // without its end of line is not complete yet.
  std::map<std::string, std::vector<std::string>> pushes() {
    std::map<std::string, std::vector<std::string>> out;
    std::ifstream f(record_path_);
    std::string line;
    while (std::getline(f, line) && !f.eof()) {
      json::Value l = json::Value::parse(line);
      if (l["event"] == "request" && l["stream"] == "start") {
        out[l["serviceId"].get<std::string>()].push_back(l["config"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<std::string> tableIds(const std::string& config) {
    std::vector<std::string> ids;
    const json::Value doc = json::Value::parse(config);
    for (const auto& t : doc["tables"]) ids.push_back(t["id"].get<std::string>());
    return ids;
  }

  FakeInstances instances_;
  FakeTables tables_;
  exec::WorkerPool reloadPool_{exec::kReloadThread, 2, exec::kDefaultWorkQueue};
  internal::wire::PoolTaskRunner reloads_{reloadPool_, "reload pool stopped"};
  // Groups get a job only when their main row asks for one.
  FakeScheduler jobSched_;
  AutoReloadJobs jobs_{instances_, jobSched_, std::chrono::seconds(10)};
  Driver driver_{instances_, tables_, &jobs_, reloads_, DriverOptions{std::chrono::seconds(10)}};
  ProviderRows rows_;
  prov::PooledRowReads rowReads_{rows_};
  internal::wire::DriverReloader reloader_{driver_};
  prov::RefusingAuther auther_;
  prov::RefusingCommands commands_;
  std::unique_ptr<prov::DriverProvider> provider_;
  int port_ = 0;
  std::unique_ptr<apiclient::driver::DriverServiceHandler> handler_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::DriverService::Stub> stub_;
  std::string record_path_;
  std::unique_ptr<sim::Recorder> recorder_;
  sim::Scheduler sched_;
  sim::Counters counters_;
  sim::Latch pending_;
  sim::Script script_;
  std::deque<sim::Script> scripts_;
  std::vector<std::unique_ptr<pb::DriverService::Stub>> stubs_;  // of connections of their own; outlive sims_
  std::vector<std::unique_ptr<sim::Instance>> sims_;
};

TEST_F(ReloadTest, AverageGivesBlocksInRowOrderAndTheExactConfiguration) {
  instances_.set("p1/g1", {row("a", "cluster", "average"), row("b", "node", ""), row("c", "node", ""),
                           row("x", "node", "")});  // x is not connected
  tables_.tables = tables(8);
  for (const char* id : {"a", "b", "c"}) connect(id);
  ASSERT_FALSE(driver_.Reload(Context::Background(), "", "p1", "g1"));
  auto got = pushes();
  EXPECT_EQ(tableIds(got["a"].at(0)), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(tableIds(got["b"].at(0)), (std::vector<std::string>{"t3", "t4"}));
  EXPECT_EQ(tableIds(got["c"].at(0)), (std::vector<std::string>{"t5", "t6", "t7", "t8"}));
  EXPECT_EQ(got["a"].at(0),
            R"({"id":"a","name":"name-a","driverType":"modbus","device":{"a":"\u003c\u0026\u003e","z":1},)"
            R"("tables":[{"id":"t1","device":{"driver":"modbus","groupId":"g1","settings":null,"tags":null,)"
            R"("commands":null,"events":null},"devices":[{"id":"r1","name":"dev","device":{"driver":"",)"
            R"("groupId":"","settings":null,"tags":null,"commands":null,"events":null},"disable":false,)"
            R"("off":false}]},{"id":"t2","device":{"driver":"modbus","groupId":"g1","settings":null,)"
            R"("tags":null,"commands":null,"events":null},"devices":[{"id":"r2","name":"dev","device":)"
            R"({"driver":"","groupId":"","settings":null,"tags":null,"commands":null,"events":null},)"
            R"("disable":false,"off":false}]}]})");
  EXPECT_EQ(driver_.Route("p1", "t2"), "a");
  EXPECT_EQ(driver_.Route("p1", "t8"), "c");
}

TEST_F(ReloadTest, AllSendsEveryTableToEachAndRoutesToTheLast) {
  instances_.set("p1/g1", {row("a", "one", "all"), row("b", "node", "")});
  tables_.tables = tables(3);
  connect("a");
  connect("b");
  ASSERT_FALSE(driver_.Reload(Context::Background(), "", "p1", "g1"));
  auto got = pushes();
  EXPECT_EQ(tableIds(got["a"].at(0)), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(tableIds(got["b"].at(0)), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(driver_.Route("p1", "t1"), "b");
}

TEST_F(ReloadTest, CustomizedPushesOnlyTheDisabledInstanceEmptyTables) {
  instances_.set("p1/g1", {row("a", "one", "customized"), row("b", "node", "", true)});
  tables_.tables = tables(2);
  connect("a");
  connect("b");
  ASSERT_FALSE(driver_.Reload(Context::Background(), "", "p1", "g1"));
  auto got = pushes();
  EXPECT_EQ(got.count("a"), 0u);
  ASSERT_EQ(got["b"].size(), 1u);
  EXPECT_EQ(json::Value::parse(got["b"][0])["tables"], json::Value::array());
  EXPECT_FALSE(driver_.Route("p1", "t1").has_value());
}

TEST_F(ReloadTest, FailuresGiveTheirCodes) {
  const sim::Script* reject = script(R"({"start": {"code": 500, "error": "bad config"}})");
  instances_.set("p1/g1", {row("a", "one", "average")});
  tables_.tables = tables(1);
  EXPECT_EQ(testing::CodeOf(driver_.Reload(Context::Background(), "", "p1", "g1")), 130010014);
  EXPECT_EQ(testing::CodeOf(driver_.Reload(Context::Background(), "", "p1", "none")), 130030027);
  connect("a", "p1", reject);
  Error err = driver_.Reload(Context::Background(), "", "p1", "g1");
  EXPECT_EQ(testing::CodeOf(err), 130010031);
  EXPECT_EQ(err.Text(), "执行实例 a 重载错误,bad config");
  tables_.fail = true;
  EXPECT_EQ(testing::CodeOf(driver_.Reload(Context::Background(), "", "p1", "g1")), 130010019);
}

// A step that throws ends its reload with an error and gives the group's turn back, on the REST road and on the
// automatic one: the next reload of the group runs.
TEST_F(ReloadTest, AStepThatThrowsGivesTheGroupsTurnBack) {
  instances_.set("p1/g1", {row("a", "one", "average")});
  tables_.tables = tables(1);
  connect("a");
  const auto bound = [] { return Context::WithTimeout(Context::Background(), 5s).first; };
  struct Case {
    const char* name;
    std::function<Error()> fault;
  };
  const Case cases[] = {
      {"reload",
       [&] {
         {
           std::lock_guard<std::mutex> l(tables_.mu);
           tables_.throws = true;
         }
         Error err = driver_.Reload(bound(), "", "p1", "g1");
         std::lock_guard<std::mutex> l(tables_.mu);
         tables_.throws = false;
         return err;
       }},
      {"group turn",
       [&] {
         return driver_.WithGroupTurn(bound(), "p1", "g1", []() -> Error { throw std::logic_error("step broke"); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.fault();
    EXPECT_EQ(testing::CodeOf(err), 500);
    EXPECT_NE(err.Text().find("重载处理异常"), std::string::npos) << err.Text();
    const std::size_t before = pushes()["a"].size();
    EXPECT_FALSE(driver_.Reload(bound(), "", "p1", "g1"));
    EXPECT_TRUE(testing::WaitFor([&] { return pushes()["a"].size() == before + 1; }));
  }
}

// Two live driver processes with one instance id take each other's streams: each replacement of a live stream is
// logged with the id and both connections.
TEST_F(ReloadTest, AReplacedLiveStreamIsLoggedWithBothPeers) {
  testing::LogCapture log;
  connect("a");
  grpc::ChannelArguments own;
  own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  stubs_.push_back(pb::DriverService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), own)));
  connect("a", "p1", nullptr, stubs_.back().get());
  const std::string head = "驱动实例[a]的run流被新连接替换: 原连接 ";
  std::string line;
  ASSERT_TRUE(testing::WaitFor([&] {
    for (const auto& m : log.Messages("warning")) {
      if (m.starts_with(head)) line = m;
    }
    return !line.empty();
  })) << log.Text();
  const std::size_t sep = line.find(", 新连接 ");
  ASSERT_NE(sep, std::string::npos) << line;
  const std::string before = line.substr(head.size(), sep - head.size());
  const std::string after = line.substr(sep + std::string(", 新连接 ").size(), before.size());
  EXPECT_TRUE(before.starts_with("ipv4:127.0.0.1:")) << line;
  EXPECT_TRUE(after.starts_with("ipv4:127.0.0.1:")) << line;
  EXPECT_NE(before, after) << line;
}

TEST_F(ReloadTest, AStreamStartedFailureIsQueuedOnlyForTheGroupInItsProject) {
  instances_.set("p1/g1", {row("a", "one", "average")});
  instances_.set("p2/g1", {row("z", "one", "average")});
  tables_.fail = true;
  connect("a", "p1");
  connect("z", "p2");
  Error err = driver_.Reload(Context::Background(), "grpc", "p1", "g1");
  ASSERT_TRUE(err);
  auto queued = driver_.Errors.Get("p1", "a");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].code(), pb::Error::Start);
  EXPECT_EQ(queued[0].message(), err.Text());
  EXPECT_TRUE(driver_.Errors.Get("p1", "a").empty());
  EXPECT_TRUE(driver_.Errors.Get("p2", "z").empty());
  // From REST nothing is queued.
  ASSERT_TRUE(driver_.Reload(Context::Background(), "", "p1", "g1"));
  EXPECT_TRUE(driver_.Errors.Get("p1", "a").empty());
}

TEST_F(ReloadTest, TheRemainingInstanceGetsAllTablesWhenAStartStreamEnds) {
  sim::Instance* b = connectTwoSharingFourTables();
  ASSERT_NE(b, nullptr);
  b->Close();
  ASSERT_TRUE(testing::WaitFor([&] {
    auto got = pushes();
    return tableIds(got["a"].back()).size() == 4;
  }));
  EXPECT_EQ(driver_.Route("p1", "t4"), "a");
}

// Streams of a leaving instance may reach the server after its start stream has ended and its entry has gone (the
// streams of one connection arrive in no fixed order): they make a new entry without a start stream. The reload
// that follows the end must still hand every table to the remaining instance.
TEST_F(ReloadTest, AStreamArrivingAfterItsInstanceLeftTakesNoTables) {
  sim::Instance* b = connectTwoSharingFourTables();
  ASSERT_NE(b, nullptr);
  // The group's turn is held, so that the reload after b's end runs once the late stream is in.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  std::thread holder([&] {
    (void)driver_.WithGroupTurn(Context::Background(), "p1", "g1", [&]() -> Error {
      std::unique_lock<std::mutex> l(mu);
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return go; });
      return nullptr;
    });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, kGuard, [&] { return held; }));
  }
  (void)driver_.Errors.Get("p1", "a");  // what the connects' reloads may have queued
  b->CloseStream(sim::StreamKind::kStart);
  ASSERT_TRUE(testing::WaitFor([&] { return driver_.Service.Services().size() == 1; }));
  grpc::ClientContext late;
  for (const auto& [k, v] : sim::IdentityMetadata({"p1", "modbus", "m", "b"}, {})) late.AddMetadata(k, v);
  auto stream = stub_->DebugStream(&late);
  ASSERT_TRUE(testing::WaitFor([&] {
    auto e = driver_.Service.GetServiceById("b");
    return !e.err && e.value()->GetDebugStreamServer() != nullptr;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    go = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_TRUE(testing::WaitFor([&] {
    auto got = pushes();
    return tableIds(got["a"].back()).size() == 4;
  }));
  EXPECT_EQ(driver_.Route("p1", "t3"), "a");
  EXPECT_TRUE(driver_.Errors.Get("p1", "a").empty()) << "no reload failed";
  // Any later reload leaves b out as long as it has no start stream; once it has one again, it takes its share.
  EXPECT_FALSE(driver_.Reload(Context::Background(), "", "p1", "g1"));
  const size_t before = pushes()["b"].size();
  connect("b");
  EXPECT_TRUE(testing::WaitFor([&] {
    auto got = pushes();
    return got["b"].size() > before && tableIds(got["a"].back()).size() == 2 && tableIds(got["b"].back()).size() == 2;
  }));
  late.TryCancel();
}

// Reloads of one group whose instance never answers: each call returns at once, the first waiting for the answer and
// the others for their turn, with no thread held. A waiter whose context ends is answered then and leaves the queue;
// the end of the stream ends the first, and the others take their turns in order.
TEST_F(ReloadTest, ReloadsQueuedForTheirTurnHoldNoThread) {
  const sim::Script* silent = script(R"({"start": {"reply": "never"}})");
  instances_.set("p1/g1", {row("a", "one", "average")});
  tables_.tables = tables(1);
  sim::Instance* a = connect("a", "p1", silent);
  constexpr int kQueued = 50;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::map<int, int64_t> codes;  // guarded by mu
  auto answer = [&](int i) {
    return [&, i](Error err) {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(i);
      codes[i] = testing::CodeOf(err);
      cv.notify_all();
    };
  };
  driver_.Reload(Context::Background(), "", "p1", "g1", answer(0));
  ASSERT_TRUE(testing::WaitFor([&] { return pushes()["a"].size() == 1; }));
  auto [leaving, leave] = Context::WithCancel(Context::Background());
  for (int i = 1; i <= kQueued; ++i) {
    driver_.Reload(i == 1 ? leaving : Context::Background(), "", "p1", "g1", answer(i));
  }
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(order.empty()) << "every call returned before any answer";
  }
  leave();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, kGuard, [&] { return order.size() == 1; }));
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(codes[1], 130010028);
  }
  // The reloads behind the first find the group gone once their turn comes.
  instances_.set("p1/g1", {});
  a->Close();
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, kGuard, [&] { return order.size() == kQueued + 1; }));
  EXPECT_EQ(order[1], 0);
  EXPECT_EQ(codes[0], 130010031);
  for (size_t k = 2; k < order.size(); ++k) {
    EXPECT_EQ(order[k], static_cast<int>(k)) << "turns in the order they were asked for";
    EXPECT_EQ(codes[order[k]], 130030027);
  }
  EXPECT_EQ(pushes()["a"].size(), 1u);
}

// One push that cannot go out keeps none of the others from going; the first failure is the result.
TEST_F(ReloadTest, EveryPushGoesOutWhenOneCannot) {
  connect("a");
  Assignment assignment = {{"gone", DriverInstanceConfig{"gone", "n", "modbus", {}, {}}},
                           {"a", DriverInstanceConfig{"a", "n", "modbus", {}, tables(1)}}};
  Error err = detail::DriverSteps::ReloadData(driver_, Context::Background(), "p1", assignment);
  EXPECT_EQ(testing::CodeOf(err), 130010031);
  EXPECT_EQ(err.Text(), "执行实例 gone 重载错误,未找到运行的驱动服务");
  // The failure ended the wait for a's answer, not its push.
  ASSERT_TRUE(testing::WaitFor([&] { return pushes()["a"].size() == 1; }));
  EXPECT_EQ(tableIds(pushes()["a"][0]), (std::vector<std::string>{"t1"}));

  // Through a reload: an instance connected without its start stream, ahead of a healthy one in the rows.
  instances_.set("p1/g1", {row("x", "one", "average"), row("a", "node", "")});
  tables_.tables = tables(4);
  sim::InstanceOptions o;
  o.identity = {"p1", "modbus", "m", "x"};
  o.streams = {true, false, true, true, true, true};
  o.script = &script_;
  o.scheduler = &sched_;
  o.counters = &counters_;
  o.pending = &pending_;
  sims_.push_back(std::make_unique<sim::Instance>(stub_.get(), std::move(o)));
  sims_.back()->Start();
  ASSERT_TRUE(testing::WaitFor([&] { return !driver_.Service.GetServiceById("x").err; }));
  err = driver_.Reload(Context::Background(), "", "p1", "g1");
  EXPECT_EQ(err.Text(), "执行实例 x 重载错误,服务为空");
  ASSERT_TRUE(testing::WaitFor([&] { return pushes()["a"].size() == 2; }));
  EXPECT_EQ(tableIds(pushes()["a"][1]), (std::vector<std::string>{"t3", "t4"}));
}

// Instance ids are unique per project only: the same id in another project is never that project's instance.
TEST_F(ReloadTest, AnotherProjectsGroupNeverReachesAnInstanceOfTheSameId) {
  instances_.set("p1/g1", {row("a", "one", "average")});
  instances_.set("p2/g1", {row("a", "one", "average")});
  tables_.tables = tables(2);
  connect("a", "p1");
  ASSERT_FALSE(driver_.Reload(Context::Background(), "", "p1", "g1"));
  const size_t before = pushes()["a"].size();
  EXPECT_EQ(testing::CodeOf(driver_.Reload(Context::Background(), "", "p2", "g1")), 130010014);
  EXPECT_EQ(pushes()["a"].size(), before);
  EXPECT_FALSE(driver_.Route("p2", "t1").has_value());
  EXPECT_EQ(testing::CodeOf(driver_.Debug(Context::Background(), "p2", "g1", "{}").err), 130010013);
  EXPECT_EQ(testing::CodeOf(testing::GrpcDebug(driver_.Requests, Context::Background(), "p2", "a", "{}").err),
            130010012);
  EXPECT_EQ(testing::CodeOf(testing::GrpcStart(driver_.Requests, Context::Background(), "p2", "a", "{}")), 130010012);
  EXPECT_TRUE(driver_.FindDrivers("p2").empty());
  EXPECT_EQ(driver_.FindDrivers("p1").size(), 1u);
}

// The joined text of project and table is the same for ("pc", "x_t9") and ("pc_x", "t9"): one project's reload
// must not move the other's route.
TEST_F(ReloadTest, RoutesOfTwoProjectsNeverMeet) {
  instances_.set("pc/g1", {row("a", "one", "average")});
  instances_.set("pc_x/g1", {row("b", "one", "average")});
  tables_.byProject["pc"] = tables(1);
  tables_.byProject["pc"][0].ID = "x_t9";
  tables_.byProject["pc_x"] = tables(1);
  tables_.byProject["pc_x"][0].ID = "t9";
  connect("a", "pc");
  connect("b", "pc_x");
  ASSERT_FALSE(driver_.Reload(Context::Background(), "", "pc", "g1"));
  ASSERT_FALSE(driver_.Reload(Context::Background(), "", "pc_x", "g1"));
  EXPECT_EQ(driver_.Route("pc", "x_t9"), "a");
  EXPECT_EQ(driver_.Route("pc_x", "t9"), "b");
  EXPECT_EQ(driver_.Servers("pc", "x_t9"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(driver_.Servers("pc_x", "t9"), (std::vector<std::string>{"b"}));
}

// The instances that serve a table by the group's last reload, which the driver data calls are checked against:
// the ones pushed the table, or under "customized" every enabled instance of the group. A disabled instance (c,
// connected) serves nothing.
TEST_F(ReloadTest, ServersOfATableFollowTheLastReloadOfItsGroup) {
  struct Case {
    const char* mode;
    std::vector<std::string> t1, t2;
  };
  const std::vector<Case> cases = {
      {"average", {"a"}, {"b"}},
      {"all", {"a", "b"}, {"a", "b"}},
      {"customized", {"a", "b"}, {"a", "b"}},
  };
  tables_.tables = tables(2);
  connect("a");
  connect("b");
  connect("c");
  for (const auto& c : cases) {
    instances_.set("p1/g1", {row("a", "one", c.mode), row("b", "node", ""), row("c", "node", "", true)});
    ASSERT_FALSE(driver_.Reload(Context::Background(), "", "p1", "g1")) << c.mode;
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(driver_.Servers("p1", "t1")), c.t1) << c.mode;
    EXPECT_EQ(sorted(driver_.Servers("p1", "t2")), c.t2) << c.mode;
  }
  // A table that left the group is served by no one of it any more.
  tables_.tables = tables(1);
  ASSERT_FALSE(driver_.Reload(Context::Background(), "", "p1", "g1"));
  EXPECT_TRUE(driver_.Servers("p1", "t2").empty());
  EXPECT_TRUE(driver_.Servers("p2", "t1").empty());
}

TEST_F(ReloadTest, DebugAsksTheFirstEnabledRowOnly) {
  instances_.set("p1/g1", {row("a", "one", "average", true), row("b", "cluster", ""), row("c", "node", "")});
  Result<json::Value> r = driver_.Debug(Context::Background(), "p1", "g1", "{}");
  EXPECT_EQ(testing::CodeOf(r.err), 130010013);
  EXPECT_EQ(r.err.Text(), "未找到运行的驱动服务");
  instances_.set("p1/g2", {row("a", "one", "average", true)});
  EXPECT_EQ(testing::CodeOf(driver_.Debug(Context::Background(), "p1", "g2", "{}").err), 130010012);
  instances_.set("p1/g3", {row("c", "node", "")});
  EXPECT_EQ(testing::CodeOf(driver_.Debug(Context::Background(), "p1", "g3", "{}").err), 130030027);
  EXPECT_EQ(testing::CodeOf(driver_.Schema(Context::Background(), "p1", "modbus").err), 130010013);
  EXPECT_TRUE(driver_.FindDrivers("p1").empty());
}

TEST_F(ReloadTest, AutomaticReloadPushesOnlyWhenTheGroupChanged) {
  FakeScheduler& sched = jobSched_;
  entity::DriverInstanceSchema main = row("a", "one", "average");
  main.AutoReload = entitys::Object(json::Value{{"cronExpression", "*/2 * * * * *"}});
  instances_.set("p1/g1", {main});
  tables_.tables = tables(2);
  connect("a");
  ASSERT_FALSE(driver_.Reload(Context::Background(), "", "p1", "g1"));
  ASSERT_EQ(sched.jobs.size(), 1u);
  ASSERT_EQ(pushes()["a"].size(), 1u);

  sched.jobs.begin()->second();  // nothing changed
  EXPECT_EQ(pushes()["a"].size(), 1u);

  main.Device = entitys::Object(json::Value{{"settings", {{"ip", "10.0.0.2"}}}});
  instances_.set("p1/g1", {main});
  sched.jobs.begin()->second();
  ASSERT_EQ(pushes()["a"].size(), 2u);
  EXPECT_EQ(json::Value::parse(pushes()["a"][1])["device"], json::Value::parse(R"({"settings":{"ip":"10.0.0.2"}})"));
  sched.jobs.begin()->second();  // the snapshot moved on
  EXPECT_EQ(pushes()["a"].size(), 2u);

  {
    std::lock_guard<std::mutex> l(tables_.mu);
    tables_.tables[0].Devices[0].Name = "renamed";
  }
  sched.jobs.begin()->second();
  EXPECT_EQ(pushes()["a"].size(), 3u);

  // A setting of the wrong type or an expression the scheduler refuses fails the reload; no job is left.
  for (json::Value bad :
       {json::Value{{"disable", "true"}, {"cronExpression", "* * * * * *"}}, json::Value{{"cronExpression", "bad"}}}) {
    main.AutoReload = entitys::Object(bad);
    instances_.set("p1/g1", {main});
    EXPECT_EQ(testing::CodeOf(driver_.Reload(Context::Background(), "", "p1", "g1")), 130010050) << bad.dump();
    EXPECT_TRUE(sched.jobs.empty());
  }
  EXPECT_EQ(pushes()["a"].size(), 3u);
  main.AutoReload = entitys::Object(json::Value{{"disable", true}, {"cronExpression", "* * * * * *"}});
  instances_.set("p1/g1", {main});
  ASSERT_FALSE(driver_.Reload(Context::Background(), "", "p1", "g1"));
  EXPECT_TRUE(sched.jobs.empty());
}

TEST(AutoReloadDiff, ComparesWhatTheDriversSeeAndNothingElse) {
  auto dev = [](const char* text) {
    Result<DeviceSchema> d = detail::DeviceOf(entitys::Object(json::Value::parse(text)));
    EXPECT_FALSE(d.err) << d.err.Text();
    return d.value();
  };
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool differ;
  };
  const std::vector<Case> cases = {
      {"same", R"({"settings":{"x":1}})", R"({"settings":{"x":1.0}})", false},
      {"setting value", R"({"settings":{"x":1}})", R"({"settings":{"x":2}})", true},
      {"setting added", R"({"settings":{"x":1}})", R"({"settings":{"x":1,"y":2}})", true},
      {"event added", R"({"events":[]})", R"({"events":[{"id":"e"}]})", false},
      {"tag reordered", R"({"tags":[{"id":"a"},{"id":"b"}]})", R"({"tags":[{"id":"b"},{"id":"a"}]})", false},
      {"tag value", R"({"tags":[{"id":"a","v":1}]})", R"({"tags":[{"id":"a","v":2}]})", true},
      {"duplicate old ids", R"({"tags":[{"id":"a"},{"id":"a"}]})", R"({"tags":[{"id":"a"},{"id":"b"}]})", false},
      {"command added", R"({"commands":[]})", R"({"commands":[{"name":"c"}]})", true},
      {"driver ignored", R"({"driver":"x"})", R"({"driver":"y"})", false},
      // Maps compare regardless of key order, also inside settings, tags and commands.
      {"nested keys reordered", R"({"settings":{"x":{"a":1,"b":[{"m":1,"n":2}]}}})",
       R"({"settings":{"x":{"b":[{"n":2,"m":1}],"a":1}}})", false},
      {"tag map reordered", R"({"tags":[{"id":"a","cfg":{"p":1,"q":2}}]})",
       R"({"tags":[{"cfg":{"q":2,"p":1},"id":"a"}]})", false},
      {"command map reordered", R"({"commands":[{"name":"c","form":{"t":"n","min":0}}]})",
       R"({"commands":[{"name":"c","form":{"min":0,"t":"n"}}]})", false},
      {"nested value", R"({"settings":{"x":{"a":1,"b":2}}})", R"({"settings":{"x":{"b":2,"a":3}}})", true},
      {"nested list order", R"({"settings":{"x":[1,2]}})", R"({"settings":{"x":[2,1]}})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoReloadJobs::diffDevice(dev(c.a), dev(c.b)), c.differ) << c.name;
  }
  std::vector<TableSchema> a = tables(2), reordered = {a[1], a[0]}, fewer = {a[0]};
  EXPECT_FALSE(AutoReloadJobs::diff(a, reordered));
  EXPECT_TRUE(AutoReloadJobs::diff(a, fewer));
  std::vector<TableSchema> renamed = a;
  renamed[1].Devices[0].Name = "x";
  EXPECT_TRUE(AutoReloadJobs::diff(a, renamed));
}

// Rows that are read only once the reload's context has ended, so a reload under way stays under way until then.
class RowsAtDeadline : public FakeInstances {
 public:
  Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const Context& ctx, const std::string&,
                                                                  const std::string&) override {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    std::condition_variable never;
    (void)ctx.Wait(l, never, [] { return false; });
    return errors::New400Response(130030027, "未查到对应的驱动实例");
  }
  bool entered = false;  // guarded by mu
};

TEST(DriverBackgroundReload, TheDriverGoesOnlyOnceItsReloadUnderWayHasAnswered) {
  exec::WorkerPool pool(exec::kReloadThread, 1, exec::kDefaultWorkQueue);
  internal::wire::PoolTaskRunner reloads(pool, "reload pool stopped");
  RowsAtDeadline rows;
  FakeTables tables;
  std::atomic<bool> answered{false};
  auto driver = std::make_unique<Driver>(rows, tables, nullptr, reloads, DriverOptions{std::chrono::seconds(1)});
  driver->ReloadInBackground("p1", "g1", [&](Error err) {
    EXPECT_TRUE(err);
    answered = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard<std::mutex> l(rows.mu);
    return rows.entered;
  }));
  driver.reset();  // the pool outlives the driver object
  EXPECT_TRUE(answered);
}

// Takes room or refuses it, and drops every task it is given.
class DroppingRunner : public TaskRunner {
 public:
  explicit DroppingRunner(bool refuse) : refuse_(refuse) {}
  Result<TaskSlot> Reserve(const Context&) override {
    if (refuse_) return errors::Plain("no room");
    return TaskSlot();
  }
  void Go(TaskSlot, std::function<void()>) override {}
  bool TryGo(std::function<void()>) override { return !refuse_; }

 private:
  const bool refuse_;
};

TEST(DriverBackgroundReload, ARefusedReloadAnswersAndADroppedOneHoldsNothing) {
  FakeInstances rows;
  FakeTables tables;
  for (bool refuse : {true, false}) {
    DroppingRunner runner(refuse);
    int answers = 0;
    std::string text;
    {
      Driver driver(rows, tables, nullptr, runner);
      for (int i = 0; i < 2; ++i) {
        driver.ReloadInBackground("p1", "g1", [&](Error err) {
          ++answers;
          text = err ? err.Text() : "";
        });
      }
    }  // a dropped reload leaves nothing for the destructor to wait for
    // A refused reload answers its callback at once; the next request of the group is a reload of its own.
    EXPECT_EQ(answers, refuse ? 2 : 0) << refuse;
    if (refuse) {
      EXPECT_EQ(text, "no room");
    }
  }
}

}  // namespace
}  // namespace dms::bll

// The connected-drivers side in one process over loopback, each beside a bare baseline:
//   - request round trips through GrpcRun (registry, correlator, driver result) against a bare bidi echo of the
//     same RunStream messages, with 1, 16 and 256 instances, one caller thread per instance;
//   - one reload of a group of 1,000 instances over 10,000 tables (query, distribution, JSON, pushes, answers)
//     against the same number of pushes of the same bytes over bare start streams.
// The instances are tools/driverload's light clients. A run takes about a minute.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/driver/server.h"
#include "internal/bll/driver/driver.h"
#include "internal/bll/driver/driver_detail.h"
#include "internal/bll/driver/requests.h"
#include "internal/grpc/provider/provider.h"
#include "internal/wire/pool_runner.h"
#include "tests/internal/bll/driver/blocking_requests.h"
#include "tests/internal/bll/driver/no_group.h"
#include "tests/internal/grpc/provider/pooled_row_reads.h"
#include "tests/internal/grpc/provider/refusing_callers.h"
#include "tools/driverload/lite.h"

namespace dms::bench {
namespace {

namespace pb = ::driver;
namespace lite = tools::driverload;
using Stub = pb::DriverService::Stub;

constexpr const char* kProject = "bench";
constexpr const char* kDriverType = "bench-driver";
constexpr const char* kGroup = "g1";

std::string serviceId(size_t i) { return "svc-" + std::to_string(i); }

// Every instance has a row of the bench driver type; with an empty group no stream starts a reload, so the
// measured reload is the only one.
class Rows : public internal::provider::InstanceReader {
 public:
  Result<std::optional<internal::provider::InstanceRow>> GetInstance(const Context&, const std::string&,
                                                                     const std::string&) override {
    return std::optional<internal::provider::InstanceRow>(internal::provider::InstanceRow{kDriverType, ""});
  }
};

// The clients of n instances over a few channels, opening the streams of `kinds`.
struct Clients {
  Clients(const std::string& target, size_t n, unsigned kinds) {
    const size_t channels = std::min<size_t>(n, 8);
    for (size_t c = 0; c < channels; ++c) {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", static_cast<int>(c));  // one connection each
      args.SetMaxReceiveMessageSize(64 << 20);
      stubs.push_back(
          pb::DriverService::NewStub(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
    }
    for (size_t i = 0; i < n; ++i) {
      instances.push_back(std::make_unique<lite::Instance>(stubs[i % channels].get(),
                                                           lite::Identity{kProject, kDriverType, "bench", serviceId(i)},
                                                           kinds, &counters, nullptr));
    }
    for (auto& in : instances) in->Start();
  }
  ~Clients() {
    for (auto& in : instances) in->Cancel();
    for (auto& in : instances) in->Await();
  }
  lite::Counters counters;
  std::vector<std::unique_ptr<Stub>> stubs;
  std::vector<std::unique_ptr<lite::Instance>> instances;
};

template <class P>
void waitUntil(P pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

grpc::ServerBuilder& builderOn(grpc::ServerBuilder& b, int* port) {
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), port);
  b.SetMaxReceiveMessageSize(64 << 20);
  b.SetMaxSendMessageSize(64 << 20);
  return b;
}

// The service's side: DriverService on the provider, over the driver object's registry.
struct ServiceSide {
  ServiceSide(bll::InstanceQuerier& iq, bll::TableQuerier& tq) : driver(iq, tq, nullptr, reloads) {
    internal::provider::Deps d;
    d.Service = &driver.Service;
    d.Errors = &driver.Errors;
    d.Rows = &rowReads.reads;
    provider = std::make_unique<internal::provider::DriverProvider>(d, auther, commands);
    grpc::ServerBuilder b;
    handler = apiclient::driver::RegisterDriverServiceServer(builderOn(b, &port), provider.get());
    server = b.BuildAndStart();
  }
  ~ServiceSide() { server->Shutdown(); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }

  Rows rows;
  internal::provider::PooledRowReads rowReads{rows};
  exec::WorkerPool reloadPool{exec::kReloadThread, 1, exec::kDefaultReloadThreads, exec::kDefaultWorkQueue};
  internal::wire::PoolTaskRunner reloads{reloadPool, "reload pool stopped"};
  bll::Driver driver;
  internal::provider::RefusingAuther auther;
  internal::provider::RefusingCommands commands;
  std::unique_ptr<internal::provider::DriverProvider> provider;
  std::unique_ptr<apiclient::driver::DriverServiceHandler> handler;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

// The baseline's server end of one stream: sends one request, waits for its answer; nothing else.
template <class Req, class Rep>
class BareStream final : public grpc::ServerBidiReactor<Rep, Req> {
 public:
  // Writes `req`; its answer is awaited with Wait. One request at a time.
  bool Send(const Req& req) {
    std::unique_lock<std::mutex> l(mu_);
    // The answer may be read before the write is reported done: one write in flight at a time.
    cv_.wait(l, [&] { return !writing_ || done_; });
    if (done_) return false;
    answered_ = false;
    writing_ = true;
    out_ = req;
    this->StartWrite(&out_);
    return true;
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return answered_ || done_; });
    return answered_;
  }
  bool RoundTrip(const Req& req) { return Send(req) && Wait(); }
  void Begin() { this->StartRead(&in_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      this->Finish(grpc::Status::OK);
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      answered_ = true;
    }
    cv_.notify_all();
    this->StartRead(&in_);
  }
  void OnWriteDone(bool) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      writing_ = false;
    }
    cv_.notify_all();
  }
  void OnDone() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // Owned by the registry of BareService, which outlives every call.
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Req out_;
  Rep in_;
  bool answered_ = false;  // guarded by mu_
  bool writing_ = false;   // guarded by mu_
  bool done_ = false;      // guarded by mu_
};

// The baseline: RunStream and StartStream on plain gRPC reactors, kept in arrival order.
class BareService final : public pb::DriverService::CallbackService {
 public:
  using Run = BareStream<pb::RunRequest, pb::RunResult>;
  using Start = BareStream<pb::StartRequest, pb::StartResult>;

  grpc::ServerBidiReactor<pb::RunResult, pb::RunRequest>* RunStream(grpc::CallbackServerContext*) override {
    return add(runs_);
  }
  grpc::ServerBidiReactor<pb::StartResult, pb::StartRequest>* StartStream(grpc::CallbackServerContext*) override {
    return add(starts_);
  }
  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return runs_.size() + starts_.size();
  }
  Run& RunAt(size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return *runs_[i];
  }
  Start& StartAt(size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return *starts_[i];
  }

 private:
  template <class S>
  S* add(std::vector<std::unique_ptr<S>>& v) {
    auto s = std::make_unique<S>();
    S* raw = s.get();
    raw->Begin();
    std::lock_guard<std::mutex> l(mu_);
    v.push_back(std::move(s));
    return raw;
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<Run>> runs_;      // guarded by mu_
  std::vector<std::unique_ptr<Start>> starts_;  // guarded by mu_
};

struct BareSide {
  BareSide() {
    grpc::ServerBuilder b;
    b.RegisterService(&service);
    builderOn(b, &port);
    server = b.BuildAndStart();
  }
  ~BareSide() { server->Shutdown(); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
  BareService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

// Benchmarks with several threads share one set-up, made by the first thread and kept until the end of main.
template <class Env>
Env& shared(size_t n) {
  static std::mutex mu;
  static std::map<size_t, std::unique_ptr<Env>> envs;
  std::lock_guard<std::mutex> l(mu);
  auto& e = envs[n];
  if (!e) e = std::make_unique<Env>(n);
  return *e;
}

struct RunEnv {
  explicit RunEnv(size_t n) : side(group, group), clients(side.target(), n, lite::Bit(lite::Kind::kRun)) {
    waitUntil([&] { return side.driver.Service.Services().size() == n; });
  }
  testing::NoGroup group;  // the round trips reload nothing
  ServiceSide side;
  Clients clients;
};

struct BareRunEnv {
  explicit BareRunEnv(size_t n) : clients(side.target(), n, lite::Bit(lite::Kind::kRun)) {
    waitUntil([&] { return side.service.Size() == n; });
  }
  BareSide side;
  Clients clients;
};

void BM_GrpcRun(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.threads());
  RunEnv& env = shared<RunEnv>(n);
  const std::string id = serviceId(static_cast<size_t>(state.thread_index()));
  for (auto _ : state) {
    Result<json::Value> r =
        testing::GrpcRun(env.side.driver.Requests, Context::Background(), kProject, id, "t1", "r1", "sn-1", "{}");
    if (r.err) {
      state.SkipWithError(r.err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GrpcRun)->Threads(1)->Threads(16)->Threads(256)->UseRealTime()->MinTime(2.0);

void BM_BareEcho(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.threads());
  BareRunEnv& env = shared<BareRunEnv>(n);
  auto& s = env.side.service.RunAt(static_cast<size_t>(state.thread_index()));
  pb::RunRequest req;
  req.set_request("00000000-0000-4000-8000-000000000000");
  req.set_tableid("t1");
  req.set_id("r1");
  req.set_serialno("sn-1");
  req.set_command("{}");
  for (auto _ : state) {
    if (!s.RoundTrip(req)) {
      state.SkipWithError("stream ended");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEcho)->Threads(1)->Threads(16)->Threads(256)->UseRealTime()->MinTime(2.0);

// A group of `instances` rows and `tables` tables, each table with two records.
class Group : public bll::InstanceQuerier, public bll::TableQuerier {
 public:
  Group(size_t instances, size_t tables) {
    for (size_t i = 0; i < instances; ++i) {
      entity::DriverInstanceSchema r;
      r.ID = serviceId(i);
      r.Name = "instance " + std::to_string(i);
      r.GroupId = kGroup;
      r.DriverType = kDriverType;
      r.RunMode = i == 0 ? "cluster" : "node";
      r.Distributed = "average";
      if (i == 0) r.Device = entitys::Object(json::Value{{"host", "10.0.0.1"}, {"port", 502}});
      rows_.push_back(std::move(r));
    }
    for (size_t t = 0; t < tables; ++t) {
      bll::TableSchema ts;
      ts.ID = "table-" + std::to_string(t);
      ts.Device.Driver = kDriverType;
      ts.Device.GroupId = kGroup;
      ts.Device.Settings = entitys::Object(json::Value{{"interval", 5}});
      ts.Device.Tags.push_back(entitys::Object(json::Value{{"id", "pressure"}, {"dataType", "float"}}));
      for (int d = 0; d < 2; ++d) {
        bll::TableDataSchema rec;
        rec.ID = ts.ID + "-r" + std::to_string(d);
        rec.Name = "record " + std::to_string(d);
        rec.Device.Settings = entitys::Object(json::Value{{"slave", d + 1}});
        ts.Devices.push_back(std::move(rec));
      }
      tables_.push_back(std::move(ts));
    }
  }
  Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const Context&, const std::string&,
                                                                  const std::string&) override {
    return rows_;
  }
  Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(const Context&, const std::string&,
                                                                              const std::string&) override {
    return rows_;
  }
  Result<std::vector<bll::TableSchema>> QueryTableSchemaDeviceByDriverAndGroup(const Context&, const std::string&,
                                                                               const std::string&,
                                                                               const std::string&) override {
    return tables_;
  }
  const std::vector<entity::DriverInstanceSchema>& rows() const { return rows_; }
  const std::vector<bll::TableSchema>& tables() const { return tables_; }

 private:
  std::vector<entity::DriverInstanceSchema> rows_;
  std::vector<bll::TableSchema> tables_;
};

constexpr size_t kReloadInstances = 1000;
constexpr size_t kReloadTables = 10000;

void BM_Reload(benchmark::State& state) {
  Group group(kReloadInstances, kReloadTables);
  ServiceSide side(group, group);
  Clients clients(side.target(), kReloadInstances, lite::Bit(lite::Kind::kStart));
  waitUntil([&] { return side.driver.Service.Services().size() == kReloadInstances; });
  for (auto _ : state) {
    if (Error err = side.driver.Reload(Context::Background(), "http", kProject, kGroup)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.counters["pushes"] = static_cast<double>(clients.counters.requests.load());
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same pushes with the same bytes, one stream each, sent all before any answer is awaited.
void BM_BareReloadPushes(benchmark::State& state) {
  Group group(kReloadInstances, kReloadTables);
  // The bytes the reload sends: each instance's share, marshalled once ahead of time.
  exec::WorkerPool pool(exec::kReloadThread, 1, exec::kDefaultWorkQueue);
  internal::wire::PoolTaskRunner reloads(pool, "reload pool stopped");
  bll::Driver d(group, group, nullptr, reloads);
  std::vector<entity::DriverInstanceSchema> running = group.rows();
  bll::Assignment a =
      bll::detail::DriverSteps::LoadBalance(d, kProject, running, running.front().Device, group.tables());
  std::vector<pb::StartRequest> msgs;
  for (const auto& [id, cfg] : a) {
    pb::StartRequest m;
    m.set_request(bll::NewRequestID());
    m.set_config(json::Marshal(cfg).value());
    msgs.push_back(std::move(m));
  }
  BareSide side;
  Clients clients(side.target(), kReloadInstances, lite::Bit(lite::Kind::kStart));
  waitUntil([&] { return side.service.Size() == kReloadInstances; });
  for (auto _ : state) {
    // As the reload does: every push goes out before any answer is awaited.
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (!side.service.StartAt(i).Send(msgs[i])) std::abort();
    }
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (!side.service.StartAt(i).Wait()) std::abort();
    }
  }
}
BENCHMARK(BM_BareReloadPushes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace dms::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The shared set-ups stay up until exit; their servers and clients end with the process.
  std::_Exit(0);
}

// Many light driver instances against one driver process.
//
//   driverload seed --project P --instances N --group-size G [--driver-type T] [--tables-per-group K] --fixtures DIR
//     Stores N instance rows (ids inst-1..N, groups of G under "average") in the PostgreSQL of DMS_TEST_PG_*, and
//     writes DIR/tables.json with K tables per group for fake-platform.
//   driverload run --addr HOST:PORT --pid PID --project P --instances N [--driver-type T] [--channels C]
//                  [--procs K]
//     Connects N instances with six streams each, spread over K client processes (C connections in all), waits
//     until every one has been configured (a start request arrived), then cancels all streams at once and connects
//     again (the reconnect storm). Prints the time until all are configured and the driver process's RSS and
//     thread count after each phase.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/entity/entity.h"
#include "service/json/json.h"
#include "service/sqlstore/config.h"
#include "service/sqlstore/store.h"
#include "tools/driverload/lite.h"

namespace {

using namespace dms;
namespace lite = dms::tools::driverload;
using Clock = std::chrono::steady_clock;
namespace pb = ::driver;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string groupOf(int i, int groupSize) { return "group-" + std::to_string(i / groupSize + 1); }

int seed(const std::string& project, int instances, int groupSize, const std::string& driverType, int tablesPerGroup,
         const std::string& fixtures) {
  sqlstore::DBConfig cfg;
  cfg.DBType = "postgres";
  cfg.MaxOpenConns = 8;
  cfg.MaxIdleConns = 8;
  cfg.Postgres = {env("DMS_TEST_PG_HOST"),
                  std::atoi(env("DMS_TEST_PG_PORT").c_str()),
                  env("DMS_TEST_PG_USER"),
                  env("DMS_TEST_PG_PASSWORD"),
                  "postgres",
                  "disable"};
  auto db = sqlstore::NewDB(cfg);
  if (db.err) {
    std::fprintf(stderr, "store: %s\n", db.err.Text().c_str());
    return 1;
  }
  const auto begin = Clock::now();
  // The first row creates the schema and table; the rest go in side by side.
  auto save = [&](int i) -> Error {
    entity::DriverInstance row;
    row.ID = "inst-" + std::to_string(i + 1);
    row.Name = row.ID;
    row.GroupId = groupOf(i, groupSize);
    row.DriverType = driverType;
    row.RunMode = i % groupSize == 0 ? "cluster" : "node";
    row.Disable = false;
    row.Distributed = "average";
    if (i % groupSize == 0) row.Device = R"({"host":"10.0.0.1","port":502})";
    return db.value()
        ->Save(Context::Background(), project, entity::DriverInstance::TableName(), sqlstore::Model::Of(row))
        .err;
  };
  if (Error err = save(0)) {
    std::fprintf(stderr, "save: %s\n", err.Text().c_str());
    return 1;
  }
  std::atomic<int> next{1};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 8; ++w) {
    ts.emplace_back([&] {
      for (int i = next++; i < instances && !failed; i = next++) {
        if (Error err = save(i)) {
          std::fprintf(stderr, "save %d: %s\n", i, err.Text().c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) return 1;

  json::Value tables = json::Value::array();
  const int groups = (instances + groupSize - 1) / groupSize;
  for (int g = 0; g < groups; ++g) {
    for (int t = 0; t < tablesPerGroup; ++t) {
      const std::string id = "g" + std::to_string(g + 1) + "-t" + std::to_string(t + 1);
      json::Value devices = json::Value::array();
      for (int r = 0; r < 2; ++r) {
        devices.push_back({{"id", id + "-r" + std::to_string(r + 1)},
                           {"name", "record"},
                           {"device", {{"settings", {{"slave", r + 1}}}}},
                           {"disable", false},
                           {"off", false}});
      }
      tables.push_back({{"id", id},
                        {"title", id},
                        {"device",
                         {{"driver", driverType},
                          {"groupId", "group-" + std::to_string(g + 1)},
                          {"settings", {{"interval", 5}}},
                          {"tags", json::Value::array({{{"id", "pressure"}, {"dataType", "float"}}})},
                          {"commands", json::Value::array()},
                          {"events", json::Value::array()}}},
                        {"devices", devices}});
    }
  }
  std::ofstream(fixtures + "/tables.json") << tables.dump();
  std::printf("seeded rows=%d groups=%d tables=%zu in %.1fs\n", instances, groups, tables.size(),
              std::chrono::duration<double>(Clock::now() - begin).count());
  return 0;
}

// VmRSS in MiB and Threads of process `pid`.
std::pair<double, int> usage(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  double rss = 0;
  int threads = 0;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> rss;
      rss /= 1024;
    } else if (key == "Threads:") {
      f >> threads;
    }
    std::getline(f, key);
  }
  return {rss, threads};
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Waits until every instance is configured and no stream waits for a reopen; false after `limit`.
bool awaitConfigured(lite::Counters& c, uint64_t n, Clock::time_point begin, std::chrono::seconds limit,
                     double* seconds) {
  while (Clock::now() - begin < limit) {
    if (c.configured.load() >= n && c.streams_open.load() == n * lite::kKinds) {
      *seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return false;
}

void report(const char* phase, bool ok, double secs, lite::Counters& c, int pid, uint64_t n) {
  auto [rss, threads] = usage(pid);
  std::printf(
      "%-8s %s in %6.2fs  configured=%llu/%llu streams_open=%llu refused_or_failed=%llu retries=%llu "
      "driver_rss=%.0fMiB driver_threads=%d load=%s\n",
      phase, ok ? "all configured" : "INCOMPLETE", secs, static_cast<unsigned long long>(c.configured.load()),
      static_cast<unsigned long long>(n), static_cast<unsigned long long>(c.streams_open.load()),
      static_cast<unsigned long long>(c.streams_failed.load()), static_cast<unsigned long long>(c.retries.load()), rss,
      threads, loadavg().c_str());
  std::fflush(stdout);
}

// What the client processes share: the totals, the phase the parent asks for and how many children are done
// with it. Lives in an anonymous shared mapping made before the fork; the atomics are lock-free.
struct Shared {
  lite::Counters counters;
  std::atomic<int> phase{0};  // 1 connect, 2 cancel, 3 connect again, 4 cancel and leave
  std::atomic<int> acked{0};  // children that finished a cancel phase
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// One client process: instances first, first+step, … with channels of its own.
[[noreturn]] void child(Shared* sh, pid_t parent, int first, int step, const std::string& addr,
                        const std::string& project, int instances, const std::string& driverType, int channels) {
  {
    lite::Delayer delayer;
    std::vector<std::unique_ptr<pb::DriverService::Stub>> stubs;
    for (int c = 0; c < channels; ++c) {
      grpc::ChannelArguments args;
      args.SetInt("grpc.channel_id", first * 1000 + c);  // a connection of its own
      stubs.push_back(
          pb::DriverService::NewStub(grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args)));
    }
    std::vector<std::unique_ptr<lite::Instance>> mine;
    for (int i = first; i < instances; i += step) {
      mine.push_back(
          std::make_unique<lite::Instance>(stubs[mine.size() % stubs.size()].get(),
                                           lite::Identity{project, driverType, "load", "inst-" + std::to_string(i + 1)},
                                           lite::kAllKinds, &sh->counters, &delayer));
    }
    int done = 0;
    while (done < 4) {
      if (getppid() != parent) std::_Exit(1);  // the parent went: nobody would end this one
      const int phase = sh->phase.load();
      if (phase == done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      done = phase;
      if (phase == 1 || phase == 3) {
        for (auto& in : mine) in->Start();
      } else {
        for (auto& in : mine) in->Cancel();
        for (auto& in : mine) in->Await();
        sh->acked.fetch_add(1);
      }
    }
  }
  std::_Exit(0);
}

int run(const std::string& addr, int pid, const std::string& project, int instances, const std::string& driverType,
        int channels, int procs, int limitSeconds) {
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto* sh = new (mem) Shared();
  // Forked before this process touches gRPC: each child starts its own.
  std::vector<pid_t> children;
  const pid_t self = getpid();
  for (int p = 0; p < procs; ++p) {
    pid_t c = fork();
    if (c < 0) {
      std::perror("fork");
      return 1;
    }
    if (c == 0) child(sh, self, p, procs, addr, project, instances, driverType, std::max(1, channels / procs));
    children.push_back(c);
  }
  lite::Counters& counters = sh->counters;
  auto [rss0, threads0] = usage(pid);
  std::printf("idle     driver_rss=%.0fMiB driver_threads=%d load=%s clients=%d channels=%d\n", rss0, threads0,
              loadavg().c_str(), procs, std::max(1, channels / procs) * procs);
  const uint64_t n = static_cast<uint64_t>(instances);
  const auto limit = std::chrono::seconds(limitSeconds);
  auto phase = [&](int p) {
    sh->acked = 0;
    sh->phase = p;
    if (p == 2 || p == 4) {
      while (sh->acked.load() < procs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  auto begin = Clock::now();
  phase(1);
  double secs = 0;
  bool ok = awaitConfigured(counters, n, begin, limit, &secs);
  report("connect", ok, secs, counters, pid, n);

  // The storm: every stream ends at once, then every instance connects again.
  phase(2);
  counters.configured = 0;
  counters.streams_failed = 0;
  counters.retries = 0;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  begin = Clock::now();
  phase(3);
  ok = awaitConfigured(counters, n, begin, limit, &secs) && ok;
  report("storm", ok, secs, counters, pid, n);

  phase(4);
  for (pid_t c : children) waitpid(c, nullptr, 0);
  return ok ? 0 : 2;
}

// The baseline server: the six streams on plain gRPC reactors that read until the end; a start stream gets one
// request at once. Nothing is registered, read from a store or reloaded.
template <class Req, class Rep>
class BareStream final : public grpc::ServerBidiReactor<Rep, Req> {
 public:
  explicit BareStream(bool push) {
    if (push) {
      out_.set_request("bare");
      this->StartWrite(&out_);
    }
    this->StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      this->Finish(grpc::Status::OK);
      return;
    }
    this->StartRead(&in_);
  }
  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  Req out_;
  Rep in_;
};

class BareService final : public pb::DriverService::CallbackService {
  using C = grpc::CallbackServerContext;
  grpc::ServerBidiReactor<pb::SchemaResult, pb::SchemaRequest>* SchemaStream(C*) override {
    return new BareStream<pb::SchemaRequest, pb::SchemaResult>(false);
  }
  grpc::ServerBidiReactor<pb::StartResult, pb::StartRequest>* StartStream(C*) override {
    return new BareStream<pb::StartRequest, pb::StartResult>(true);
  }
  grpc::ServerBidiReactor<pb::RunResult, pb::RunRequest>* RunStream(C*) override {
    return new BareStream<pb::RunRequest, pb::RunResult>(false);
  }
  grpc::ServerBidiReactor<pb::RunResult, pb::RunRequest>* WriteTagStream(C*) override {
    return new BareStream<pb::RunRequest, pb::RunResult>(false);
  }
  grpc::ServerBidiReactor<pb::BatchRunResult, pb::BatchRunRequest>* BatchRunStream(C*) override {
    return new BareStream<pb::BatchRunRequest, pb::BatchRunResult>(false);
  }
  grpc::ServerBidiReactor<pb::Debug, pb::Debug>* DebugStream(C*) override {
    return new BareStream<pb::Debug, pb::Debug>(false);
  }
};

int bareServer(int port) {
  BareService service;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  if (!server) return 1;
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server->Wait();  // until the process is ended
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"many light driver instances against one driver process"};
  app.require_subcommand(1);
  std::string project = "load", driverType = "load-driver", fixtures, addr;
  int instances = 100, groupSize = 1000, tablesPerGroup = 10, pid = 0, channels = 16, procs = 1, limit = 60;
  CLI::App* s = app.add_subcommand("seed", "store the instance rows and write the tables fixture");
  s->add_option("--project", project);
  s->add_option("--instances", instances)->check(CLI::PositiveNumber);
  s->add_option("--group-size", groupSize)->check(CLI::PositiveNumber);
  s->add_option("--driver-type", driverType);
  s->add_option("--tables-per-group", tablesPerGroup);
  s->add_option("--fixtures", fixtures)->required();
  CLI::App* r = app.add_subcommand("run", "connect, storm, report");
  r->add_option("--addr", addr)->required();
  r->add_option("--pid", pid)->required();
  r->add_option("--project", project);
  r->add_option("--instances", instances)->check(CLI::PositiveNumber);
  r->add_option("--driver-type", driverType);
  r->add_option("--channels", channels, "connections over all client processes")->check(CLI::PositiveNumber);
  r->add_option("--procs", procs, "client processes the instances are spread over")->check(CLI::PositiveNumber);
  r->add_option("--limit-s", limit, "give up on a phase after this long");
  int port = 0;
  CLI::App* b = app.add_subcommand("bare-server", "the baseline: plain gRPC reactors for the six streams");
  b->add_option("--port", port)->required();
  CLI11_PARSE(app, argc, argv);
  if (*b) return bareServer(port);
  if (*s) return seed(project, instances, groupSize, driverType, tablesPerGroup, fixtures);
  return run(addr, pid, project, instances, driverType, channels, procs, limit);
}

// The idle binary's threads, read from /proc: how many it runs once it has registered and answered a request, by
// name, on the cores it may run on (run the test under taskset to see a smaller machine).
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "tests/integration/binary.h"

namespace dms {
namespace {

namespace fs = std::filesystem;
using testing::binary::Answer;

// Threads the idle binary may run at most, whatever the core count.
constexpr size_t kIdleThreadBound = 64;
// gRPC 1.51 offers a server no bound on these: they follow the machine's cores (not the ones the process may run
// on) and vary by one or two from run to run. On 16 cores they are 28 or 29 at idle.
const char* const kGrpcOwn[] = {"event_engine",    "nexting_thread", "default-executo",
                                "resolver-execut", "grpc_global_tim", "timer_manager"};
constexpr size_t kGrpcOwnAt16Cores = 28;
// The service's own share of the bound; its threads do not vary at idle.
constexpr size_t kOwnThreadBound = kIdleThreadBound - kGrpcOwnAt16Cores;

// The threads of a process by name.
std::map<std::string, size_t> threadsOf(pid_t pid) {
  std::map<std::string, size_t> by_name;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) ++by_name[name];
  }
  return by_name;
}

size_t total(const std::map<std::string, size_t>& by_name) {
  size_t n = 0;
  for (const auto& [name, count] : by_name) n += count;
  return n;
}

std::string table(const std::map<std::string, size_t>& by_name) {
  std::string out;
  for (const auto& [name, count] : by_name) out += "  " + std::to_string(count) + " " + name + "\n";
  return out;
}

size_t coresAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 0;
}

TEST(IdleBinaryThreads, StayWithinTheBoundOnAnyCoreCount) {
  using testing::EnvOrEmpty;
  for (const char* v : {"DMS_TEST_ETCD", "DMS_TEST_REDIS", "DMS_TEST_PG_HOST"}) {
    DMS_REQUIRE_SERVER(EnvOrEmpty(v).empty(), v << " not set");
  }
  const std::string suffix = testing::RandomSuffix();
  const fs::path dir = fs::temp_directory_path() / ("binary-threads-" + suffix);
  // Every platform service the API client dials, so that its channels are there as in production.
  testing::binary::Platform platform(
      dir / "platform", suffix,
      std::vector<std::string>{"core", "spm", "data-service", "flow-engine", "flow", "report", "warning"});
  ASSERT_TRUE(platform.Ready()) << platform.Output();
  testing::binary::Backend backend(dir / "backend");
  ASSERT_TRUE(backend.Start(R"({"routes":[]})"));
  testing::binary::Driver driver(dir / "driver",
                                 testing::binary::Settings{.mark = suffix, .backend_host = backend.Host()});
  ASSERT_NE(driver.Port(), 0) << driver.Output();
  // One answered request: the HTTP side has served once, no script has run.
  Answer a = testing::binary::Exchange(driver.HostPort(), testing::binary::http::verb::get, "/driver/driver", "", {});
  EXPECT_EQ(a.status, 401) << a.body;

  auto by_name = threadsOf(driver.Pid());
  const size_t n = total(by_name);
  std::cout << n << " threads on " << coresAllowed() << " cores:\n" << table(by_name);
  size_t grpc = 0;
  for (const char* name : kGrpcOwn) {
    if (auto it = by_name.find(name); it != by_name.end()) {
      grpc += it->second;
      by_name.erase(it);
    }
  }
  std::cout << grpc << " of them gRPC's own, " << n - grpc << " the service's\n";
  EXPECT_LE(n - grpc, kOwnThreadBound) << table(by_name);
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace dms

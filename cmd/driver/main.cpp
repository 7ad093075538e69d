// driver: the driver management service.
#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "internal/wire/wire.h"
#include "service/app/run.h"
#include "service/exec/exec.h"
#include "service/logger/logger.h"

namespace {

constexpr const char* VERSION = "v4.0.5";
// A command line that does not parse (1 is a failed configuration).
constexpr int kUsageExit = 2;

// Every command waiting for its driver holds a connection, and the worker pools grow to a thousand and more: the
// soft limit on descriptors a service manager leaves (often 1024) is raised to the hard one.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &rl);  // refused: the process runs with the limit it was given
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dms;
  // Before any thread: by default each of the hundreds of gRPC and pool threads may get an arena of its own (up to
  // eight per core of the machine), and what a reconnect storm frees stays spread over them. Two per core the
  // process may use: four in all made a command's threads queue on the arenas' locks (a sixth of its thread
  // switches), while glibc's default saved less than one more switch and held more memory after a storm.
  mallopt(M_ARENA_MAX, static_cast<int>(std::min<size_t>(2 * exec::Cores(), 64)));
  // Blocks of a megabyte and more (request bodies, their texts) are mapped on their own and unmapped when freed.
  // Left to itself the threshold rises to the largest block freed so far, and such blocks then stay in an arena,
  // whose top no trim gives back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // gRPC's locks are abseil mutexes, and this abseil build checks every lock order for cycles (a debug aid with a
  // graph update and a stack walk per lock pair): off, as abseil's release builds have it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  logger::SetVersion(VERSION);
  const Context ctx = Context::Background().WithValue(std::string(Context::kTagKey), std::string("__main__"));

  CLI::App cli("Telvor平台驱动管理服务", "driver");
  cli.set_version_flag("-v,--version", VERSION);
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  // Positional arguments are not read: they are ignored, not refused. An unknown option is refused.
  std::vector<std::string> positionals;
  cli.add_option("args", positionals)->group("");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = cli.exit(e);  // help and version print and end with 0; errors print their message
    return code == 0 ? 0 : kUsageExit;
  }
  raiseDescriptorLimit();

  Error err = app::Run(ctx, [&conf] {
    return app::InitFunc([conf] {
      return internal::Init(Context::Background().WithValue(std::string(Context::kTagKey), std::string("__main__")),
                            {internal::SetConfigFile(conf), internal::SetVersion(VERSION)});
    });
  });
  // Only a failed start comes back here.
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s %s\n", stamp, err.Text().c_str());
  logger::WithContext(ctx).Errorf("%s", err.Text());
  return 1;
}

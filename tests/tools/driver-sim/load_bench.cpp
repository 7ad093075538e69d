// Holds N driver-sim instances (six streams each) against the small DriverService and drives requests over all
// of their streams for a while; prints connect time, request rates and the memory of both processes.
//
//   driver_sim_load [--instances 2000] [--channels 8] [--seconds 30]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/child.h"
#include "tests/tools/driver-sim/sim_server.h"

namespace {

// Returns what follows `key` on its line of the process's status file, or "?" when the process or
// the key is not there. Pid 0 means this process. The key includes its colon, and the rest keeps
// its leading whitespace, so the format string in report puts no space before each %s.
std::string status(pid_t pid, const char* key) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(std::strlen(key));
  }
  return "?";
}

void report(const char* when, pid_t sim) {
  std::printf("%s: server VmRSS%s Threads%s | driver-sim VmRSS%s Threads%s\n", when, status(0, "VmRSS:").c_str(),
              status(0, "Threads:").c_str(), status(sim, "VmRSS:").c_str(), status(sim, "Threads:").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int instances = 2000, channels = 8, seconds = 30;
  // Arguments are taken in pairs of flag and value. A last flag without a value is passed over and
  // its default stays.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--instances") == 0) instances = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--channels") == 0) channels = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  using namespace dms::testing;
  // Answers are only counted, because storing them would make the server's memory figure grow with
  // the length of the run. Declared before the process, so on each return the process object is
  // destroyed first.
  SimServer server(/*keep_replies=*/false);
  const std::string out = "/tmp/driver_sim_load." + std::to_string(::getpid()) + ".out";
  // Taken before the process starts, so the connect time includes its launch.
  const auto t0 = std::chrono::steady_clock::now();
  Child sim({DRIVER_SIM_BINARY, "--addr", server.Address(), "load", "--instances", std::to_string(instances),
             "--channels", std::to_string(channels), "--report-ms", "5000", "--heartbeat-ms", "10000"},
            out);
  if (!server.WaitUntil([&] { return server.FullInstances() == static_cast<size_t>(instances); },
                        std::chrono::seconds(300))) {
    // WaitUntil has released the mutex by now, and the two counters below need it.
    std::lock_guard<std::mutex> l(server.Mutex());
    std::printf("only %zu of %d instances connected (%zu streams)\n", server.FullInstances(), instances,
                server.OpenStreams());
    return 1;
  }
  const double connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t streams = 0;
  {
    std::lock_guard<std::mutex> l(server.Mutex());
    streams = server.OpenStreams();
  }
  std::printf("connected %d instances, %zu streams in %.2f s\n", instances, streams, connect_s);
  // A pause after the burst of connecting, so that the idle figures are read from a quieter state.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report("idle", sim.Pid());

  // Rounds: one request down each of the six streams of every instance, then wait for all the answers.
  uint64_t sent = 0;
  int rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  // The deadline is checked only between rounds. A round under way is finished, and the rate is
  // computed from the time actually taken, not from `seconds`.
  const auto end = start + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 1; i <= instances; ++i) {
      // No --service-prefix is passed above, so this must match the prefix that load mode uses by
      // default. Otherwise the sends fail with "no such stream".
      const std::string svc = "sim-" + std::to_string(i);
      const std::string id = std::to_string(rounds) + "-" + svc;
      pb::SchemaRequest a;
      a.set_request("a" + id);
      pb::StartRequest b;
      b.set_request("b" + id);
      b.set_config(R"({"id":"x","tables":[]})");
      pb::RunRequest c;
      c.set_request("c" + id);
      c.set_command(R"({"name":"open","params":{}})");
      // Tag writes use the same message type as runs, so the copy needs only its own request id.
      pb::RunRequest d = c;
      d.set_request("d" + id);
      pb::BatchRunRequest e;
      e.set_request("e" + id);
      e.add_id("r1");
      pb::Debug f;
      f.set_request("f" + id);
      // A null Error is false, so `ok` holds when all six sends were accepted. The first failure
      // skips the remaining ones.
      bool ok = !server.SendSchema(svc, a) && !server.SendStart(svc, b) && !server.SendRun(svc, c) &&
                !server.SendWriteTag(svc, d) && !server.SendBatchRun(svc, e) && !server.SendDebug(svc, f);
      if (!ok) {
        std::printf("send to %s failed\n", svc.c_str());
        return 1;
      }
      sent += 6;
    }
    ++rounds;
    // `sent` is a running total: with 2000 instances it is 12000 after the first round and 24000
    // after the second. This polls instead of using WaitUntil because onReply returns before it
    // signals the condition variable when answers are not kept. The counter is atomic, so no lock
    // is needed.
    if (!WaitFor([&] { return server.ReplyCount() == sent; }, std::chrono::seconds(120))) {
      std::printf("answers missing: %llu of %llu\n", static_cast<unsigned long long>(server.ReplyCount()),
                  static_cast<unsigned long long>(sent));
      return 1;
    }
  }
  const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d rounds, %llu requests answered in %.1f s: %.0f round trips/s\n", rounds,
              static_cast<unsigned long long>(sent), dt, sent / dt);
  report("after load", sim.Pid());
  {
    std::lock_guard<std::mutex> l(server.Mutex());
    int beats = 0;
    for (const auto& [svc, n] : server.Heartbeats()) beats += n;
    std::printf("heartbeats received: %d\n", beats);
  }
  // The output is read only after the stop, so that it includes the report printed last. -1 stands
  // for no exit code.
  const auto code = sim.Stop();
  std::printf("driver-sim exit %d; its last report:\n", code.value_or(-1));
  const std::string text = ReadFile(out);
  auto pos = text.rfind("t=");
  if (pos != std::string::npos) std::printf("%s", text.substr(pos).c_str());
  return 0;
}

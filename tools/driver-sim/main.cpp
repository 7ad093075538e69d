// driver-sim: a stand-in for driver processes, a gRPC client of DriverService.
//
//   driver-sim run   --addr HOST:PORT --project P --driver-id D --driver-name N --service-id S
//                    [--streams schema,start,...] [--heartbeat-ms MS] [--script FILE] [--record FILE]
//                    [--service-id-mode hex|raw|missing|odd|nonhex] (likewise the other three) [--duration-s S]
//   driver-sim load  --addr HOST:PORT --instances N [--channels C] [--service-prefix sim-] [--report-ms MS] ...
//   driver-sim event|command-log|update-table-data --addr HOST:PORT --project P (--data JSON | --data-file F)
//   driver-sim health --addr HOST:PORT --service S
//
// run and load serve until SIGINT/SIGTERM (or --duration-s), then close their streams and exit 0. One-shot
// commands print the reply as one JSON line and exit 0, or print the call's status and exit 1.
#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.grpc.pb.h"
#include "service/context/context.h"
#include "tools/driver-sim/instance.h"
#include "tools/driver-sim/script.h"

namespace dms::tools::driversim {
namespace {

using std::chrono::milliseconds;

// Serves as both the accepted spellings of the mode options and their translation to the enum.
const std::map<std::string, ValueMode> kModes = {{"hex", ValueMode::kHex},
                                                 {"raw", ValueMode::kRaw},
                                                 {"missing", ValueMode::kMissing},
                                                 {"odd", ValueMode::kOdd},
                                                 {"nonhex", ValueMode::kNonHex}};

// One set of values for all subcommands: options of the same name write the same field, and
// whatever the command line leaves out keeps the default given here.
struct Flags {
  std::string addr;
  Identity identity{"default", "driver", "driver", "sim-1"};
  IdentityModes modes;
  std::string streams = "all";
  int heartbeat_ms = 0;
  std::string script;
  std::string record;
  int duration_s = 0;
  // load
  int instances = 1;
  int channels = 8;
  std::string service_prefix = "sim-";
  int report_ms = 1000;
  // one-shot
  std::string data;
  std::string data_file;
  std::string service;
  int timeout_ms = 10000;
};

std::shared_ptr<grpc::Channel> dial(const std::string& addr, bool own_connection) {
  grpc::ChannelArguments args;
  // Channels with equal arguments would otherwise share one connection.
  if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // 64 << 20 is 67108864 bytes, or 64 MiB; gRPC's default limit for received messages is 4 MiB.
  args.SetMaxReceiveMessageSize(64 << 20);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
}

// Starts with every stream off and switches on the named ones, so an empty list selects none.
// Empty parts are skipped and repeats change nothing: "schema,,run,run" gives schema and run. The
// first unknown name fails the whole list.
Result<std::array<bool, kStreamCount>> parseStreams(const std::string& list) {
  std::array<bool, kStreamCount> out{};
  if (list == "all") {
    out.fill(true);
    return out;
  }
  std::stringstream ss(list);
  std::string name;
  while (std::getline(ss, name, ',')) {
    if (name.empty()) continue;
    auto k = StreamByName(name);
    if (!k) return errors::New("unknown stream \"" + name + "\"");
    out[static_cast<size_t>(*k)] = true;
  }
  return out;
}

// From a line like "VmRSS:    1234 kB" substr(6) cuts the label, and stol skips the blanks and
// stops at the unit, giving 1234. Pid 0 means this process; -1 means the file or the line was not
// there.
long rssKiB(pid_t pid) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Waits for a stop signal up to `timeout`; true when one came.
bool waitSignal(const sigset_t& set, milliseconds timeout) {
  // Splits into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000000)};
  for (;;) {
    // Works only while the signals are blocked in every thread, as main() arranges before any is
    // started; otherwise their default action could end the process.
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return true;
    // An interrupted wait starts over with the full timeout, so the total can be longer than asked
    // for.
    if (errno == EINTR) continue;
    return false;
  }
}

// Closes every stream, waits for the calls to end (cancelling what the server keeps open), then drops them.
void shutdown(std::vector<std::unique_ptr<Instance>>& instances, Scheduler& sched, Latch& pending) {
  // Comes first because waiting actions point into the streams. Answers not yet due are given up
  // here.
  sched.Stop();
  // Half-closes each stream after its queued answers, leaving the server to end the call.
  for (auto& i : instances) i->Close();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  // The server gets five seconds for all calls together. After that they are cancelled, and the
  // second wait has no deadline, because the instances must not go away under a running call.
  if (!pending.Wait(ctx)) {
    for (auto& i : instances) i->Cancel();
    if (!pending.Wait(Context::Background())) std::fprintf(stderr, "streams did not end\n");
  }
  cancel();
  instances.clear();
}

// Returns 2 for a bad stream list, script or record file, all checked before any channel is made,
// and 0 after an orderly stop.
int serve(const Flags& f, bool load, const sigset_t& sigs) {
  auto streams = parseStreams(f.streams);
  if (streams.err) {
    std::fprintf(stderr, "%s\n", streams.err.Text().c_str());
    return 2;
  }
  // Without a script file the default-built Script supplies the rules.
  Script script;
  if (!f.script.empty()) {
    auto s = Script::Load(f.script);
    if (s.err) {
      std::fprintf(stderr, "%s\n", s.err.Text().c_str());
      return 2;
    }
    script = std::move(s.value());
  }
  std::unique_ptr<Recorder> recorder;
  if (!f.record.empty()) {
    auto r = Recorder::Open(f.record);
    if (r.err) {
      std::fprintf(stderr, "%s\n", r.err.Text().c_str());
      return 2;
    }
    recorder = std::move(r.value());
  }

  // No more channels than instances, since the extra ones would carry nothing: 8 channels for 3
  // instances become 3. A single run needs one.
  const int n_channels = load ? std::max(1, std::min(f.channels, f.instances)) : 1;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<pb::DriverService::Stub>> stubs;
  for (int i = 0; i < n_channels; ++i) {
    channels.push_back(dial(f.addr, load));
    stubs.push_back(pb::DriverService::NewStub(channels.back()));
  }

  // These are declared before the instances, which keep pointers to them, so they are also
  // destroyed later.
  Scheduler sched;
  Counters counters;
  Latch pending;
  std::vector<std::unique_ptr<Instance>> instances;
  const int n = load ? f.instances : 1;
  for (int i = 0; i < n; ++i) {
    InstanceOptions o;
    o.identity = f.identity;
    // Under load the instances differ in their service id only: "sim-1", "sim-2" and so on, in
    // place of the given --service-id.
    if (load) o.identity.service_id = f.service_prefix + std::to_string(i + 1);
    o.modes = f.modes;
    o.streams = streams.value();
    o.script = &script;
    o.recorder = recorder.get();
    o.scheduler = &sched;
    o.counters = &counters;
    o.pending = &pending;
    // Deals the instances out over the channels in turn: with 8 channels, the first and the ninth
    // instance share one.
    instances.push_back(std::make_unique<Instance>(stubs[i % n_channels].get(), std::move(o)));
  }
  for (auto& i : instances) i->Start();
  // Counts calls that were started and have not ended; the server need not have accepted them yet.
  std::printf("started instances=%d streams=%llu\n", n, static_cast<unsigned long long>(counters.streams_open.load()));
  std::fflush(stdout);

  const auto begin = Clock::now();
  // The maximum time point stands for "never", so switched-off timers need no case of their own in
  // the loop or in the minimum below.
  const auto end = f.duration_s > 0 ? begin + std::chrono::seconds(f.duration_s) : Clock::time_point::max();
  // The first heartbeat is due at once, not after one interval.
  auto next_beat = f.heartbeat_ms > 0 ? begin : Clock::time_point::max();
  auto next_report = load ? begin + milliseconds(f.report_ms) : Clock::time_point::max();
  uint64_t last_req = 0, last_rep = 0;
  auto last_t = begin;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (now >= next_beat) {
      for (auto& i : instances) i->Heartbeat(milliseconds(f.timeout_ms));
      // Set from the current time, not from the previous due time, so a late loop does not send a
      // burst to catch up. The report is timed the same way.
      next_beat = now + milliseconds(f.heartbeat_ms);
    }
    if (now >= next_report) {
      const uint64_t req = counters.requests.load(), rep = counters.replies.load();
      // Rates use the time that really passed since the last report: 500 requests in 1.25 s print
      // as 400/s.
      const double dt = std::chrono::duration<double>(now - last_t).count();
      std::printf(
          "t=%.1fs connected=%llu/%d streams=%llu ended=%llu requests=%llu (%.0f/s) replies=%llu (%.0f/s) "
          "heartbeats=%llu failed=%llu rss=%ldKiB\n",
          std::chrono::duration<double>(now - begin).count(),
          static_cast<unsigned long long>(counters.connected.load()), n,
          static_cast<unsigned long long>(counters.streams_open.load()),
          static_cast<unsigned long long>(counters.streams_ended.load()), static_cast<unsigned long long>(req),
          dt > 0 ? (req - last_req) / dt : 0.0, static_cast<unsigned long long>(rep),
          dt > 0 ? (rep - last_rep) / dt : 0.0, static_cast<unsigned long long>(counters.heartbeats.load()),
          static_cast<unsigned long long>(counters.heartbeat_failures.load()), rssKiB(0));
      std::fflush(stdout);
      last_req = req;
      last_rep = rep;
      last_t = now;
      next_report = now + milliseconds(f.report_ms);
    }
    // The one-second cap keeps the "never" values out of the subtraction below when nothing else
    // is due.
    const auto wake = std::min({end, next_beat, next_report, now + std::chrono::seconds(1)});
    // The cast cuts off fractions, so a rest of 0.4 ms would become 0 and the loop would spin
    // until the time is reached. The extra millisecond makes it wake just after it.
    if (waitSignal(sigs, std::chrono::duration_cast<milliseconds>(wake - now) + milliseconds(1))) break;
  }
  shutdown(instances, sched, pending);
  // Read after the shutdown, when no stream is left to change the totals.
  std::printf("stopped requests=%llu replies=%llu\n", static_cast<unsigned long long>(counters.requests.load()),
              static_cast<unsigned long long>(counters.replies.load()));
  std::fflush(stdout);
  // The instances held plain pointers to these stubs, so the stubs can go only after shutdown()
  // has cleared the instances.
  stubs.clear();
  channels.clear();
  return 0;
}

// Replies may hold bytes that are not valid UTF-8; replacing them lets the line be printed where
// the default handler would throw.
std::string dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

// Goes to standard output like a normal reply, so a caller finds one JSON line there either way.
// It returns the exit code 1 for the caller to pass on.
int printStatus(const grpc::Status& st) {
  json::Value j = json::Value::object();
  j["grpcCode"] = static_cast<int>(st.error_code());
  j["message"] = st.error_message();
  std::printf("%s\n", dump(j).c_str());
  return 1;
}

// Returns 0 when the call itself succeeded, whatever the reply says, 1 when the call failed and 2
// when the data file cannot be opened.
int oneShot(const Flags& f, const std::string& cmd) {
  auto channel = dial(f.addr, false);
  auto stub = pb::DriverService::NewStub(channel);
  grpc::ClientContext ctx;
  // The deadline covers the whole call, including the time to connect, since a new channel
  // connects only when it is used.
  ctx.set_deadline(std::chrono::system_clock::now() + milliseconds(f.timeout_ms));
  if (cmd == "health") {
    pb::HealthCheckRequest req;
    req.set_service(f.service);
    pb::HealthCheckResponse resp;
    grpc::Status st = stub->HealthCheck(&ctx, req, &resp);
    if (!st.ok()) return printStatus(st);
    json::Value j = json::Value::object();
    // The status is printed, not judged: a reply that reports trouble still leads to exit code 0.
    j["status"] = pb::HealthCheckResponse::ServingStatus_Name(resp.status());
    j["errors"] = json::Value::array();
    for (const auto& e : resp.errors()) {
      j["errors"].push_back({{"code", pb::Error::ErrorCode_Name(e.code())}, {"message", e.message()}});
    }
    std::printf("%s\n", dump(j).c_str());
    return 0;
  }
  std::string data = f.data;
  // The file wins when both --data and --data-file are given.
  if (!f.data_file.empty()) {
    // Binary mode passes the bytes on as they are; the text is not checked to be JSON before it is
    // sent.
    std::ifstream in(f.data_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", f.data_file.c_str());
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    data = ss.str();
  }
  pb::Request req;
  req.set_project(f.identity.project);
  req.set_data(data);
  pb::Response resp;
  grpc::Status st;
  if (cmd == "event") {
    st = stub->Event(&ctx, req, &resp);
  } else if (cmd == "command-log") {
    st = stub->CommandLog(&ctx, req, &resp);
  } else {
    // Takes any remaining name, so a new one-shot command needs a branch of its own above, besides
    // its entry in main().
    st = stub->UpdateTableData(&ctx, req, &resp);
  }
  if (!st.ok()) return printStatus(st);
  json::Value j = json::Value::object();
  j["status"] = resp.status();
  j["code"] = resp.code();
  j["info"] = resp.info();
  j["detail"] = resp.detail();
  j["result"] = resp.result();
  std::printf("%s\n", dump(j).c_str());
  return 0;
}

// Registers what run and load have in common. The options keep references into f, so f has to live
// until parsing is done.
void identityOptions(CLI::App* c, Flags& f) {
  c->add_option("--project", f.identity.project, "project id (plain text)");
  c->add_option("--driver-id", f.identity.driver_id, "driver type");
  c->add_option("--driver-name", f.identity.driver_name, "driver name");
  // Has no effect under load, where serve() builds each id from the prefix.
  c->add_option("--service-id", f.identity.service_id, "instance id");
  // The transformer replaces the name by its enum value before it is stored, and a name outside
  // kModes fails the parse. Case does not matter, so "HEX" works too.
  auto mode = [&](const char* name, ValueMode& m) {
    c->add_option(name, m, "hex (default), raw, missing, odd or nonhex")
        ->transform(CLI::CheckedTransformer(kModes, CLI::ignore_case));
  };
  mode("--project-mode", f.modes.project);
  mode("--driver-id-mode", f.modes.driver_id);
  mode("--driver-name-mode", f.modes.driver_name);
  mode("--service-id-mode", f.modes.service_id);
  c->add_option("--streams", f.streams, "all, or a comma-separated list of schema,start,run,writeTag,batchRun,debug");
  c->add_option("--heartbeat-ms", f.heartbeat_ms, "heartbeat interval; 0: none");
  c->add_option("--script", f.script, "answers, a JSON file");
  c->add_option("--duration-s", f.duration_s, "stop after this long; 0: at SIGINT/SIGTERM");
  // The one-shot commands store their call deadline in this same field.
  c->add_option("--timeout-ms", f.timeout_ms, "deadline of each heartbeat");
}

}  // namespace
}  // namespace dms::tools::driversim

int main(int argc, char** argv) {
  using namespace dms::tools::driversim;
  // Block the stop signals before any thread exists, so that every thread inherits the mask and the main
  // thread takes them with sigtimedwait.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // SIGQUIT is taken as a stop signal too, so it leads to the orderly shutdown instead of a core
  // dump.
  sigaddset(&sigs, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Flags f;
  CLI::App app{"driver-sim: simulated driver instances for DriverService"};
  // Exactly one subcommand has to be given, so the dispatch below finds a single match.
  app.require_subcommand(1);
  app.add_option("--addr", f.addr, "DriverService address host:port")->required();

  CLI::App* run = app.add_subcommand("run", "one instance with its streams, answering from a script");
  identityOptions(run, f);
  run->add_option("--record", f.record, "append every received request and sent answer as JSON lines");

  CLI::App* load = app.add_subcommand("load", "many instances from one process, answering at once");
  identityOptions(load, f);
  // Positive values are required here and for the next numbers: serve() takes a remainder by the
  // channel count, and a report interval of 0 would print on every pass of its loop.
  load->add_option("--instances", f.instances, "instances")->check(CLI::PositiveNumber);
  load->add_option("--channels", f.channels, "connections to spread the streams over")->check(CLI::PositiveNumber);
  load->add_option("--service-prefix", f.service_prefix, "instance ids are this prefix and 1..N");
  load->add_option("--report-ms", f.report_ms, "print the counters this often")->check(CLI::PositiveNumber);

  std::vector<CLI::App*> shots;
  // Each name is both the subcommand and the string that oneShot() compares, so the spelling has
  // to match there.
  for (const char* name : {"event", "command-log", "update-table-data"}) {
    CLI::App* c = app.add_subcommand(name, std::string("one ") + name + " call; prints the reply");
    c->add_option("--project", f.identity.project, "project id");
    c->add_option("--data", f.data, "the JSON document");
    c->add_option("--data-file", f.data_file, "read the document from this file");
    c->add_option("--timeout-ms", f.timeout_ms, "call deadline");
    shots.push_back(c);
  }
  CLI::App* health = app.add_subcommand("health", "one heartbeat; prints the reply");
  health->add_option("--service", f.service, "instance id")->required();
  health->add_option("--timeout-ms", f.timeout_ms, "call deadline");

  // This macro returns from main() by itself, on a parse error as well as after printing the help.
  CLI11_PARSE(app, argc, argv);
  // An App converts to true when its subcommand was given.
  if (*run) return serve(f, false, sigs);
  if (*load) return serve(f, true, sigs);
  if (*health) return oneShot(f, "health");
  for (CLI::App* c : shots) {
    if (*c) return oneShot(f, c->get_name());
  }
  // Only a fallback, since the required subcommand makes one of the branches above return.
  return 2;
}

// One simulated driver instance: its six streams as gRPC client reactors (no thread per stream), its answers
// from a Script, and its heartbeats as callback unary calls.
#pragma once

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/driver.grpc.pb.h"
#include "service/context/context.h"
#include "service/json/json.h"
#include "tools/driver-sim/script.h"

namespace dms::tools::driversim {

namespace pb = ::driver;

// How one identity value goes into the stream metadata.
enum class ValueMode { kHex, kRaw, kMissing, kOdd, kNonHex };

struct Identity {
  std::string project;
  std::string driver_id;
  std::string driver_name;
  std::string service_id;
};

struct IdentityModes {
  ValueMode project = ValueMode::kHex;
  ValueMode driver_id = ValueMode::kHex;
  ValueMode driver_name = ValueMode::kHex;
  ValueMode service_id = ValueMode::kHex;
};

std::string HexEncode(std::string_view text);
// The metadata pairs (lower-case keys) that carry `id` as `modes` say.
std::vector<std::pair<std::string, std::string>> IdentityMetadata(const Identity& id, const IdentityModes& modes);

// Writes JSON lines; safe from any thread. Each line is flushed, so readers see it at once.
class Recorder {
 public:
  static Result<std::unique_ptr<Recorder>> Open(const std::string& path);
  void Write(const json::Value& line);

 private:
  explicit Recorder(std::ofstream f) : f_(std::move(f)) {}
  std::mutex mu_;
  std::ofstream f_;  // guarded by mu_
};

// Runs actions after a delay on one named thread. Actions still waiting at Stop are dropped.
class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  void Post(std::chrono::milliseconds delay, std::function<void()> fn);
  void Stop();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                                          // guarded by mu_
  std::thread thread_;
};

// Totals over all instances of a process.
struct Counters {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> replies{0};
  std::atomic<uint64_t> streams_open{0};  // started and not yet ended
  std::atomic<uint64_t> streams_ended{0};
  std::atomic<uint64_t> connected{0};  // instances with every configured stream open
  std::atomic<uint64_t> heartbeats{0};
  std::atomic<uint64_t> heartbeat_failures{0};
};

// Counts outstanding work and lets the owner wait for it to reach zero.
class Latch {
 public:
  void Add(uint64_t n = 1);
  void Done();
  // Waits until the count is zero or `ctx` ends; true when it is zero.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t n_ = 0;  // guarded by mu_
};

struct InstanceOptions {
  Identity identity;
  IdentityModes modes;
  std::array<bool, kStreamCount> streams{true, true, true, true, true, true};
  const Script* script = nullptr;  // required
  Recorder* recorder = nullptr;    // none: nothing is recorded
  Scheduler* scheduler = nullptr;  // required for delayed answers
  Counters* counters = nullptr;    // required
  Latch* pending = nullptr;        // required: counts open streams and heartbeats in flight
};

class StreamBase {
 public:
  virtual ~StreamBase() = default;
  virtual void Start() = 0;
  // Closes the sending side once the queued answers have gone out.
  virtual void Close() = 0;
  virtual void Cancel() = 0;
  virtual StreamKind Kind() const = 0;
};

class Instance {
 public:
  Instance(pb::DriverService::Stub* stub, InstanceOptions opts);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Opens the configured streams.
  void Start();
  void Close();
  void Cancel();
  // Closes the one stream of that kind, the others stay open.
  void CloseStream(StreamKind kind);
  // Sends one heartbeat; its answer is recorded.
  void Heartbeat(std::chrono::milliseconds timeout);

  const InstanceOptions& Options() const { return opts_; }
  const std::vector<std::pair<std::string, std::string>>& Metadata() const { return metadata_; }
  pb::DriverService::Stub* Stub() const { return stub_; }

  // Called by the streams.
  void StreamOpened();
  void StreamEnded();

 private:
  pb::DriverService::Stub* const stub_;
  const InstanceOptions opts_;
  const std::vector<std::pair<std::string, std::string>> metadata_;
  const int expected_streams_;
  std::atomic<int> open_{0};
  std::vector<std::unique_ptr<StreamBase>> streams_;
};

}  // namespace dms::tools::driversim

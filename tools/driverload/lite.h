// A light driver instance for load: up to six streams as gRPC client reactors that answer every request at once
// with a success, one write in flight per stream. Refused or broken streams are opened again after a pause, as a
// driver process does. No thread is owned per instance or stream.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/driver.grpc.pb.h"

namespace dms::tools::driverload {

namespace pb = ::driver;

enum class Kind { kSchema = 0, kStart, kRun, kWriteTag, kBatchRun, kDebug };
inline constexpr int kKinds = 6;
inline constexpr unsigned kAllKinds = 0x3f;
inline constexpr unsigned Bit(Kind k) { return 1u << static_cast<int>(k); }

// Totals over all instances of a process.
struct Counters {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> streams_open{0};    // opened and not yet ended
  std::atomic<uint64_t> streams_failed{0};  // ended with a status other than OK or CANCELLED
  std::atomic<uint64_t> configured{0};      // instances that got a start request since their last Start
  std::atomic<uint64_t> retries{0};
};

// Runs actions after a delay on one named thread; actions still waiting at destruction are dropped.
class Delayer {
 public:
  Delayer();
  ~Delayer();
  void Post(std::chrono::milliseconds delay, std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;  // guarded by mu_
  bool stop_ = false;                                                                  // guarded by mu_
  std::thread thread_;
};

struct Identity {
  std::string project;
  std::string driver_id;
  std::string driver_name;
  std::string service_id;
};

class StreamBase;

class Instance {
 public:
  // `delayer` (may be null: no reopening) and `counters` must outlive the instance.
  Instance(pb::DriverService::Stub* stub, Identity id, unsigned kinds, Counters* counters, Delayer* delayer);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Opens the streams of `kinds`; the instance counts as configured again once a start request arrives.
  void Start();
  // Cancels every stream and stops reopening them; Await then waits for their ends.
  void Cancel();
  void Await();
  bool Configured() const { return configured_.load(); }

  // Called by the streams.
  void Opened();
  void Ended(Kind k, const grpc::Status& st);
  void StartRequestArrived();
  const std::vector<std::pair<std::string, std::string>>& Metadata() const { return md_; }
  Counters& Totals() { return *counters_; }

 private:
  void open(Kind k);

  pb::DriverService::Stub* const stub_;
  const unsigned kinds_;
  Counters* const counters_;
  Delayer* const delayer_;
  const std::vector<std::pair<std::string, std::string>> md_;
  std::atomic<bool> configured_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<StreamBase>> streams_;  // guarded by mu_; ended ones are kept until Await
  int live_ = 0;                                      // guarded by mu_: streams not yet done
  bool cancelled_ = false;                            // guarded by mu_
};

// The stream identity metadata: each value hex-encoded under its lower-case key.
std::vector<std::pair<std::string, std::string>> IdentityMetadata(const Identity& id);

class StreamBase {
 public:
  virtual ~StreamBase() = default;
  virtual void Begin() = 0;
  virtual void Cancel() = 0;
};

}  // namespace dms::tools::driverload

// Registration of service instances in etcd: one key per instance under "/microservices/<name>/<id>" holding the
// instance's JSON, attached to a 15-second lease that a background keep-alive renews. A lost lease is repaired by
// registering again, without limit, with a growing random pause between failed attempts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/etcd/client.h"
#include "service/exec/exec.h"
#include "service/json/record.h"

namespace dms::app {

// One announced instance.
struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;  // "http://host:port", "grpc://host:port"
};

// "/microservices/<name>/<id>".
std::string InstanceKey(const ServiceInstance& in);
// {"id","name","version","metadata","endpoints"} in that order; "metadata" is null when there is none.
std::string InstanceValue(const ServiceInstance& in);

// A random (v4) and a time-based (v1) UUID text, 36 characters.
std::string NewUUID();
std::string NewTimeUUID();

class EtcdRegistry {
 public:
  struct Options {
    int64_t ttl_seconds = 15;
    int64_t max_retry = std::numeric_limits<int64_t>::max();
    std::chrono::milliseconds attempt_timeout{3000};  // one grant and write while repairing
    std::chrono::milliseconds max_backoff{30000};     // the longest pause between repair attempts
  };

  // Borrows the client, which outlives the registry.
  EtcdRegistry(etcd::Client& client, Options opts);
  explicit EtcdRegistry(etcd::Client& client) : EtcdRegistry(client, Options{}) {}
  // Stops the keep-alives and the repair task; keys stay until their leases lapse.
  ~EtcdRegistry();
  EtcdRegistry(const EtcdRegistry&) = delete;
  EtcdRegistry& operator=(const EtcdRegistry&) = delete;

  // Grants a lease, writes the key with it and keeps the lease alive.
  Error Register(const Context& ctx, const ServiceInstance& in);
  // Stops the keep-alive, deletes the key and revokes its lease. A key that is already gone is no error.
  Error Deregister(const Context& ctx, const ServiceInstance& in);

 private:
  struct Entry;
  Result<int64_t> put(const Context& ctx, const std::string& key, const std::string& value);
  Error keepAlive(const std::shared_ptr<Entry>& e, int64_t lease);
  void repairLoop();
  void repair(const std::shared_ptr<Entry>& e);

  etcd::Client* const client_;
  const Options opts_;
  Context ctx_;  // ends when the registry closes
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // guarded by mu_
  bool closed_ = false;                                    // guarded by mu_
  exec::Thread repairer_;
};

// The registry the application uses: the main instance, and one more instance for every configured extra host
// with the main instance's HTTP and gRPC ports.
class Registrar {
 public:
  Registrar(std::shared_ptr<EtcdRegistry> registry, std::vector<config::Endpoint> endpoints)
      : registry_(std::move(registry)), endpoints_(std::move(endpoints)) {}

  Error Register(const Context& ctx, const ServiceInstance& main);
  // Removes the main instance and the extra ones, leases revoked. Every removal is tried; the first failure is
  // returned.
  Error Deregister(const Context& ctx, const ServiceInstance& main);

  // The extra instances for `main` (ids are new on every call).
  static Result<std::vector<ServiceInstance>> ExtraInstances(const ServiceInstance& main,
                                                             const std::vector<config::Endpoint>& endpoints);

 private:
  std::shared_ptr<EtcdRegistry> registry_;
  std::vector<config::Endpoint> endpoints_;
  std::mutex mu_;
  std::vector<ServiceInstance> extras_;  // guarded by mu_
};

}  // namespace dms::app

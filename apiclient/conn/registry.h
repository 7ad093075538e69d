// The discovery registry: the instances of the platform's services as they register under "/microservices".
#pragma once

#include <grpcpp/channel.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/filter/filter.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/etcd/client.h"

namespace dms::apiclient::conn {

inline constexpr std::string_view kPrefix = "/microservices";

// The live instances of one service, kept current by a watch; each instance has its own channel.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  struct Entry {
    filter::Node node;
    std::shared_ptr<grpc::Channel> channel;
  };

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Reads the current instances of `name` and watches for changes. Waits for etcd, never for an instance.
  static Result<std::shared_ptr<Watcher>> Start(etcd::Client* client, const std::string& name);

  // The instances now registered, in key order.
  std::vector<Entry> Snapshot() const;
  // Ends the watch and drops every channel.
  void Close();

 private:
  explicit Watcher(std::string name) : name_(std::move(name)) {}
  void apply(const std::string& key, const std::string* value);

  const std::string name_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by key; guarded by mu_
  bool closed_ = false;                   // guarded by mu_
};

// Reads an instance record; fails when it is not of `name` or has no "grpc" endpoint.
Result<filter::Node> ParseInstance(const std::string& name, const std::string& value);

// The shared registry: one watcher per service name that is dialled. Borrows the etcd client, which outlives it.
class Registry {
 public:
  explicit Registry(etcd::Client& client) : client_(&client) {}
  Result<std::shared_ptr<Watcher>> Watch(const std::string& name) const { return Watcher::Start(client_, name); }

 private:
  etcd::Client* client_;
};

}  // namespace dms::apiclient::conn

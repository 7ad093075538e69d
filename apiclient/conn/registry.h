// The discovery registry: the instances of the platform's services as they register under "/microservices".
#pragma once

#include <grpcpp/channel.h>

#include <functional>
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

// One registered instance: its record and its own channel, and whatever the connection's owner builds on that
// channel (its stubs, in a derived type).
class Instance {
 public:
  Instance(filter::Node node, std::shared_ptr<grpc::Channel> channel)
      : node(std::move(node)), channel(std::move(channel)) {}
  virtual ~Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const filter::Node node;
  const std::shared_ptr<grpc::Channel> channel;
};

// Builds an instance on its channel; a plain Instance when null.
using InstanceMaker = std::function<std::shared_ptr<Instance>(filter::Node, std::shared_ptr<grpc::Channel>)>;

// The live instances of one service, kept current by a watch that resumes after a lost stream.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Reads the current instances of `name` and watches for changes. Waits for etcd, never for an instance.
  static Result<std::shared_ptr<Watcher>> Start(etcd::Client* client, const std::string& name,
                                                InstanceMaker make = nullptr);

  // The instances now registered, in key order.
  std::vector<std::shared_ptr<const Instance>> Snapshot() const;
  // Ends the watch and drops every instance (calls in flight keep theirs).
  void Close();

 private:
  Watcher(std::string name, InstanceMaker make) : name_(std::move(name)), make_(std::move(make)) {}
  void apply(const std::string& key, const std::string* value);

  const std::string name_;
  const InstanceMaker make_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Instance>> entries_;  // by key; guarded by mu_
  bool closed_ = false;                                             // guarded by mu_
};

// Reads an instance record; fails when it is not of `name` or has no "grpc" endpoint.
Result<filter::Node> ParseInstance(const std::string& name, const std::string& value);

// The shared registry: one watcher per service name that is dialled. Borrows the etcd client, which outlives it.
class Registry {
 public:
  explicit Registry(etcd::Client& client) : client_(&client) {}
  Result<std::shared_ptr<Watcher>> Watch(const std::string& name, InstanceMaker make = nullptr) const {
    return Watcher::Start(client_, name, std::move(make));
  }

 private:
  etcd::Client* client_;
};

}  // namespace dms::apiclient::conn

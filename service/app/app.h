// The application runner and set-up: `Run` subscribes to the process signals, calls the service's initialiser,
// waits for a signal and ends the process; `InitApp` builds the HTTP and gRPC servers from the framework record,
// runs them in one application that registers itself in etcd, and returns it: destroying it stops it.
//
//   int main() {
//     Error err = app::Run(ctx, [] { return app::InitFunc([] { return internal::Init(...); }); });
//     // only reached when the initialiser failed
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/app/registry.h"
#include "service/app/routes/routes.h"
#include "service/app/run.h"
#include "service/config/config.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/etcd/client.h"
#include "service/grpc/server.h"

namespace dms::app {

// Runs each of `fns` on a thread of its own named `name` and waits for all; those that no thread can be made for
// run on the calling thread, one after another, so that a process at its thread limit still starts and stops.
void SideBySide(std::string_view name, const std::vector<std::function<void()>>& fns);

// A server the application runs.
class Transport {
 public:
  virtual ~Transport() = default;
  // Returns once the server is listening.
  virtual Error Start() = 0;
  // Graceful stop: running requests get until `ctx` ends.
  virtual Error Stop(const Context& ctx) = 0;
  // The URL registered for it ("http://host:port", "grpc://host:port").
  virtual std::string Endpoint() const = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

// Servers run together and registered as one instance.
class Application {
 public:
  Application(std::string name, std::map<std::string, std::string> metadata, std::vector<TransportPtr> servers,
              std::shared_ptr<Registrar> registrar, std::chrono::seconds grace = std::chrono::seconds(10));

  const std::string& ID() const { return id_; }
  // Starts every server at once, registers the instance once all of them listen (ten seconds for that), and
  // serves until Stop; then stops each server gracefully: no new connections, running requests get `grace` to
  // finish. Fails when a server cannot start or the registration fails.
  Error Run();
  // Deregisters (ten seconds for that), ends Run and waits until the servers have stopped, so that what their
  // handlers use can be released next. Harmless twice.
  Error Stop();
  // The registered instance (endpoints known once the servers listen).
  ServiceInstance Instance() const;

 private:
  const std::string id_;
  const std::string name_;
  const std::map<std::string, std::string> metadata_;
  const std::vector<TransportPtr> servers_;
  const std::shared_ptr<Registrar> registrar_;
  const std::chrono::seconds grace_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> endpoints_;  // guarded by mu_
  bool registered_ = false;             // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  bool servers_stopped_ = false;        // guarded by mu_
};

// Builds the gRPC server: the part's middlewares, recovery and error conversion (when LocaleDir exists), then
// lets the router register its services. Fails only when the message catalogues cannot be loaded.
Result<grpcserver::ServerPtr> InitGrpcServer(const config::Config& cfg, const Grpc& part);

// Builds the servers (HTTP when the HTTP part has a router, gRPC when the gRPC part has one, else the
// stand-alone profiling server when enabled), runs them in the background and registers the instance through
// `client` (no registration without a client; it must outlive the result). Fails with "服务名为空" for an empty
// ServerName, or when a server cannot be built. A server that cannot start, or a failed registration, ends the
// process with "failed to server: %s". Destroying the result deregisters the instance and stops the servers.
Result<std::unique_ptr<Running>> InitApp(etcd::Client* client, config::Config cfg, const Http& http, const Grpc& grpc);

}  // namespace dms::app

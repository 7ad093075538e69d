// The host's gRPC server: unary middleware chain, listening address, message size limits, per-call deadline, and
// the built-in health (behind the chain), reflection, channel-diagnostics and service-listing services.
//
//   auto s = Server::New({.host = "", .port = 0, .timeout = 5s, .middlewares = {token}, .prefetch = tokenPrefetch});
//   s.value->Own(RegisterDriverServiceServer(s.value->Builder(), &impl, {.interceptor = s.value->UnaryInterceptor(),
//                                                                         .prefetch = s.value->Prefetch()}));
//   s.value->Start();  …  s.value->Stop(ctx);
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/exec/threads.h"
#include "service/grpc/interceptor/interceptor.h"
#include "service/grpc/middleware/middleware.h"

namespace dms::grpcserver {

struct Options {
  std::string host{};               // empty: all interfaces
  int64_t port = 0;                 // 0: any free port
  std::chrono::seconds timeout{0};  // per unary call; 0: none
  int64_t limit_mb = 0;             // largest message in both directions; 0: 16
  std::string locale_dir{};         // message catalogues; error conversion only when the directory exists
  std::vector<middleware::Middleware> middlewares{};  // the service's, outside recovery and error conversion
  // Threads for a registered service's blocking operations: started, and the bound they grow to.
  size_t workers = exec::kDefaultDriverServiceWorkers;
  size_t max_workers = exec::kDefaultMaxDriverServiceWorkers;
  UnaryPrefetch prefetch{};  // the service's, run as a unary call arrives (none: the call is queued at once)
  // The port against abuse (see door.h): connections in all (0: from the descriptor limit) and of one client
  // address (0: no cap), streams of one connection, stream resets per second of one address, bytes of one header
  // block, threads of the built-in blocking services (reflection, diagnostics), the door's relay threads (0:
  // min(cores, 4)) and the time a new connection has for its preface.
  size_t max_connections = 0;
  size_t max_connections_per_address = 256;
  size_t max_streams = 100;
  double max_resets_per_second = 100;
  size_t max_header_bytes = 64 * 1024;
  size_t max_threads = 64;
  size_t io_threads = 0;
  std::chrono::milliseconds preface_timeout{10000};
};

// Largest message for a configured limit in megabytes (16 MiB for 0 or less).
int64_t MaxMessageBytes(int64_t limit_mb);

class MetadataService;
class HealthService;
class Door;

class Server {
 public:
  // Fails only when the message catalogues cannot be loaded.
  static Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Register services here before Start.
  grpc::ServerBuilder& Builder() { return *builder_; }
  // The middleware chain; pass it as the unary hook of every service registered on Builder().
  const UnaryServerInterceptor& UnaryInterceptor() const { return chain_; }
  // The hook run before a unary call is queued; pass it beside UnaryInterceptor().
  const UnaryPrefetch& Prefetch() const { return opts_.prefetch; }
  // Keeps a registered service (or anything it needs) alive until the server has stopped.
  template <class T>
  void Own(std::unique_ptr<T> p) {
    owned_.push_back(std::shared_ptr<void>(std::move(p)));
  }

  // Listens (through the door) and serves; health reports serving.
  Error Start();
  // Health reports not serving, new calls are refused, running calls get until `ctx` ends, then are cancelled.
  // Safe to call more than once, and without Start.
  Error Stop(const Context& ctx);

  const Options& Opts() const { return opts_; }
  // The listening port (after Start).
  uint16_t Port() const { return static_cast<uint16_t>(port_); }
  // "host:port" as configured, the host bracketed when it holds a colon.
  std::string Address() const;
  // "grpc://host:port"; an empty or unspecified host becomes a local interface address.
  std::string Endpoint() const;

 private:
  explicit Server(Options opts);

  Options opts_;
  std::unique_ptr<grpc::ServerBuilder> builder_;
  UnaryServerInterceptor chain_;
  std::shared_ptr<MetadataService> metadata_;
  std::unique_ptr<HealthService> health_;  // behind chain_
  std::vector<std::shared_ptr<void>> owned_;
  std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;  // guarded by mu_ while starting and stopping
  bool stopped_ = false;                  // guarded by mu_
  std::unique_ptr<Door> door_;            // guarded by mu_ while starting and stopping
  std::mutex hand_mu_;
  bool taking_ = false;  // guarded by hand_mu_: the door may hand connections to server_
  int port_ = 0;
};
using ServerPtr = std::unique_ptr<Server>;

// The first global unicast address of the lowest-indexed running interface, IPv4 preferred; "127.0.0.1" when
// there is none.
std::string LocalInterfaceAddress();

}  // namespace dms::grpcserver

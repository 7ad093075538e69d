// The standard health service of the host's gRPC server, behind the server's unary middleware chain: Check runs
// through the chain like any unary method (so the token check applies), and Watch opens only after the same chain
// has let its request through.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"
#include "service/exec/exec.h"
#include "service/grpc/interceptor/interceptor.h"

namespace dms::grpcserver {

inline constexpr std::string_view kHealthCheckMethod = "/grpc.health.v1.Health/Check";
inline constexpr std::string_view kHealthWatchMethod = "/grpc.health.v1.Health/Watch";

class HealthService final : public ::grpc::health::v1::Health::CallbackService {
 public:
  using Status = ::grpc::health::v1::HealthCheckResponse::ServingStatus;

  // `chain` and `known` are borrowed from the server and outlive the service; `known` tells whether a service name
  // is served (the empty name stands for the whole server).
  HealthService(const UnaryServerInterceptor* chain, std::function<bool(const std::string&)> known);
  ~HealthService() override;

  void SetServing(bool serving);
  // Not serving for good; open watches get that answer and end.
  void Shutdown();

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* call, const ::grpc::health::v1::HealthCheckRequest* req,
                                  ::grpc::health::v1::HealthCheckResponse* reply) override;
  grpc::ServerWriteReactor<::grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* call, const ::grpc::health::v1::HealthCheckRequest* req) override;

  class Watcher;

 private:
  friend class Watcher;
  Status statusOf(const std::string& service) const;  // under mu_
  // Runs the chain for a call of `method` with `req`; the answer's status, the reply filled on success.
  grpc::Status through(const Context& ctx, std::string_view method, const ::grpc::health::v1::HealthCheckRequest& req,
                       ::grpc::health::v1::HealthCheckResponse* reply);

  const UnaryServerInterceptor* chain_;
  const std::function<bool(const std::string&)> known_;
  mutable std::mutex mu_;
  bool serving_ = false;         // guarded by mu_
  bool shutdown_ = false;        // guarded by mu_
  std::set<Watcher*> watchers_;  // guarded by mu_
  // The chain may block (the token check asks Redis): it runs here, not on gRPC's threads.
  exec::WorkerPool pool_;
};

}  // namespace dms::grpcserver

// The server side of DriverService: the operations an implementation supplies, the base that answers every
// operation it leaves out with status 12 "method X not implemented", and the gRPC service that connects both.
//
//   class Provider : public UnimplementedDriverServiceServer {
//     Error HealthCheck(const Context&, const ::driver::HealthCheckRequest&, ::driver::HealthCheckResponse*) override;
//     Error RunStream(const std::shared_ptr<DriverService_RunStreamServer>& s) override {
//       … attach s to the registry …
//       s->Start({.on_message = …, .on_end = …});
//       return nullptr;
//     }
//   };
//   Provider impl;
//   auto service = RegisterDriverServiceServer(builder, &impl, {.interceptor = hostChain, .prefetch = hostPrefetch});
//   // keep `service` and `impl` alive until the server has shut down
//
// Unary operations run on the service's worker pool and may block; their context ends when the call is cancelled.
// A stream operation also runs on the pool (on gRPC's thread when StreamSetUpNeverBlocks): it sets the stream up,
// calls Start (or Defer) and returns no error to keep the stream open; returning an error ends the stream with it
// (ToStatus), and returning without Start or Defer ends it with OK.
// Streams pass no interceptor.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "api/api.pb.h"
#include "apiclient/api/status.h"
#include "apiclient/api/unary.h"
#include "apiclient/driver/stream.h"
#include "driver/driver.grpc.pb.h"
#include "driver/driver.pb.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/exec/exec.h"

namespace dms::apiclient::driver {

// The generated messages (namespace ::driver) under a name that the enclosing namespace does not shadow.
namespace pb = ::driver;

// The server ends of the six streams: the service sends the first type and receives the second.
using DriverService_SchemaStreamServer = ServerStream<pb::SchemaRequest, pb::SchemaResult>;
using DriverService_StartStreamServer = ServerStream<pb::StartRequest, pb::StartResult>;
using DriverService_RunStreamServer = ServerStream<pb::RunRequest, pb::RunResult>;
using DriverService_WriteTagStreamServer = ServerStream<pb::RunRequest, pb::RunResult>;
using DriverService_BatchRunStreamServer = ServerStream<pb::BatchRunRequest, pb::BatchRunResult>;
using DriverService_DebugStreamServer = ServerStream<pb::Debug, pb::Debug>;

// The full method names.
inline constexpr std::string_view kHealthCheckMethod = "/driver.DriverService/HealthCheck";
inline constexpr std::string_view kEventMethod = "/driver.DriverService/Event";
inline constexpr std::string_view kCommandLogMethod = "/driver.DriverService/CommandLog";
inline constexpr std::string_view kUpdateTableDataMethod = "/driver.DriverService/UpdateTableData";
inline constexpr std::string_view kSchemaStreamMethod = "/driver.DriverService/SchemaStream";
inline constexpr std::string_view kStartStreamMethod = "/driver.DriverService/StartStream";
inline constexpr std::string_view kRunStreamMethod = "/driver.DriverService/RunStream";
inline constexpr std::string_view kWriteTagStreamMethod = "/driver.DriverService/WriteTagStream";
inline constexpr std::string_view kBatchRunStreamMethod = "/driver.DriverService/BatchRunStream";
inline constexpr std::string_view kDebugStreamMethod = "/driver.DriverService/DebugStream";
inline constexpr std::string_view kBatchCommandMethod = "/driver.DriverService/BatchCommand";
inline constexpr std::string_view kChangeCommandMethod = "/driver.DriverService/ChangeCommand";

// The operations of DriverService. An implementation derives from UnimplementedDriverServiceServer and overrides
// what it serves. A unary operation fills `reply` and returns no error, or returns the error the call fails with.
class DriverServiceServer {
 public:
  virtual ~DriverServiceServer() = default;

  virtual Error BatchCommand(const Context& ctx, const ::api::CreateRequest& req, ::api::Response* reply) = 0;
  virtual Error BatchRunStream(const std::shared_ptr<DriverService_BatchRunStreamServer>& stream) = 0;
  virtual Error ChangeCommand(const Context& ctx, const ::api::UpdateRequest& req, ::api::Response* reply) = 0;
  virtual Error CommandLog(const Context& ctx, const pb::Request& req, pb::Response* reply) = 0;
  virtual Error DebugStream(const std::shared_ptr<DriverService_DebugStreamServer>& stream) = 0;
  virtual Error Event(const Context& ctx, const pb::Request& req, pb::Response* reply) = 0;
  virtual Error HealthCheck(const Context& ctx, const pb::HealthCheckRequest& req, pb::HealthCheckResponse* reply) = 0;
  virtual Error RunStream(const std::shared_ptr<DriverService_RunStreamServer>& stream) = 0;
  virtual Error SchemaStream(const std::shared_ptr<DriverService_SchemaStreamServer>& stream) = 0;
  virtual Error StartStream(const std::shared_ptr<DriverService_StartStreamServer>& stream) = 0;
  virtual Error UpdateTableData(const Context& ctx, const pb::Request& req, pb::Response* reply) = 0;
  virtual Error WriteTagStream(const std::shared_ptr<DriverService_WriteTagStreamServer>& stream) = 0;

  // The command calls in the form that waits without holding a thread (a command waits for its driver): the
  // operation returns at once and calls `done` exactly once, from any thread, with the call's error or none, `reply`
  // then filled. The defaults run the forms above and hold the pool's thread meanwhile.
  virtual void BatchCommandAsync(const Context& ctx, const ::api::CreateRequest& req, ::api::Response* reply,
                                 std::function<void(Error)> done) {
    done(BatchCommand(ctx, req, reply));
  }
  virtual void ChangeCommandAsync(const Context& ctx, const ::api::UpdateRequest& req, ::api::Response* reply,
                                  std::function<void(Error)> done) {
    done(ChangeCommand(ctx, req, reply));
  }
  // The driver data calls in the same form (a call that waits for its turn holds no thread); the defaults run the
  // forms above.
  virtual void EventAsync(const Context& ctx, const pb::Request& req, pb::Response* reply,
                          std::function<void(Error)> done) {
    done(Event(ctx, req, reply));
  }
  virtual void CommandLogAsync(const Context& ctx, const pb::Request& req, pb::Response* reply,
                               std::function<void(Error)> done) {
    done(CommandLog(ctx, req, reply));
  }
  virtual void UpdateTableDataAsync(const Context& ctx, const pb::Request& req, pb::Response* reply,
                                    std::function<void(Error)> done) {
    done(UpdateTableData(ctx, req, reply));
  }

  // True when the stream operations never block (a wait is deferred with ServerStream::Defer): they then run on
  // gRPC's thread as the call arrives, instead of being queued for the pool.
  virtual bool StreamSetUpNeverBlocks() const { return false; }
};

// "method <name> not implemented" with status 12.
Error UnimplementedError(std::string_view method_name);

// Answers every operation with UnimplementedError.
class UnimplementedDriverServiceServer : public DriverServiceServer {
 public:
  Error BatchCommand(const Context& ctx, const ::api::CreateRequest& req, ::api::Response* reply) override;
  Error BatchRunStream(const std::shared_ptr<DriverService_BatchRunStreamServer>& stream) override;
  Error ChangeCommand(const Context& ctx, const ::api::UpdateRequest& req, ::api::Response* reply) override;
  Error CommandLog(const Context& ctx, const pb::Request& req, pb::Response* reply) override;
  Error DebugStream(const std::shared_ptr<DriverService_DebugStreamServer>& stream) override;
  Error Event(const Context& ctx, const pb::Request& req, pb::Response* reply) override;
  Error HealthCheck(const Context& ctx, const pb::HealthCheckRequest& req, pb::HealthCheckResponse* reply) override;
  Error RunStream(const std::shared_ptr<DriverService_RunStreamServer>& stream) override;
  Error SchemaStream(const std::shared_ptr<DriverService_SchemaStreamServer>& stream) override;
  Error StartStream(const std::shared_ptr<DriverService_StartStreamServer>& stream) override;
  Error UpdateTableData(const Context& ctx, const pb::Request& req, pb::Response* reply) override;
  Error WriteTagStream(const std::shared_ptr<DriverService_WriteTagStreamServer>& stream) override;
};

struct DriverServiceOptions {
  // Runs around every unary call (none: the implementation is called directly).
  api::UnaryServerInterceptor interceptor;
  // Threads that run the operations; calls beyond them wait in order, up to `queue_limit`, and the rest are
  // refused with RESOURCE_EXHAUSTED "server busy".
  std::size_t workers = 16;
  // The bound the pool grows to while every thread waits (commands waiting for their drivers); below workers:
  // a fixed pool.
  std::size_t max_workers = 0;
  std::size_t queue_limit = exec::kDefaultWorkQueue;
  // Runs on gRPC's thread as a unary call arrives, before it waits for a thread (none: the call is queued at once).
  // A call that finds the pool full is refused without it.
  api::UnaryPrefetch prefetch{};
};

// The gRPC service bound to an implementation. Register it on a ServerBuilder; it and the implementation must
// outlive the server (shut the server down first: that waits for the operations still running).
class DriverServiceHandler final : public pb::DriverService::CallbackService {
 public:
  DriverServiceHandler(DriverServiceServer* impl, DriverServiceOptions opts = {});
  ~DriverServiceHandler() override;

 private:
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* call, const pb::HealthCheckRequest* req,
                                        pb::HealthCheckResponse* reply) override;
  grpc::ServerUnaryReactor* Event(grpc::CallbackServerContext* call, const pb::Request* req,
                                  pb::Response* reply) override;
  grpc::ServerUnaryReactor* CommandLog(grpc::CallbackServerContext* call, const pb::Request* req,
                                       pb::Response* reply) override;
  grpc::ServerUnaryReactor* UpdateTableData(grpc::CallbackServerContext* call, const pb::Request* req,
                                            pb::Response* reply) override;
  grpc::ServerUnaryReactor* BatchCommand(grpc::CallbackServerContext* call, const ::api::CreateRequest* req,
                                         ::api::Response* reply) override;
  grpc::ServerUnaryReactor* ChangeCommand(grpc::CallbackServerContext* call, const ::api::UpdateRequest* req,
                                          ::api::Response* reply) override;
  grpc::ServerBidiReactor<pb::SchemaResult, pb::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext* call) override;
  grpc::ServerBidiReactor<pb::StartResult, pb::StartRequest>* StartStream(grpc::CallbackServerContext* call) override;
  grpc::ServerBidiReactor<pb::RunResult, pb::RunRequest>* RunStream(grpc::CallbackServerContext* call) override;
  grpc::ServerBidiReactor<pb::RunResult, pb::RunRequest>* WriteTagStream(grpc::CallbackServerContext* call) override;
  grpc::ServerBidiReactor<pb::BatchRunResult, pb::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext* call) override;
  grpc::ServerBidiReactor<pb::Debug, pb::Debug>* DebugStream(grpc::CallbackServerContext* call) override;

  // Runs `invoke` on the pool behind the interceptor, once the prefetch has queued the call, and finishes the call
  // with its answer, at once or when a pending answer is delivered.
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* serve(
      grpc::CallbackServerContext* call, const Req* req, Resp* reply, std::string_view method,
      std::function<api::UnaryReply(DriverServiceServer*, const Context&, const Req&)> invoke);
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* serveUnary(grpc::CallbackServerContext* call, const Req* req, Resp* reply,
                                       std::string_view method,
                                       Error (DriverServiceServer::*op)(const Context&, const Req&, Resp*));
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* serveLater(grpc::CallbackServerContext* call, const Req* req, Resp* reply,
                                       std::string_view method,
                                       void (DriverServiceServer::*op)(const Context&, const Req&, Resp*,
                                                                       std::function<void(Error)>));
  template <class Stream>
  auto serveStream(grpc::CallbackServerContext* call, std::string_view method,
                   Error (DriverServiceServer::*op)(const std::shared_ptr<Stream>&));

  DriverServiceServer* const impl_;
  const api::UnaryServerInterceptor interceptor_;
  const api::UnaryPrefetch prefetch_;
  std::unique_ptr<exec::WorkerPool> pool_;
};

// Registers the replies the host's error conversion gives a failed unary call of this service: a driver.Response
// for the methods declared with it, an api.Response for the others. Done by RegisterDriverServiceServer too;
// once per process.
void RegisterFailureReplies();

// Makes the service for `impl` and registers it on `builder` (with RegisterFailureReplies); keep the result until
// the server has shut down.
std::unique_ptr<DriverServiceHandler> RegisterDriverServiceServer(grpc::ServerBuilder& builder,
                                                                  DriverServiceServer* impl,
                                                                  DriverServiceOptions opts = {});

using DriverServiceClient = pb::DriverService::StubInterface;

// A client of DriverService over one connection.
inline std::unique_ptr<pb::DriverService::Stub> NewDriverServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::DriverService::NewStub(conn);
}

}  // namespace dms::apiclient::driver

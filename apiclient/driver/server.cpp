/*
 * Serves the driver service over gRPC's callback API while running the operations on a bounded
 * worker pool. A unary call gets a context and a self-deleting reactor, may pass through a
 * prefetch, and is then queued; the worker runs the interceptor and the operation, and the answer
 * ends the reactor at once or when a pending reply completes. A stream call opens a stream and
 * runs its operation on the pool, or directly when the implementation says its set-up never
 * blocks. A call that the pool does not take is answered with RESOURCE_EXHAUSTED. The
 * implementation is held by plain pointer and must outlive the handler.
 */
#include "apiclient/driver/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/exec/tsan.h"
#include "service/grpc/middleware/middleware.h"

namespace dms::apiclient::driver {

const Error ErrStreamClosed = errors::Plain("stream is closed");

namespace {
// Every worker is busy and the queue is full.
constexpr std::string_view kServerBusy = "server busy";
}  // namespace

// fetch_add returns the value before the increment, so concurrent callers get different marks: 1,
// then 2, then 3. Counting from 1 leaves 0 free.
uint64_t NextStreamMark() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

Error StreamCancelledError() { return api::NewStatusError(grpc::StatusCode::CANCELLED, "context canceled"); }

// Builds two contexts for one call: `lean` has only the cancellation and deadline, and `full` is
// derived from it with the metadata, method name and peer added. The one cancel function therefore
// ends both.
StreamContexts NewStreamContexts(grpc::CallbackServerContext* call, std::string_view full_method) {
  // Background contexts are all alike and never end: one node serves every call.
  static const Context kBase = Context::Background();
  const auto deadline = call->deadline();
  std::pair<Context, CancelFunc> lean;
  // gRPC reports a call without a deadline as the largest time point. This branch keeps that value
  // out of the arithmetic below and makes a context without a deadline.
  if (deadline == std::chrono::system_clock::time_point::max()) {
    lean = Context::WithCancel(kBase);
  } else {
    // The deadline is carried over to the context's clock as time left: one 5 seconds ahead
    // becomes Clock::now() plus 5 seconds. If it has already passed, `left` is negative and the
    // new deadline lies in the past too.
    const auto left = deadline - std::chrono::system_clock::now();
    lean = Context::WithDeadline(kBase, Clock::now() + std::chrono::duration_cast<Clock::duration>(left));
  }
  Metadata md;
  // Keys and values are copied because gRPC's string_refs only point into memory owned by the
  // call. The keys are lower-cased for lookup; taking each character as unsigned char matters,
  // since tolower is undefined for negative values.
  for (const auto& [k, v] : call->client_metadata()) {
    std::string key(k.data(), k.size());
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    md.emplace(std::move(key), std::string(v.data(), v.size()));
  }
  // Metadata and values share the cancellation of the node below them.
  Context full = lean.first.WithIncomingMetadata(std::move(md))
                     .WithValue(std::string(api::kFullMethodKey), std::string(full_method))
                     .WithValue(std::string(api::kPeerKey), grpcserver::PeerOf(call->peer()));
  // `lean.first` may be moved out only now, after `full` has been derived from it.
  return {std::move(full), std::move(lean.first), std::move(lean.second)};
}

// For calls that need just one context: the separate lean handle is dropped, and the cancel
// function still ends the full context.
std::pair<Context, CancelFunc> CallContext(grpc::CallbackServerContext* call, std::string_view full_method) {
  StreamContexts c = NewStreamContexts(call, full_method);
  return {std::move(c.full), std::move(c.cancel)};
}

// For "Event" the message reads "method Event not implemented".
Error UnimplementedError(std::string_view method_name) {
  return api::NewStatusError(grpc::StatusCode::UNIMPLEMENTED,
                             "method " + std::string(method_name) + " not implemented");
}

// These defaults answer at once and leave the request, reply or stream untouched. A stream
// default's error takes the same way as a real operation's: serveStream passes it to
// OperationReturned.
Error UnimplementedDriverServiceServer::BatchCommand(const Context&, const ::api::CreateRequest&, ::api::Response*) {
  return UnimplementedError("BatchCommand");
}
Error UnimplementedDriverServiceServer::BatchRunStream(const std::shared_ptr<DriverService_BatchRunStreamServer>&) {
  return UnimplementedError("BatchRunStream");
}
Error UnimplementedDriverServiceServer::ChangeCommand(const Context&, const ::api::UpdateRequest&, ::api::Response*) {
  return UnimplementedError("ChangeCommand");
}
Error UnimplementedDriverServiceServer::CommandLog(const Context&, const pb::Request&, pb::Response*) {
  return UnimplementedError("CommandLog");
}
Error UnimplementedDriverServiceServer::DebugStream(const std::shared_ptr<DriverService_DebugStreamServer>&) {
  return UnimplementedError("DebugStream");
}
Error UnimplementedDriverServiceServer::Event(const Context&, const pb::Request&, pb::Response*) {
  return UnimplementedError("Event");
}
Error UnimplementedDriverServiceServer::HealthCheck(const Context&, const pb::HealthCheckRequest&,
                                                    pb::HealthCheckResponse*) {
  return UnimplementedError("HealthCheck");
}
Error UnimplementedDriverServiceServer::RunStream(const std::shared_ptr<DriverService_RunStreamServer>&) {
  return UnimplementedError("RunStream");
}
Error UnimplementedDriverServiceServer::SchemaStream(const std::shared_ptr<DriverService_SchemaStreamServer>&) {
  return UnimplementedError("SchemaStream");
}
Error UnimplementedDriverServiceServer::StartStream(const std::shared_ptr<DriverService_StartStreamServer>&) {
  return UnimplementedError("StartStream");
}
Error UnimplementedDriverServiceServer::UpdateTableData(const Context&, const pb::Request&, pb::Response*) {
  return UnimplementedError("UpdateTableData");
}
Error UnimplementedDriverServiceServer::WriteTagStream(const std::shared_ptr<DriverService_WriteTagStreamServer>&) {
  return UnimplementedError("WriteTagStream");
}

namespace {

// Ends the call's context when the call is cancelled or over.
class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryReactor(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  // Finish from any thread: the reply and this reactor go over to the reactions.
  void End(grpc::Status st) {
    // The release mark must come before Finish. Once Finish is called, OnDone may run on another
    // thread and delete this object, so nothing here may touch a member afterwards.
    exec::TsanRelease(this);
    Finish(std::move(st));
  }
  // Cancellation only ends the context, so that the operation can notice it. The reactor is still
  // not finished: End must follow as for any other call, or OnDone would not come.
  void OnCancel() override {
    const exec::TsanReaction mark(this);
    cancel_();
  }
  // The last reaction of the call, and the one place where the reactor made in `serve` is freed.
  // Cancelling here ends the context of a call that finished normally too; after a cancelled call
  // `cancel_` runs a second time, so it must bear repeated calls.
  void OnDone() override {
    const exec::TsanReaction mark(this);
    cancel_();
    exec::TsanCallServed();
    delete this;
  }

 private:
  const CancelFunc cancel_;
};

// Puts a hook's reply into the method's reply: the same type moves over, another type is read through its bytes.
template <class Resp>
grpc::Status FillReply(google::protobuf::Message* got, Resp* reply) {
  // No message and no error counts as success, and the reply goes out as gRPC made it.
  if (got == nullptr) return grpc::Status::OK;
  // Swapping takes over the contents without going through the wire format; `got` is left with the
  // reply's former contents and is thrown away by its owner.
  if (auto* same = dynamic_cast<Resp*>(got)) {
    reply->Swap(same);
    return grpc::Status::OK;
  }
  // Bytes of another type are matched by field number and wire type, not by field name, so a
  // successful parse does not prove that the two types mean the same.
  if (!reply->ParseFromString(got->SerializeAsString())) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "reply of type " + got->GetTypeName() + " does not read as " + reply->GetTypeName());
  }
  return grpc::Status::OK;
}

}  // namespace

// The hooks are moved out of `opts` one by one, which leaves the plain pool settings in it
// readable for the last initializer.
DriverServiceHandler::DriverServiceHandler(DriverServiceServer* impl, DriverServiceOptions opts)
    : impl_(impl),
      interceptor_(std::move(opts.interceptor)),
      prefetch_(std::move(opts.prefetch)),
      pool_(std::make_unique<exec::WorkerPool>(exec::kDriverServiceThread, opts.workers, opts.max_workers,
                                               opts.queue_limit)) {}

DriverServiceHandler::~DriverServiceHandler() = default;

// The common path of the unary methods. `invoke` adapts one operation to the form "context and
// request in, UnaryReply out", so that interception, queueing and finishing are written once. Each
// path through it must reach the reactor's End exactly once: without it the call never completes,
// and a second one would finish a call that may already be gone.
template <class Req, class Resp>
grpc::ServerUnaryReactor* DriverServiceHandler::serve(
    grpc::CallbackServerContext* call, const Req* req, Resp* reply, std::string_view method,
    std::function<api::UnaryReply(DriverServiceServer*, const Context&, const Req&)> invoke) {
  // The reactor gets its own copy of the cancel function, because the context moves on into the
  // queued job while cancellation may come at any time.
  auto [call_ctx, cancel] = CallContext(call, method);
  auto* reactor = new UnaryReactor(cancel);
  // The call may be cancelled before it is finished (while its prefetch is under way): OnCancel then reads what
  // was made here.
  exec::TsanRelease(reactor);
  // Runs on gRPC's thread, or on the one that answers the prefetch: it only submits.
  auto queue = [this, reactor, req, reply, method, invoke = std::move(invoke)](Context ctx) {
    const bool queued = pool_->TrySubmit([this, ctx = std::move(ctx), reactor, req, reply, method, invoke] {
      DriverServiceServer* impl = impl_;
      // The handler borrows `invoke` from the job's closure, so it may be called only while the
      // job is running.
      api::UnaryHandler handler = [impl, &invoke](const Context& c,
                                                  const google::protobuf::Message& m) -> api::UnaryReply {
        // An interceptor may pass on a message other than the one received, so the type is checked
        // at run time; a mismatch becomes an INTERNAL error.
        const Req* typed = dynamic_cast<const Req*>(&m);
        if (typed == nullptr) {
          return {nullptr,
                  api::NewStatusError(grpc::StatusCode::INTERNAL, "unexpected request type " + m.GetTypeName())};
        }
        return invoke(impl, c, *typed);
      };
      api::UnaryReply got;
      if (interceptor_) {
        // The interceptor decides whether and when to call the handler; what it returns, and not
        // what the handler returned, is the answer to the call.
        got = interceptor_(ctx, *req, api::UnaryServerInfo{impl, method}, handler);
      } else {
        got = handler(ctx, *req);
      }
      // The reactor and `reply` live until the call is finished.
      auto finish = [reactor, reply](api::UnaryReply r) {
        // An error takes precedence over a reply. `r` owns the message, which stays alive until
        // FillReply has taken its contents.
        grpc::Status st = r.err ? api::ToStatus(r.err) : FillReply(r.reply.get(), reply);
        reactor->End(std::move(st));
      };
      // The pending reply takes `finish` with it, and the worker goes back to the pool instead of
      // waiting for the answer. The call then ends on the path that completes the reply.
      if (got.pending) return got.pending->Deliver(std::move(finish));
      finish(std::move(got));
    });
    // A refused job never runs, so its End cannot come from the worker and is made here.
    if (!queued) reactor->End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kServerBusy)));
  };
  // A full pool refuses the call at once, with nothing asked on its behalf.
  if (prefetch_ && !pool_->Full()) {
    prefetch_(call_ctx, std::move(queue));
  } else {
    queue(std::move(call_ctx));
  }
  // The job may have called End already. gRPC holds back such an early Finish until the reactor is
  // returned, so the pointer is still valid here.
  return reactor;
}

// For operations that block until they have an answer; the worker is occupied for the whole time.
template <class Req, class Resp>
grpc::ServerUnaryReactor* DriverServiceHandler::serveUnary(grpc::CallbackServerContext* call, const Req* req,
                                                           Resp* reply, std::string_view method,
                                                           Error (DriverServiceServer::*op)(const Context&, const Req&,
                                                                                            Resp*)) {
  return serve<Req, Resp>(call, req, reply, method,
                          [op](DriverServiceServer* impl, const Context& c, const Req& r) -> api::UnaryReply {
                            // The operation fills a message of its own instead of gRPC's reply.
                            // The interceptor can thus inspect or replace it, and whatever was
                            // half filled before an error is dropped.
                            auto out = std::make_unique<Resp>();
                            if (Error err = (impl->*op)(c, r, out.get())) return {nullptr, err};
                            return {std::move(out), nullptr};
                          });
}

// For operations that answer through a callback, possibly from another thread and after they have
// returned. The operation must call back exactly once. It must also copy the context if it needs
// it after returning, because the reference leads into a job that is then over.
template <class Req, class Resp>
grpc::ServerUnaryReactor* DriverServiceHandler::serveLater(
    grpc::CallbackServerContext* call, const Req* req, Resp* reply, std::string_view method,
    void (DriverServiceServer::*op)(const Context&, const Req&, Resp*, std::function<void(Error)>)) {
  return serve<Req, Resp>(call, req, reply, method,
                          [op](DriverServiceServer* impl, const Context& c, const Req& r) -> api::UnaryReply {
                            // An answer given before the operation returns goes back as a plain reply, as a
                            // blocking operation's would; a later one completes the pending reply.
                            struct Early {
                              std::mutex mu;
                              bool returned = false;                 // guarded by mu
                              std::optional<api::UnaryReply> reply;  // guarded by mu
                            };
                            auto early = std::make_shared<Early>();
                            auto pending = std::make_shared<api::PendingReply>();
                            // A std::function has to be copyable and a unique_ptr is not, so the
                            // owner of the reply sits behind a shared_ptr that the callback can
                            // capture.
                            auto out = std::make_shared<std::unique_ptr<Resp>>(std::make_unique<Resp>());
                            // The raw pointer is taken before the call because the callback may
                            // empty `out` while the operation is still running.
                            Resp* raw = out->get();
                            (impl->*op)(c, r, raw, [early, pending, out](Error err) {
                              api::UnaryReply reply;
                              if (err) {
                                reply.err = std::move(err);
                              } else {
                                reply.reply = std::move(*out);
                              }
                              {
                                // The lock settles the race between the callback and the return.
                                // If the callback comes first, `returned` is false and the answer
                                // is parked in `early`; if the return comes first, the answer goes
                                // to `pending`. Complete is called after the lock is released, so
                                // finishing the call does not run under `mu`.
                                std::lock_guard<std::mutex> l(early->mu);
                                if (!early->returned) {
                                  early->reply = std::move(reply);
                                  return;
                                }
                              }
                              pending->Complete(std::move(reply));
                            });
                            std::lock_guard<std::mutex> l(early->mu);
                            // From here on a callback takes the pending path, so an answer not
                            // parked by now cannot be lost between the two.
                            early->returned = true;
                            if (early->reply) return std::move(*early->reply);
                            return {nullptr, nullptr, std::move(pending)};
                          });
}

// The common path of the stream methods. Whether the operation runs here, runs on a worker or is
// refused, its outcome is reported through OperationReturned, once per stream.
template <class Stream>
auto DriverServiceHandler::serveStream(grpc::CallbackServerContext* call, std::string_view method,
                                       Error (DriverServiceServer::*op)(const std::shared_ptr<Stream>&)) {
  auto [stream, reactor] = Stream::Open(call, method);
  // Running on gRPC's thread saves the hop to a worker and cannot be refused by a full pool, but
  // an operation that blocked here would hold up that thread.
  if (impl_->StreamSetUpNeverBlocks()) {
    // gRPC keeps the reactor's first read or finish until the reactor is handed back.
    stream->OperationReturned((impl_->*op)(stream));
    return reactor;
  }
  // `stream = stream` makes a real copy of the shared pointer, since a structured binding cannot
  // be captured by name in C++17. The copy keeps the stream alive until the job has run.
  if (!pool_->TrySubmit([impl = impl_, stream = stream, op] { stream->OperationReturned((impl->*op)(stream)); })) {
    stream->OperationReturned(api::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kServerBusy)));
  }
  return reactor;
}

// The one unary method served by the blocking form, so a slow health check holds a worker.
grpc::ServerUnaryReactor* DriverServiceHandler::HealthCheck(grpc::CallbackServerContext* call,
                                                            const pb::HealthCheckRequest* req,
                                                            pb::HealthCheckResponse* reply) {
  return serveUnary(call, req, reply, kHealthCheckMethod, &DriverServiceServer::HealthCheck);
}
// Like the other serveLater methods, this uses the Async form of the operation, so a driver's late
// answer ties up no worker.
grpc::ServerUnaryReactor* DriverServiceHandler::Event(grpc::CallbackServerContext* call, const pb::Request* req,
                                                      pb::Response* reply) {
  return serveLater(call, req, reply, kEventMethod, &DriverServiceServer::EventAsync);
}
grpc::ServerUnaryReactor* DriverServiceHandler::CommandLog(grpc::CallbackServerContext* call, const pb::Request* req,
                                                           pb::Response* reply) {
  return serveLater(call, req, reply, kCommandLogMethod, &DriverServiceServer::CommandLogAsync);
}
grpc::ServerUnaryReactor* DriverServiceHandler::UpdateTableData(grpc::CallbackServerContext* call,
                                                                const pb::Request* req, pb::Response* reply) {
  return serveLater(call, req, reply, kUpdateTableDataMethod, &DriverServiceServer::UpdateTableDataAsync);
}
grpc::ServerUnaryReactor* DriverServiceHandler::BatchCommand(grpc::CallbackServerContext* call,
                                                             const ::api::CreateRequest* req, ::api::Response* reply) {
  return serveLater(call, req, reply, kBatchCommandMethod, &DriverServiceServer::BatchCommandAsync);
}
grpc::ServerUnaryReactor* DriverServiceHandler::ChangeCommand(grpc::CallbackServerContext* call,
                                                              const ::api::UpdateRequest* req, ::api::Response* reply) {
  return serveLater(call, req, reply, kChangeCommandMethod, &DriverServiceServer::ChangeCommandAsync);
}
// The reactor's first type is what the server reads and the second what it writes. The roles are
// therefore turned round: this side sends SchemaRequest and receives SchemaResult from the peer
// that opened the stream. The other request and result streams work the same way.
grpc::ServerBidiReactor<pb::SchemaResult, pb::SchemaRequest>* DriverServiceHandler::SchemaStream(
    grpc::CallbackServerContext* call) {
  return serveStream<DriverService_SchemaStreamServer>(call, kSchemaStreamMethod, &DriverServiceServer::SchemaStream);
}
grpc::ServerBidiReactor<pb::StartResult, pb::StartRequest>* DriverServiceHandler::StartStream(
    grpc::CallbackServerContext* call) {
  return serveStream<DriverService_StartStreamServer>(call, kStartStreamMethod, &DriverServiceServer::StartStream);
}
grpc::ServerBidiReactor<pb::RunResult, pb::RunRequest>* DriverServiceHandler::RunStream(
    grpc::CallbackServerContext* call) {
  return serveStream<DriverService_RunStreamServer>(call, kRunStreamMethod, &DriverServiceServer::RunStream);
}
// The message types are those of RunStream; only the method name and the operation differ.
grpc::ServerBidiReactor<pb::RunResult, pb::RunRequest>* DriverServiceHandler::WriteTagStream(
    grpc::CallbackServerContext* call) {
  return serveStream<DriverService_WriteTagStreamServer>(call, kWriteTagStreamMethod,
                                                         &DriverServiceServer::WriteTagStream);
}
grpc::ServerBidiReactor<pb::BatchRunResult, pb::BatchRunRequest>* DriverServiceHandler::BatchRunStream(
    grpc::CallbackServerContext* call) {
  return serveStream<DriverService_BatchRunStreamServer>(call, kBatchRunStreamMethod,
                                                         &DriverServiceServer::BatchRunStream);
}
// Both directions carry the same message type.
grpc::ServerBidiReactor<pb::Debug, pb::Debug>* DriverServiceHandler::DebugStream(grpc::CallbackServerContext* call) {
  return serveStream<DriverService_DebugStreamServer>(call, kDebugStreamMethod, &DriverServiceServer::DebugStream);
}

namespace {

// Works for any reply type with these four fields. Its result is typed as the base Message, so
// each instantiation has the same signature and can be registered for its type.
template <class Reply>
std::unique_ptr<google::protobuf::Message> failureReply(const grpcserver::middleware::FailureReply& f) {
  auto r = std::make_unique<Reply>();
  r->set_status(false);
  r->set_code(f.code);
  r->set_info(f.info);
  r->set_detail(f.detail);
  return r;
}

}  // namespace

// The once flag lets several servers be registered in one process while the replies are registered
// a single time; a concurrent caller waits until that is done.
void RegisterFailureReplies() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace mw = grpcserver::middleware;
    mw::RegisterFailureReply(pb::Response::descriptor()->full_name(), failureReply<pb::Response>);
    // Every other method answers the platform's common reply, as BatchCommand and ChangeCommand declare it.
    mw::RegisterFailureReply("", failureReply<::api::Response>);
  });
}

// The builder keeps only a plain pointer to the service, so the caller must hold the returned
// handler, and `impl` with it, for as long as the server built from it exists. The failure replies
// are registered first, so they are in place before the service can take a call.
std::unique_ptr<DriverServiceHandler> RegisterDriverServiceServer(grpc::ServerBuilder& builder,
                                                                  DriverServiceServer* impl,
                                                                  DriverServiceOptions opts) {
  RegisterFailureReplies();
  auto service = std::make_unique<DriverServiceHandler>(impl, std::move(opts));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace dms::apiclient::driver

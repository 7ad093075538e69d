/*
 * Answers Check and Watch by running each request through the unary chain on the service's own
 * pool, then reading the serving state under mu_. Check finishes its call from the pool task.
 * Watch uses the same pass only to decide whether the stream may go on, then registers a Watcher,
 * which SetServing and Shutdown push to. Where both locks are held, the service's mu_ is taken
 * before the watcher's. A watcher has one write in flight at a time and is deleted once both of
 * its owners have let go.
 */
#include "service/grpc/health.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "service/exec/tsan.h"
#include "service/grpc/status/status.h"

namespace dms::grpcserver {

namespace pb = ::grpc::health::v1;

namespace {

std::pair<Context, CancelFunc> callContext(grpc::CallbackServerContext* call, std::string_view method) {
  Metadata md;
  for (const auto& [k, v] : call->client_metadata()) {
    std::string key(k.data(), k.size());
    // The chain looks keys up in lower case ("authorization"), so they are stored that way.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    md.emplace(std::move(key), std::string(v.data(), v.size()));
  }
  Context base = Context::Background()
                     .WithIncomingMetadata(std::move(md))
                     .WithValue(std::string(kFullMethodKey), std::string(method))
                     .WithValue(std::string(kPeerKey), PeerOf(call->peer()));
  const auto deadline = call->deadline();
  // The maximum time point means the client set no deadline; there is no remaining time to
  // convert, only a cancel to offer.
  if (deadline == std::chrono::system_clock::time_point::max()) return Context::WithCancel(base);
  const auto left = deadline - std::chrono::system_clock::now();
  // The deadline moves from the system clock to Clock by its remaining time: one 3 s ahead becomes
  // Clock::now() + 3 s, and one already past gives a context that has expired from the start.
  return Context::WithDeadline(base, Clock::now() + std::chrono::duration_cast<Clock::duration>(left));
}

}  // namespace

// One open watch: the current status first, then each change; ends when the client goes or the server shuts down.
class HealthService::Watcher final : public grpc::ServerWriteReactor<pb::HealthCheckResponse> {
 public:
  Watcher(HealthService* svc, std::string service) : svc_(svc), service_(std::move(service)) {}

  // Called with svc_->mu_ held.
  void Push(Status status, bool last) {
    std::lock_guard<std::mutex> l(mu_);
    if (finished_) return;
    // Only the newest status is kept while a write is in flight: if SERVING and then NOT_SERVING
    // arrive meanwhile, the client gets just NOT_SERVING. last_ in turn stays set once any push
    // has set it.
    pending_ = status;
    last_ = last_ || last;
    if (!writing_) writeLocked();
  }
  void End(grpc::Status st) {
    std::lock_guard<std::mutex> l(mu_);
    finishLocked(std::move(st));
  }

  void OnWriteDone(bool ok) override {
    const exec::TsanReaction mark(this);
    std::lock_guard<std::mutex> l(mu_);
    writing_ = false;
    if (!ok) {
      finishLocked(grpc::Status(grpc::StatusCode::CANCELLED, "watch ended"));
      return;
    }
    // A waiting status goes out before the stream may end, so the NOT_SERVING pushed by Shutdown
    // is written first and the write after which nothing is pending finishes the call.
    if (pending_) {
      writeLocked();
    } else if (last_) {
      finishLocked(grpc::Status::OK);
    }
  }
  void OnCancel() override {
    const exec::TsanReaction mark(this);
    End(grpc::Status(grpc::StatusCode::CANCELLED, "watch cancelled"));
  }
  void OnDone() override {
    const exec::TsanReaction mark(this);
    {
      // The entry must go before Release, or SetServing could push to a deleted watcher. Erasing
      // one that was never registered does nothing.
      std::lock_guard<std::mutex> l(svc_->mu_);
      svc_->watchers_.erase(this);
    }
    exec::TsanRelease(svc_);  // the server's shutdown returns after this, and then the service goes
    exec::TsanCallServed();
    Release();
  }
  // Two owners: gRPC until OnDone, and the task that checks the call.
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  bool Finished() {
    std::lock_guard<std::mutex> l(mu_);
    return finished_;
  }

  const std::string& Service() const { return service_; }

 private:
  // gRPC reads reply_ until OnWriteDone, so it is refilled only when no write is in flight;
  // callers check or clear writing_ first.
  void writeLocked() {
    if (!pending_ || finished_) return;
    reply_.set_status(*pending_);
    pending_.reset();
    writing_ = true;
    exec::TsanRelease(this);
    StartWrite(&reply_);
  }
  // A reactor may be finished only once. Cancellation, a failed write, a refusal and shutdown can
  // all get here, and the first one sets the status.
  void finishLocked(grpc::Status st) {
    if (finished_) return;
    finished_ = true;
    exec::TsanRelease(this);
    Finish(std::move(st));
  }

  HealthService* const svc_;
  const std::string service_;
  std::mutex mu_;
  pb::HealthCheckResponse reply_;  // guarded by mu_ while no write is in flight
  std::optional<Status> pending_;  // guarded by mu_
  bool writing_ = false;           // guarded by mu_
  bool last_ = false;              // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  std::atomic<int> refs_{2};
};

HealthService::HealthService(const UnaryServerInterceptor* chain, std::function<bool(const std::string&)> known)
    : chain_(chain), known_(std::move(known)), pool_(exec::kGrpcHealthThread, 2, 256) {}

// Pool tasks use `this`, so the pool is stopped before any member is destroyed.
HealthService::~HealthService() { pool_.Stop(); }

HealthService::Status HealthService::statusOf(const std::string& service) const {
  // known_ runs with mu_ held, so it must not call back into SetServing or Shutdown, which take
  // the same non-recursive mutex. The empty name skips the lookup.
  if (!service.empty() && !known_(service)) return pb::HealthCheckResponse::SERVICE_UNKNOWN;
  return serving_ && !shutdown_ ? pb::HealthCheckResponse::SERVING : pb::HealthCheckResponse::NOT_SERVING;
}

void HealthService::SetServing(bool serving) {
  std::lock_guard<std::mutex> l(mu_);
  if (shutdown_) return;
  serving_ = serving;
  // Each watcher gets the status of its own service, so one watching an unknown name is told
  // SERVICE_UNKNOWN whatever `serving` is. Holding mu_ keeps the set stable, as OnDone needs it to
  // erase.
  for (Watcher* w : watchers_) w->Push(statusOf(w->Service()), false);
}

void HealthService::Shutdown() {
  std::lock_guard<std::mutex> l(mu_);
  if (shutdown_) return;
  shutdown_ = true;
  for (Watcher* w : watchers_) w->Push(pb::HealthCheckResponse::NOT_SERVING, true);
}

grpc::Status HealthService::through(const Context& ctx, std::string_view method, const pb::HealthCheckRequest& req,
                                    pb::HealthCheckResponse* reply) {
  UnaryHandler handler = [this](const Context&, const google::protobuf::Message& m) -> UnaryReply {
    const auto* typed = dynamic_cast<const pb::HealthCheckRequest*>(&m);
    auto out = std::make_unique<pb::HealthCheckResponse>();
    std::lock_guard<std::mutex> l(mu_);
    const Status st = statusOf(typed != nullptr ? typed->service() : std::string());
    if (st == pb::HealthCheckResponse::SERVICE_UNKNOWN) {
      return {nullptr, NewStatusError(grpc::StatusCode::NOT_FOUND, "unknown service")};
    }
    out->set_status(st);
    return {std::move(out), nullptr};
  };
  // An empty hook cannot be called, so the handler is then run directly.
  UnaryReply got = *chain_ ? (*chain_)(ctx, req, UnaryServerInfo{this, method}, handler) : handler(ctx, req);
  if (got.err) return ToStatus(got.err);
  if (got.reply == nullptr) return grpc::Status::OK;
  // The chain may return a reply of another type; only a real HealthCheckResponse may be swapped
  // into the caller's message.
  if (auto* same = dynamic_cast<pb::HealthCheckResponse*>(got.reply.get())) {
    reply->Swap(same);
    return grpc::Status::OK;
  }
  // The chain answered in the handler's place (a refusal turned into an ordinary reply).
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "health check refused");
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* call, const pb::HealthCheckRequest* req,
                                               pb::HealthCheckResponse* reply) {
  auto* reactor = call->DefaultReactor();
  auto [ctx, cancel] = callContext(call, kHealthCheckMethod);
  // req and reply stay valid until the reactor finishes, so the task may use the pointers; Finish
  // must therefore come after the last use of both.
  if (!pool_.TrySubmit([this, ctx = ctx, cancel = cancel, req, reply, reactor] {
        grpc::Status st = through(ctx, kHealthCheckMethod, *req, reply);
        cancel();
        reactor->Finish(std::move(st));
      })) {
    cancel();
    reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "server busy"));
  }
  return reactor;
}

grpc::ServerWriteReactor<pb::HealthCheckResponse>* HealthService::Watch(grpc::CallbackServerContext* call,
                                                                        const pb::HealthCheckRequest* req) {
  // The call may end before the check ran: the task takes copies, and the watcher lives until both are done.
  auto* w = new Watcher(this, req->service());
  auto [ctx, cancel] = callContext(call, kHealthWatchMethod);
  if (!pool_.TrySubmit([this, ctx = ctx, cancel = cancel, req = *req, w] {
        pb::HealthCheckResponse first;
        grpc::Status st = through(ctx, kHealthWatchMethod, req, &first);
        cancel();
        // An unknown service is watched too: it may appear later.
        if (!st.ok() && st.error_code() != grpc::StatusCode::NOT_FOUND) {
          // NOT_FOUND is the handler's own answer for an unknown name, reached only after the
          // chain let the request in; other errors end the watch.
          w->End(std::move(st));
        } else {
          // Reading the status and registering happen under one lock, so no change can slip
          // between them; `first` may be stale by now and is not sent. The Finished check keeps
          // out a watcher whose OnDone may already have run and would never erase it. If the call
          // ends just after the check, OnDone waits for mu_ and then removes the entry.
          std::lock_guard<std::mutex> l(mu_);
          if (!w->Finished()) {
            watchers_.insert(w);
            w->Push(statusOf(w->Service()), shutdown_);
          }
        }
        w->Release();
      })) {
    cancel();
    w->End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "server busy"));
    // The task will never run, so its share of the watcher is dropped here; gRPC's share lasts
    // until OnDone.
    w->Release();
  }
  exec::TsanRelease(w);
  return w;
}

}  // namespace dms::grpcserver

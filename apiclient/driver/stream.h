// The server end of one bidirectional stream of DriverService, built on a gRPC callback reactor so that an open
// stream pins no thread.
//
// The driver opens the stream, the service asks and the driver answers:
//   - Send(msg) queues one request for the driver; it may be called from any thread at any time. Messages leave
//     whole and in the order of the Send calls, one write at a time. Once the stream is over Send returns
//     ErrStreamClosed and touches nothing of the finished call.
//   - Start(handler) begins reading: handler.on_message gets every message the driver sends, in order, and
//     handler.on_end is called exactly once when reading is over: with no error when the driver closed its
//     sending side (the call then ends with status OK), or with the failure (cancelled call, broken connection,
//     or the error the service ended the stream with).
// Both callbacks run on gRPC's threads and must not block; the next message is read after on_message returns.
//
// The handle is shared: whoever keeps it (the registry of connected instances) may hold it past the end of the
// call; it then only answers ErrStreamClosed.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "apiclient/api/status.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/exec/tsan.h"

namespace dms::apiclient::driver {

// What Send answers once a stream is over (or never was).
extern const Error ErrStreamClosed;

// The error on_end receives for a stream that was cancelled or whose connection broke.
Error StreamCancelledError();

// One process-wide order of stream openings and of the events a service places among them (an entry's
// removal, say): every call answers a larger number than all calls before it.
uint64_t NextStreamMark();

// The context of one served call: its incoming metadata (lower-case keys), the full method name and peer under
// api::kFullMethodKey / api::kPeerKey, the call's deadline when it has one. It ends when the cancel func runs.
std::pair<Context, CancelFunc> CallContext(grpc::CallbackServerContext* call, std::string_view full_method);

// The same for a stream, with `lean`: the call's cancellation and deadline alone, on which `full` adds the
// metadata and values. Both end together; a stream keeps only `lean` once it is set up.
struct StreamContexts {
  Context full;
  Context lean;
  CancelFunc cancel;
};
StreamContexts NewStreamContexts(grpc::CallbackServerContext* call, std::string_view full_method);

template <class Out, class In>
class ServerStream final : public std::enable_shared_from_this<ServerStream<Out, In>> {
 public:
  using OutMessage = Out;  // sent by the service
  using InMessage = In;    // sent by the driver

  struct Handler {
    std::function<void(In)> on_message;
    std::function<void(Error)> on_end;
  };

  // Creates the stream end of a newly opened call and the reactor to hand back to gRPC. Used by the service.
  // `full_method` must outlive the stream (the service's method names are constants).
  static std::pair<std::shared_ptr<ServerStream>, grpc::ServerBidiReactor<In, Out>*> Open(
      grpc::CallbackServerContext* call, std::string_view full_method) {
    std::shared_ptr<ServerStream> s(new ServerStream(call, full_method));
    auto* r = new Reactor(s);
    s->reactor_ = r;
    exec::TsanRelease(r);  // gRPC runs the reactions, maybe on another thread
    return {s, r};
  }

  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // The stream's context: incoming metadata, method; it ends when reading is over. From Start on it keeps only
  // its end (and deadline): an open stream does not hold its metadata.
  dms::Context Context() const {
    std::lock_guard<std::mutex> l(mu_);
    return ctx_;
  }
  std::string_view Method() const { return method_; }
  // The driver's end of the call ("ipv4:127.0.0.1:50432"), kept for the stream's whole life.
  const std::string& Peer() const { return peer_; }
  // Taken when gRPC handed the call over, before the service's operation is queued or run.
  uint64_t Opened() const { return opened_; }

  // Queues `msg` for the driver. ErrStreamClosed once the stream is over or closing.
  Error Send(Out msg) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_ || reactor_ == nullptr) return ErrStreamClosed;
    queue_.push_back(std::move(msg));
    if (writing_) return nullptr;
    writing_ = true;
    const Out* next = &queue_.front();
    Reactor* r = reactor_;
    l.unlock();
    // The reactor lives until OnDone, which cannot come while a write is in flight.
    exec::TsanRelease(r);
    r->StartWrite(next);
    return nullptr;
  }

  // Begins reading with `h`. Call at most once; later calls are ignored. When the service has already ended
  // the stream, h.on_end is called at once with that end.
  void Start(Handler h) {
    std::unique_lock<std::mutex> l(mu_);
    if (started_) return;
    started_ = true;
    if (finish_requested_ || reactor_ == nullptr) {
      Error end = finish_status_.ok() ? StreamCancelledError() : api::FromStatus(finish_status_);
      l.unlock();
      if (h.on_end) h.on_end(end);
      return;
    }
    handler_ = std::move(h);
    // Dropped outside the lock.
    dms::Context setup = std::exchange(ctx_, std::move(lean_));
    // Outside a reaction nothing keeps the reactor from its OnDone: hold back any Finish until the read is
    // issued, as a write in flight does.
    starting_read_ = true;
    Reactor* r = reactor_;
    l.unlock();
    exec::TsanRelease(r);
    r->StartRead(&read_msg_);
    l.lock();
    starting_read_ = false;
    const bool finish_now = finish_requested_ && !finish_called_ && !writing_ && !sending_headers_;
    if (finish_now) finish_called_ = true;
    grpc::Status st = finish_status_;
    l.unlock();
    if (finish_now) {
      exec::TsanRelease(r);
      r->Finish(st);
    }
  }

  // Sends the response headers ahead of any message and calls `done` once they have gone (true), or once they
  // could not go because the call is over (false; the stream is then Closed). A call its driver cancelled before
  // the server got to it is over at once, although the stream hears of the cancel only later: this is how the
  // set-up of such a stream learns of it. Call at most once, before Start and before any Send.
  void SendHeaders(std::function<void(bool)> done) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_ || reactor_ == nullptr || headers_started_) {
      if (!headers_started_) closed_ = true;
      l.unlock();
      done(false);
      return;
    }
    headers_started_ = true;
    sending_headers_ = true;
    headers_done_ = std::move(done);
    Reactor* r = reactor_;
    l.unlock();
    // The reactor lives until OnDone, which cannot come while the headers are in flight (Finish waits for them).
    exec::TsanRelease(r);
    r->StartSendInitialMetadata();
  }

  // Whether Send refuses messages now.
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  // Closed, or the call is known to be cancelled although the stream's reactions have yet to hear of it.
  bool Ended() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_ || reactor_ == nullptr || call_->IsCancelled();
  }

  // The set-up goes on after the stream operation has returned (it waits for something without holding a
  // thread): the stream then stays open until Start, or until OperationReturned is called again with an error.
  void Defer() {
    std::lock_guard<std::mutex> l(mu_);
    deferred_ = true;
  }

  // Called by the service when the implementation's stream operation has returned: a stream that was never
  // started (nor deferred) ends now with `err` (OK for none); a started or deferred one ends with `err` when there
  // is one, else it stays open until the driver ends it.
  void OperationReturned(Error err) {
    std::unique_lock<std::mutex> l(mu_);
    if ((started_ || deferred_) && !err) return;
    bool finish_now = requestFinishLocked(api::ToStatus(err));
    Reactor* r = reactor_;
    grpc::Status st = finish_status_;
    l.unlock();
    if (finish_now) {
      exec::TsanRelease(r);
      r->Finish(st);
    }
  }

 private:
  class Reactor final : public grpc::ServerBidiReactor<In, Out> {
   public:
    explicit Reactor(std::shared_ptr<ServerStream> s) : s_(std::move(s)) {}
    void OnReadDone(bool ok) override {
      const exec::TsanReaction mark(this);
      s_->onReadDone(ok);
    }
    void OnWriteDone(bool ok) override {
      const exec::TsanReaction mark(this);
      s_->onWriteDone(ok);
    }
    void OnSendInitialMetadataDone(bool ok) override {
      const exec::TsanReaction mark(this);
      s_->onHeadersSent(ok);
    }
    void OnCancel() override {
      const exec::TsanReaction mark(this);
      s_->onCancel();
    }
    void OnDone() override {
      const exec::TsanReaction mark(this);
      s_->onDone();
      exec::TsanCallServed();
      delete this;
    }

   private:
    std::shared_ptr<ServerStream> s_;  // keeps the stream's state alive for the reactions
  };

  ServerStream(grpc::CallbackServerContext* call, std::string_view method)
      : call_(call), method_(method), peer_(call->peer()), opened_(NextStreamMark()) {
    StreamContexts c = NewStreamContexts(call, method_);
    ctx_ = std::move(c.full);
    lean_ = std::move(c.lean);
    cancel_ = std::move(c.cancel);
  }

  // Marks the stream as finishing with `st`; true when the caller must call Finish now (no write in flight).
  bool requestFinishLocked(grpc::Status st) {
    closed_ = true;
    if (finish_requested_) return false;
    finish_requested_ = true;
    finish_status_ = std::move(st);
    if (writing_ || starting_read_ || sending_headers_) return false;
    finish_called_ = true;
    return true;
  }

  void onReadDone(bool ok) {
    if (ok) {
      if (handler_.on_message) handler_.on_message(std::move(read_msg_));
      read_msg_.Clear();
      std::unique_lock<std::mutex> l(mu_);
      if (!finish_called_) {
        Reactor* r = reactor_;
        l.unlock();
        exec::TsanRelease(r);
        r->StartRead(&read_msg_);
        return;
      }
      // The service ended the stream while we were delivering: treat as the end of reading.
    }
    std::unique_lock<std::mutex> l(mu_);
    Error end;
    if (finish_requested_ && !finish_status_.ok()) {
      end = api::FromStatus(finish_status_);
    } else if (cancelled_ || call_->IsCancelled()) {
      end = StreamCancelledError();
    }
    // Queued messages still go out before the final status; new ones are refused.
    bool finish_now = requestFinishLocked(grpc::Status::OK);
    Reactor* r = reactor_;
    grpc::Status st = finish_status_;
    // Taken under the lock that onDone also takes, so the hand-over is ordered for every observer.
    std::function<void(Error)> on_end = std::move(handler_.on_end);
    l.unlock();
    if (finish_now) {
      exec::TsanRelease(r);
      r->Finish(st);
    }
    cancel_();
    if (on_end) on_end(end);
  }

  void onWriteDone(bool ok) {
    std::unique_lock<std::mutex> l(mu_);
    queue_.pop_front();
    if (!ok) {
      // No later write can succeed on this call.
      closed_ = true;
      queue_.clear();
    }
    if (!queue_.empty()) {
      const Out* next = &queue_.front();
      Reactor* r = reactor_;
      l.unlock();
      exec::TsanRelease(r);
      r->StartWrite(next);
      return;
    }
    writing_ = false;
    bool finish_now = finish_requested_ && !finish_called_ && !starting_read_ && !sending_headers_;
    if (finish_now) finish_called_ = true;
    Reactor* r = reactor_;
    grpc::Status st = finish_status_;
    l.unlock();
    if (finish_now) {
      exec::TsanRelease(r);
      r->Finish(st);
    }
  }

  void onHeadersSent(bool ok) {
    std::unique_lock<std::mutex> l(mu_);
    sending_headers_ = false;
    if (!ok) closed_ = true;  // the call is over: nothing more goes out
    const bool finish_now = finish_requested_ && !finish_called_ && !writing_ && !starting_read_;
    if (finish_now) finish_called_ = true;
    Reactor* r = reactor_;
    grpc::Status st = finish_status_;
    std::function<void(bool)> done = std::move(headers_done_);
    l.unlock();
    if (finish_now) {
      exec::TsanRelease(r);
      r->Finish(st);
    }
    if (done) done(ok);
  }

  void onCancel() {
    {
      std::lock_guard<std::mutex> l(mu_);
      cancelled_ = true;
      closed_ = true;
    }
    cancel_();
  }

  void onDone() {
    Handler h;
    std::function<void(bool)> headers;
    {
      std::lock_guard<std::mutex> l(mu_);
      reactor_ = nullptr;
      closed_ = true;
      queue_.clear();
      // No reaction runs after OnDone: drop the handler so captured handles do not keep this alive.
      h = std::move(handler_);
      handler_ = Handler{};
      headers = std::move(headers_done_);
    }
    cancel_();
  }

  grpc::CallbackServerContext* const call_;  // valid until OnDone
  const std::string_view method_;
  const std::string peer_;
  const uint64_t opened_;
  dms::Context ctx_;   // guarded by mu_
  dms::Context lean_;  // guarded by mu_; ctx_ from Start on
  CancelFunc cancel_;

  mutable std::mutex mu_;
  Reactor* reactor_ = nullptr;  // guarded by mu_; null once the call is over
  // A list, not a deque: an idle stream (nearly all of them) then holds no buffer.
  std::list<Out> queue_;           // guarded by mu_; the front is in flight while writing_
  bool writing_ = false;           // guarded by mu_
  bool started_ = false;           // guarded by mu_
  bool deferred_ = false;          // guarded by mu_
  bool starting_read_ = false;     // guarded by mu_; Start is issuing the first read
  bool headers_started_ = false;   // guarded by mu_
  bool sending_headers_ = false;   // guarded by mu_; SendHeaders' headers are in flight
  bool closed_ = false;            // guarded by mu_; Send refuses
  bool cancelled_ = false;         // guarded by mu_
  bool finish_requested_ = false;  // guarded by mu_
  bool finish_called_ = false;     // guarded by mu_
  grpc::Status finish_status_;     // guarded by mu_
  // SendHeaders' callback, until the headers have gone or failed.
  std::function<void(bool)> headers_done_;  // guarded by mu_

  // Read side: touched only by Start (before the first read) and by the read reactions, which never overlap.
  Handler handler_;
  In read_msg_;
};

}  // namespace dms::apiclient::driver

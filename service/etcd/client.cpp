#include "service/etcd/client.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "etcdserverpb/rpc.grpc.pb.h"
#include "service/exec/exec.h"
#include "service/exec/tsan.h"
#include "service/logger/logger.h"

namespace dms::etcd {

namespace pb = etcdserverpb;

namespace {

constexpr std::string_view kClosedText = "etcd client closed";
constexpr std::string_view kLeaseNotFound = "etcdserver: requested lease not found";

std::chrono::system_clock::time_point toSystem(Clock::time_point t) {
  auto left = t - Clock::now();
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

// The server-side texts of a token that lapsed or predates an auth change; a fresh token cures both.
bool tokenStale(const std::string& m) {
  return m.find("invalid auth token") != std::string::npos ||
         m.find("revision of auth store is old") != std::string::npos;
}
bool tokenStale(const grpc::Status& st) { return tokenStale(st.error_message()); }

// Hides `secret` should a peer ever echo it back.
std::string scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 6)) {
    text.replace(p, secret.size(), "******");
  }
  return text;
}

KeyValue fromPb(const pb::KeyValue& kv) {
  KeyValue out;
  out.Key = kv.key();
  out.Value = kv.value();
  out.CreateRevision = kv.create_revision();
  out.ModRevision = kv.mod_revision();
  out.Version = kv.version();
  out.Lease = kv.lease();
  return out;
}

bool isIPv4(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::string stripScheme(std::string ep) {
  for (std::string_view s : {"http://", "https://"}) {
    if (ep.rfind(s, 0) == 0) ep.erase(0, s.size());
  }
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  return ep;
}

// One endpoint goes through the name resolver; several IPv4 endpoints become one address list that the channel
// tries in order. A list with host names uses its first entry only.
std::string targetOf(const std::vector<std::string>& endpoints) {
  std::vector<std::string> eps;
  for (const auto& e : endpoints) {
    std::string s = stripScheme(e);
    if (!s.empty()) eps.push_back(std::move(s));
  }
  if (eps.empty()) return {};
  if (eps.size() == 1) return "dns:///" + eps[0];
  bool all_v4 = std::all_of(eps.begin(), eps.end(), [](const std::string& e) {
    auto colon = e.rfind(':');
    return colon != std::string::npos && isIPv4(e.substr(0, colon));
  });
  if (!all_v4) return "dns:///" + eps[0];
  std::string t = "ipv4:";
  for (size_t i = 0; i < eps.size(); ++i) t += (i ? "," : "") + eps[i];
  return t;
}

}  // namespace

class Core;

// Counts itself among its core's live streams from construction to the very end of destruction: as the first
// base of every stream it goes last, after the stream's call context has let go of the channel.
class StreamBase {
 public:
  explicit StreamBase(Core* core);
  virtual ~StreamBase();
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;
  // Ends the stream because the client closes.
  virtual void StopByClose() = 0;

 protected:
  Core* const core_;
};

// What the client and its streams share. Owned by the client alone, so that it and its channel go on the
// owner's thread: Close() waits until every stream object is destroyed, and a stream only borrows it. A gRPC
// callback thread that let go of the last channel would shut the callback queue down under its own feet.
class Core {
 public:
  Core(std::shared_ptr<grpc::Channel> ch, Config cfg)
      : channel_(std::move(ch)),
        cfg_(std::move(cfg)),
        kv_(pb::KV::NewStub(channel_)),
        lease_(pb::Lease::NewStub(channel_)),
        watch_(pb::Watch::NewStub(channel_)),
        auth_(pb::Auth::NewStub(channel_)) {}

  // Sets the call's deadline from ctx and attaches the token.
  void Prepare(const Context& ctx, grpc::ClientContext& cc, bool with_deadline = true) {
    if (with_deadline) {
      if (auto dl = ctx.Deadline()) cc.set_deadline(toSystem(*dl));
    }
    std::lock_guard<std::mutex> g(token_mu_);
    if (!token_.empty()) cc.AddMetadata("token", token_);
  }

  Error StatusError(const Context& ctx, const grpc::Status& st) const {
    if (ctx.Done()) return errors::New(std::string(ctx.ErrText()));
    if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return errors::New("context deadline exceeded");
    std::string msg = st.error_message();
    if (msg.empty()) msg = "etcd call failed with status " + std::to_string(static_cast<int>(st.error_code()));
    return errors::New(scrub(std::move(msg), cfg_.Password));
  }

  // Runs one unary call under ctx; a stale token is renewed once.
  template <class Fn>
  Error Unary(const Context& ctx, Fn&& fn) {
    if (closed_.load()) return errors::New(std::string(kClosedText));
    for (int attempt = 0;; ++attempt) {
      if (ctx.Done()) return errors::New(std::string(ctx.ErrText()));
      grpc::ClientContext cc;
      Prepare(ctx, cc);
      grpc::Status st;
      {
        DoneRegistration reg = ctx.OnDone([&cc] { cc.TryCancel(); });
        st = fn(&cc);
      }
      if (st.ok()) return nullptr;
      if (attempt == 0 && !cfg_.Username.empty() && tokenStale(st)) {
        if (Error e = Authenticate(ctx, false)) return e;
        continue;
      }
      return StatusError(ctx, st);
    }
  }

  // Fetches a token with the configured credentials. `wait_ready` holds the call until the channel is up, which
  // makes it the connection probe as well.
  Error Authenticate(const Context& ctx, bool wait_ready) {
    pb::AuthenticateRequest req;
    req.set_name(cfg_.Username);
    req.set_password(cfg_.Password);
    pb::AuthenticateResponse resp;
    grpc::ClientContext cc;
    if (auto dl = ctx.Deadline()) cc.set_deadline(toSystem(*dl));
    cc.set_wait_for_ready(wait_ready);
    grpc::Status st;
    {
      DoneRegistration reg = ctx.OnDone([&cc] { cc.TryCancel(); });
      st = auth_->Authenticate(&cc, req, &resp);
    }
    if (!st.ok()) return StatusError(ctx, st);
    SetToken(resp.token());
    return nullptr;
  }

  void SetToken(std::string token) {
    std::lock_guard<std::mutex> g(token_mu_);
    token_ = std::move(token);
  }

  // Waits until the channel is up: a cheap read held until the channel is ready. Any answer of the server, even
  // a refusal, proves the connection.
  Error Probe(const Context& ctx) {
    pb::RangeRequest req;
    req.set_key(std::string(1, '\0'));
    req.set_limit(1);
    req.set_count_only(true);
    pb::RangeResponse resp;
    grpc::ClientContext cc;
    if (auto dl = ctx.Deadline()) cc.set_deadline(toSystem(*dl));
    cc.set_wait_for_ready(true);
    grpc::Status st;
    {
      DoneRegistration reg = ctx.OnDone([&cc] { cc.TryCancel(); });
      st = kv_->Range(&cc, req, &resp);
    }
    switch (st.error_code()) {
      case grpc::StatusCode::UNAVAILABLE:
      case grpc::StatusCode::DEADLINE_EXCEEDED:
      case grpc::StatusCode::CANCELLED:
        return StatusError(ctx, st);
      default:
        return nullptr;
    }
  }

  ~Core() { Close(); }

  bool Register(const std::shared_ptr<StreamBase>& s) {
    std::lock_guard<std::mutex> g(streams_mu_);
    if (closed_.load()) return false;
    streams_[s.get()] = s;
    return true;
  }
  void Unregister(StreamBase* s) {
    std::lock_guard<std::mutex> g(streams_mu_);
    streams_.erase(s);
  }

  void Born() {
    std::lock_guard<std::mutex> g(streams_mu_);
    ++live_;
  }
  // The stream's last touch of the core: once the lock is released the owner may destroy it.
  void Gone() {
    std::lock_guard<std::mutex> g(streams_mu_);
    if (--live_ == 0) streams_cv_.notify_all();
  }

  // Ends every stream and returns once all stream objects are destroyed. Must not run on a stream's callback.
  void Close() {
    std::vector<std::shared_ptr<StreamBase>> live;
    {
      std::lock_guard<std::mutex> g(streams_mu_);
      if (!closed_.exchange(true)) {
        for (auto& [p, w] : streams_) {
          if (auto s = w.lock()) live.push_back(std::move(s));
        }
      }
    }
    for (auto& s : live) s->StopByClose();
    live.clear();  // outside the lock: this may destroy a stream
    {
      std::unique_lock<std::mutex> lock(streams_mu_);
      streams_cv_.wait(lock, [&] { return live_ == 0; });
    }
  }

  bool Closed() const { return closed_.load(); }

  std::shared_ptr<grpc::Channel> channel_;
  const Config cfg_;
  std::unique_ptr<pb::KV::Stub> kv_;
  std::unique_ptr<pb::Lease::Stub> lease_;
  std::unique_ptr<pb::Watch::Stub> watch_;
  std::unique_ptr<pb::Auth::Stub> auth_;

 private:
  std::mutex token_mu_;
  std::string token_;  // guarded by token_mu_

  std::atomic<bool> closed_{false};
  std::mutex streams_mu_;
  std::condition_variable streams_cv_;
  std::map<StreamBase*, std::weak_ptr<StreamBase>> streams_;  // started and not done; guarded by streams_mu_
  int live_ = 0;                                              // stream objects in existence; guarded by streams_mu_
};

StreamBase::StreamBase(Core* core) : core_(core) { core_->Born(); }
StreamBase::~StreamBase() { core_->Gone(); }

namespace {

// The life of one bidirectional stream: started, then ended by its context, by the client's close, or by the
// peer. A hold keeps the stream open while writes may still be started from outside gRPC's reactions; `on_end`
// is called once, only after the start succeeded. Lock order: Core's stream lock, then mu_.
template <class Req, class Resp>
class Stream : public StreamBase,
               public grpc::ClientBidiReactor<Req, Resp>,
               public std::enable_shared_from_this<Stream<Req, Resp>> {
 public:
  Stream(Core* core, EndCallback on_end) : StreamBase(core), on_end_(std::move(on_end)) {}

  void StopByClose() override { stop(errors::New(std::string(kClosedText)), false); }

 protected:
  // Starts the call and waits for the start to be confirmed by onStarted() or refused.
  Error run(const Context& ctx) {
    self_ = this->shared_from_this();
    if (!core_->Register(self_)) {
      self_.reset();
      return errors::New(std::string(kClosedText));
    }
    core_->Prepare(ctx, cc_, false);
    begin();
    this->AddHold();
    this->StartRead(&resp_);
    // Registered before the call starts so that OnDone always finds it set.
    ctx_reg_ = ctx.OnDone([this] { stop(nullptr, true); });
    exec::TsanRelease(this);
    this->StartCall();

    std::unique_lock<std::mutex> lock(mu_);
    ctx.Wait(lock, cv_, [&] { return started_ || start_err_ || done_; });
    if (started_) return nullptr;
    abandoned_ = true;
    Error err = start_err_ ? start_err_ : errors::New(std::string(ctx.Done() ? ctx.ErrText() : kClosedText));
    lock.unlock();
    stop(nullptr, false);
    return err;
  }

  // Writes the opening request(s) through startWrite before the call starts.
  virtual void begin() = 0;
  // Handles one response; returns false to end the stream (after fail()).
  virtual bool handle(const Resp& resp) = 0;

  // Starts a write unless the stream is ending. At most one write is in flight by construction of the callers.
  void startWrite(const Req& req) {
    std::lock_guard<std::mutex> g(mu_);
    if (finishing_) return;
    req_ = req;
    exec::TsanRelease(this);
    this->StartWrite(&req_);
  }

  void markStarted() {
    std::lock_guard<std::mutex> g(mu_);
    started_ = true;
    cv_.notify_all();
  }

  // The stream is lost for `why`: refuses the start or becomes the loss reported to on_end.
  void fail(Error why) { stop(std::move(why), false); }

  bool ending() {
    std::lock_guard<std::mutex> g(mu_);
    return finishing_;
  }

  grpc::ClientContext cc_;

 private:
  void stop(Error why, bool by_ctx) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (by_ctx) ctx_ended_ = true;
      if (why && !end_err_) end_err_ = why;
      if (!started_ && why && !start_err_) {
        start_err_ = why;
        cv_.notify_all();
      }
      if (finishing_) return;
      finishing_ = true;
    }
    cc_.TryCancel();
    exec::TsanRelease(this);
    this->RemoveHold();
  }

  void OnReadDone(bool ok) override {
    const exec::TsanReaction mark(this);
    if (!ok) {
      stop(nullptr, false);
      return;
    }
    if (!handle(resp_)) return;
    std::lock_guard<std::mutex> g(mu_);
    if (finishing_) return;
    exec::TsanRelease(this);
    this->StartRead(&resp_);
  }

  void OnReadInitialMetadataDone(bool) override { const exec::TsanReaction mark(this); }
  void OnWriteDone(bool) override { const exec::TsanReaction mark(this); }

  void OnDone(const grpc::Status& st) override {
    const exec::TsanReaction mark(this);
    ctx_reg_.Release();
    onDone();
    Error report;
    bool call = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
      if (!started_) {
        if (!start_err_) start_err_ = st.ok() ? errors::New("etcd stream ended") : core_->StatusError({}, st);
        cv_.notify_all();
      } else if (!abandoned_) {
        call = true;
        if (end_err_) {
          report = end_err_;
        } else if (!ctx_ended_) {
          report = st.ok() ? errors::New("etcd stream ended") : core_->StatusError({}, st);
        }
      }
    }
    if (call && on_end_) on_end_(report);
    core_->Unregister(this);
    auto keep = std::move(self_);  // may be the last reference
  }

 protected:
  // Extra clean-up run first in OnDone (timers).
  virtual void onDone() {}

 private:
  EndCallback on_end_;
  Req req_;
  Resp resp_;
  DoneRegistration ctx_reg_;
  std::shared_ptr<StreamBase> self_;  // keeps the stream alive until OnDone

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;    // guarded by mu_
  bool finishing_ = false;  // hold removed, no more writes; guarded by mu_
  bool done_ = false;       // guarded by mu_
  bool abandoned_ = false;  // the starter gave up; nothing is reported; guarded by mu_
  bool ctx_ended_ = false;  // guarded by mu_
  Error start_err_;         // guarded by mu_
  Error end_err_;           // guarded by mu_
};

class KeepAliveStream final : public Stream<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse> {
 public:
  KeepAliveStream(Core* core, int64_t lease, EndCallback on_end) : Stream(core, std::move(on_end)), lease_(lease) {}

  Error Start(const Context& ctx) { return run(ctx); }

 private:
  void begin() override {
    {
      exec::TsanOpening opening;
      core_->lease_->async()->LeaseKeepAlive(&cc_, this);
    }
    renew();
  }

  void renew() {
    pb::LeaseKeepAliveRequest req;
    req.set_id(lease_);
    startWrite(req);
  }

  bool handle(const pb::LeaseKeepAliveResponse& resp) override {
    if (resp.ttl() <= 0) {
      fail(errors::New(std::string(kLeaseNotFound)));
      return false;
    }
    markStarted();
    auto every = std::chrono::milliseconds(std::max<int64_t>(resp.ttl() * 1000 / 3, 100));
    std::weak_ptr<Stream> weak = weak_from_this();
    // Registered under the lock so that a stream ending now cannot miss the timer it has to cancel.
    std::lock_guard<std::mutex> g(timer_mu_);
    if (done_) return true;
    timer_ = exec::TimerQueue::Shared().After(every, [weak] {
      if (auto s = weak.lock()) static_cast<KeepAliveStream*>(s.get())->renew();
    });
    return true;
  }

  void onDone() override {
    std::lock_guard<std::mutex> g(timer_mu_);
    done_ = true;
    exec::TimerQueue::Shared().Cancel(timer_);
  }

  const int64_t lease_;
  std::mutex timer_mu_;
  uint64_t timer_ = 0;  // guarded by timer_mu_
  bool done_ = false;   // guarded by timer_mu_
};

// The pauses of a lost watch before its next attempt: doubling from the first to the last, each one drawn from the
// upper half of its step so that many watchers do not come back in step.
constexpr auto kFirstRetry = std::chrono::milliseconds(200);
constexpr auto kLastRetry = std::chrono::milliseconds(5000);
// The bound of a read or login made while a watch resumes.
constexpr auto kResumeCallLimit = std::chrono::seconds(30);

std::string rangeKey(const std::string& key, const std::string& range_end) {
  return !range_end.empty() && key.empty() ? std::string(1, '\0') : key;
}

class WatchSession;

// One stream of a watch: asks for the watch from one revision on and hands what the server sends to its session.
// Owns itself from Start to the end of OnDone; the session only borrows it.
class WatchAttempt final : public StreamBase,
                           public grpc::ClientBidiReactor<pb::WatchRequest, pb::WatchResponse>,
                           public std::enable_shared_from_this<WatchAttempt> {
 public:
  WatchAttempt(Core* core, std::shared_ptr<WatchSession> session) : StreamBase(core), session_(std::move(session)) {}

  void Start(const Context& ctx, pb::WatchRequest create);
  // Ends the stream (also before Start); OnDone follows.
  void Cancel() { cc_.TryCancel(); }
  void StopByClose() override { Cancel(); }

 private:
  void OnReadInitialMetadataDone(bool) override { const exec::TsanReaction mark(this); }
  void OnWriteDone(bool) override { const exec::TsanReaction mark(this); }
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& st) override;

  std::shared_ptr<WatchSession> session_;
  grpc::ClientContext cc_;
  pb::WatchRequest req_;
  pb::WatchResponse resp_;
  std::shared_ptr<WatchAttempt> self_;  // set by Start, dropped at the end of OnDone
  Error why_;                           // why the server cancelled the watch; reactions only
  int64_t compacted_ = 0;               // the compaction revision the server reported; reactions only
};

// A unary call a resuming watch makes (a read of its keys, a login). A reactor rather than a completion function:
// gRPC is done with the call when OnDone runs, so once the object is gone the client may go too.
class ResumeCall final : public StreamBase, public grpc::ClientUnaryReactor {
 public:
  using Done = std::function<void(ResumeCall&, const grpc::Status&)>;
  explicit ResumeCall(Core* core) : StreamBase(core) {}
  void StopByClose() override { cc.TryCancel(); }

  // `bind` hands this reactor to its RPC; `done` runs in OnDone. Keeps `self` until then.
  template <class Bind>
  void Run(std::shared_ptr<ResumeCall> self, Bind bind, Done done) {
    self_ = std::move(self);
    done_ = std::move(done);
    bind(this);
    exec::TsanRelease(this);
    StartCall();
  }

  grpc::ClientContext cc;
  pb::RangeRequest range;
  pb::RangeResponse range_resp;
  pb::AuthenticateRequest auth;
  pb::AuthenticateResponse auth_resp;

 private:
  void OnReadInitialMetadataDone(bool) override { const exec::TsanReaction mark(this); }
  void OnDone(const grpc::Status& st) override {
    const exec::TsanReaction mark(this);
    auto done = std::move(done_);
    done(*this, st);
    auto keep = std::move(self_);  // may be the last reference
  }

  Done done_;
  std::shared_ptr<ResumeCall> self_;
};

// A watch that outlives its streams. It knows the watched keys and the revisions of their last changes (read when
// it starts, kept current by the events), so a lost stream resumes from the first revision not yet reported, and
// a compacted one is made good by reading the keys again and reporting the difference. Before a lost stream
// resumes, the server must show that it is on the history watched: its cluster id is the last one seen, and the
// watched keys as of the last revision reported are the ones known. A server that is not (a new data directory,
// behind or ahead, another cluster) has all its keys reported, every other known key as deleted, and is watched
// from that read on; one that cannot tell (that revision compacted) has the difference reported. One step runs at a
// time: a stream, a call (read or login), or the pause before the next attempt. No step starts while mu_ is held by the
// caller of gRPC, since gRPC may run a reaction on the starting thread.
class WatchSession final : public StreamBase, public std::enable_shared_from_this<WatchSession> {
 public:
  WatchSession(Core* core, std::string key, bool prefix, WatchCallback on_events, EndCallback on_end)
      : StreamBase(core),
        key_(std::move(key)),
        range_end_(prefix ? PrefixEnd(key_) : std::string()),
        on_events_(std::move(on_events)),
        on_end_(std::move(on_end)) {}

  // Reads the keys as they were just before revision `from` (now, when 0), starts the first stream and returns
  // once the server created it, or with why it did not; nothing is reported then.
  Error Start(const Context& ctx, int64_t from);
  void StopByClose() override { stop(errors::New(std::string(kClosedText)), false); }

  // From the session's stream.
  void created(uint64_t cluster);
  void events(const pb::WatchResponse& resp);
  void streamDone(Error why, int64_t compacted);

 private:
  enum class Step { kNone, kStream, kCall, kPause };

  void stop(Error why, bool by_ctx);
  // Starts the next step, or ends the session when it is ending. Takes mu_.
  void next();
  void launch(std::unique_lock<std::mutex>& lock);
  void readAgain(std::unique_lock<std::mutex>& lock);
  void checkHistory(std::unique_lock<std::mutex>& lock);
  void login(std::unique_lock<std::mutex>& lock);
  // Makes `call` the running step (releasing `lock`): `bind` hands it to its RPC, `done` takes its outcome.
  template <class Bind>
  void startCall(std::unique_lock<std::mutex>& lock, const std::shared_ptr<ResumeCall>& call, Bind bind,
                 void (WatchSession::*done)(ResumeCall&, const grpc::Status&));
  void pause(std::unique_lock<std::mutex>& lock, const Error& why);
  void readDone(ResumeCall& call, const grpc::Status& st);
  void checkDone(ResumeCall& call, const grpc::Status& st);
  // The running call is over: true when the session is ending, which this then finishes (releasing `lock`).
  bool callOver(std::unique_lock<std::mutex>& lock);
  // Whether `cluster` (0: not told) is another cluster than the last one seen; remembers it. Under mu_.
  bool otherCluster(uint64_t cluster);
  void loginDone(ResumeCall& call, const grpc::Status& st);
  // Reports the end (when the first stream was created) and lets go of the session. Called with no step running,
  // as the last thing its caller does with the session; releases `lock`.
  void finish(std::unique_lock<std::mutex>& lock);
  void deliver(const std::vector<WatchEvent>& events) {
    if (!events.empty() && on_events_) on_events_(events);
  }

  const std::string key_;
  const std::string range_end_;  // empty for one key
  WatchCallback on_events_;
  EndCallback on_end_;
  Context ctx_;
  DoneRegistration ctx_reg_;
  std::shared_ptr<WatchSession> self_;  // from Start until finish

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int64_t> known_;           // watched key -> revision of its last change; guarded by mu_
  int64_t next_ = 0;                               // first revision not yet reported; guarded by mu_
  Step step_ = Step::kNone;                        // guarded by mu_
  std::weak_ptr<WatchAttempt> stream_;             // while step_ is kStream; guarded by mu_
  std::shared_ptr<ResumeCall> call_;               // while step_ is kCall; guarded by mu_
  exec::TimerQueue::TimerId timer_ = 0;            // while step_ is kPause; guarded by mu_
  std::chrono::milliseconds retry_ = kFirstRetry;  // guarded by mu_
  bool compacted_ = false;                         // the next attempt reads the keys first; guarded by mu_
  bool verify_ = false;                            // the next attempt checks the server's history first; guarded by mu_
  bool other_ = false;                             // the next attempt reads the keys of another history; guarded by mu_
  uint64_t cluster_ = 0;                           // the cluster id last seen, 0 before any; guarded by mu_
  bool relogin_ = false;                           // the next attempt logs in first; guarded by mu_
  bool lost_ = false;                              // the loss is logged; guarded by mu_
  bool running_ = false;                           // the first stream was created; guarded by mu_
  bool ending_ = false;                            // guarded by mu_
  bool finished_ = false;                          // guarded by mu_
  Error end_err_;                                  // guarded by mu_
  Error start_err_;                                // guarded by mu_
};

void WatchAttempt::Start(const Context& ctx, pb::WatchRequest create) {
  self_ = shared_from_this();
  core_->Prepare(ctx, cc_, false);
  req_ = std::move(create);
  {
    exec::TsanOpening opening;
    core_->watch_->async()->Watch(&cc_, this);
  }
  StartWrite(&req_);
  StartRead(&resp_);
  exec::TsanRelease(this);
  StartCall();
}

void WatchAttempt::OnReadDone(bool ok) {
  const exec::TsanReaction mark(this);
  if (!ok) return;  // the call is over; OnDone tells why
  if (resp_.canceled()) {
    compacted_ = resp_.compact_revision();
    std::string why = resp_.cancel_reason();
    if (why.empty() && compacted_ > 0) why = "etcdserver: mvcc: required revision has been compacted";
    if (why.empty()) why = "etcd watch canceled";
    why_ = errors::New(why);
    Cancel();
    return;
  }
  if (resp_.created()) session_->created(resp_.header().cluster_id());
  if (resp_.events_size() > 0) session_->events(resp_);
  exec::TsanRelease(this);
  StartRead(&resp_);
}

void WatchAttempt::OnDone(const grpc::Status& st) {
  const exec::TsanReaction mark(this);
  Error why = why_;
  if (!why) why = st.ok() ? errors::New("etcd stream ended") : core_->StatusError({}, st);
  session_->streamDone(std::move(why), compacted_);
  session_.reset();
  auto keep = std::move(self_);  // may be the last reference
}

Error WatchSession::Start(const Context& ctx, int64_t from) {
  if (from != 1) {
    pb::RangeRequest req;
    req.set_key(rangeKey(key_, range_end_));
    req.set_range_end(range_end_);
    req.set_keys_only(true);
    if (from > 1) req.set_revision(from - 1);
    pb::RangeResponse resp;
    if (Error e = core_->Unary(ctx, [&](grpc::ClientContext* cc) { return core_->kv_->Range(cc, req, &resp); })) {
      return e;
    }
    for (const auto& kv : resp.kvs()) known_[kv.key()] = kv.mod_revision();
    cluster_ = resp.header().cluster_id();
    if (from == 0) from = resp.header().revision() + 1;
  }
  next_ = from;
  ctx_ = ctx;
  self_ = shared_from_this();
  if (!core_->Register(self_)) {
    self_.reset();
    return errors::New(std::string(kClosedText));
  }
  // Runs stop() here and now when ctx has ended already.
  ctx_reg_ = ctx.OnDone([this] { stop(nullptr, true); });
  next();

  std::unique_lock<std::mutex> lock(mu_);
  ctx.Wait(lock, cv_, [&] { return running_ || finished_; });
  if (running_) return nullptr;
  Error err = start_err_ ? start_err_ : errors::New(std::string(ctx.Done() ? ctx.ErrText() : kClosedText));
  lock.unlock();
  stop(nullptr, false);
  return err;
}

void WatchSession::stop(Error why, bool by_ctx) {
  std::shared_ptr<WatchAttempt> stream;
  std::shared_ptr<ResumeCall> call;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (ending_ || finished_) return;
    ending_ = true;
    if (!by_ctx) end_err_ = why;
    switch (step_) {
      case Step::kStream:
        stream = stream_.lock();
        break;
      case Step::kCall:
        call = call_;
        break;
      case Step::kPause:
        // A pause that will not run ends on the timer thread, never on the caller's (a context's canceller).
        if (exec::TimerQueue::Shared().Cancel(timer_)) {
          std::weak_ptr<WatchSession> weak = weak_from_this();
          timer_ = exec::TimerQueue::Shared().After(std::chrono::milliseconds(0), [weak] {
            if (auto s = weak.lock()) s->next();
          });
          if (timer_ == 0) {
            step_ = Step::kNone;
            finish(lock);
            return;
          }
        }
        break;
      case Step::kNone:
        break;  // the starter's next() sees ending_
    }
  }
  if (stream) stream->Cancel();
  if (call) call->cc.TryCancel();
}

void WatchSession::next() {
  std::unique_lock<std::mutex> lock(mu_);
  step_ = Step::kNone;
  if (ending_) {
    finish(lock);
  } else if (relogin_) {
    login(lock);
  } else if (verify_) {
    checkHistory(lock);
  } else if (compacted_ || other_) {
    readAgain(lock);
  } else {
    launch(lock);
  }
}

void WatchSession::launch(std::unique_lock<std::mutex>& lock) {
  pb::WatchRequest req;
  auto* c = req.mutable_create_request();
  c->set_key(rangeKey(key_, range_end_));
  c->set_range_end(range_end_);
  c->set_start_revision(next_);
  auto attempt = std::make_shared<WatchAttempt>(core_, shared_from_this());
  step_ = Step::kStream;
  stream_ = attempt;
  lock.unlock();
  attempt->Start(ctx_, std::move(req));
}

void WatchSession::readAgain(std::unique_lock<std::mutex>& lock) {
  auto call = std::make_shared<ResumeCall>(core_);
  call->range.set_key(rangeKey(key_, range_end_));
  call->range.set_range_end(range_end_);
  core_->Prepare(Context::Background(), call->cc, false);
  startCall(
      lock, call, [this](ResumeCall* c) { core_->kv_->async()->Range(&c->cc, &c->range, &c->range_resp, c); },
      &WatchSession::readDone);
}

void WatchSession::checkHistory(std::unique_lock<std::mutex>& lock) {
  if (next_ <= 1) {
    // Nothing reported yet: the watch from revision 1 tells the whole history of whichever server it is.
    verify_ = false;
    return launch(lock);
  }
  auto call = std::make_shared<ResumeCall>(core_);
  call->range.set_key(rangeKey(key_, range_end_));
  call->range.set_range_end(range_end_);
  call->range.set_keys_only(true);
  call->range.set_revision(next_ - 1);
  core_->Prepare(Context::Background(), call->cc, false);
  startCall(
      lock, call, [this](ResumeCall* c) { core_->kv_->async()->Range(&c->cc, &c->range, &c->range_resp, c); },
      &WatchSession::checkDone);
}

void WatchSession::login(std::unique_lock<std::mutex>& lock) {
  auto call = std::make_shared<ResumeCall>(core_);
  call->auth.set_name(core_->cfg_.Username);
  call->auth.set_password(core_->cfg_.Password);
  startCall(
      lock, call, [this](ResumeCall* c) { core_->auth_->async()->Authenticate(&c->cc, &c->auth, &c->auth_resp, c); },
      &WatchSession::loginDone);
}

template <class Bind>
void WatchSession::startCall(std::unique_lock<std::mutex>& lock, const std::shared_ptr<ResumeCall>& call, Bind bind,
                             void (WatchSession::*done)(ResumeCall&, const grpc::Status&)) {
  call->cc.set_deadline(std::chrono::system_clock::now() + kResumeCallLimit);
  step_ = Step::kCall;
  call_ = call;
  lock.unlock();
  std::weak_ptr<WatchSession> weak = weak_from_this();
  call->Run(call, bind, [weak, done](ResumeCall& c, const grpc::Status& st) {
    if (auto s = weak.lock()) ((*s).*done)(c, st);
  });
}

void WatchSession::created(uint64_t cluster) {
  std::lock_guard<std::mutex> g(mu_);
  if (ending_) return;
  if (cluster != 0) cluster_ = cluster;
  retry_ = kFirstRetry;
  if (!running_) {
    running_ = true;
    cv_.notify_all();
    return;
  }
  if (lost_) logger::Infof("etcd watch of %s resumed from revision %d", key_, next_);
  lost_ = false;
}

void WatchSession::events(const pb::WatchResponse& resp) {
  std::vector<WatchEvent> out;
  out.reserve(resp.events_size());
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ending_) return;
    for (const auto& e : resp.events()) {
      WatchEvent we;
      we.Type = e.type() == pb::Event::DELETE ? EventType::kDelete : EventType::kPut;
      we.Kv = fromPb(e.kv());
      if (we.Type == EventType::kDelete) {
        known_.erase(we.Kv.Key);
      } else {
        known_[we.Kv.Key] = we.Kv.ModRevision;
      }
      next_ = std::max(next_, we.Kv.ModRevision + 1);
      out.push_back(std::move(we));
    }
  }
  deliver(out);
}

void WatchSession::streamDone(Error why, int64_t compacted) {
  std::unique_lock<std::mutex> lock(mu_);
  step_ = Step::kNone;
  stream_.reset();
  if (!running_ && !ending_) {
    // The first stream failed: the starter reports why.
    start_err_ = why;
    ending_ = true;
  }
  if (ending_) {
    finish(lock);
    return;
  }
  if (compacted > 0) {
    logger::Warnf("etcd watch of %s: revision %d is compacted (compaction at %d), reading the keys again", key_, next_,
                  compacted);
    compacted_ = true;
    readAgain(lock);
    return;
  }
  if (!core_->cfg_.Username.empty() && tokenStale(why.Text())) relogin_ = true;
  // The server we come back to may not be the one we watched (a new data directory): etcd accepts a watch from a
  // revision it has not reached yet and stays silent until it gets there.
  verify_ = true;
  pause(lock, why);
}

void WatchSession::readDone(ResumeCall& call, const grpc::Status& st) {
  std::unique_lock<std::mutex> lock(mu_);
  call_.reset();
  if (!st.ok() || ending_) {
    if (!ending_ && !core_->cfg_.Username.empty() && tokenStale(st.error_message())) relogin_ = true;
    if (ending_) {
      step_ = Step::kNone;
      finish(lock);
    } else {
      pause(lock, core_->StatusError({}, st));
    }
    return;
  }
  const pb::RangeResponse& resp = call.range_resp;
  const int64_t now_rev = resp.header().revision();
  // A server that turned into another cluster between the check and this read is another history too.
  const bool other = otherCluster(resp.header().cluster_id()) || other_;
  // What changed since the last report, in key order: keys gone, and keys new or changed since (on another
  // history, every key there is).
  std::map<std::string, int64_t> now;
  std::vector<WatchEvent> out;
  auto old = known_.begin();
  auto gone = [&](const std::string& key) {
    WatchEvent we;
    we.Type = EventType::kDelete;
    we.Kv.Key = key;
    we.Kv.ModRevision = now_rev;
    out.push_back(std::move(we));
  };
  for (const auto& kv : resp.kvs()) {
    for (; old != known_.end() && old->first < kv.key(); ++old) gone(old->first);
    bool same = false;
    if (old != known_.end() && old->first == kv.key()) {
      same = !other && old->second == kv.mod_revision();
      ++old;
    }
    now[kv.key()] = kv.mod_revision();
    if (!same) out.push_back(WatchEvent{EventType::kPut, fromPb(kv)});
  }
  for (; old != known_.end(); ++old) gone(old->first);
  known_ = std::move(now);
  next_ = now_rev + 1;
  compacted_ = false;
  other_ = false;
  verify_ = false;
  lock.unlock();
  // Still in this step, so nothing else reports meanwhile; a stop waits for next().
  deliver(out);
  next();
}

bool WatchSession::otherCluster(uint64_t cluster) {
  if (cluster == 0) return false;
  const bool other = cluster_ != 0 && cluster != cluster_;
  cluster_ = cluster;
  return other;
}

bool WatchSession::callOver(std::unique_lock<std::mutex>& lock) {
  call_.reset();
  if (!ending_) return false;
  step_ = Step::kNone;
  finish(lock);
  return true;
}

void WatchSession::checkDone(ResumeCall& call, const grpc::Status& st) {
  std::unique_lock<std::mutex> lock(mu_);
  if (callOver(lock)) return;
  const int64_t last = next_ - 1;
  if (!st.ok()) {
    if (st.error_code() != grpc::StatusCode::OUT_OF_RANGE) {
      if (!core_->cfg_.Username.empty() && tokenStale(st.error_message())) relogin_ = true;
      pause(lock, core_->StatusError({}, st));
      return;
    }
    // The last revision reported is compacted there (the history cannot be told: the difference is reported) or
    // not reached yet (another history, behind).
    const bool behind = st.error_message().find("future revision") != std::string::npos;
    (behind ? other_ : compacted_) = true;
    logger::Warnf("etcd watch of %s: the server cannot show revision %d (%s), reading the keys again", key_, last,
                  st.error_message());
  } else {
    const pb::RangeResponse& resp = call.range_resp;
    bool other = otherCluster(resp.header().cluster_id());
    if (!other) {
      // On the history watched, the keys as of the last revision reported are exactly the ones known.
      other = static_cast<std::size_t>(resp.kvs_size()) != known_.size();
      for (const auto& kv : resp.kvs()) {
        if (other) break;
        auto it = known_.find(kv.key());
        other = it == known_.end() || it->second != kv.mod_revision();
      }
    }
    if (other) {
      other_ = true;
      logger::Warnf(
          "etcd watch of %s: the server (at revision %d) is not on the history watched up to %d, reading the keys "
          "again",
          key_, resp.header().revision(), last);
    }
  }
  verify_ = false;
  lock.unlock();
  next();
}

void WatchSession::loginDone(ResumeCall& call, const grpc::Status& st) {
  if (st.ok()) core_->SetToken(call.auth_resp.token());
  std::unique_lock<std::mutex> lock(mu_);
  if (callOver(lock)) return;
  if (!st.ok()) {
    pause(lock, core_->StatusError({}, st));
    return;
  }
  relogin_ = false;
  lock.unlock();
  next();
}

void WatchSession::pause(std::unique_lock<std::mutex>& lock, const Error& why) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto step = retry_;
  retry_ = std::min<std::chrono::milliseconds>(retry_ * 2, kLastRetry);
  const auto wait = step / 2 + std::chrono::milliseconds(rng() % static_cast<uint64_t>(step.count() / 2 + 1));
  // The loss once as a warning; the attempts of an outage that goes on only at debug level.
  if (!lost_) {
    logger::Warnf("etcd watch of %s lost: %s; resuming from revision %d in %d ms", key_, why.Text(), next_,
                  static_cast<int64_t>(wait.count()));
  } else {
    logger::Debugf("etcd watch of %s: attempt failed: %s; next in %d ms", key_, why.Text(),
                   static_cast<int64_t>(wait.count()));
  }
  lost_ = true;
  step_ = Step::kPause;
  std::weak_ptr<WatchSession> weak = weak_from_this();
  timer_ = exec::TimerQueue::Shared().After(wait, [weak] {
    if (auto s = weak.lock()) s->next();
  });
  if (timer_ == 0) {
    // The timer queue has stopped: the process is ending.
    step_ = Step::kNone;
    ending_ = true;
    finish(lock);
  }
}

void WatchSession::finish(std::unique_lock<std::mutex>& lock) {
  if (finished_) return;
  finished_ = true;
  ending_ = true;
  const bool report = running_;
  Error why = end_err_;
  cv_.notify_all();
  lock.unlock();
  // Outside mu_: a context callback running now waits for mu_, and Release waits for it.
  ctx_reg_.Release();
  if (report && on_end_) on_end_(why);
  core_->Unregister(this);
  auto keep = std::move(self_);  // may be the last reference
}

class GrpcClient final : public Client {
 public:
  explicit GrpcClient(std::unique_ptr<Core> core) : core_(std::move(core)) {}
  ~GrpcClient() override { core_->Close(); }

  Result<GetResponse> Get(const Context& ctx, std::string_view key) override { return rangeOf(ctx, key, false); }
  Result<GetResponse> GetPrefix(const Context& ctx, std::string_view prefix) override {
    return rangeOf(ctx, prefix, true);
  }

  Result<int64_t> Put(const Context& ctx, std::string_view key, std::string_view value, int64_t lease) override {
    pb::PutRequest req;
    req.set_key(std::string(key));
    req.set_value(std::string(value));
    req.set_lease(lease);
    pb::PutResponse resp;
    if (Error e = core_->Unary(ctx, [&](grpc::ClientContext* cc) { return core_->kv_->Put(cc, req, &resp); })) {
      return e;
    }
    return resp.header().revision();
  }

  Result<int64_t> Delete(const Context& ctx, std::string_view key) override { return deleteOf(ctx, key, false); }
  Result<int64_t> DeletePrefix(const Context& ctx, std::string_view prefix) override {
    return deleteOf(ctx, prefix, true);
  }

  Result<LeaseGrant> Grant(const Context& ctx, int64_t ttl_seconds) override {
    pb::LeaseGrantRequest req;
    req.set_ttl(ttl_seconds);
    pb::LeaseGrantResponse resp;
    if (Error e =
            core_->Unary(ctx, [&](grpc::ClientContext* cc) { return core_->lease_->LeaseGrant(cc, req, &resp); })) {
      return e;
    }
    if (!resp.error().empty()) return errors::New(resp.error());
    return LeaseGrant{resp.id(), resp.ttl()};
  }

  Error Revoke(const Context& ctx, int64_t lease) override {
    pb::LeaseRevokeRequest req;
    req.set_id(lease);
    pb::LeaseRevokeResponse resp;
    return core_->Unary(ctx, [&](grpc::ClientContext* cc) { return core_->lease_->LeaseRevoke(cc, req, &resp); });
  }

  Error KeepAlive(const Context& ctx, int64_t lease, EndCallback on_end) override {
    return startStream(ctx, [&] { return std::make_shared<KeepAliveStream>(core_.get(), lease, on_end); });
  }

  Error Watch(const Context& ctx, std::string_view key, WatchOptions opts, WatchCallback on_events,
              EndCallback on_end) override {
    for (int attempt = 0;; ++attempt) {
      if (core_->Closed()) return errors::New(std::string(kClosedText));
      auto s = std::make_shared<WatchSession>(core_.get(), std::string(key), opts.Prefix, on_events, on_end);
      Error err = s->Start(ctx, std::max<int64_t>(opts.StartRevision, 0));
      // A stream refused for a stale token is started again after a fresh login (the read before it renews the
      // token itself).
      if (!err || attempt > 0 || core_->cfg_.Username.empty() || !tokenStale(err.Text())) return err;
      if (Error e = core_->Authenticate(ctx, false)) return e;
    }
  }

  Error Close() override {
    core_->Close();
    return nullptr;
  }

 private:
  // Starts a stream made by `make`; a stream refused for a stale token is made again after a fresh login.
  template <class Make>
  Error startStream(const Context& ctx, Make&& make) {
    for (int attempt = 0;; ++attempt) {
      if (core_->Closed()) return errors::New(std::string(kClosedText));
      Error err = make()->Start(ctx);
      if (!err || attempt > 0 || core_->cfg_.Username.empty() ||
          err.Text().find("invalid auth token") == std::string::npos) {
        return err;
      }
      if (Error e = core_->Authenticate(ctx, false)) return e;
    }
  }

  Result<GetResponse> rangeOf(const Context& ctx, std::string_view key, bool prefix) {
    pb::RangeRequest req;
    req.set_key(prefix && key.empty() ? std::string(1, '\0') : std::string(key));
    if (prefix) req.set_range_end(PrefixEnd(key));
    pb::RangeResponse resp;
    if (Error e = core_->Unary(ctx, [&](grpc::ClientContext* cc) { return core_->kv_->Range(cc, req, &resp); })) {
      return e;
    }
    GetResponse out;
    out.Revision = resp.header().revision();
    out.Kvs.reserve(resp.kvs_size());
    for (const auto& kv : resp.kvs()) out.Kvs.push_back(fromPb(kv));
    return out;
  }

  Result<int64_t> deleteOf(const Context& ctx, std::string_view key, bool prefix) {
    pb::DeleteRangeRequest req;
    req.set_key(prefix && key.empty() ? std::string(1, '\0') : std::string(key));
    if (prefix) req.set_range_end(PrefixEnd(key));
    pb::DeleteRangeResponse resp;
    if (Error e = core_->Unary(ctx, [&](grpc::ClientContext* cc) { return core_->kv_->DeleteRange(cc, req, &resp); })) {
      return e;
    }
    return resp.deleted();
  }

  std::unique_ptr<Core> core_;
};

}  // namespace

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& c = reinterpret_cast<unsigned char&>(end.back());
    if (c < 0xff) {
      ++c;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

Result<std::unique_ptr<Client>> New(const Context& ctx, const Config& cfg) {
  // Keep the gRPC library up for the whole process: when the last channel goes, gRPC shuts its callback
  // completion queue down, and a client made while that thread winds down trips an internal ref-count abort.
  static const bool kGrpcKept = (grpc_init(), true);
  (void)kGrpcKept;
  std::string target = targetOf(cfg.Endpoints);
  if (target.empty()) return errors::New("etcdclient: no available endpoints");

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  args.SetLoadBalancingPolicyName("pick_first");
  // A server back from an outage is found within seconds: gRPC's own reconnect pauses grow to two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  auto core = std::make_unique<Core>(std::move(channel), cfg);

  Context dial = ctx;
  CancelFunc cancel;
  if (cfg.DialTimeout > 0) std::tie(dial, cancel) = Context::WithTimeout(ctx, std::chrono::seconds(cfg.DialTimeout));
  Error err = cfg.Username.empty() ? core->Probe(dial) : core->Authenticate(dial, true);
  if (cancel) cancel();
  if (err) {
    core->Close();
    return err;
  }
  return std::unique_ptr<Client>(std::make_unique<GrpcClient>(std::move(core)));
}

}  // namespace dms::etcd

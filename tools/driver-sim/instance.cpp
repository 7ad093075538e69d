/*
 * Plays the driver's side of the streams: each one reads requests one after another, takes a rule
 * from the script and queues the reply, with a single write in flight. Replies that must wait pass
 * through the scheduler's thread, so stream state is shared between gRPC reactions and that thread
 * under the stream's mutex. An instance builds the wanted streams and reports their starts and
 * ends to shared counters and a latch. Streams, timer actions and heartbeat callbacks hold plain
 * pointers to their owner, so the scheduler has to be stopped and the latch has to reach zero
 * before an instance is destroyed.
 */
#include "tools/driver-sim/instance.h"

#include <pthread.h>

#include <deque>
#include <filesystem>

#include "service/exec/tsan.h"

namespace dms::tools::driversim {
namespace {

// An indent of -1 keeps the object on a single line, which the line-based record needs. Bytes that
// are not valid UTF-8 are replaced; the default handler would throw on them.
std::string dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

// For the text "ab", whose hex form is "6162": kOdd gives "616" (odd length) and kNonHex gives
// "z162" (right length, one bad digit). kMissing is grouped with hex just to cover the enum,
// because IdentityMetadata skips such values before calling this.
std::string encodeValue(const std::string& text, ValueMode mode) {
  switch (mode) {
    case ValueMode::kHex:
    case ValueMode::kMissing:
      return HexEncode(text);
    case ValueMode::kRaw:
      return text;
    case ValueMode::kOdd: {
      std::string h = HexEncode(text);
      // pop_back on an empty string is undefined, so empty text becomes a lone digit, which still
      // has an odd length.
      if (h.empty()) return "0";
      h.pop_back();
      return h;
    }
    case ValueMode::kNonHex: {
      std::string h = HexEncode(text);
      if (h.empty()) return "zz";
      h[0] = 'z';
      return h;
    }
  }
  return text;
}

// What each message kind carries, for answers and for the record.
RequestFields fieldsOf(const pb::SchemaRequest& m) { return {m.request(), "", "", "", ""}; }
RequestFields fieldsOf(const pb::StartRequest& m) { return {m.request(), "", "", "", ""}; }
RequestFields fieldsOf(const pb::RunRequest& m) { return {m.request(), m.tableid(), m.id(), m.serialno(), ""}; }
// The third place stays empty here because a batch carries a repeated id, which does not fit the
// single string; describe() records the whole list.
RequestFields fieldsOf(const pb::BatchRunRequest& m) { return {m.request(), m.tableid(), "", m.serialno(), ""}; }
RequestFields fieldsOf(const pb::Debug& m) { return {m.request(), "", "", "", m.data()}; }

// These overloads are picked by message type and add its own fields to a record line. handle() has
// already set the event, stream, service id and request, so a schema request has nothing left to
// add.
void describe(json::Value& line, const pb::SchemaRequest&) { (void)line; }
void describe(json::Value& line, const pb::StartRequest& m) { line["config"] = m.config(); }
void describe(json::Value& line, const pb::RunRequest& m) {
  line["tableId"] = m.tableid();
  line["id"] = m.id();
  line["serialNo"] = m.serialno();
  line["command"] = m.command();
}
void describe(json::Value& line, const pb::BatchRunRequest& m) {
  line["tableId"] = m.tableid();
  json::Value ids = json::Value::array();
  for (const auto& id : m.id()) ids.push_back(id);
  line["ids"] = std::move(ids);
  line["serialNo"] = m.serialno();
  line["command"] = m.command();
}
void describe(json::Value& line, const pb::Debug& m) { line["data"] = m.data(); }

template <class M>
void setReply(M& m, const std::string& request, const std::string& bytes) {
  m.set_request(request);
  m.set_message(bytes);
}
// As a non-template exact match this wins over the template above for pb::Debug, whose payload
// sits in data, not message. replyBytes is split the same way.
void setReply(pb::Debug& m, const std::string& request, const std::string& bytes) {
  m.set_request(request);
  m.set_data(bytes);
}
const std::string& replyBytes(const pb::Debug& m) { return m.data(); }
template <class M>
const std::string& replyBytes(const M& m) {
  return m.message();
}

// One stream of an instance: reads requests, answers them by the script, one write in flight at a time.
template <class In, class Out>
class Stream final : public StreamBase, public grpc::ClientBidiReactor<Out, In> {
 public:
  using Opener = std::function<void(grpc::ClientContext*, grpc::ClientBidiReactor<Out, In>*)>;

  // Stores its arguments only; no call exists until Start. The opener hides which RPC of the stub
  // this stream uses.
  Stream(StreamKind kind, Instance* owner, Opener open) : kind_(kind), owner_(owner), open_(std::move(open)) {}

  void Start() override {
    // Metadata travels with the opening of the call, so it has to be in the context before the
    // call starts.
    for (const auto& [k, v] : owner_->Metadata()) ctx_.AddMetadata(k, v);
    const InstanceOptions& o = owner_->Options();
    // Counted before anything can finish: OnDone calls Done, and a Done ahead of its Add would
    // wrap the unsigned count below zero.
    o.pending->Add();
    if (o.recorder != nullptr) o.recorder->Write(line("open"));
    {
      exec::TsanOpening opening;
      open_(&ctx_, this);
    }
    // Answers may be started from the scheduler's thread: the hold keeps OnDone away until they have been.
    this->AddHold();
    // Operations started ahead of StartCall wait for it, so the first read is already in place
    // when the call begins.
    this->StartRead(&in_);
    owner_->StreamOpened();  // before the call can end
    exec::TsanRelease(this);
    this->StartCall();
  }

  // With nothing queued or being written the half-close starts right here; otherwise OnWriteDone
  // reaches it through kick() after the last answer. Repeated calls do no more, since writes_done_
  // is set once.
  void Close() override {
    std::unique_lock<std::mutex> l(mu_);
    close_requested_ = true;
    kick(l);
  }

  void Cancel() override { ctx_.TryCancel(); }
  StreamKind Kind() const override { return kind_; }

  // A failed read means no further requests will come. The hold is then dropped here, unless
  // kick() is just starting an operation; in that case kick() drops it afterwards.
  void OnReadDone(bool ok) override {
    const exec::TsanReaction mark(this);
    if (!ok) {
      std::unique_lock<std::mutex> l(mu_);
      read_over_ = true;
      const bool release = releaseLocked();
      l.unlock();
      if (release) {
        exec::TsanRelease(this);
        this->RemoveHold();
      }
      return;
    }
    // The message is moved out because in_ is the buffer of the next read. That read starts after
    // handle() returns, so requests are handled strictly one at a time and seq_ needs no lock.
    In msg = std::move(in_);
    in_.Clear();
    handle(msg);
    exec::TsanRelease(this);
    this->StartRead(&in_);
  }

  void OnReadInitialMetadataDone(bool) override { const exec::TsanReaction mark(this); }
  void OnWritesDoneDone(bool) override { const exec::TsanReaction mark(this); }
  void OnWriteDone(bool ok) override {
    const exec::TsanReaction mark(this);
    std::unique_lock<std::mutex> l(mu_);
    // The front is removed only now because gRPC was given a pointer to it and may use it until
    // this reaction.
    queue_.pop_front();
    writing_ = false;
    if (!ok) queue_.clear();  // no later write can succeed on this call
    kick(l);
  }

  // The record line and the counters come before the latch, so whoever wakes at zero finds them
  // complete.
  void OnDone(const grpc::Status& st) override {
    const exec::TsanReaction mark(this);
    const InstanceOptions& o = owner_->Options();
    if (o.recorder != nullptr) {
      json::Value l = line("end");
      l["code"] = static_cast<int>(st.error_code());
      l["message"] = st.error_message();
      o.recorder->Write(l);
    }
    owner_->StreamEnded();
    o.pending->Done();  // the owner may destroy this stream from here on
  }

 private:
  json::Value line(const char* event) const {
    json::Value l = json::Value::object();
    l["event"] = event;
    // The enum value is the index, so kStreamNames has to keep the order of StreamKind.
    l["stream"] = kStreamNames[static_cast<size_t>(kind_)];
    l["serviceId"] = owner_->Options().identity.service_id;
    return l;
  }

  void handle(const In& msg) {
    const InstanceOptions& o = owner_->Options();
    o.counters->requests.fetch_add(1, std::memory_order_relaxed);
    const RequestFields f = fieldsOf(msg);
    if (o.recorder != nullptr) {
      json::Value l = line("request");
      l["request"] = f.request;
      describe(l, msg);
      o.recorder->Write(l);
    }
    // Each request uses up a sequence number, also one that gets no answer. The first request of a
    // stream asks for rule 0, the second for rule 1.
    const Rule& rule = o.script->RuleFor(kind_, seq_++);
    if (rule.mode == ReplyMode::kNever) return;
    Out out;
    // With kUnknownId a request "42" is answered as "unknown-42", while the message is still built
    // from the real fields.
    setReply(out, rule.mode == ReplyMode::kUnknownId ? "unknown-" + f.request : f.request,
             Script::Message(kind_, rule, f));
    std::vector<Out> outs{out};
    if (rule.mode == ReplyMode::kTwice) outs.push_back(out);
    const bool hold = rule.mode == ReplyMode::kOutOfOrder;
    // Without a scheduler both kinds of waiting are ignored and the answer goes out at once.
    if (!rule.holdUntil.empty() && o.scheduler != nullptr) {
      holdUntil(rule.holdUntil, rule.delay, std::move(outs), hold);
      return;
    }
    if (rule.delay.count() > 0 && o.scheduler != nullptr) {
      // The action keeps a plain `this`, which is why Scheduler::Stop has to come before the
      // stream is destroyed.
      o.scheduler->Post(rule.delay, [this, outs = std::move(outs), hold]() mutable { emit(std::move(outs), hold); });
      return;
    }
    emit(std::move(outs), hold);
  }

  // Answers once `path` exists, then after `delay`.
  void holdUntil(const std::string& path, std::chrono::milliseconds delay, std::vector<Out> outs, bool hold) {
    const InstanceOptions& o = owner_->Options();
    std::error_code ec;
    // The error_code overload does not throw; a failed check counts as "not there yet" and the
    // polling goes on.
    if (std::filesystem::exists(path, ec)) {
      o.scheduler->Post(delay, [this, outs = std::move(outs), hold]() mutable { emit(std::move(outs), hold); });
      return;
    }
    // Polls by posting itself again instead of sleeping, so the timer thread stays free for other
    // actions. The delay runs from the check that sees the file: with checks at 0, 20 and 40 ms, a
    // file made at 25 ms and a delay of 100 ms, the answer goes out at about 140 ms.
    o.scheduler->Post(std::chrono::milliseconds(20), [this, path, delay, outs = std::move(outs), hold]() mutable {
      holdUntil(path, delay, std::move(outs), hold);
    });
  }

  // Queues answers; held ones wait for the next answer that is not held and follow it.
  void emit(std::vector<Out> outs, bool hold) {
    std::unique_lock<std::mutex> l(mu_);
    // A timer action can arrive after the hold is gone; its answers are dropped, neither recorded
    // nor counted.
    if (released_) return;
    if (hold) {
      for (auto& o : outs) held_.push_back(std::move(o));
      return;
    }
    // Held answers go behind the new one in their own order: with 1 and 2 held, answer 3 sends 3,
    // 1, 2. If no such answer follows, they stay unsent.
    for (auto& o : held_) outs.push_back(std::move(o));
    held_.clear();
    const InstanceOptions& opts = owner_->Options();
    for (auto& o : outs) {
      // Recorded when queued, under mu_, so the lines of a stream have the order of its writes. A
      // line does not prove that the write succeeded.
      if (opts.recorder != nullptr) {
        json::Value rec = line("reply");
        rec["request"] = o.request();
        rec["message"] = replyBytes(o);
        opts.recorder->Write(rec);
      }
      queue_.push_back(std::move(o));
    }
    // The elements were moved from, but the vector keeps its size, which includes doubled and
    // formerly held answers.
    opts.counters->replies.fetch_add(outs.size(), std::memory_order_relaxed);
    kick(l);
  }

  // Starts the next write, or the close once nothing is queued. Called with mu_ held; may release it.
  void kick(std::unique_lock<std::mutex>& l) {
    if (writing_ || released_) return;
    if (queue_.empty()) {
      if (!close_requested_ || writes_done_) return;
      writes_done_ = true;
      // Marks the stretch in which mu_ is free but the operation is still being started. While the
      // count is above zero releaseLocked() refuses, so a read ending on another thread cannot
      // drop the hold in between.
      ++starting_;
      l.unlock();
      exec::TsanRelease(this);
      this->StartWritesDone();
    } else {
      writing_ = true;
      const Out* next = &queue_.front();  // deque elements stay put while others are added
      ++starting_;
      l.unlock();
      exec::TsanRelease(this);
      this->StartWrite(next);
    }
    l.lock();
    --starting_;
    // The reads may have ended while mu_ was free. OnReadDone then left the release to this
    // thread.
    const bool release = releaseLocked();
    l.unlock();
    // This has to come last and without the lock: once the hold is removed OnDone may run and the
    // owner may destroy the stream, so no member may be touched afterwards.
    if (release) {
      exec::TsanRelease(this);
      this->RemoveHold();
    }
  }

  // Returns true at most once, so the one AddHold in Start is matched by one RemoveHold. Whoever
  // gets true must make that call after unlocking.
  bool releaseLocked() {
    if (released_ || !read_over_ || starting_ > 0) return false;
    released_ = true;
    return true;
  }

  const StreamKind kind_;
  // Outlives the stream: the instance declares streams_ last and so destroys it before its options
  // and metadata.
  Instance* const owner_;
  const Opener open_;
  grpc::ClientContext ctx_;
  In in_;             // the read in flight
  uint64_t seq_ = 0;  // requests read so far; touched by the read reactions only

  std::mutex mu_;
  std::deque<Out> queue_;         // guarded by mu_; the front is in flight while writing_
  std::vector<Out> held_;         // guarded by mu_
  bool writing_ = false;          // guarded by mu_
  bool close_requested_ = false;  // guarded by mu_
  bool writes_done_ = false;      // guarded by mu_
  bool read_over_ = false;        // guarded by mu_
  int starting_ = 0;              // guarded by mu_; operations being started outside a reaction
  bool released_ = false;         // guarded by mu_; the hold is gone, nothing more may be started
};

// In and Out are seen from the driver: it reads In and writes Out. To gRPC this side is the
// client, whose reactor names the written type first, hence ClientBidiReactor<Out, In>.
template <class In, class Out, class Method>
std::unique_ptr<StreamBase> makeStream(StreamKind kind, Instance* owner, Method method) {
  pb::DriverService::Stub* stub = owner->Stub();
  return std::make_unique<Stream<In, Out>>(
      kind, owner, [stub, method](grpc::ClientContext* ctx, grpc::ClientBidiReactor<Out, In>* r) {
        (stub->async()->*method)(ctx, r);
      });
}

}  // namespace

std::string HexEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // The unsigned type matters: a byte of 0x80 or more in a signed char would give a negative
  // index. "Az" becomes "417a".
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// kMissing leaves the pair out altogether instead of sending an empty value. Hex also lets text
// outside printable ASCII travel, which plain metadata values cannot carry.
std::vector<std::pair<std::string, std::string>> IdentityMetadata(const Identity& id, const IdentityModes& modes) {
  std::vector<std::pair<std::string, std::string>> md;
  auto add = [&md](const char* key, const std::string& text, ValueMode mode) {
    if (mode != ValueMode::kMissing) md.emplace_back(key, encodeValue(text, mode));
  };
  add("projectid", id.project, modes.project);
  add("driverid", id.driver_id, modes.driver_id);
  add("drivername", id.driver_name, modes.driver_name);
  add("serviceid", id.service_id, modes.service_id);
  return md;
}

Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& path) {
  // Append mode keeps the lines of earlier runs.
  std::ofstream f(path, std::ios::binary | std::ios::app);
  if (!f) return errors::New("cannot open record file " + path);
  return std::unique_ptr<Recorder>(new Recorder(std::move(f)));
}

void Recorder::Write(const json::Value& line) {
  // Formatted before the lock is taken, so threads wait for each other just during the file write.
  const std::string text = dump(line);
  std::lock_guard<std::mutex> l(mu_);
  f_ << text << '\n';
  f_.flush();
}

Scheduler::Scheduler() {
  // Started in the constructor body, when the mutex, condition variable and queue that loop() uses
  // already exist.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sim-timer");
    loop();
  });
}

Scheduler::~Scheduler() { Stop(); }

// After Stop the action is dropped silently. Actions due at the same instant run in the order they
// were posted, since a multimap keeps equal keys in insertion order. The notify lets the loop
// notice an entry that is due sooner than the one it waits for.
void Scheduler::Post(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_) return;
  queue_.emplace(Clock::now() + delay, std::move(fn));
  cv_.notify_all();
}

// Joins the thread, so once this returns no action is running or will run. It must not be called
// from an action, as a thread cannot join itself. A second call finds nothing to join.
void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    queue_.clear();
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Scheduler::loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = queue_.begin();
    if (first->first > Clock::now()) {
      cv_.wait_until(l, first->first);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    queue_.erase(first);
    // Actions run unlocked because they may call Post, as holdUntil() does, and this mutex cannot
    // be locked twice by one thread.
    l.unlock();
    fn();
    l.lock();
  }
}

void Latch::Add(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  n_ += n;
}

void Latch::Done() {
  std::lock_guard<std::mutex> l(mu_);
  // Notified while locked, so a waiter cannot return and destroy the latch before the notify is
  // finished. Each Done needs an earlier Add.
  if (--n_ == 0) cv_.notify_all();
}

bool Latch::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  return ctx.Wait(l, cv_, [this] { return n_ == 0; });
}

// opts has been moved away by the time the later members are set, so they read opts_; this relies
// on opts_ being declared ahead of them.
Instance::Instance(pb::DriverService::Stub* stub, InstanceOptions opts)
    : stub_(stub),
      opts_(std::move(opts)),
      metadata_(IdentityMetadata(opts_.identity, opts_.modes)),
      expected_streams_(static_cast<int>(std::count(opts_.streams.begin(), opts_.streams.end(), true))) {
  using Async = pb::DriverService::StubInterface::async_interface;
  auto want = [this](StreamKind k) { return opts_.streams[static_cast<size_t>(k)]; };
  if (want(StreamKind::kSchema)) {
    streams_.push_back(
        makeStream<pb::SchemaRequest, pb::SchemaResult>(StreamKind::kSchema, this, &Async::SchemaStream));
  }
  if (want(StreamKind::kStart)) {
    streams_.push_back(makeStream<pb::StartRequest, pb::StartResult>(StreamKind::kStart, this, &Async::StartStream));
  }
  if (want(StreamKind::kRun)) {
    streams_.push_back(makeStream<pb::RunRequest, pb::RunResult>(StreamKind::kRun, this, &Async::RunStream));
  }
  // Shares its message types with the run stream; the kind and the RPC tell the two apart.
  if (want(StreamKind::kWriteTag)) {
    streams_.push_back(makeStream<pb::RunRequest, pb::RunResult>(StreamKind::kWriteTag, this, &Async::WriteTagStream));
  }
  if (want(StreamKind::kBatchRun)) {
    streams_.push_back(
        makeStream<pb::BatchRunRequest, pb::BatchRunResult>(StreamKind::kBatchRun, this, &Async::BatchRunStream));
  }
  if (want(StreamKind::kDebug)) {
    streams_.push_back(makeStream<pb::Debug, pb::Debug>(StreamKind::kDebug, this, &Async::DebugStream));
  }
}

Instance::~Instance() = default;

void Instance::Start() {
  for (auto& s : streams_) s->Start();
}

void Instance::Close() {
  for (auto& s : streams_) s->Close();
}

void Instance::CloseStream(StreamKind kind) {
  for (auto& s : streams_) {
    if (s->Kind() == kind) s->Close();
  }
}

void Instance::Cancel() {
  for (auto& s : streams_) s->Cancel();
}

void Instance::StreamOpened() {
  opts_.counters->streams_open.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the old value, so exactly the step that completes the set counts: with six
  // streams, the one from 5 to 6. StreamEnded mirrors it on the step from 6 to 5. A stream counts
  // as open once its call is started, whether or not the server has accepted it.
  if (open_.fetch_add(1) + 1 == expected_streams_) opts_.counters->connected.fetch_add(1);
}

void Instance::StreamEnded() {
  opts_.counters->streams_open.fetch_sub(1, std::memory_order_relaxed);
  opts_.counters->streams_ended.fetch_add(1, std::memory_order_relaxed);
  if (open_.fetch_sub(1) == expected_streams_) opts_.counters->connected.fetch_sub(1);
}

void Instance::Heartbeat(std::chrono::milliseconds timeout) {
  struct Call {
    grpc::ClientContext ctx;
    pb::HealthCheckRequest req;
    pb::HealthCheckResponse resp;
  };
  // Context, request and response must stay in place until the callback, long after this method
  // has returned, so they live on the heap and the callback takes ownership.
  auto* c = new Call;
  c->ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  c->req.set_service(opts_.identity.service_id);
  opts_.pending->Add();
  exec::TsanRelease(c);
  stub_->async()->HealthCheck(&c->ctx, &c->req, &c->resp, [this, c](grpc::Status st) {
    exec::TsanAcquire(c);
    std::unique_ptr<Call> own(c);
    opts_.counters->heartbeats.fetch_add(1, std::memory_order_relaxed);
    // Counts calls that failed as such. A reply that lists errors is still a successful heartbeat.
    if (!st.ok()) opts_.counters->heartbeat_failures.fetch_add(1, std::memory_order_relaxed);
    if (opts_.recorder != nullptr) {
      json::Value l = json::Value::object();
      l["event"] = "health";
      l["serviceId"] = opts_.identity.service_id;
      if (st.ok()) {
        l["status"] = pb::HealthCheckResponse::ServingStatus_Name(own->resp.status());
        json::Value errs = json::Value::array();
        for (const auto& e : own->resp.errors()) {
          json::Value je = json::Value::object();
          je["code"] = pb::Error::ErrorCode_Name(e.code());
          je["message"] = e.message();
          errs.push_back(std::move(je));
        }
        l["errors"] = std::move(errs);
      } else {
        l["grpcCode"] = static_cast<int>(st.error_code());
        l["message"] = st.error_message();
      }
      opts_.recorder->Write(l);
    }
    // Freed before Done, because a waiter woken by the latch may go on to tear down the instance
    // and its channel.
    own.reset();
    opts_.pending->Done();
  });
}

}  // namespace dms::tools::driversim

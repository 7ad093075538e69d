/*
 * Plays the client end of driver streams on which the server sends requests and this side writes
 * back fixed success answers. An Instance opens one Stream per selected kind; gRPC callbacks then
 * drive its read, queue and write cycle until OnDone reports to Ended. Ended updates the shared
 * counters and, unless the instance is cancelled or has no delayer, posts a reopen to the Delayer
 * thread. The count live_ ties this together: it covers running streams and pending reopens, and
 * Await frees the streams once it reaches zero.
 */
#include "tools/driverload/lite.h"

#include <pthread.h>

#include <deque>

namespace dms::tools::driverload {
namespace {

constexpr const char* kOk = R"({"code":200,"error":"","result":null})";
constexpr const char* kSchemaOk = R"({"code":200,"error":"","result":"{}"})";

// Stream calls answer(in_, out), and the message types pick the overload. Each one copies the
// request field back into the answer.
void answer(const pb::SchemaRequest& in, pb::SchemaResult& out) {
  out.set_request(in.request());
  out.set_message(kSchemaOk);
}
void answer(const pb::StartRequest& in, pb::StartResult& out) {
  out.set_request(in.request());
  out.set_message(kOk);
}
void answer(const pb::RunRequest& in, pb::RunResult& out) {
  out.set_request(in.request());
  out.set_message(kOk);
}
void answer(const pb::BatchRunRequest& in, pb::BatchRunResult& out) {
  out.set_request(in.request());
  out.set_message(kOk);
}
// Debug uses one type in both directions and carries the answer in data, not message.
void answer(const pb::Debug& in, pb::Debug& out) {
  out.set_request(in.request());
  out.set_data(kOk);
}

using Stub = pb::DriverService::Stub;

// Rep comes first in the reactor because this client writes answers and reads requests, the
// reverse of a usual call.
template <class Req, class Rep>
using Opener = void (Stub::async::*)(grpc::ClientContext*, grpc::ClientBidiReactor<Rep, Req>*);

// Reads requests and answers each at once; answers leave one write at a time.
template <class Req, class Rep>
class Stream final : public StreamBase, public grpc::ClientBidiReactor<Rep, Req> {
 public:
  Stream(Kind kind, Instance* owner, Stub* stub, Opener<Req, Rep> open)
      : kind_(kind), owner_(owner), stub_(stub), open_(open) {}

  void Begin() override {
    for (const auto& [k, v] : owner_->Metadata()) ctx_.AddMetadata(k, v);
    (stub_->async()->*open_)(&ctx_, this);
    this->StartRead(&in_);
    // Counted before StartCall, since OnDone may follow it at once and Ended would then subtract
    // from a count not yet raised.
    owner_->Opened();
    this->StartCall();
  }
  void Cancel() override { ctx_.TryCancel(); }

  void OnReadDone(bool ok) override {
    // A failed read means no more requests will come, so no read is started and the end is left to
    // OnDone.
    if (!ok) return;
    owner_->Totals().requests.fetch_add(1, std::memory_order_relaxed);
    if (kind_ == Kind::kStart) owner_->StartRequestArrived();
    Rep out;
    answer(in_, out);
    in_.Clear();
    {
      std::unique_lock<std::mutex> l(mu_);
      // Adding at the back of a deque leaves references to its elements valid, so the answer gRPC
      // is still writing from the front is not disturbed.
      queue_.push_back(std::move(out));
      if (!writing_) {
        writing_ = true;
        const Rep* next = &queue_.front();
        l.unlock();
        this->StartWrite(next);
      }
    }
    // Comes last because in_ is the buffer of the next read and must be answered and cleared
    // first.
    this->StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    std::unique_lock<std::mutex> l(mu_);
    // The written answer may be freed only now, as gRPC needs the message until the write is done.
    queue_.pop_front();
    // After a failed write the stream can send nothing more, so the waiting answers are dropped.
    if (!ok) queue_.clear();
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    const Rep* next = &queue_.front();
    l.unlock();
    this->StartWrite(next);
  }
  void OnDone(const grpc::Status& st) override { owner_->Ended(kind_, st); }

 private:
  const Kind kind_;
  Instance* const owner_;
  Stub* const stub_;
  const Opener<Req, Rep> open_;
  // A ClientContext serves a single call, which is why a reopen builds a new Stream.
  grpc::ClientContext ctx_;
  Req in_;
  std::mutex mu_;
  std::deque<Rep> queue_;  // guarded by mu_; the front is in flight while writing_
  bool writing_ = false;   // guarded by mu_
};

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // Unsigned, so that bytes from 0x80 up don't give a negative index: 0xE9 gives 14 and 9, hence
  // "e9".
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace

Delayer::Delayer() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "load-delay");
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = queue_.begin();
      // Waits for the earliest action. A wake-up before its time restarts the loop, so an action
      // posted for 50 ms gets ahead of one due in 200 ms.
      if (cv_.wait_until(l, it->first) == std::cv_status::no_timeout && !stop_) continue;
      if (stop_) break;
      it = queue_.begin();
      if (it == queue_.end() || it->first > std::chrono::steady_clock::now()) continue;
      auto fn = std::move(it->second);
      queue_.erase(it);
      // The action runs without mu_, so it may call Post itself; a slow one holds up those behind
      // it.
      l.unlock();
      fn();
      l.lock();
    }
  });
}

Delayer::~Delayer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Delayer::Post(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  cv_.notify_all();
}

std::vector<std::pair<std::string, std::string>> IdentityMetadata(const Identity& id) {
  return {{"projectid", hex(id.project)},
          {"driverid", hex(id.driver_id)},
          {"drivername", hex(id.driver_name)},
          {"serviceid", hex(id.service_id)}};
}

Instance::Instance(Stub* stub, Identity id, unsigned kinds, Counters* counters, Delayer* delayer)
    : stub_(stub), kinds_(kinds), counters_(counters), delayer_(delayer), md_(IdentityMetadata(id)) {}

Instance::~Instance() {
  Cancel();
  Await();
}

void Instance::Start() {
  {
    std::lock_guard<std::mutex> l(mu_);
    cancelled_ = false;
  }
  configured_.store(false);
  for (int k = 0; k < kKinds; ++k) {
    // Bit k selects kind k: a mask of 0x05 opens kSchema (0) and kRun (2).
    if (kinds_ & (1u << k)) open(static_cast<Kind>(k));
  }
}

void Instance::open(Kind k) {
  std::unique_ptr<StreamBase> s;
  switch (k) {
    case Kind::kSchema:
      s = std::make_unique<Stream<pb::SchemaRequest, pb::SchemaResult>>(k, this, stub_, &Stub::async::SchemaStream);
      break;
    case Kind::kStart:
      s = std::make_unique<Stream<pb::StartRequest, pb::StartResult>>(k, this, stub_, &Stub::async::StartStream);
      break;
    case Kind::kRun:
      s = std::make_unique<Stream<pb::RunRequest, pb::RunResult>>(k, this, stub_, &Stub::async::RunStream);
      break;
    case Kind::kWriteTag:
      s = std::make_unique<Stream<pb::RunRequest, pb::RunResult>>(k, this, stub_, &Stub::async::WriteTagStream);
      break;
    case Kind::kBatchRun:
      s = std::make_unique<Stream<pb::BatchRunRequest, pb::BatchRunResult>>(k, this, stub_,
                                                                            &Stub::async::BatchRunStream);
      break;
    case Kind::kDebug:
      s = std::make_unique<Stream<pb::Debug, pb::Debug>>(k, this, stub_, &Stub::async::DebugStream);
      break;
  }
  StreamBase* raw = s.get();
  {
    std::lock_guard<std::mutex> l(mu_);
    // A reopen can come due after Cancel; the new stream is then discarded before it begins and is
    // not counted in live_.
    if (cancelled_) return;
    streams_.push_back(std::move(s));
    ++live_;
  }
  // Called without mu_, which Ended also takes when the stream finishes.
  raw->Begin();
}

void Instance::Cancel() {
  std::vector<StreamBase*> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    cancelled_ = true;
    for (auto& s : streams_) all.push_back(s.get());
  }
  // Cancelling a stream that has ended already is harmless: its context lives until Await.
  for (auto* s : all) s->Cancel();
}

void Instance::Await() {
  std::unique_lock<std::mutex> l(mu_);
  // With a delayer, Cancel must come first: until then each ended stream is replaced by a pending
  // reopen, and live_ does not fall to zero.
  cv_.wait(l, [&] { return live_ == 0; });
  streams_.clear();
}

void Instance::Opened() { counters_->streams_open.fetch_add(1, std::memory_order_relaxed); }

void Instance::Ended(Kind k, const grpc::Status& st) {
  counters_->streams_open.fetch_sub(1, std::memory_order_relaxed);
  // A cancelled stream is not a failure, but the status has no say in reopening: even one that
  // ended with OK is opened again.
  const bool failed = !st.ok() && st.error_code() != grpc::StatusCode::CANCELLED;
  if (failed) counters_->streams_failed.fetch_add(1, std::memory_order_relaxed);
  bool reopen = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    reopen = !cancelled_ && delayer_ != nullptr;
    // Counted before notifying: Await may destroy this instance as soon as live_ is zero.
    if (reopen) ++live_;  // the pending reopen keeps Await waiting
    --live_;
    if (live_ == 0) cv_.notify_all();
  }
  // Without a reopen, no member may be used from here on, as the instance may be gone.
  if (!reopen) return;
  counters_->retries.fetch_add(1, std::memory_order_relaxed);
  delayer_->Post(std::chrono::milliseconds(200), [this, k] {
    // open counts the new stream before the pending reopen is taken off, so live_ goes 1, 2, 1. If
    // cancelled, open adds nothing and the drop to 0 wakes Await.
    open(k);
    std::lock_guard<std::mutex> l(mu_);
    --live_;
    if (live_ == 0) cv_.notify_all();
  });
}

void Instance::StartRequestArrived() {
  // The exchange lets just the first start request after Start raise the total, even if several
  // arrive together.
  if (!configured_.exchange(true)) counters_->configured.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace dms::tools::driverload

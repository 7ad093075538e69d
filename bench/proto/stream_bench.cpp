// Request/reply round trips through DriverService stream ends over loopback, with N streams of one channel each
// carrying one outstanding request at a time.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/driver/server.h"

namespace dms::apiclient::driver {
namespace {

using Stub = pb::DriverService::Stub;

// Counts replies; the streams register themselves in order.
class EchoImpl : public UnimplementedDriverServiceServer {
 public:
  // Start comes before the push: the benchmark sends only to streams it finds in `streams`, so a
  // reply meets a handler that is already in place.
  Error RunStream(const std::shared_ptr<DriverService_RunStreamServer>& s) override {
    s->Start({.on_message =
                  [this](pb::RunResult) {
                    std::lock_guard<std::mutex> l(mu);
                    ++replies;
                    cv.notify_all();
                  },
              .on_end = nullptr});
    std::lock_guard<std::mutex> l(mu);
    streams.push_back(s);
    cv.notify_all();
    return nullptr;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<DriverService_RunStreamServer>> streams;
  long replies = 0;
};

// A driver that answers each request at once.
class EchoDriver final : public grpc::ClientBidiReactor<pb::RunResult, pb::RunRequest> {
 public:
  // The first read is queued before StartCall sets the call going. gRPC keeps this object's
  // address until OnDone, so the driver must neither move nor be destroyed before then.
  explicit EchoDriver(Stub& stub) {
    stub.async()->RunStream(&ctx_, this);
    StartRead(&in_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    // A failed read means that no more requests will come; no further read is started.
    if (!ok) return;
    std::unique_lock<std::mutex> l(mu_);
    pb::RunResult r;
    r.set_request(in_.request());
    r.set_message(R"({"code":200,"error":"","result":null})");
    out_.push_back(std::move(r));
    // gRPC allows one outstanding write per call. While one runs, the reply just waits in out_ and
    // OnWriteDone sends it.
    if (!writing_) {
      writing_ = true;
      // gRPC reads the message until OnWriteDone. A push_back on a deque leaves references to its
      // elements valid, so later replies do not disturb this one.
      const pb::RunResult* next = &out_.front();
      l.unlock();
      StartWrite(next);
    } else {
      l.unlock();
    }
    // in_ is reused, so the next read starts only after the request id has been copied out of it.
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    std::unique_lock<std::mutex> l(mu_);
    // The front is the message whose write has just ended; it is removed only now.
    out_.pop_front();
    if (!ok || out_.empty()) {
      writing_ = false;
      return;
    }
    const pb::RunResult* next = &out_.front();
    l.unlock();
    StartWrite(next);
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    // Notified under the lock, so that Await cannot return, and the driver be destroyed, before
    // cv_ has been used.
    cv_.notify_all();
  }
  void Cancel() { ctx_.TryCancel(); }
  void Await() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
  }

 private:
  grpc::ClientContext ctx_;
  pb::RunRequest in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pb::RunResult> out_;
  bool writing_ = false;
  bool done_ = false;
};

void BM_StreamRoundTrip(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  EchoImpl impl;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system choose a free one, which BuildAndStart stores in `port`.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto service = RegisterDriverServiceServer(b, &impl);
  auto server = b.BuildAndStart();
  auto stub = NewDriverServiceClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  std::vector<std::unique_ptr<EchoDriver>> drivers;
  for (size_t i = 0; i < n; ++i) drivers.push_back(std::make_unique<EchoDriver>(*stub));
  {
    std::unique_lock<std::mutex> l(impl.mu);
    // Once all n streams are in, the vector no longer changes, and the loop below walks it without
    // the lock.
    impl.cv.wait(l, [&] { return impl.streams.size() == n; });
  }

  long sent = 0;
  for (auto _ : state) {
    for (auto& s : impl.streams) {
      pb::RunRequest req;
      req.set_request(std::to_string(sent++));
      if (s->Send(std::move(req))) state.SkipWithError("send failed");
    }
    std::unique_lock<std::mutex> l(impl.mu);
    // Both counts run over the whole benchmark: with 16 streams the second iteration waits for 32
    // replies.
    impl.cv.wait(l, [&] { return impl.replies == sent; });
  }
  state.SetItemsProcessed(sent);

  // All calls are cancelled first and then awaited, so they end side by side. Shutdown waits for
  // open calls and therefore comes last.
  for (auto& d : drivers) d->Cancel();
  for (auto& d : drivers) d->Await();
  server->Shutdown();
}
BENCHMARK(BM_StreamRoundTrip)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace
}  // namespace dms::apiclient::driver

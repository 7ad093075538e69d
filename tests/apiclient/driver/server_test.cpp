// DriverService served over loopback: unimplemented answers, the unary hook, and many streams held open at once.
#include "apiclient/driver/server.h"

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/exec/tsan.h"

namespace dms::apiclient::driver {
namespace {

using Stub = pb::DriverService::Stub;
constexpr auto kGuard = std::chrono::seconds(30);  // only against hangs

// Counts the threads of the whole process from Linux procfs. Server and clients share this
// process, so both are included. Returns -1 when the line is not found.
int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The prefix is eight characters long, so substr(8) begins at the whitespace before the
    // number, which stoi skips: "Threads:\t12" gives 12.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Returns an empty string both when there is no metadata at all and when the key is absent, so
// callers cannot tell these from an empty value.
std::string FirstValue(const Context& ctx, const std::string& key) {
  const Metadata* md = ctx.IncomingMetadata();
  if (md == nullptr) return {};
  auto it = md->find(key);
  return it == md->end() ? std::string() : it->second;
}

// Runs a real server and one client channel in the test process. The implementation is borrowed,
// as is whatever the options' hooks capture, so tests declare those before the TestServer and they
// are destroyed after it.
class TestServer {
 public:
  explicit TestServer(DriverServiceServer* impl, DriverServiceOptions opts = {}) {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port. The number is written to port_ during
    // BuildAndStart, so the channel can only be created after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    service_ = RegisterDriverServiceServer(b, impl, std::move(opts));
    server_ = b.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = NewDriverServiceClient(channel_);
  }
  // Calls still running after two seconds are cancelled. Shutting down here means that the service
  // and the borrowed implementation still exist while the last calls finish.
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  Stub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() { return channel_; }

 private:
  int port_ = 0;
  // Declared before server_ so that it is destroyed after it: the server holds on to the
  // registered service without owning it.
  std::unique_ptr<DriverServiceHandler> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

using Call = std::function<grpc::Status(Stub&)>;

// Wraps a blocking stub method as a Call that sends an empty request and keeps only the status.
// Req and Resp are deduced from the member pointer, so methods with different message types fit
// into one table.
template <class Req, class Resp>
Call Unary(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  return [method](Stub& s) {
    grpc::ClientContext ctx;
    Req req;
    Resp resp;
    return (s.*method)(&ctx, req, &resp);
  };
}

// Takes a callable that opens the stream, because each streaming method returns a different
// reader-writer type.
template <class Open>
Call Bidi(Open open) {
  return [open](Stub& s) {
    grpc::ClientContext ctx;
    auto rw = open(s, &ctx);
    // Half-closes before asking for the status, so a server that waits for the end of input can
    // finish. Nothing is read, which suits only operations that send no messages.
    rw->WritesDone();
    return rw->Finish();
  };
}

// Registers the base class itself, so each listed operation falls through to its default answer.
TEST(DriverServiceBase, AnswersUnsuppliedOperationsWithUnimplemented) {
  UnimplementedDriverServiceServer base;
  TestServer server(&base);
  struct Case {
    const char* name;
    Call call;
  };
  const std::vector<Case> cases = {
      {"HealthCheck", Unary(&Stub::HealthCheck)},
      {"Event", Unary(&Stub::Event)},
      {"CommandLog", Unary(&Stub::CommandLog)},
      {"UpdateTableData", Unary(&Stub::UpdateTableData)},
      {"BatchCommand", Unary(&Stub::BatchCommand)},
      {"ChangeCommand", Unary(&Stub::ChangeCommand)},
      {"SchemaStream", Bidi([](Stub& s, grpc::ClientContext* c) { return s.SchemaStream(c); })},
      {"StartStream", Bidi([](Stub& s, grpc::ClientContext* c) { return s.StartStream(c); })},
      {"RunStream", Bidi([](Stub& s, grpc::ClientContext* c) { return s.RunStream(c); })},
      {"WriteTagStream", Bidi([](Stub& s, grpc::ClientContext* c) { return s.WriteTagStream(c); })},
      {"BatchRunStream", Bidi([](Stub& s, grpc::ClientContext* c) { return s.BatchRunStream(c); })},
      {"DebugStream", Bidi([](Stub& s, grpc::ClientContext* c) { return s.DebugStream(c); })},
  };
  for (const auto& c : cases) {
    grpc::Status st = c.call(server.stub());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.name;
    // The message carries the bare operation name, not the full path: "method Event not
    // implemented".
    EXPECT_EQ(st.error_message(), std::string("method ") + c.name + " not implemented");
  }
}

// Serves Event and HealthCheck only and records what the operations saw.
class UnaryImpl : public UnimplementedDriverServiceServer {
 public:
  // Records the call before looking at the project, so a failing call is counted too. The project
  // "fail" yields a plain error without a gRPC code; other projects get code 200.
  Error Event(const Context& ctx, const pb::Request& req, pb::Response* reply) override {
    std::lock_guard<std::mutex> l(mu_);
    ++events;
    method = api::FullMethod(ctx);
    project_header = FirstValue(ctx, "x-request-project");
    // Filled only when a prefetch hook put the value into the context before queueing the call.
    prefetched = ctx.StringValue("prefetched");
    if (req.project() == "fail") return errors::Plain("boom");
    reply->set_status(true);
    reply->set_code(200);
    return nullptr;
  }
  Error HealthCheck(const Context&, const pb::HealthCheckRequest&, pb::HealthCheckResponse* reply) override {
    reply->set_status(pb::HealthCheckResponse::SERVING);
    return nullptr;
  }
  // Guards the fields below, which server threads write and the test thread reads. The strings
  // keep the values of the latest Event call only.
  std::mutex mu_;
  int events = 0;
  std::string method;
  std::string project_header;
  std::string prefetched;
};

// Sends two well-formed calls through the hook, then one with broken bytes, and checks that the
// last leaves no trace in either the hook's list or the operation's counter.
TEST(DriverServiceHook, SeesDecodedRequestsAndMayReplyWithCommonResponse) {
  UnaryImpl impl;
  std::mutex mu;
  std::vector<std::string> seen;  // "method request-type"
  DriverServiceOptions opts;
  // Turns handler errors into failure replies, the way the host's error conversion does.
  opts.interceptor = [&](const Context& ctx, const google::protobuf::Message& req, const api::UnaryServerInfo& info,
                         const api::UnaryHandler& next) -> api::UnaryReply {
    {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(std::string(info.full_method) + " " + req.GetTypeName());
    }
    // The hook is given the very pointer that was registered.
    EXPECT_EQ(info.server, &impl);
    // Runs the operation itself. Without this call the operation would not run and the hook's own
    // reply would stand alone.
    api::UnaryReply r = next(ctx, req);
    if (!r.err) return r;
    // This is not the operation's own reply type, yet the client reads it as pb::Response and
    // finds status, code and detail in it.
    auto failure = std::make_unique<::api::Response>();
    failure->set_status(false);
    failure->set_code(400);
    failure->set_info(r.err.Text());
    failure->set_detail(r.err.Text());
    // The null error makes the RPC itself end with OK, so the failure travels in the reply body.
    return {std::move(failure), nullptr};
  };
  TestServer server(&impl, std::move(opts));

  struct Case {
    const char* project;
    bool status;
    int code;
    const char* detail;
  };
  // For "fail" the operation returns "boom", the hook turns it into status false, code 400 and
  // detail "boom", and the client still sees an OK RPC status.
  const std::vector<Case> cases = {{"p1", true, 200, ""}, {"fail", false, 400, "boom"}};
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-project", c.project);
    pb::Request req;
    req.set_project(c.project);
    pb::Response resp;
    grpc::Status st = server.stub().Event(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << c.project << ": " << st.error_message();
    EXPECT_EQ(resp.status(), c.status) << c.project;
    EXPECT_EQ(resp.code(), c.code) << c.project;
    EXPECT_EQ(resp.detail(), c.detail) << c.project;
  }
  {
    // The header is "fail" because the second call overwrote the first one's value. The block
    // releases the lock before the next call is made.
    std::lock_guard<std::mutex> l(impl.mu_);
    EXPECT_EQ(impl.events, 2);
    EXPECT_EQ(impl.method, "/driver.DriverService/Event");
    EXPECT_EQ(impl.project_header, "fail");
  }

  // Bytes that do not decode never reach the hook or the operation.
  grpc::GenericStub generic(server.channel());
  const char bad[] = "\x0a\x05p1";
  // Only three bytes are sent, leaving out the final "1" and the terminating zero. The generic
  // stub is needed because a typed stub would serialize a well-formed message.
  grpc::Slice slice(bad, 3);
  grpc::ByteBuffer in(&slice, 1), out;
  grpc::ClientContext ctx;
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::optional<grpc::Status> done;
  // Pairs with the TsanAcquire on the same address in the callback, so it has to come before the
  // call is started.
  exec::TsanRelease(&ctx);
  generic.UnaryCall(&ctx, std::string(kEventMethod), grpc::StubOptions(), &in, &out, [&](grpc::Status st) {
    exec::TsanAcquire(&ctx);
    std::lock_guard<std::mutex> l(done_mu);
    done = st;
    done_cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(done_mu);
    // The callback refers to locals of this test, so the test waits for it before going on.
    ASSERT_TRUE(done_cv.wait_for(l, kGuard, [&] { return done.has_value(); }));
  }
  EXPECT_FALSE(done->ok());

  std::lock_guard<std::mutex> l(mu);
  // Still two entries after the third call. They are equal because the project is not part of what
  // the hook records.
  EXPECT_EQ(seen, (std::vector<std::string>{"/driver.DriverService/Event driver.Request",
                                            "/driver.DriverService/Event driver.Request"}));
  std::lock_guard<std::mutex> l2(impl.mu_);
  EXPECT_EQ(impl.events, 2);
}

// Holds run streams by service id, correlating the driver's results with the requests by request id.
// ChangeCommand waits like a command whose driver is silent; HealthCheck answers at once.
class WaitingImpl : public UnimplementedDriverServiceServer {
 public:
  // Blocks its server thread until a test sets released. The same condition variable signals both
  // ways: the test waits for the waiting count, and the operations wait for the flag.
  Error ChangeCommand(const Context&, const ::api::UpdateRequest&, ::api::Response* reply) override {
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    cv.notify_all();
    // This wait has no timeout of its own, so a test that starts a command must set released and
    // notify before the server can shut down.
    cv.wait(l, [&] { return released; });
    reply->set_status(true);
    return nullptr;
  }
  // Uses neither mu nor cv, so it depends only on getting a thread.
  Error HealthCheck(const Context&, const pb::HealthCheckRequest&, pb::HealthCheckResponse* reply) override {
    reply->set_status(pb::HealthCheckResponse::SERVING);
    return nullptr;
  }
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;        // guarded by mu
  bool released = false;  // guarded by mu
};

TEST(DriverServicePool, WaitingCommandsBeyondTheStartingThreadsLeaveHeartbeatsServed) {
  constexpr int kWaiting = 40;  // well beyond the 4 threads the pool starts with
  WaitingImpl impl;
  // The limit is 44 threads: 40 for the blocked commands and 4 left over for health checks.
  TestServer server(&impl, {.interceptor = {}, .workers = 4, .max_workers = kWaiting + 4});
  std::vector<std::unique_ptr<grpc::ClientContext>> calls;
  // Sized up front because each call keeps a pointer to its element; growing the vector later
  // would move the replies.
  std::vector<::api::Response> replies(kWaiting);
  std::mutex done_mu;
  std::condition_variable done_cv;
  int ok = 0, done = 0;
  for (int i = 0; i < kWaiting; ++i) {
    // A client context serves one call and must outlive it. Holding it by pointer keeps its
    // address fixed while the vector grows.
    calls.push_back(std::make_unique<grpc::ClientContext>());
    calls.back()->set_deadline(std::chrono::system_clock::now() + kGuard);
    ::api::UpdateRequest req;
    grpc::ClientContext* cc = calls.back().get();
    exec::TsanRelease(cc);
    // cc is captured by value because it is local to the loop body; what is captured by reference
    // outlives the loop.
    server.stub().async()->ChangeCommand(cc, &req, &replies[i], [&, cc](grpc::Status st) {
      exec::TsanAcquire(cc);
      std::lock_guard<std::mutex> l(done_mu);
      ++done;
      if (st.ok()) ++ok;
      done_cv.notify_all();
    });
  }
  {
    // Every command is inside its operation at once, none queued behind another.
    std::unique_lock<std::mutex> l(impl.mu);
    // Reaching 40 shows that the pool grew past its 4 starting threads, since each command counted
    // here occupies one.
    ASSERT_TRUE(impl.cv.wait_for(l, kGuard, [&] { return impl.waiting == kWaiting; })) << impl.waiting;
  }
  // These run while all 40 commands are still blocked. The deadline turns a starved heartbeat into
  // a failed status instead of a hang.
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    pb::HealthCheckRequest req;
    pb::HealthCheckResponse reply;
    ASSERT_TRUE(server.stub().HealthCheck(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.status(), pb::HealthCheckResponse::SERVING);
  }
  {
    std::lock_guard<std::mutex> l(impl.mu);
    // Changed under the lock so that an operation between checking the flag and going to sleep
    // cannot miss the notification.
    impl.released = true;
  }
  impl.cv.notify_all();
  std::unique_lock<std::mutex> l(done_mu);
  // Waits for every callback, since they write to counters and replies on this stack frame.
  ASSERT_TRUE(done_cv.wait_for(l, kGuard, [&] { return done == kWaiting; }));
  EXPECT_EQ(ok, kWaiting);
}

// A prefetch that holds the calls of `method` until the test queues them; others are queued at once. The clients'
// answers are recorded under the same lock, so that one wait sees whichever comes first.
struct HeldPrefetch {
  explicit HeldPrefetch(std::string_view held_method) : method(held_method) {}
  const std::string method;
  std::mutex mu;
  std::condition_variable cv;
  // Counts each call that reaches the hook, whether it is then held or queued at once.
  int seen = 0;                                                        // guarded by mu
  std::vector<std::pair<Context, std::function<void(Context)>>> held;  // guarded by mu
  std::map<std::string, grpc::Status> answered;                        // guarded by mu: by the client's name

  api::UnaryPrefetch hook() {
    // The hook captures this, so the object must outlive the server that uses it.
    return [this](const Context& ctx, std::function<void(Context)> queue) {
      {
        std::lock_guard<std::mutex> l(mu);
        ++seen;
        if (api::FullMethod(ctx) == method) {
          // Returning without calling queue leaves the RPC pending. The stored function is then
          // the way to continue it, and Release calls it.
          held.emplace_back(ctx, std::move(queue));
          cv.notify_all();
          return;
        }
      }
      // Called after the lock is dropped, so that whatever queueing triggers can take mu, as the
      // answer callbacks do.
      queue(ctx);
    };
  }
  // Makes the completion callback for one async call. It already performs the release mark for cc,
  // so it is meant to be created as the call is started. Names must differ within a test, or a
  // later status replaces an earlier one.
  std::function<void(grpc::Status)> answer(const std::string& name, grpc::ClientContext* cc) {
    exec::TsanRelease(cc);
    return [this, name, cc](grpc::Status st) {
      exec::TsanAcquire(cc);
      std::lock_guard<std::mutex> l(mu);
      answered[name] = st;
      cv.notify_all();
    };
  }
  // The predicate runs with mu held, so it may read the guarded fields but must not lock mu
  // itself. Returns false if it is still unmet when the guard time runs out.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kGuard, [&] { return pred(); });
  }
  // Queues the held calls, each with `value` under "prefetched".
  void Release(const std::string& value) {
    std::vector<std::pair<Context, std::function<void(Context)>>> out;
    {
      std::lock_guard<std::mutex> l(mu);
      // Takes the whole list under the lock and queues the calls outside it. Each call is
      // therefore queued once, and a Release with nothing held does nothing.
      out.swap(held);
    }
    for (auto& [ctx, queue] : out) queue(ctx.WithValue("prefetched", value));
  }
};

// Checks that a held call does not occupy the pool, and that a value added to the context while it
// was held reaches the operation.
TEST(DriverServicePrefetch, HeldCallHoldsNoThreadAndRunsWithWhatThePrefetchLeft) {
  UnaryImpl impl;
  HeldPrefetch prefetch(kEventMethod);
  // With a single worker and no room to grow, a held call that occupied a thread would make the
  // health checks below run into their deadline.
  TestServer server(&impl, {.interceptor = {}, .workers = 1, .max_workers = 1, .prefetch = prefetch.hook()});
  grpc::ClientContext event_ctx;
  event_ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
  pb::Request event_req;
  pb::Response event_reply;
  server.stub().async()->Event(&event_ctx, &event_req, &event_reply, prefetch.answer("event", &event_ctx));
  // Also watches for an answer, so a call that ends without being held fails the test at once
  // instead of after the full guard time.
  ASSERT_TRUE(prefetch.WaitFor([&] { return !prefetch.held.empty() || !prefetch.answered.empty(); }));
  {
    std::lock_guard<std::mutex> l(prefetch.mu);
    ASSERT_TRUE(prefetch.answered.empty()) << "answered before its prefetch queued it";
  }

  // The only worker is free while the call is held.
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    pb::HealthCheckResponse reply;
    ASSERT_TRUE(server.stub().HealthCheck(&ctx, pb::HealthCheckRequest(), &reply).ok());
    EXPECT_EQ(reply.status(), pb::HealthCheckResponse::SERVING);
  }
  // "asked" goes into the context passed to queue, and Event copies it from there into
  // impl.prefetched.
  prefetch.Release("asked");
  ASSERT_TRUE(prefetch.WaitFor([&] { return prefetch.answered.contains("event"); }));
  std::lock_guard<std::mutex> l(prefetch.mu);
  EXPECT_TRUE(prefetch.answered["event"].ok()) << prefetch.answered["event"].error_message();
  EXPECT_TRUE(event_reply.status());
  // One Event and two health checks; the health checks pass through the hook without being held.
  EXPECT_EQ(prefetch.seen, 3);
  std::lock_guard<std::mutex> l2(impl.mu_);
  EXPECT_EQ(impl.events, 1);
  EXPECT_EQ(impl.prefetched, "asked");
}

// A call cancelled while held still runs once it is queued, with its ended context, and ends once.
TEST(DriverServicePrefetch, CallCancelledWhileHeldEndsWithItsStatus) {
  UnaryImpl impl;
  HeldPrefetch prefetch(kEventMethod);
  TestServer server(&impl, {.interceptor = {}, .workers = 1, .max_workers = 1, .prefetch = prefetch.hook()});
  grpc::ClientContext event_ctx;
  pb::Request event_req;
  pb::Response event_reply;
  server.stub().async()->Event(&event_ctx, &event_req, &event_reply, prefetch.answer("event", &event_ctx));
  ASSERT_TRUE(prefetch.WaitFor([&] { return !prefetch.held.empty() || !prefetch.answered.empty(); }));
  Context held;
  {
    std::lock_guard<std::mutex> l(prefetch.mu);
    ASSERT_EQ(prefetch.held.size(), 1u);
    // Keeps a copy of the server-side context so that its state can be observed independently of
    // the held list.
    held = prefetch.held.front().first;
  }
  event_ctx.TryCancel();
  {
    // Waits for the client's cancel to reach the server. The predicate is always false, so the
    // wait ends only when the context does, through the cancel or after the guard time.
    auto [guarded, cancel] = Context::WithTimeout(held, kGuard);
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(mu);
    guarded.Wait(l, cv, [] { return false; });
    cancel();
  }
  // Checks the original context rather than the guarded one. A mere timeout would end only the
  // derived context, so this tells the two apart.
  EXPECT_EQ(held.Err(), ContextErr::kCanceled);
  // Queued only after the cancel has been seen, which fixes the order: the operation starts with a
  // context that has already ended.
  prefetch.Release("asked");
  ASSERT_TRUE(prefetch.WaitFor([&] { return prefetch.answered.contains("event"); }));
  std::lock_guard<std::mutex> l(prefetch.mu);
  // Event itself returns success even here; the client's status comes from the cancel.
  EXPECT_EQ(prefetch.answered["event"].error_code(), grpc::StatusCode::CANCELLED);
}

// Fills a pool of one worker and no queue with a blocked command, then checks that a second call
// is refused before its prefetch is asked.
TEST(DriverServicePrefetch, FullPoolRefusesAtOnceWithoutThePrefetch) {
  WaitingImpl impl;
  HeldPrefetch prefetch(kHealthCheckMethod);
  // Only HealthCheck is held by this hook, so the command passes straight through and takes the
  // single worker.
  TestServer server(&impl,
                    {.interceptor = {}, .workers = 1, .max_workers = 1, .queue_limit = 0, .prefetch = prefetch.hook()});
  grpc::ClientContext command_ctx;
  command_ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
  ::api::UpdateRequest command_req;
  ::api::Response command_reply;
  server.stub().async()->ChangeCommand(&command_ctx, &command_req, &command_reply,
                                       prefetch.answer("command", &command_ctx));
  {
    std::unique_lock<std::mutex> l(impl.mu);
    // The command must be inside its operation before the health check is sent, or the pool might
    // still have room for it.
    ASSERT_TRUE(impl.cv.wait_for(l, kGuard, [&] { return impl.waiting == 1; }));
  }
  grpc::ClientContext health_ctx;
  health_ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
  pb::HealthCheckRequest health_req;
  pb::HealthCheckResponse health_reply;
  server.stub().async()->HealthCheck(&health_ctx, &health_req, &health_reply, prefetch.answer("health", &health_ctx));
  // Either outcome ends the wait, and the checks below then tell a held call from a refused one.
  ASSERT_TRUE(prefetch.WaitFor([&] { return !prefetch.held.empty() || prefetch.answered.contains("health"); }));
  {
    std::lock_guard<std::mutex> l(prefetch.mu);
    EXPECT_TRUE(prefetch.held.empty()) << "a call the pool cannot take was held for its prefetch";
    // The one call seen is the command, so the health check never got to the hook.
    EXPECT_EQ(prefetch.seen, 1);
  }
  {
    std::lock_guard<std::mutex> l(impl.mu);
    impl.released = true;
  }
  impl.cv.notify_all();
  // Does nothing when the health check was refused as expected. Had it been held, this would let
  // it finish so that the wait below can end.
  prefetch.Release("late");
  ASSERT_TRUE(prefetch.WaitFor([&] { return prefetch.answered.size() == 2; }));
  std::lock_guard<std::mutex> l(prefetch.mu);
  EXPECT_EQ(prefetch.answered["health"].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(prefetch.answered["health"].error_message(), "server busy");
  EXPECT_TRUE(prefetch.answered["command"].ok()) << prefetch.answered["command"].error_message();
}

class StreamImpl : public UnimplementedDriverServiceServer {
 public:
  // Registers the stream, starts it and returns at once. A null result after Start leaves the
  // stream open, and later events arrive through the callbacks, so no thread stays here.
  Error RunStream(const std::shared_ptr<DriverService_RunStreamServer>& s) override {
    const std::string id = FirstValue(s->Context(), "serviceid");
    {
      std::lock_guard<std::mutex> l(mu);
      streams[id] = s;
    }
    s->Start({.on_message =
                  [this](pb::RunResult r) {
                    std::lock_guard<std::mutex> l(mu);
                    // Keyed by request id, so the order in which replies arrive does not matter.
                    replies[r.request()] = r.message();
                    cv.notify_all();
                  },
              .on_end =
                  [this, id](Error e) {
                    std::lock_guard<std::mutex> l(mu);
                    // A null error records a clean end; a cancelled stream leaves an error with
                    // its code.
                    ends[id] = e;
                    cv.notify_all();
                  }});
    cv.notify_all();
    return nullptr;
  }

  // How a start stream is set up, by its metadata "mode".
  Error StartStream(const std::shared_ptr<DriverService_StartStreamServer>& s) override {
    const std::string mode = FirstValue(s->Context(), "mode");
    if (mode == "status") return api::NewStatusError(grpc::StatusCode::DATA_LOSS, "无法获取元数据");
    // A plain error has no gRPC code and reaches the client as UNKNOWN with this text.
    if (mode == "plain") return errors::Plain("查询实例错误,boom");
    if (mode == "started-then-error") {
      // Covers an error returned after the stream was started: the returned status still becomes
      // the stream's final one.
      s->Start({.on_message = nullptr, .on_end = nullptr});
      return api::NewStatusError(grpc::StatusCode::NOT_FOUND, "gone");
    }
    return nullptr;  // returns without starting: the stream ends with OK
  }

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kGuard, [&] { return pred(); });
  }

  std::mutex mu;
  std::condition_variable cv;
  // Holding the pointers keeps the stream objects usable after their streams end, which lets a
  // test try a late Send.
  std::map<std::string, std::shared_ptr<DriverService_RunStreamServer>> streams;
  std::map<std::string, std::string> replies;  // request id -> result document
  std::map<std::string, Error> ends;
};

// A driver's run stream on the client callback API: answers every two requests in reverse order, echoing the
// request id in the result document.
class FakeDriver final : public grpc::ClientBidiReactor<pb::RunResult, pb::RunRequest> {
 public:
  FakeDriver(Stub& stub, const std::string& service_id) {
    ctx_.AddMetadata("serviceid", service_id);
    stub.async()->RunStream(&ctx_, this);
    // gRPC keeps operations begun before StartCall until the call starts, so the first read is in
    // place from the beginning. Reactions may run as soon as StartCall is made, hence the release
    // mark before it.
    StartRead(&in_);
    exec::TsanRelease(this);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    const exec::TsanReaction mark(this);
    // A failed read means that no more messages will come; the final status arrives in OnDone.
    if (!ok) return;
    std::unique_lock<std::mutex> l(mu_);
    // The id is copied out because the next StartRead reuses in_.
    pending_.push_back(in_.request());
    if (pending_.size() == 2) {
      // Requests "5-a" and "5-b" are answered as "5-b", then "5-a". A single request stays
      // unanswered until a second one arrives.
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        pb::RunResult r;
        r.set_request(*it);
        // The id is pasted in without JSON escaping, so it must not contain quotes or backslashes.
        r.set_message(R"({"code":200,"error":"","result":")" + *it + R"("})");
        out_.push_back(std::move(r));
      }
      pending_.clear();
      maybeWriteLocked(l);
    }
    // maybeWriteLocked may already have released the lock, and unlocking a unique_lock that does
    // not own its mutex throws.
    if (l.owns_lock()) l.unlock();
    exec::TsanRelease(this);
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    const exec::TsanReaction mark(this);
    std::unique_lock<std::mutex> l(mu_);
    // The message is removed only now because the write used it in place.
    out_.pop_front();
    writing_ = false;
    // After a failed write the stream takes no more, so the remaining replies are dropped.
    if (!ok) out_.clear();
    maybeWriteLocked(l);
  }
  void OnReadInitialMetadataDone(bool) override { const exec::TsanReaction mark(this); }
  void OnWritesDoneDone(bool) override { const exec::TsanReaction mark(this); }
  void OnDone(const grpc::Status& s) override {
    const exec::TsanReaction mark(this);
    std::lock_guard<std::mutex> l(mu_);
    status_ = s;
    cv_.notify_all();
  }

  // Closes the sending side once everything queued is written.
  void CloseSend() {
    std::unique_lock<std::mutex> l(mu_);
    close_ = true;
    // Closes right away when nothing is queued; otherwise OnWriteDone comes back here after the
    // last message.
    maybeWriteLocked(l);
  }
  void Cancel() { ctx_.TryCancel(); }
  // Gives back UNKNOWN "hung" if the call does not end within the guard time. The reactor must not
  // be destroyed before OnDone, so tests await it first.
  grpc::Status Await() {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, kGuard, [&] { return status_.has_value(); }))
      return grpc::Status(grpc::StatusCode::UNKNOWN, "hung");
    return *status_;
  }

 private:
  // Starts the next write or the half-close if none is in progress, as gRPC permits one
  // outstanding write per stream. Called with the lock held; it releases the lock before calling
  // gRPC, so the caller may get it back unlocked.
  void maybeWriteLocked(std::unique_lock<std::mutex>& l) {
    if (writing_ || closed_) return;
    if (!out_.empty()) {
      writing_ = true;
      // Later push_back calls on a deque do not move existing elements, so this pointer stays
      // valid until OnWriteDone pops the front.
      const pb::RunResult* next = &out_.front();
      l.unlock();
      exec::TsanRelease(this);
      StartWrite(next);
    } else if (close_) {
      // Keeps a later call from half-closing a second time.
      closed_ = true;
      l.unlock();
      exec::TsanRelease(this);
      StartWritesDone();
    }
  }

  grpc::ClientContext ctx_;
  pb::RunRequest in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;
  std::deque<pb::RunResult> out_;
  bool writing_ = false;
  // close_ records that closing was requested, closed_ that it was carried out; the two differ
  // while replies are still queued.
  bool close_ = false;
  bool closed_ = false;
  std::optional<grpc::Status> status_;
};

TEST(DriverServiceStreams, ManyOpenStreamsCorrelateRepliesWithoutAThreadEach) {
  constexpr int kStreams = 256;
  StreamImpl impl;
  TestServer server(&impl);
  // Warm the connection so its threads are counted in the baseline.
  ASSERT_TRUE(Unary(&Stub::HealthCheck)(server.stub()).error_code() == grpc::StatusCode::UNIMPLEMENTED);
  const int threads_before = ThreadCount();

  std::vector<std::unique_ptr<FakeDriver>> drivers;
  for (int i = 0; i < kStreams; ++i) drivers.push_back(std::make_unique<FakeDriver>(server.stub(), std::to_string(i)));
  ASSERT_TRUE(impl.WaitFor([&] { return impl.streams.size() == kStreams; }));

  // Two requests per stream, sent from several threads at once.
  std::vector<std::thread> senders;
  std::atomic<int> send_errors{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // Thread t takes streams t, t+4, t+8 and so on, so each of the four threads serves 64
      // streams and none is shared.
      for (int i = t; i < kStreams; i += 4) {
        std::shared_ptr<DriverService_RunStreamServer> s;
        {
          std::lock_guard<std::mutex> l(impl.mu);
          // Only the pointer is fetched under the lock. Sending happens outside it, since the
          // reply callbacks need the same lock.
          s = impl.streams[std::to_string(i)];
        }
        for (const char* suffix : {"-a", "-b"}) {
          pb::RunRequest req;
          req.set_request(std::to_string(i) + suffix);
          req.set_tableid("t");
          if (s->Send(std::move(req))) ++send_errors;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(send_errors.load(), 0);
  // Two distinct ids for each of 256 streams make 512 entries; a repeated id would not raise the
  // size.
  ASSERT_TRUE(impl.WaitFor([&] { return impl.replies.size() == 2 * kStreams; }));
  const int threads_busy = ThreadCount();
  // A thread pinned to each stream stays while the streams are open and idle. The library's pool may have grown
  // for the burst of replies (more so on a loaded machine) and lets a surplus thread go after it has been idle
  // for some seconds (30 in this gRPC): wait for that instead of counting at one moment. The guard only ends a
  // wait that cannot succeed.
  const int bound = threads_before + kStreams / 4;
  // The bound is 64 above the baseline. With 20 threads before, fewer than 84 must remain, while
  // one thread per stream would give at least 276.
  int threads_open = threads_busy;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       threads_open >= bound && std::chrono::steady_clock::now() < until; threads_open = ThreadCount()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  {
    std::lock_guard<std::mutex> l(impl.mu);
    // The document must echo the id it is filed under, which shows that no reply was matched to
    // another request.
    for (const auto& [id, doc] : impl.replies) EXPECT_EQ(doc, R"({"code":200,"error":"","result":")" + id + R"("})");
  }
  RecordProperty("threads_before", threads_before);
  RecordProperty("threads_busy", threads_busy);
  RecordProperty("threads_open", threads_open);
  // Bounded: a thread per stream would add at least one per stream.
  EXPECT_LT(threads_open, bound) << "before " << threads_before << ", busy " << threads_busy << ", open "
                                 << threads_open;

  // All streams are closed before the first is awaited, so they wind down side by side.
  for (auto& d : drivers) d->CloseSend();
  for (auto& d : drivers) EXPECT_TRUE(d->Await().ok());
  // The server's on_end callbacks run separately from the clients' OnDone, so they need a wait of
  // their own.
  ASSERT_TRUE(impl.WaitFor([&] { return impl.ends.size() == kStreams; }));
  std::lock_guard<std::mutex> l(impl.mu);
  for (const auto& [id, err] : impl.ends) EXPECT_FALSE(err) << id << ": " << err.Text();
}

// Ends one stream by half-closing and another by cancelling, then checks that the server can tell
// them apart and that both refuse further messages.
TEST(DriverServiceStreams, CleanEndDiffersFromCancelAndLaterSendsFail) {
  StreamImpl impl;
  TestServer server(&impl);
  FakeDriver clean(server.stub(), "clean");
  FakeDriver cancelled(server.stub(), "cancelled");
  ASSERT_TRUE(impl.WaitFor([&] { return impl.streams.size() == 2; }));

  clean.CloseSend();
  cancelled.Cancel();
  EXPECT_TRUE(clean.Await().ok());
  EXPECT_EQ(cancelled.Await().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(impl.WaitFor([&] { return impl.ends.size() == 2; }));

  std::lock_guard<std::mutex> l(impl.mu);
  EXPECT_FALSE(impl.ends["clean"]);
  ASSERT_TRUE(impl.ends["cancelled"]);
  EXPECT_EQ(api::CodeOf(impl.ends["cancelled"]), grpc::StatusCode::CANCELLED);
  for (const char* id : {"clean", "cancelled"}) {
    auto& s = impl.streams[id];
    EXPECT_TRUE(s->Closed()) << id;
    EXPECT_TRUE(s->Context().Done()) << id;
    pb::RunRequest req;
    req.set_request("late");
    // The stream object still exists because the map holds it, so a late Send reports
    // ErrStreamClosed.
    EXPECT_TRUE(errors::Is(s->Send(req), ErrStreamClosed)) << id;
  }
}

TEST(DriverServiceStreams, OperationResultBecomesTheStreamStatus) {
  StreamImpl impl;
  TestServer server(&impl);
  struct Case {
    const char* mode;
    grpc::StatusCode code;
    const char* message;
  };
  // "none" matches no branch in StartStream, which returns null without starting the stream, and
  // the client gets OK with an empty message.
  const std::vector<Case> cases = {
      {"status", grpc::StatusCode::DATA_LOSS, "无法获取元数据"},
      {"plain", grpc::StatusCode::UNKNOWN, "查询实例错误,boom"},
      {"started-then-error", grpc::StatusCode::NOT_FOUND, "gone"},
      {"none", grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("mode", c.mode);
    auto rw = server.stub().StartStream(&ctx);
    pb::StartRequest ignored;
    // Reads until the stream reports its end, because Finish expects incoming messages to have
    // been drained.
    while (rw->Read(&ignored)) {
    }
    grpc::Status st = rw->Finish();
    EXPECT_EQ(st.error_code(), c.code) << c.mode;
    EXPECT_EQ(st.error_message(), c.message) << c.mode;
  }
}

}  // namespace
}  // namespace dms::apiclient::driver

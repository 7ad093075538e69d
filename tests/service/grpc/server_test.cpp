// The host's gRPC server over loopback: built-in services, the unary chain on a real service, size limits and the
// per-call deadline.
#include "service/grpc/server.h"

#include <grpcpp/support/error_details.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "apiclient/api/status.h"
#include "apiclient/driver/server.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "metadata/metadata.grpc.pb.h"
#include "service/exec/tsan.h"
#include "tests/service/middleware/fake_auther.h"
#include "tests/support/error_matchers.h"

namespace dms::grpcserver {
namespace {

namespace drv = apiclient::driver;
using HealthReq = ::grpc::health::v1::HealthCheckRequest;
using HealthResp = ::grpc::health::v1::HealthCheckResponse;

// BatchCommand echoes the size of its data, ChangeCommand throws, Event waits for its context to end,
// UpdateTableData fails with a coded error, CommandLog answers `reply_bytes` bytes.
class Provider : public drv::UnimplementedDriverServiceServer {
 public:
  Error BatchCommand(const Context&, const ::api::CreateRequest& req, ::api::Response* reply) override {
    reply->set_status(true);
    reply->set_count(static_cast<int64_t>(req.data().size()));
    return nullptr;
  }
  // The throw leaves the handler before it fills the reply, so whatever the client gets comes from
  // the code around the handler. Tests use this method as the fault case and BatchCommand as the
  // plain success.
  Error ChangeCommand(const Context&, const ::api::UpdateRequest&, ::api::Response*) override {
    throw std::runtime_error("handler fault");
  }
  // The predicate is constantly false and nobody else knows the condition variable, so only the
  // end of the context ends the wait. The reason is stored before the return, which lets a test
  // tell an expired deadline from a cancelled call. A context that never ends would keep this
  // handler waiting.
  Error Event(const Context& ctx, const drv::pb::Request&, drv::pb::Response*) override {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(mu);
    ctx.Wait(l, cv, [] { return false; });
    event_end = ctx.Err();
    return errors::Plain(std::string(ctx.ErrText()));
  }
  Error UpdateTableData(const Context&, const drv::pb::Request&, drv::pb::Response*) override {
    return errors::NewResponse(400, 130010012, errors::EmptyData(), "驱动未找到");
  }
  Error CommandLog(const Context&, const drv::pb::Request&, drv::pb::Response* reply) override {
    reply->set_result(std::string(reply_bytes.load(), 'x'));
    return nullptr;
  }
  // Stays kNone until Event has finished waiting, so a test that finds kNone knows that the
  // handler did not get that far.
  std::atomic<ContextErr> event_end{ContextErr::kNone};
  // Set by the test thread, read by the handler's: the RPC between them orders it, but not visibly to TSan.
  std::atomic<size_t> reply_bytes{0};
};

// A started server with the Provider registered, plus a client channel to it. The member order
// matters: members are destroyed in reverse, so the channel goes first, then the server, and last
// the handler object that the registration points to.
struct Running {
  Provider impl;
  ServerPtr server;
  std::shared_ptr<grpc::Channel> channel;

  // Replaces any host in the options with the loopback address. The steps depend on each other:
  // the server must exist before the service registers on its builder, registration comes before
  // Start, and the port is read back only after Start. Failures are recorded with EXPECT because
  // gtest's ASSERT macros cannot be used in a constructor.
  explicit Running(Options opts) {
    opts.host = "127.0.0.1";
    auto s = Server::New(std::move(opts));
    EXPECT_FALSE(s.err) << s.err.Text();
    server = std::move(s.value());
    // The interceptor, worker counts and prefetch are taken from the server and passed on to the
    // service here, which is how the options a test gives reach the calls of this service. Own
    // hands the registration's result to the server.
    server->Own(drv::RegisterDriverServiceServer(server->Builder(), &impl,
                                                 {.interceptor = server->UnaryInterceptor(),
                                                  .workers = server->Opts().workers,
                                                  .max_workers = server->Opts().max_workers,
                                                  .prefetch = server->Prefetch()}));
    Error err = server->Start();
    EXPECT_FALSE(err) << err.Text();
    grpc::ChannelArguments args;
    // A gRPC client refuses replies above 4 MiB by default. With 64 MiB both ways, far above the
    // largest message sent here, a size refusal comes from the server's limit and not from the
    // client's.
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetMaxSendMessageSize(64 << 20);
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server->Port()),
                                        grpc::InsecureChannelCredentials(), args);
  }
  // Stops the server while the handler object and the channel still exist, and waits at most two
  // seconds for it. It also runs after a test that has stopped the server itself, so a repeated
  // Stop must succeed.
  ~Running() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    EXPECT_OK(server->Stop(ctx));
    cancel();
  }
  std::unique_ptr<drv::pb::DriverService::Stub> stub() { return drv::pb::DriverService::NewStub(channel); }
};

// Zero and negative values both fall back to the default, while a positive value counts in MiB: 4
// gives 4 * 1048576 = 4194304 bytes.
TEST(MaxMessageBytes, DefaultsTo16MiB) {
  EXPECT_EQ(MaxMessageBytes(0), 16777216);
  EXPECT_EQ(MaxMessageBytes(-3), 16777216);
  EXPECT_EQ(MaxMessageBytes(4), 4 * 1048576);
}

TEST(Server, HealthServesAndTurnsNotServingOnStop) {
  Running r({});
  auto health = ::grpc::health::v1::Health::NewStub(r.channel);
  {
    grpc::ClientContext ctx;
    HealthResp resp;
    ASSERT_TRUE(health->Check(&ctx, HealthReq(), &resp).ok());
    EXPECT_EQ(resp.status(), HealthResp::SERVING);
  }
  // The stream is opened and its first message read while the server still serves. Only then can
  // the second message be the change that the stop causes. The deadline keeps a missing message
  // from blocking the test for good.
  grpc::ClientContext watch_ctx;
  watch_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto watch = health->Watch(&watch_ctx, HealthReq());
  HealthResp first;
  ASSERT_TRUE(watch->Read(&first));
  EXPECT_EQ(first.status(), HealthResp::SERVING);
  // Stop runs on its own thread because this one has to block in Read to receive the NOT_SERVING
  // message while the stop is under way.
  std::thread stopper([&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    EXPECT_OK(r.server->Stop(ctx));
    cancel();
  });
  HealthResp next;
  const bool got = watch->Read(&next);
  // Ends the stream whatever Read returned, so that an open watch cannot hold up the stop. The
  // check of the result waits until after the join: an ASSERT that returned earlier would destroy
  // a joinable std::thread, which terminates the process.
  watch_ctx.TryCancel();
  watch->Finish();
  stopper.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(next.status(), HealthResp::NOT_SERVING);
  EXPECT_FALSE(r.server->Stop(Context::Background()));  // a second stop is harmless
}

TEST(Server, HealthRunsBehindTheMiddlewareChain) {
  // Lets a call through only with the metadata "pass"; sees the health methods' full names.
  std::vector<std::string> seen;
  // Guards the list of names, which the gate fills on the server's threads and the test reads on
  // its own.
  std::mutex mu;
  middleware::Middleware gate = [&](const Context& ctx, const google::protobuf::Message& req,
                                    const UnaryServerInfo& info, const UnaryHandler& handler) -> UnaryReply {
    {
      // The name is noted before the metadata check, so refused calls are listed too. The block
      // releases the mutex before the handler runs, so calls do not wait for one another here.
      std::lock_guard<std::mutex> l(mu);
      seen.emplace_back(info.full_method);
    }
    const Metadata* md = ctx.IncomingMetadata();
    // A call with no metadata at all and a call whose metadata lacks the key are refused alike.
    if (md == nullptr || md->count("pass") == 0) {
      return {nullptr, apiclient::api::NewStatusError(grpc::StatusCode::UNAUTHENTICATED, "no pass")};
    }
    return handler(ctx, req);
  };
  Running r({.middlewares = {gate}});
  auto health = ::grpc::health::v1::Health::NewStub(r.channel);
  // The case without the pass must end in the gate's own status. The unknown service with the pass
  // must get NOT_FOUND, which shows that the health handler was reached and that its error comes
  // back through the chain unchanged.
  struct Case {
    bool pass;
    std::string service;
    grpc::StatusCode code;
  } cases[] = {
      {false, "", grpc::StatusCode::UNAUTHENTICATED},
      {true, "", grpc::StatusCode::OK},
      {true, "driver.DriverService", grpc::StatusCode::OK},
      {true, "no.Such", grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + (c.pass ? " with pass" : ""));
    grpc::ClientContext ctx;
    if (c.pass) ctx.AddMetadata("pass", "1");
    HealthReq req;
    req.set_service(c.service);
    HealthResp resp;
    auto st = health->Check(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(resp.status(), HealthResp::SERVING);
    }
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto watch = health->Watch(&ctx, HealthReq());
    HealthResp resp;
    // A refused stream delivers no message: Read just returns false, and the reason is available
    // only from Finish.
    EXPECT_FALSE(watch->Read(&resp));
    EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  // The Check calls came first and the Watch last, so the two ends of the list show the full name
  // of each method, the streaming one included.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen.front(), "/grpc.health.v1.Health/Check");
  EXPECT_EQ(seen.back(), "/grpc.health.v1.Health/Watch");
}

TEST(Server, ListsServicesAndTheirDescriptors) {
  Running r({});
  auto meta = ::metadata::Metadata::NewStub(r.channel);
  grpc::ClientContext ctx;
  ::metadata::ListServicesReply list;
  ASSERT_TRUE(meta->ListServices(&ctx, {}, &list).ok());
  std::vector<std::string> names(list.services().begin(), list.services().end());
  for (const char* want : {"driver.DriverService", "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                           "grpc.channelz.v1.Channelz", "metadata.Metadata"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> methods(list.methods().begin(), list.methods().end());
  EXPECT_NE(std::find(methods.begin(), methods.end(), "/driver.DriverService/ChangeCommand"), methods.end());

  // A ClientContext serves a single call, so each request in this test gets its own.
  grpc::ClientContext ctx2;
  ::metadata::GetServiceDescRequest req;
  req.set_name("driver.DriverService");
  ::metadata::GetServiceDescReply desc;
  ASSERT_TRUE(meta->GetServiceDesc(&ctx2, req, &desc).ok());
  // The set holds at least the driver's file and the API file it imports; the order checked below
  // lets a reader build the descriptors from front to back.
  ASSERT_GE(desc.file_desc_set().file_size(), 2);
  // Imports come before the file that needs them.
  EXPECT_EQ(desc.file_desc_set().file(desc.file_desc_set().file_size() - 1).name(), "driver/driver.proto");
  EXPECT_EQ(desc.file_desc_set().file(0).name(), "api/api.proto");

  grpc::ClientContext ctx3;
  req.set_name("no.Such");
  EXPECT_EQ(meta->GetServiceDesc(&ctx3, req, &desc).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(Server, ThrowingHandlerAnswersInternalAndServerGoesOn) {
  Running r({});
  auto stub = r.stub();
  // The second round shows that the first exception did not take the server down, and the
  // BatchCommand at the end shows that ordinary calls still succeed. The exception's own text,
  // "handler fault", does not reach the client: both messages are the general one.
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    ::api::Response resp;
    auto st = stub->ChangeCommand(&ctx, ::api::UpdateRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "unknown request error");
    // Peers read the reason from the rich status in the details.
    google::rpc::Status rich;
    ASSERT_TRUE(grpc::ExtractErrorDetails(st, &rich).ok());
    EXPECT_EQ(rich.code(), static_cast<int>(grpc::StatusCode::INTERNAL));
    EXPECT_EQ(rich.message(), "unknown request error");
    ASSERT_EQ(rich.details_size(), 1);
    google::rpc::ErrorInfo info;
    // The detail is packed as an Any, and UnpackTo fails if it holds another type, so this checks
    // the type as well as the contents.
    ASSERT_TRUE(rich.details(0).UnpackTo(&info));
    EXPECT_EQ(info.reason(), "UNKNOWN");
  }
  grpc::ClientContext ctx;
  ::api::Response resp;
  EXPECT_TRUE(stub->BatchCommand(&ctx, ::api::CreateRequest(), &resp).ok());
}

// The limit applies to the encoded message, which is a little longer than its data. For 16 MiB -
// 16 = 16777200 bytes of data the length prefix takes 4 bytes and the field tag at most 5, so the
// message stays under 16777216. With 16 bytes above the limit, the data alone is already too long.
TEST(Server, MessageSizeLimitsBothWays) {
  struct Case {
    int64_t limit_mb;
    size_t request;
    grpc::StatusCode want;
  };
  const int64_t mib = 1048576;
  const Case cases[] = {
      {0, 16 * mib - 16, grpc::StatusCode::OK},
      {0, 16 * mib + 16, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {1, mib - 16, grpc::StatusCode::OK},
      {1, mib + 16, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : cases) {
    // The limit is an option given at construction, so each case starts a server of its own.
    Running r({.limit_mb = c.limit_mb});
    grpc::ClientContext ctx;
    ::api::CreateRequest req;
    req.set_data(std::string(c.request, 'x'));
    ::api::Response resp;
    EXPECT_EQ(r.stub()->BatchCommand(&ctx, req, &resp).error_code(), c.want) << c.limit_mb << " " << c.request;
  }
  // The reply side.
  Running r({.limit_mb = 1});
  // Both replies come from one server with a limit of 1 MiB. The client would accept 64 MiB, so
  // the refusal of the longer reply, 1048592 bytes of text, is the server's doing.
  for (auto [bytes, want] : {std::pair{size_t(1000), grpc::StatusCode::OK},
                             std::pair{size_t(mib + 16), grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    r.impl.reply_bytes = bytes;
    grpc::ClientContext ctx;
    drv::pb::Response resp;
    EXPECT_EQ(r.stub()->CommandLog(&ctx, drv::pb::Request(), &resp).error_code(), want) << bytes;
  }
}

TEST(Server, UnaryDeadlineEndsAWaitingHandler) {
  // The server's limit of one second is far below the client's thirty, so it is the one that ends
  // the handler's wait. The recorded kDeadlineExceeded confirms that the handler's own context
  // expired and was not merely cancelled.
  Running r({.timeout = std::chrono::seconds(1)});
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));  // only against hangs
  drv::pb::Response resp;
  auto st = r.stub()->Event(&ctx, drv::pb::Request(), &resp);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(r.impl.event_end.load(), ContextErr::kDeadlineExceeded);
}

TEST(Server, HandlerErrorsBecomeRepliesWithCatalogues) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("grpc_server_locale_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "zh.yaml") << "130010012: 驱动不存在\n";
  {
    // With a catalogue the coded error turns into an ordinary reply: the call itself is OK, the
    // reply's status is false, info holds the catalogue's text for 130010012 and detail keeps the
    // handler's own text.
    Running with({.locale_dir = dir.string()});
    grpc::ClientContext ctx;
    drv::pb::Response resp;
    ASSERT_TRUE(with.stub()->UpdateTableData(&ctx, drv::pb::Request(), &resp).ok());
    EXPECT_FALSE(resp.status());
    EXPECT_EQ(resp.code(), 130010012);
    EXPECT_EQ(resp.info(), "驱动不存在");
    EXPECT_EQ(resp.detail(), "驱动未找到");
    // A fault still answers as a status.
    grpc::ClientContext ctx2;
    ::api::Response r2;
    EXPECT_EQ(with.stub()->ChangeCommand(&ctx2, ::api::UpdateRequest(), &r2).error_code(), grpc::StatusCode::INTERNAL);
  }
  // The second server is given the same path after its removal. It must still start, and without a
  // catalogue the same handler error fails the call and its text becomes the status message.
  std::filesystem::remove_all(dir);
  Running without({.locale_dir = dir.string()});
  grpc::ClientContext ctx;
  drv::pb::Response resp;
  auto st = without.stub()->UpdateTableData(&ctx, drv::pb::Request(), &resp);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_message(), "驱动未找到");
}

TEST(Server, ServiceMiddlewaresRunOutsideRecovery) {
  // Declared before the server, so it outlives the middleware that holds a reference to it.
  std::atomic<int> seen{0};
  middleware::Middleware count = [&seen](const Context& c, const google::protobuf::Message& req,
                                         const apiclient::api::UnaryServerInfo&,
                                         const apiclient::api::UnaryHandler& next) {
    // Counts on the way in, before the handler throws. The client must still get INTERNAL, and a
    // count of one shows that the call passed here exactly once.
    ++seen;
    return next(c, req);
  };
  Running r({.middlewares = {count}});
  grpc::ClientContext ctx;
  ::api::Response resp;
  EXPECT_EQ(r.stub()->ChangeCommand(&ctx, ::api::UpdateRequest(), &resp).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(seen.load(), 1);
}

// The token check's lookup is asked as the call arrives: while it is held, the only worker serves another call, and
// the answer, refusals among them, is the check's own, from one lookup.
TEST(Server, TokenLookupHoldsNoWorker) {
  auto auther = std::make_shared<::dms::middleware::testing::FakeAuther>();
  auther->hold_async = true;
  // The check and the prefetch get the same skippers, so BatchCommand needs no token in either and
  // can serve as the other call below.
  const std::vector<middleware::SkipperFunc> skippers = {
      middleware::AllowOperationSkipper({"/driver.DriverService/BatchCommand"})};
  // With a single worker, a lookup that occupied it while held would leave BatchCommand waiting
  // until its deadline, and the test would fail.
  Running r({.middlewares = {middleware::TokenMiddleware(auther, "root", skippers)},
             .workers = 1,
             .max_workers = 1,
             .prefetch = middleware::TokenPrefetch(auther, skippers)});
  auto stub = r.stub();
  struct Case {
    const char* name;
    std::string token;
    std::string project;
    grpc::StatusCode code;
    std::string message;
  };
  // The token in the first two cases belongs to project p1. The request header names p1 in one and
  // p2 in the other, so only the comparison of the two ids separates success from refusal.
  const Case cases[] = {
      {"its project", "project:p1:u1", "p1", grpc::StatusCode::OK, ""},
      {"another project", "project:p1:u1", "p2", grpc::StatusCode::UNAUTHENTICATED,
       "元数据中项目id与认证中项目id不一致"},
      {"refused by the token service", "listed", "p1", grpc::StatusCode::UNAUTHENTICATED, "无效令牌或者签名方法"},
  };
  // The number of lookups answered so far, compared with the fake's own counter. A check that
  // asked again instead of using the prefetched answer would push that counter ahead.
  int lookups = 0;
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ctx.AddMetadata("authorization", c.token);
    ctx.AddMetadata("x-request-project", c.project);
    drv::pb::Request req;
    drv::pb::Response resp;
    std::optional<grpc::Status> answer;  // guarded by auther->held_mu, whose cv the test waits on
    // Paired with the acquire in the callback: it tells TSan that what this thread wrote before
    // the call comes before the callback, an order made inside gRPC where TSan may not see it.
    exec::TsanRelease(&ctx);
    // The callback runs on another thread and uses locals of this iteration, as does the call
    // itself. The wait for the answer further down keeps them alive until it has run.
    stub->async()->CommandLog(&ctx, &req, &resp, [&](grpc::Status st) {
      exec::TsanAcquire(&ctx);
      std::lock_guard<std::mutex> l(auther->held_mu);
      answer = st;
      auther->held_cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> l(auther->held_mu);
      // A held lookup is the expected way out. An answer that is already there or a lookup already
      // counted also ends the wait, so a wrong order fails at the next check at once and not after
      // thirty seconds.
      ASSERT_TRUE(auther->held_cv.wait_for(l, std::chrono::seconds(30), [&] {
        return !auther->held.empty() || answer.has_value() || auther->parsed > lookups;
      })) << c.name;
      ASSERT_EQ(auther->held.size(), 1u) << c.name << ": the lookup was not asked before the call was queued";
      EXPECT_FALSE(answer.has_value()) << c.name;
    }
    // A skipped method on the only worker.
    grpc::ClientContext other;
    other.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::api::Response other_resp;
    EXPECT_TRUE(stub->BatchCommand(&other, ::api::CreateRequest(), &other_resp).ok()) << c.name;

    // The mutex was released with the block above: the callback needs it to store the answer, and
    // the wait below gives it up while it sleeps.
    auther->AnswerNext();
    ++lookups;
    std::unique_lock<std::mutex> l(auther->held_mu);
    ASSERT_TRUE(auther->held_cv.wait_for(l, std::chrono::seconds(30), [&] { return answer.has_value(); }));
    EXPECT_EQ(answer->error_code(), c.code) << c.name;
    EXPECT_EQ(answer->error_message(), c.message) << c.name;
    EXPECT_EQ(auther->parsed.load(), lookups) << c.name << ": one lookup per call";
  }
}

// Whether the loopback has an IPv6 address to dial.
bool hasIpv6Loopback() {
  // Each line of this Linux file begins with an address as 32 hex digits without colons, so ::1
  // reads as 31 zeros and a one. If the file cannot be opened, the loop reads nothing and the
  // answer is false.
  std::ifstream in("/proc/net/if_inet6");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("00000000000000000000000000000001", 0) == 0) return true;
  }
  return false;
}

TEST(Server, EmptyHostListensOnBothFamilies) {
  // Built by hand because Running would replace the empty host with 127.0.0.1.
  auto s = Server::New({});
  ASSERT_FALSE(s.err) << s.err.Text();
  ServerPtr server = std::move(s.value());
  Provider impl;
  server->Own(drv::RegisterDriverServiceServer(server->Builder(), &impl, {.interceptor = server->UnaryInterceptor()}));
  ASSERT_FALSE(server->Start());
  std::vector<std::string> targets = {"127.0.0.1"};
  // A machine without an IPv6 loopback has nothing to dial there, so only IPv4 is tried on it.
  if (hasIpv6Loopback()) targets.push_back("[::1]");
  for (const auto& host : targets) {
    auto stub = drv::pb::DriverService::NewStub(
        grpc::CreateChannel(host + ":" + std::to_string(server->Port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::api::Response resp;
    EXPECT_TRUE(stub->BatchCommand(&ctx, ::api::CreateRequest(), &resp).ok()) << host;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  // The handler object was declared after the server and is destroyed before it, so the server has
  // to be stopped while the handler still exists.
  EXPECT_OK(server->Stop(ctx));
  cancel();
}

// Another process's gRPC server (gRPC's defaults) on the port: the start fails instead of sharing the port with it,
// where each connection would land on either server.
TEST(Server, APortAnotherServerListensOnIsRefused) {
  grpc::ServerBuilder other;
  int port = 0;
  // Port 0 lets the system pick a free port, which BuildAndStart writes into the variable. That
  // makes the conflict certain without a fixed port number.
  other.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> foreign = other.BuildAndStart();
  ASSERT_TRUE(foreign && port != 0);
  auto s = Server::New({.host = "127.0.0.1", .port = port});
  // Creating the server succeeds even though the port is taken; the conflict shows only when Start
  // tries to listen.
  ASSERT_FALSE(s.err) << s.err.Text();
  Error err = s.value()->Start();
  ASSERT_TRUE(err) << "started on a port another server listens on";
  EXPECT_EQ(err.Text(), "grpc server cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  foreign->Shutdown();
}

TEST(Server, AddressAndEndpoint) {
  Running r({});
  EXPECT_EQ(r.server->Address(), "127.0.0.1:" + std::to_string(r.server->Port()));
  EXPECT_EQ(r.server->Endpoint(), "grpc://127.0.0.1:" + std::to_string(r.server->Port()));
  // These servers are never started: the address is built from the options alone, and an IPv6 host
  // is put in brackets to keep its colons apart from the port's.
  EXPECT_EQ(Server::New({.host = "::1", .port = 7}).value()->Address(), "[::1]:7");
  const std::string local = LocalInterfaceAddress();
  // With no host given, the endpoint names the local interface's address. A find result of 0 means
  // that the text begins with it; the port after it is left unchecked.
  EXPECT_EQ(Server::New({}).value()->Endpoint().find("grpc://" + local + ":"), 0u);
}

}  // namespace
}  // namespace dms::grpcserver

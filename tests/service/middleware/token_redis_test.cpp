// The token check with its blacklist in Redis, through the real server: the check is asked on the connection of
// the request's own I/O thread, and answers land on the right request whatever Redis does meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/auth/auther.h"
#include "service/httpx/assemble/assemble.h"
#include "service/httpx/httpx.h"
#include "service/middleware/middleware.h"
#include "service/redisdb/client.h"
#include "tests/service/httpx/mode_guard.h"
#include "tests/service/redisdb/scripted_node.h"
#include "tests/support/servers.h"

namespace dms::middleware {
namespace {

using redisdb::testing::ScriptedNode;

constexpr const char* kKey = "token-redis-test-key";

struct Echo {
  std::string Token;
  static constexpr auto Fields() { return std::make_tuple(json::Field("Token", "token", &Echo::Token)); }
};

class Router : public httpx::IRouter {
 public:
  std::string Prefixes() override { return "/driver"; }
  Error Register(httpx::Engine& e) override {
    e.GET("/driver/echo", httpx::Inline([](httpx::Ctx& c) { httpx::ResJSON(c, 200, Echo{httpx::GetToken(c)}); }));
    return nullptr;
  }
};

// One raw keep-alive connection to the server.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval guard{30, 0};  // only against hangs
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(const std::string& token) {
    const std::string req =
        "GET /driver/echo HTTP/1.1\r\nHost: x\r\nx-request-project: p1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // The status and body of the next answer; status 0 when the connection ends first.
  std::pair<int, std::string> Read() {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &ch, 1, 0) != 1) return {0, head};
      head.push_back(ch);
    }
    size_t length = 0;
    if (const size_t at = head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(head.substr(at + 16));
    std::string body(length, '\0');
    for (size_t got = 0; got < length;) {
      const ssize_t n = ::recv(fd_, body.data() + got, length - got, 0);
      if (n <= 0) return {0, head};
      got += static_cast<size_t>(n);
    }
    return {std::stoi(head.substr(9, 3)), body};
  }
  // Gone for good: a reset, not an end of input.
  void Reset() {
    linger off{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class TokenRedis : public ::testing::Test {
 protected:
  // Serves with the blacklist at `addr`, on `io` I/O threads.
  void serve(const std::string& addr, size_t io) {
    redis_ = std::make_unique<redisdb::RedisClient>(addr, redisdb::Options{});
    auth::JWTAuth jcfg;
    jcfg.SigningKey = kKey;
    jcfg.Expired = 600;
    jcfg.RedisPrefix = std::string("token_redis_test:") + std::to_string(::getpid()) + ":";
    auther_ = auth::auther::NewAuth(redis_.get(), jcfg);
    cfg_.RunMode = "test";
    cfg_.Server.HTTP.Host = "127.0.0.1";
    cfg_.Server.HTTP.Timeout = 60;
    httpx::BuildOptions opts;
    opts.io_threads = io;
    auto built = httpx::BuildServer(cfg_, router_, {TokenMiddleware(auther_, "root")}, opts);
    ASSERT_FALSE(built.err) << built.err.Text();
    http_ = std::move(built.value());
    ASSERT_FALSE(http_.server->Start());
  }
  void TearDown() override {
    if (http_.server) stop();
  }
  void stop() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    EXPECT_FALSE(http_.server->Shutdown(ctx));
    cancel();
    http_.server.reset();
  }
  std::string issue(const std::string& user) {
    auto tok = auther_->GenerateToken(Context::Background(), auth::Custom{"project"}, "p1", user);
    EXPECT_TRUE(tok.ok());
    return tok.value()->GetAccessToken();
  }
  uint16_t port() const { return http_.server->Port(); }

  httpx::testing::ModeGuard keep_mode_;
  config::Config cfg_;
  Router router_;
  std::unique_ptr<redisdb::RedisClient> redis_;  // outlives the server, which borrows it
  std::shared_ptr<auth::Auther> auther_;
  httpx::HttpServer http_;
};

int codeOf(const std::string& body) { return json::Value::parse(body).value("code", 0); }

TEST_F(TokenRedis, ManyConnectionsGetTheAnswersOfTheirOwnTokens) {
  const char* addr = std::getenv("DMS_TEST_REDIS");
  DMS_REQUIRE_SERVER(addr == nullptr || *addr == 0, "DMS_TEST_REDIS not set");
  serve(addr, 4);
  // Every fourth token revoked; each connection sends several requests at once (pipelined), mixing tokens, so
  // replies of many requests share each Redis connection. A reply handed to the wrong request shows as the wrong
  // answer.
  const std::string run =
      std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<std::string> tokens;
  std::vector<bool> revoked;
  for (int i = 0; i < 16; ++i) {
    tokens.push_back(issue("u" + std::to_string(i) + "-" + run));
    revoked.push_back(i % 4 == 0);
    if (revoked.back()) {
      ASSERT_FALSE(auther_->DestroyToken(Context::Background(), tokens.back()));
    }
  }
  constexpr int kConns = 24, kRounds = 10, kBurst = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kConns; ++t) {
    ts.emplace_back([&, t] {
      Client c(port());
      for (int r = 0; r < kRounds; ++r) {
        for (int b = 0; b < kBurst; ++b) c.Send(tokens[(t + r + b * 5) % tokens.size()]);
        for (int b = 0; b < kBurst; ++b) {
          const size_t i = (t + r + b * 5) % tokens.size();
          auto [status, body] = c.Read();
          const bool ok = revoked[i] ? status == 401 && codeOf(body) == 100010002
                                     : status == 200 && json::Value::parse(body).value("token", "") == tokens[i];
          if (!ok) {
            ++wrong;
            ADD_FAILURE() << "token " << i << ": " << status << " " << body;
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (revoked[i])
      (void)redis_->Del(Context::Background(), {"token_redis_test:" + std::to_string(::getpid()) + ":" + tokens[i]});
  }
}

TEST_F(TokenRedis, ADroppedRedisConnectionFailsItsRequestsAndTheNextOneWorks) {
  // The first connection reads two checks and closes; the next one answers "not revoked".
  std::promise<void> first_read;
  ScriptedNode node({
      [&](int fd) {
        ScriptedNode::ReadCommands(fd, 2);
        first_read.set_value();
      },
      [](int fd) {
        if (ScriptedNode::ReadCommands(fd, 1)) ScriptedNode::Write(fd, ":0\r\n");
        ScriptedNode::Drain(fd);
      },
  });
  serve(node.Addr(), 1);  // one I/O thread: one Redis connection at a time, as the node takes them
  const std::string token = issue("u1");
  Client a(port()), b(port());
  a.Send(token);
  b.Send(token);
  first_read.get_future().wait();
  for (Client* c : {&a, &b}) {
    auto [status, body] = c->Read();
    EXPECT_EQ(status, 401) << body;
    EXPECT_EQ(codeOf(body), 100010003) << body;
    EXPECT_EQ(json::Value::parse(body).value("message", ""),
              "store错误,redis " + node.Addr() + ": Server closed the connection")
        << body;
  }
  a.Send(token);
  auto [status, body] = a.Read();
  EXPECT_EQ(status, 200) << body;
  stop();  // before the node, which waits for the server's Redis connection to close
}

TEST_F(TokenRedis, AReplyForAClientThatLeftGoesToNobodyElse) {
  // The check of a client that resets its connection is answered "not revoked" after it left; the next request's
  // check is answered "revoked", and that is what it must get.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::promise<void> asked;
  ScriptedNode node({[&](int fd) {
    if (!ScriptedNode::ReadCommands(fd, 1)) return;
    asked.set_value();
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    ScriptedNode::Write(fd, ":0\r\n");
    if (ScriptedNode::ReadCommands(fd, 1)) ScriptedNode::Write(fd, ":1\r\n");
    ScriptedNode::Drain(fd);
  }});
  serve(node.Addr(), 1);
  const std::string token = issue("u1");
  {
    Client gone(port());
    gone.Send(token);
    asked.get_future().wait();
    gone.Reset();
  }
  Client next(port());
  next.Send(token);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  auto [status, body] = next.Read();
  EXPECT_EQ(status, 401) << body;
  EXPECT_EQ(codeOf(body), 100010002) << body;
  stop();
}

TEST_F(TokenRedis, AStopWithChecksInFlightEndsCleanly) {
  // Redis never answers. The stop cuts the waiting requests, frees everything they held (the server's Redis
  // connection closes with its loop), and the client still closes afterwards.
  constexpr int kConns = 6;
  std::promise<void> asked, closed;
  ScriptedNode node({[&](int fd) {
    if (ScriptedNode::ReadCommands(fd, kConns)) asked.set_value();
    ScriptedNode::Drain(fd);
    closed.set_value();
  }});
  serve(node.Addr(), 1);
  const std::string token = issue("u1");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    clients.back()->Send(token);
  }
  asked.get_future().wait();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  (void)http_.server->Shutdown(ctx);  // no grace: the waiting requests are cut ("context canceled")
  http_.server.reset();
  closed.get_future().wait();
  for (auto& c : clients) EXPECT_EQ(c->Read().first, 0);
  EXPECT_FALSE(redis_->Close());
}

}  // namespace
}  // namespace dms::middleware

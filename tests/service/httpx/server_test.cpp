// The assembled server over loopback, driven by libcurl and raw sockets.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "service/exec/exec.h"
#include "service/httpx/assemble/assemble.h"
#include "service/httpx/httpx.h"
#include "service/middleware/middleware.h"
#include "tests/service/httpx/mode_guard.h"
#include "tests/service/middleware/fake_auther.h"
#include "tests/support/gunzip.h"
#include "tests/support/rawhttp.h"
#include "tests/support/sanitized.h"
#include "tools/cmdload/flood.h"

namespace dms::httpx {
namespace {

namespace http = boost::beast::http;
using tools::cmdload::Flood;

struct Item {
  std::string Name;
  static constexpr auto Fields() { return std::make_tuple(json::Field("Name", "name", &Item::Name)); }
};

// Routes of a small service under "/driver".
class TestRouter : public IRouter {
 public:
  std::string Prefixes() override { return "/driver"; }

  Error Register(Engine& engine) override {
    auto g = engine.Group("/driver");
    g.POST("/item", [this](Ctx& c) {
      Item it;
      if (Error e = ParseJSON(c, it)) return ResError(c, e);
      std::lock_guard<std::mutex> lk(mu);
      stored = it.Name;
      ResJSON(c, 200, it);
    });
    g.GET("/item/:id", [this](Ctx& c) {
      std::lock_guard<std::mutex> lk(mu);
      ResJSON(c, 200, Item{stored});
    });
    g.GET("/whoami", [this](Ctx& c) {
      whoami.fetch_add(1);
      ResJSON(c, 200, Item{GetToken(c)});
    });
    g.POST("/whoami", [](Ctx& c) { ResJSON(c, 200, Item{GetToken(c) + " " + c.Body()}); });
    g.GET("/panic", [](Ctx&) { throw std::runtime_error("handler fault"); });
    g.GET("/wait", [this](Ctx& c) {
      started.set_value();
      const Context& ctx = c.RequestContext();
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lk(m);
      ctx.Wait(lk, cv, [] { return false; });
      ended.set_value(std::string(ctx.ErrText()));
      ResJSON(c, 504, Item{std::string(ctx.ErrText())});
    });
    auto park = [this](Ctx& c) {
      std::unique_lock<std::mutex> lk(wait_mu);
      ++waiting;
      wait_cv.notify_all();
      wait_cv.wait(lk, [&] { return released; });
      ResJSON(c, 200, Item{"waited"});
    };
    g.GET("/park", park);
    // The same on the connection's I/O thread, which waits with it.
    g.GET("/park-io", Inline(park));
    g.GET("/peer", [](Ctx& c) { ResJSON(c, 200, Item{ClientIP(c)}); });
    // Suspended handlers: answered later from the timer thread, at once before returning, or when released.
    g.GET("/later/:ms", [](Ctx& c) {
      auto resume = c.Suspend();
      exec::TimerQueue::Shared().After(std::chrono::milliseconds(std::stoi(c.Param("ms"))), [&c, resume] {
        ResJSON(c, 200, Item{std::string(300, 'l')});
        resume();
      });
    });
    g.GET("/now", [](Ctx& c) {
      auto resume = c.Suspend();
      ResJSON(c, 200, Item{"now"});
      resume();
    });
    g.GET("/hold", [this](Ctx& c) {
      std::lock_guard<std::mutex> lk(hold_mu);
      holds.emplace_back(&c, c.Suspend());
    });
    // Answers when the request's context ends (the client left), with the reason.
    g.GET("/until-gone", [this](Ctx& c) {
      auto resume = c.Suspend();
      std::lock_guard<std::mutex> lk(hold_mu);
      gone.push_back(c.RequestContext().OnDone([this, &c, resume] {
        ended.set_value(std::string(c.RequestContext().ErrText()));
        c.String(499, "gone");
        resume();
      }));
    });
    g.GET("/raw/data", [](Ctx& c) { ResJSON(c, 200, Item{std::string(300, 'r')}); });
    g.GET("/big", [](Ctx& c) { ResJSON(c, 200, Item{std::string(300, 'b')}); });
    g.GET("/empty", [](Ctx& c) { c.Data(204, "application/json", ""); });
    // A status that has no body, answered with one anyway.
    g.GET("/status/:code", [](Ctx& c) { c.String(std::stoi(c.Param("code")), "a body it must not have"); });
    return nullptr;
  }

  std::mutex mu;
  std::string stored;          // guarded by mu
  std::atomic<int> whoami{0};  // GET /whoami handled
  std::promise<void> started;
  std::promise<std::string> ended;
  // Handlers parked in "/park" until released.
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  int waiting = 0;        // guarded by wait_mu
  bool released = false;  // guarded by wait_mu
  // Requests suspended in "/hold" and "/until-gone".
  std::mutex hold_mu;
  std::vector<std::pair<Ctx*, std::function<void()>>> holds;  // guarded by hold_mu
  std::vector<DoneRegistration> gone;                         // guarded by hold_mu
  // Answers every held request with `n`, from this thread.
  size_t Release(const std::string& n) {
    std::vector<std::pair<Ctx*, std::function<void()>>> out;
    {
      std::lock_guard<std::mutex> lk(hold_mu);
      out.swap(holds);
    }
    for (auto& [c, resume] : out) {
      ResJSON(*c, 200, Item{n});
      resume();
    }
    return out.size();
  }
  size_t Held() {
    std::lock_guard<std::mutex> lk(hold_mu);
    return holds.size();
  }
};

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

size_t onBody(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

size_t onHeader(char* p, size_t s, size_t n, void* out) {
  std::string line(p, s * n);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of("\r\n ") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[k] = v;
  }
  return s * n;
}

class ServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "Authorization: Bearer project:default:u1";

  void SetUp() override {
    auther_ = std::make_shared<middleware::testing::FakeAuther>();
    cfg_.ServerName = "driver";
    cfg_.RunMode = "test";
    cfg_.Server.HTTP.Host = "127.0.0.1";
    cfg_.Server.HTTP.Timeout = 1;
    cfg_.Swagger = true;
    cfg_.Pprof.Enable = true;
    cfg_.GZIP.Enable = true;
    cfg_.GZIP.ExcludedExtentions = {".png"};
    cfg_.GZIP.ExcludedPaths = {"/driver/raw"};
    cfg_.CORS.Enable = true;
    cfg_.CORS.AllowOrigins = {"https://ui.example"};
    cfg_.CORS.AllowMethods = {"GET", "POST"};
    cfg_.CORS.AllowHeaders = {"Authorization"};
    curl_ = curl_easy_init();
    rebuild();
  }

  // (Re)starts the server with the settings in cfg_.
  void rebuild() {
    if (http_.server) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      EXPECT_FALSE(http_.server->Shutdown(ctx));
      cancel();
    }
    BuildOptions opts;
    opts.workers = 8;
    opts.max_workers = 64;
    opts.io_threads = 2;
    auto built = BuildServer(cfg_, router_, {middleware::TokenMiddleware(auther_, "root")}, opts);
    ASSERT_FALSE(built.err) << built.err.Text();
    http_ = std::move(built.value());
    ASSERT_FALSE(http_.server->Start());
    base_ = "http://127.0.0.1:" + std::to_string(http_.server->Port());
  }

  void TearDown() override {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    if (http_.server) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      EXPECT_FALSE(http_.server->Shutdown(ctx));
      cancel();
    }
  }

  Reply call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
             const std::string& body = "") {
    Reply r;
    curl_easy_reset(curl_);
    const std::string url = base_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.headers);
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

  // A raw connection, for pipelining and for going away mid-request.
  int connectRaw() {
    const int fd = dms::testing::Dial(http_.server->Port());
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Sends `req` on a new connection and reads until the server closes.
  std::string exchange(const std::string& req) {
    int fd = connectRaw();
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return all;
  }

  testing::ModeGuard keep_mode_;
  config::Config cfg_;
  TestRouter router_;
  std::shared_ptr<middleware::testing::FakeAuther> auther_;
  HttpServer http_;
  std::string base_;
  CURL* curl_ = nullptr;
};

// The process's resident memory in bytes.
uint64_t residentBytes() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(ServerTest, RoutingAnswersCarryCodesAndTraceIds) {
  Reply missing = call("GET", "/driver/nothing", {kToken});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::Value::parse(missing.body)["code"], 100030003);
  EXPECT_TRUE(missing.headers["x-trace-id"].starts_with("trace-id-")) << missing.headers["x-trace-id"];

  Reply method = call("POST", "/driver/item/1", {kToken}, "{}");
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(json::Value::parse(method.body)["code"], 405);
  EXPECT_EQ(json::Value::parse(method.body)["message"], "方法不被允许");

  Reply given = call("GET", "/driver/item/1", {kToken, "X-Request-Id: abc"});
  EXPECT_EQ(given.headers["x-trace-id"], "abc");
}

TEST_F(ServerTest, WaitingHandlersBeyondTheStartingWorkersLeaveOtherRoutesServed) {
  constexpr int kWaiting = 32;  // four times the workers the server starts with
  std::vector<int> fds;
  for (int i = 0; i < kWaiting; ++i) {
    fds.push_back(connectRaw());
    ASSERT_TRUE(dms::testing::SendAll(fds.back(),
                                      "GET /driver/park HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                      "project:default:u1\r\n\r\n"));
  }
  {
    std::unique_lock<std::mutex> lk(router_.wait_mu);
    ASSERT_TRUE(router_.wait_cv.wait_for(lk, std::chrono::seconds(30), [&] { return router_.waiting == kWaiting; }))
        << router_.waiting;
  }
  EXPECT_EQ(call("GET", "/driver/item/1", {kToken}).status, 200);
  {
    std::lock_guard<std::mutex> lk(router_.wait_mu);
    router_.released = true;
  }
  router_.wait_cv.notify_all();
  for (int fd : fds) {
    EXPECT_NE(dms::testing::ReadAnswer(fd).find("waited"), std::string::npos);
    ::close(fd);
  }
}

TEST_F(ServerTest, HandlersSeeThePeersAddress) {
  Reply r = call("GET", "/driver/peer", {kToken, "X-Forwarded-For: 10.9.9.9"});
  EXPECT_EQ(json::Value::parse(r.body)["name"], "127.0.0.1") << "the connection's peer, not a forwarding header";
}

TEST_F(ServerTest, TokenRefusalsAndExchange) {
  Reply none = call("GET", "/driver/whoami");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(json::Value::parse(none.body)["message"], "未找到令牌");

  Reply other = call("GET", "/driver/whoami", {"Authorization: Bearer project:p1:u1", "x-request-project: p2"});
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(json::Value::parse(other.body)["message"], "无访问权限");

  Reply spm = call("GET", "/driver/whoami", {"Authorization: Bearer spm::u7", "x-request-project: p3"});
  EXPECT_EQ(spm.status, 200);
  EXPECT_EQ(json::Value::parse(spm.body)["name"], "project:p3:root");
  for (const auto& [k, v] : spm.headers) {
    EXPECT_EQ(v.find("project:p3:root"), std::string::npos) << k;
  }

  // With a body the check runs once, before the body is read; the handler still sees the exchanged token.
  const int parsed = auther_->parsed.load();
  Reply posted = call("POST", "/driver/whoami", {"Authorization: Bearer spm::u7", "x-request-project: p3"}, "b");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(json::Value::parse(posted.body)["name"], "project:p3:root b");
  EXPECT_EQ(auther_->parsed.load(), parsed + 1);
}

// A token service that answers later, from another thread: the pass waits for it without a thread and resumes
// with the same answers, each token checked once.
TEST_F(ServerTest, TokenChecksAnsweredLaterGiveTheSameAnswers) {
  auther_->hold_async = true;
  struct Case {
    std::string method, token, project, body;
    long status;
    std::string field, want;  // of the JSON answer
  };
  const std::vector<Case> cases{
      {"GET", "project:p1:u1", "p1", "", 200, "name", "project:p1:u1"},
      {"GET", "spm::u7", "p3", "", 200, "name", "project:p3:root"},
      {"POST", "spm::u7", "p3", "b", 200, "name", "project:p3:root b"},  // checked in the head pass
      {"GET", "project:p1:u1", "p2", "", 401, "message", "无访问权限"},
      {"GET", "expired", "p1", "", 401, "message", "token is expired by 1s"},
      {"POST", "nonsense", "p1", "b", 401, "message", "无效令牌或者签名方法"},
  };
  const int parsed = auther_->parsed.load();
  std::vector<Reply> got;
  std::thread client([&] {
    for (const auto& c : cases) {
      got.push_back(call(c.method, "/driver/whoami",
                         {"Authorization: Bearer " + c.token, "x-request-project: " + c.project}, c.body));
    }
  });
  for (size_t i = 0; i < cases.size(); ++i) auther_->AnswerNext();
  client.join();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].status, cases[i].status) << i;
    EXPECT_EQ(json::Value::parse(got[i].body)[cases[i].field], cases[i].want) << i << " " << got[i].body;
  }
  EXPECT_EQ(auther_->parsed.load(), parsed + static_cast<int>(cases.size()));  // no second, blocking check
}

// A check still open when the server is gone: the stop cuts the request unanswered, and the late answer finds
// nothing freed (under AddressSanitizer a use of the gone server fails here) and reaches no handler.
TEST_F(ServerTest, ACheckAnsweredAfterTheServerIsGoneIsHarmless) {
  auther_->hold_async = true;
  std::string reply = "none yet";
  std::thread client([&] {
    reply = exchange("GET /driver/whoami HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer project:default:u1\r\n\r\n");
  });
  {
    std::unique_lock<std::mutex> lk(auther_->held_mu);
    auther_->held_cv.wait(lk, [&] { return !auther_->held.empty(); });
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const Error stopped = http_.server->Shutdown(ctx);  // no grace: the held request is cut
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped.Text(), "context canceled");
  http_.server.reset();
  client.join();
  EXPECT_EQ(reply, "") << "the cut request was answered";
  const int parsed = auther_->parsed.load();
  auther_->AnswerNext();
  EXPECT_EQ(auther_->parsed.load(), parsed + 1);  // the late answer was given, and went nowhere
  EXPECT_EQ(router_.whoami.load(), 0) << "a handler ran after the server was gone";
  {
    std::lock_guard<std::mutex> lk(auther_->held_mu);
    EXPECT_TRUE(auther_->held.empty());
  }
}

TEST_F(ServerTest, QuotesAreStoredEscapedAndAnsweredPlain) {
  Reply post = call("POST", "/driver/item", {kToken, "Content-Type: application/json"}, R"({"name":"it's"})");
  EXPECT_EQ(post.status, 200);
  {
    std::lock_guard<std::mutex> lk(router_.mu);
    EXPECT_EQ(router_.stored, "itu+0027s");
  }
  EXPECT_EQ(json::Value::parse(post.body)["name"], "it's");
  EXPECT_EQ(json::Value::parse(call("GET", "/driver/item/1", {kToken}).body)["name"], "it's");
}

TEST_F(ServerTest, GzipWhereAllowed) {
  Reply gz = call("GET", "/driver/big", {kToken, "Accept-Encoding: gzip"});
  EXPECT_EQ(gz.headers["content-encoding"], "gzip");
  EXPECT_EQ(json::Value::parse(::dms::testing::Gunzip(gz.body))["name"], std::string(300, 'b'));

  Reply excluded = call("GET", "/driver/raw/data", {kToken, "Accept-Encoding: gzip"});
  EXPECT_EQ(excluded.headers.count("content-encoding"), 0u);
  EXPECT_EQ(json::Value::parse(excluded.body)["name"], std::string(300, 'r'));

  // Routes in front of the chain are never compressed, need no token and carry no trace id.
  Reply pprof = call("GET", "/driver/pprof/", {"Accept-Encoding: gzip"});
  EXPECT_EQ(pprof.status, 200);
  EXPECT_EQ(pprof.headers.count("content-encoding"), 0u);
  EXPECT_EQ(pprof.headers.count("x-trace-id"), 0u);
  Reply doc = call("GET", "/driver/swagger/doc.json", {"Accept-Encoding: gzip"});
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(json::Value::parse(doc.body)["swagger"], "2.0");
  EXPECT_EQ(doc.headers.count("content-encoding"), 0u);
}

TEST_F(ServerTest, CorsPreflightIsAnsweredBeforeTheTokenCheck) {
  Reply pre = call("OPTIONS", "/driver/item", {"Origin: https://ui.example", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "https://ui.example");
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "GET,POST");
}

TEST_F(ServerTest, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  for (const char* accept : {"Accept-Encoding: identity", "Accept-Encoding: gzip"}) {
    Reply fault = call("GET", "/driver/panic", {kToken, accept});
    EXPECT_EQ(fault.status, 500) << accept;
    // Never marked as compressed when it is not.
    EXPECT_EQ(fault.headers.count("content-encoding"), 0u) << accept;
    EXPECT_EQ(json::Value::parse(fault.body)["message"], "服务器发生错误") << accept;
  }
  EXPECT_EQ(call("GET", "/driver/item/1", {kToken}).status, 200);
}

TEST_F(ServerTest, BodilessStatusesGoOutWithoutBody) {
  struct Case {
    const char* path;
    const char* accept;
    const char* status;
  } cases[] = {
      {"/driver/empty", "gzip", "HTTP/1.1 204"},          {"/driver/empty", "identity", "HTTP/1.1 204"},
      {"/driver/status/204", "gzip", "HTTP/1.1 204"},     {"/driver/status/204", "identity", "HTTP/1.1 204"},
      {"/driver/status/304", "identity", "HTTP/1.1 304"}, {"/driver/status/304", "gzip", "HTTP/1.1 304"},
  };
  for (const auto& c : cases) {
    const std::string all = exchange(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                     kToken + "\r\nAccept-Encoding: " + c.accept + "\r\n\r\n");
    EXPECT_TRUE(all.starts_with(c.status)) << c.path << " " << c.accept << ": " << all;
    EXPECT_EQ(all.find("Content-Encoding"), std::string::npos) << c.path << " " << c.accept << ": " << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\n")) << c.path << " " << c.accept << ": " << all;
  }
  EXPECT_EQ(call("GET", "/driver/item/1", {kToken}).status, 200);
}

TEST_F(ServerTest, UnauthenticatedUploadsAreRefusedBeforeTheirBodiesAreRead) {
  cfg_.Server.HTTP.MaxBodyBuffer = 64;
  rebuild();
  constexpr size_t kClients = 40;
  constexpr uint64_t kCap = 64ull << 20;
  static const std::string body(29u << 20, 'x');
  const uint64_t before = residentBytes();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      const uint64_t now = residentBytes();
      for (uint64_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::future<std::string>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      int fd = connectRaw();
      const std::string head =
          "POST /driver/item HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n";
      dms::testing::SendAll(fd, head);
      // The answer comes before a single body byte is sent.
      std::string answer = dms::testing::ReadAnswer(fd);
      dms::testing::SendAll(fd, body);  // the client pushes its body anyway; the server drops it
      ::close(fd);
      return answer;
    }));
  }
  for (auto& f : clients) {
    const std::string answer = f.get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
    EXPECT_NE(answer.find("未找到令牌"), std::string::npos) << answer;
  }
  done = true;
  sampler.join();
  // Under a sanitizer the resident figure says nothing (its allocator keeps freed memory); the answers still count.
  if (!dms::testing::kSanitized) {
    EXPECT_LT(peak.load() - before, kCap) << "resident memory grew from " << before << " to " << peak.load();
  }
  EXPECT_EQ(call("GET", "/driver/item/1", {kToken}).status, 200);
}

// A 3 MiB upload that asks before its body is sent, as the budget tests send it: its head and its body.
std::pair<std::string, std::string> budgetUpload(const std::string& token) {
  std::string body = R"({"name":")" + std::string(3u << 20, 'v') + R"("})";
  std::string head = std::string("POST /driver/item HTTP/1.1\r\nHost: x\r\n") + token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nExpect: 100-continue\r\n\r\n";
  return {std::move(head), std::move(body)};
}

// A body holds room in the budget only for what it has sent, so declared sizes refuse no one; when the budget is
// short, the body that holds the most for the longest gives way, and the newcomer is served. The stalled body gives
// way with 408 when the newcomer asks for room; when the server is still reading the stalled body's last bytes
// out of the socket as the newcomer's come in, the stalled one asks itself, is the worst, and gets 503 instead.
TEST_F(ServerTest, BodiesTakeTheBudgetAsTheyComeAndTheSlowestGivesWay) {
  cfg_.Server.HTTP.MaxBodyBuffer = 4;
  cfg_.Server.HTTP.BodyTimeout = 600;  // only giving way ends the stalled body
  rebuild();
  const auto [head, body] = budgetUpload(kToken);
  // Sends all but the last bytes of its body, then stalls.
  const int stalled = connectRaw();
  ASSERT_TRUE(dms::testing::SendAll(stalled, head));
  ASSERT_TRUE(dms::testing::ReadAnswer(stalled).starts_with("HTTP/1.1 100")) << "stalled upload";
  ASSERT_TRUE(dms::testing::SendAll(stalled, std::string_view(body).substr(0, body.size() - 8)));
  // Taken in by the server's side of the connection.
  EXPECT_TRUE(dms::testing::WaitFor([&] {
    int unsent = -1;
    return ::ioctl(stalled, SIOCOUTQ, &unsent) == 0 && unsent == 0;
  }));
  // Normal uploads, one after another, until the stalled body has given way: each is served.
  const int normal = connectRaw();
  int served = 0;
  std::string stalled_answer;
  pollfd p{stalled, POLLIN, 0};
  while (served < 100 && ::poll(&p, 1, 0) == 0) {
    ASSERT_TRUE(dms::testing::SendAll(normal, head));
    ASSERT_TRUE(dms::testing::ReadAnswer(normal).starts_with("HTTP/1.1 100")) << served;
    ASSERT_TRUE(dms::testing::SendAll(normal, body));
    const std::string stored = dms::testing::ReadAnswer(normal);
    ASSERT_TRUE(stored.starts_with("HTTP/1.1 200")) << served << ": " << stored.substr(0, 200);
    ++served;
  }
  errno = 0;
  stalled_answer = dms::testing::ReadAnswer(stalled);
  // An empty answer is a close or a reset before the head: the error says which ("Success" is an orderly close).
  const std::string why = stalled_answer.empty() ? std::string(" recv: ") + std::strerror(errno) : std::string();
  EXPECT_TRUE(stalled_answer.starts_with("HTTP/1.1 408") || stalled_answer.starts_with("HTTP/1.1 503"))
      << "after " << served << " (poll events " << p.revents << "): " << stalled_answer << why;
  ::close(stalled);
  ::close(normal);
}

// Bytes of the connection whose client end is `fd` that the server has not read from its socket yet; -1 when
// the kernel does not list it.
long unreadByServer(int fd, uint16_t server_port) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
  char local[8], remote[8];
  std::snprintf(local, sizeof local, ":%04X", server_port);
  std::snprintf(remote, sizeof remote, ":%04X", ntohs(a.sin_port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, from, to, state, queues;
    f >> sl >> from >> to >> state >> queues;
    if (from.ends_with(local) && to.ends_with(remote) && queues.size() > 9) {
      return std::stol(queues.substr(9), nullptr, 16);
    }
  }
  return -1;
}

// A body picked to give way while its connection's thread is busy: once the thread is free, the body check that
// came due meanwhile runs between the give-way and the end of the read it cancels, and the 408 still goes out.
TEST_F(ServerTest, ABodyThatGivesWayWhileItsThreadIsBusyStillGetsItsAnswer) {
  cfg_.Server.HTTP.MaxBodyBuffer = 4;
  cfg_.Server.HTTP.BodyTimeout = 600;
  auther_->hold_async = true;  // every token check waits for the test, so the parked request runs on its I/O thread
  rebuild();
  const auto [head, body] = budgetUpload(kToken);
  // Connections take the server's two I/O threads in turn: the stalled upload and the parked request share one.
  const int stalled = connectRaw();
  const int normal = connectRaw();
  const int parked = connectRaw();
  ASSERT_TRUE(dms::testing::SendAll(stalled, head));
  auther_->AnswerNext();
  ASSERT_TRUE(dms::testing::ReadAnswer(stalled).starts_with("HTTP/1.1 100"));
  ASSERT_TRUE(dms::testing::SendAll(stalled, std::string_view(body).substr(0, body.size() - 8)));
  // Read by the server, and so held in the budget.
  ASSERT_TRUE(dms::testing::WaitFor([&] { return unreadByServer(stalled, http_.server->Port()) == 0; }));
  // The body that gives way is the one read slowest since its first bytes: stalled for two seconds, it is that by
  // far, however slowly a busy machine reads the newcomer's (within a few milliseconds of the stall, a newcomer
  // read in pieces on a loaded machine could be the slower one, and be refused).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(
      dms::testing::SendAll(parked, std::string("GET /driver/park-io HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n"));
  auther_->AnswerNext();
  const auto parked_at = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lk(router_.wait_mu);
    ASSERT_TRUE(router_.wait_cv.wait_for(lk, dms::testing::kGuard, [&] { return router_.waiting == 1; }));
  }
  // The newcomer is served while the stalled body's thread is parked: the give-way waits there.
  ASSERT_TRUE(dms::testing::SendAll(normal, head));
  auther_->AnswerNext();
  ASSERT_TRUE(dms::testing::ReadAnswer(normal).starts_with("HTTP/1.1 100"));
  ASSERT_TRUE(dms::testing::SendAll(normal, body));
  const std::string stored = dms::testing::ReadAnswer(normal);
  EXPECT_TRUE(stored.starts_with("HTTP/1.1 200")) << stored.substr(0, 200);
  // The stalled body's next check comes due within a second of the parking; only then is the thread let go.
  std::this_thread::sleep_until(parked_at + std::chrono::milliseconds(1500));
  {
    std::lock_guard<std::mutex> lk(router_.wait_mu);
    router_.released = true;
  }
  router_.wait_cv.notify_all();
  errno = 0;
  const std::string answer = dms::testing::ReadAnswer(stalled);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer << (answer.empty() ? std::strerror(errno) : "");
  EXPECT_TRUE(dms::testing::ReadAnswer(parked).starts_with("HTTP/1.1 200"));
  ::close(stalled);
  ::close(normal);
  ::close(parked);
}

// Sends a budget upload on `fd` and returns the answer to its body (or the refusal that came instead of the 100).
std::string uploadOn(int fd, const std::pair<std::string, std::string>& upload) {
  if (!dms::testing::SendAll(fd, upload.first)) return "head not sent";
  const std::string cont = dms::testing::ReadAnswer(fd);
  if (!cont.starts_with("HTTP/1.1 100")) return cont;
  if (!dms::testing::SendAll(fd, upload.second)) return "body not sent";
  return dms::testing::ReadAnswer(fd);
}

// The body that comes slowest gives way, not the one that holds the most: a fast 3 MiB upload is served beside 200
// trickling bodies that fill a 4 MiB budget, however long it takes, and the oldest trickler (the slowest) gives way.
TEST_F(ServerTest, AFastUploadIsServedBesideTricklingBodies) {
  cfg_.Server.HTTP.MaxBodyBuffer = 4;
  cfg_.Server.HTTP.BodyTimeout = 600;  // only giving way ends the trickling bodies
  rebuild();
  constexpr size_t kTricklers = 200;
  constexpr size_t kTrickled = 16u << 10;  // what each has sent: 200 of them hold 3.1 MiB
  const auto upload = budgetUpload(kToken);
  std::vector<int> tricklers;
  for (size_t i = 0; i < kTricklers; ++i) {
    const int fd = connectRaw();
    tricklers.push_back(fd);
    ASSERT_TRUE(dms::testing::SendAll(fd, upload.first));
    ASSERT_TRUE(dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 100")) << i;
    ASSERT_TRUE(dms::testing::SendAll(fd, std::string_view(upload.second).substr(0, kTrickled)));
  }
  // Read by the server, and so held in the budget.
  ASSERT_TRUE(dms::testing::WaitFor([&] {
    for (int fd : tricklers) {
      if (unreadByServer(fd, http_.server->Port()) != 0) return false;
    }
    return true;
  }));
  const int fast = connectRaw();
  const std::string served = uploadOn(fast, upload);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served.substr(0, 200);
  const std::string oldest = dms::testing::ReadAnswer(tricklers.front());
  EXPECT_TRUE(oldest.starts_with("HTTP/1.1 408")) << oldest;
  ::close(fast);
  for (int fd : tricklers) ::close(fd);
}

// A body holds room for what has arrived, not for what it declares: one that declared 3 MiB and sent 1 KiB leaves
// a 4 MiB budget room for a 3 MiB newcomer, and neither is refused nor made to give way.
TEST_F(ServerTest, ADeclaredLengthTakesNoRoomBeforeItsBytesArrive) {
  cfg_.Server.HTTP.MaxBodyBuffer = 4;
  cfg_.Server.HTTP.BodyTimeout = 600;  // only giving way could end the slow body
  rebuild();
  const auto upload = budgetUpload(kToken);
  const int slow = connectRaw();
  ASSERT_TRUE(dms::testing::SendAll(slow, upload.first));
  ASSERT_TRUE(dms::testing::ReadAnswer(slow).starts_with("HTTP/1.1 100"));
  ASSERT_TRUE(dms::testing::SendAll(slow, std::string_view(upload.second).substr(0, 1024)));
  ASSERT_TRUE(dms::testing::WaitFor([&] { return unreadByServer(slow, http_.server->Port()) == 0; }));

  const int newcomer = connectRaw();
  const std::string served = uploadOn(newcomer, upload);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served.substr(0, 200);
  pollfd p{slow, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the slow body was answered: " << dms::testing::ReadAnswer(slow).substr(0, 200);
  // The slow body comes in after all and is served.
  ASSERT_TRUE(dms::testing::SendAll(slow, std::string_view(upload.second).substr(1024)));
  const std::string rest = dms::testing::ReadAnswer(slow);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200")) << rest.substr(0, 200);
  ::close(slow);
  ::close(newcomer);
}

// A body's room goes back with its answer, also while its connection stays open: after an answered 3 MiB upload on
// a kept-alive connection that now idles, another client's 3 MiB upload fits a 4 MiB budget, and the idle
// connection is served again.
TEST_F(ServerTest, AnAnsweredBodyGivesBackItsRoomWhileItsConnectionStays) {
  cfg_.Server.HTTP.MaxBodyBuffer = 4;
  cfg_.Server.HTTP.BodyTimeout = 600;
  rebuild();
  const auto upload = budgetUpload(kToken);
  const int first = connectRaw();
  const std::string one = uploadOn(first, upload);
  ASSERT_TRUE(one.starts_with("HTTP/1.1 200")) << one.substr(0, 200);
  const int second = connectRaw();
  const std::string two = uploadOn(second, upload);
  EXPECT_TRUE(two.starts_with("HTTP/1.1 200")) << two.substr(0, 200);
  ASSERT_TRUE(
      dms::testing::SendAll(first, std::string("GET /driver/item/1 HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n"));
  const std::string again = dms::testing::ReadAnswer(first);
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again.substr(0, 200);
  ::close(first);
  ::close(second);
}

// A body that stops, or that comes slower than the least rate once its grace is over, ends with 408.
TEST_F(ServerTest, StalledAndTrickledBodiesEndWith408) {
  cfg_.Server.HTTP.BodyTimeout = 1;
  cfg_.Server.HTTP.MinBodyRate = 256;  // KiB/s
  rebuild();
  const std::string head = std::string("POST /driver/item HTTP/1.1\r\nHost: x\r\n") + kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(8u << 20) +
                           "\r\n\r\n";
  struct Case {
    const char* name;
    size_t piece;  // bytes sent every 100 ms; 0: one piece, then nothing
  } cases[] = {{"stalled", 0}, {"trickled", 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectRaw();
    ASSERT_TRUE(dms::testing::SendAll(fd, head + R"({"name":")"));
    // Trickles (well below the rate, but never still for a whole grace period) until the answer comes.
    pollfd p{fd, POLLIN, 0};
    for (int sent = 0; c.piece != 0 && sent < 600 && ::poll(&p, 1, 100) == 0; ++sent) {
      ASSERT_TRUE(dms::testing::SendAll(fd, std::string(c.piece, 'x')));
    }
    const std::string answer = dms::testing::ReadAnswer(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    ::close(fd);
  }
  EXPECT_EQ(call("POST", "/driver/item", {kToken, "Content-Type: application/json"}, R"({"name":"fast"})").status, 200);
}

// With a request under way on every connection and no project holding more than one, none makes room: a new client
// is refused, and the requests go on.
TEST_F(ServerTest, ConnectionsBeyondTheLimitGet503) {
  cfg_.Server.HTTP.MaxConnections = 2;
  cfg_.Server.HTTP.Timeout = 600;
  rebuild();
  const std::string get = std::string("GET /driver/item/1 HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n";
  // One counts under its project, the other (naming none) under its address.
  const auto hold = [](const std::string& project) {
    return std::string("GET /driver/hold HTTP/1.1\r\nHost: x\r\n") + project + kToken + "\r\n\r\n";
  };
  const int fds[] = {connectRaw(), connectRaw()};
  ASSERT_TRUE(dms::testing::SendAll(fds[0], hold("X-Request-Project: default\r\n")));
  ASSERT_TRUE(dms::testing::SendAll(fds[1], hold("")));
  ASSERT_TRUE(dms::testing::WaitFor([&] { return router_.Held() == 2; })) << router_.Held();
  const std::string over = exchange(get);
  EXPECT_TRUE(over.starts_with("HTTP/1.1 503")) << over;
  EXPECT_EQ(router_.Release("held"), 2u);
  for (int fd : fds) {
    EXPECT_TRUE(dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(dms::testing::SendAll(fd, get));
    EXPECT_TRUE(dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 200"));
    ::close(fd);
  }
}

// True once the server has closed `fd` (end of input or a reset); reads give up after the guard.
// Whether the server closes (or resets) the connection; what it sent before that goes to `received`.
bool closedByServer(int fd, std::string* received = nullptr) {
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    if (received != nullptr) received->push_back(c);
  }
}

// A loopback connection to `port` from the local address `from` (any 127.x.y.z reaches the server).
int dialFrom(const char* from, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval guard{static_cast<time_t>(dms::testing::kGuard.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr const char* kHalfHead = "POST /driver/item HTTP/1.1\r\nHost: x\r\nContent-Le";

TEST_F(ServerTest, UnfinishedHeadsEndAtTheirDeadlineWhileIdleConnectionsStay) {
  cfg_.Server.HTTP.HeadTimeout = 1;
  rebuild();
  const std::string get = std::string("GET /driver/item/1 HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n";
  // Idle since its answer, from before the other two began.
  const int idle = connectRaw();
  ASSERT_TRUE(dms::testing::SendAll(idle, get));
  ASSERT_TRUE(dms::testing::ReadAnswer(idle).starts_with("HTTP/1.1 200"));
  const int half = connectRaw();
  ASSERT_TRUE(dms::testing::SendAll(half, kHalfHead));
  const int silent = connectRaw();  // a new connection that never sends a byte waits for its head as well
  EXPECT_TRUE(closedByServer(half));
  EXPECT_TRUE(closedByServer(silent));
  // Idle longer than a head may take, and still served: idle time between requests is not a head's.
  ASSERT_TRUE(dms::testing::SendAll(idle, get));
  EXPECT_TRUE(dms::testing::ReadAnswer(idle).starts_with("HTTP/1.1 200"));
  for (int fd : {idle, half, silent}) ::close(fd);
}

// At the limit a new client takes the place of the connection that has waited longest for a request: idle between
// requests or with its head unfinished.
TEST_F(ServerTest, AtTheConnectionLimitIdleConnectionsAndUnfinishedHeadsMakeRoom) {
  cfg_.Server.HTTP.MaxConnections = 3;
  cfg_.Server.HTTP.HeadTimeout = 600;  // only the new clients close them
  cfg_.Server.HTTP.IdleTimeout = 600;
  cfg_.Server.HTTP.Timeout = 600;
  rebuild();
  const std::string get = std::string("GET /driver/item/1 HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n";
  auto ask = [&](int fd) {
    return dms::testing::SendAll(fd, get) && dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 200");
  };
  const int idle = connectRaw();
  ASSERT_TRUE(ask(idle));
  const int stalled[] = {connectRaw(), connectRaw()};
  ASSERT_TRUE(dms::testing::SendAll(stalled[0], kHalfHead));  // the other sends nothing
  // The idle connection waited first, then the unfinished heads.
  std::vector<int> served;
  served.push_back(connectRaw());
  EXPECT_TRUE(ask(served.back()));
  EXPECT_TRUE(closedByServer(idle));
  for (int round = 0; round < 2; ++round) {
    served.push_back(connectRaw());
    EXPECT_TRUE(ask(served.back())) << round;
  }
  for (int fd : stalled) EXPECT_TRUE(closedByServer(fd));
  // Every connection is idle now: the longest idle makes room again.
  served.push_back(connectRaw());
  EXPECT_TRUE(ask(served.back()));
  EXPECT_TRUE(closedByServer(served.front()));
  ::close(served.front());
  served.erase(served.begin());
  for (int fd : served) {
    EXPECT_TRUE(ask(fd));
    ::close(fd);
  }
  for (int fd : {idle, stalled[0], stalled[1]}) ::close(fd);
}

// A refused connection lingers a while so that its client reads the answer, with no request under way: at the
// connection limit it makes room first, so a limit filled with refusals turns no new client away.
TEST_F(ServerTest, AtTheConnectionLimitRefusedConnectionsMakeRoomFirst) {
  constexpr int kLimit = 3;
  const std::string get = std::string("GET /driver/item/1 HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* answer;
  } cases[] = {
      {"no token for an upload",
       "POST /driver/item HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n",
       "HTTP/1.1 401"},
      {"malformed head", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
      {"too large",
       std::string("POST /driver/item HTTP/1.1\r\nHost: x\r\n") + kToken +
           "\r\nContent-Type: application/json\r\nContent-Length: 999999999999\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.Server.HTTP.MaxConnections = kLimit;
    rebuild();
    std::vector<int> refused;
    for (int i = 0; i < kLimit; ++i) {
      refused.push_back(connectRaw());
      ASSERT_TRUE(dms::testing::SendAll(refused.back(), c.request));
      const std::string answer = dms::testing::ReadAnswer(refused.back());
      ASSERT_TRUE(answer.starts_with(c.answer)) << answer;
    }
    // Their clients keep the connections open; the server still lingers on them.
    const int next = connectRaw();
    ASSERT_TRUE(dms::testing::SendAll(next, get));
    const std::string answer = dms::testing::ReadAnswer(next);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    ::close(next);
    for (int fd : refused) ::close(fd);
  }
}

// At the limit the address holding the most connections makes room first: one address's many keep-alive
// connections, each asking again and again, and its new ones, never push out another client's idle connection,
// however long that one has waited.
TEST_F(ServerTest, AtTheConnectionLimitTheAddressHoldingTheMostMakesRoom) {
  constexpr int kLimit = 6;
  cfg_.Server.HTTP.MaxConnections = kLimit;
  cfg_.Server.HTTP.HeadTimeout = 600;  // only the new clients close them
  cfg_.Server.HTTP.IdleTimeout = 600;
  rebuild();
  const uint16_t port = http_.server->Port();
  const std::string get = std::string("GET /driver/item/1 HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n";
  auto ask = [&](int fd) {
    return fd >= 0 && dms::testing::SendAll(fd, get) && dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 200");
  };
  const int kept = dialFrom("127.0.0.1", port);
  ASSERT_TRUE(ask(kept));
  std::vector<int> crowd;
  for (int i = 1; i < kLimit; ++i) {
    crowd.push_back(dialFrom("127.0.0.2", port));
    ASSERT_TRUE(ask(crowd.back())) << i;
  }
  // Whether the server has closed `fd` (without waiting).
  auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The kept connection has waited longest once the crowd has asked again.
    ASSERT_TRUE(ask(kept));
    for (int fd : crowd) ASSERT_TRUE(ask(fd));
    const int newcomer = dialFrom("127.0.0.2", port);
    ASSERT_TRUE(ask(newcomer));
    ASSERT_TRUE(ask(kept)) << "the kept connection made room";
    // One of the crowd's made room instead.
    ASSERT_TRUE(dms::testing::WaitFor([&] { return std::any_of(crowd.begin(), crowd.end(), closed); }));
    const auto gone = std::find_if(crowd.begin(), crowd.end(), closed);
    ::close(*gone);
    crowd.erase(gone);
    EXPECT_EQ(std::count_if(crowd.begin(), crowd.end(), closed), 0);
    crowd.push_back(newcomer);
  }
  ::close(kept);
  for (int fd : crowd) ::close(fd);
}

TEST_F(ServerTest, ConnectionsPerClientAddressAreCapped) {
  cfg_.Server.HTTP.MaxConnectionsPerAddress = 2;
  rebuild();
  const std::string get = std::string("GET /driver/item/1 HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n";
  const uint16_t port = http_.server->Port();
  auto ask = [&](int fd) {
    if (fd < 0 || !dms::testing::SendAll(fd, get)) return std::string("no connection");
    return dms::testing::ReadAnswer(fd);
  };
  std::vector<int> first = {dialFrom("127.0.0.1", port), dialFrom("127.0.0.1", port)};
  for (int fd : first) EXPECT_TRUE(ask(fd).starts_with("HTTP/1.1 200"));
  const int third = dialFrom("127.0.0.1", port);
  EXPECT_TRUE(ask(third).starts_with("HTTP/1.1 503"));
  ::close(third);
  const int other = dialFrom("127.0.0.2", port);
  EXPECT_TRUE(ask(other).starts_with("HTTP/1.1 200")) << "another address has a count of its own";
  ::close(other);
  // A connection that goes gives its place back.
  ::close(first.back());
  first.pop_back();
  int next = -1;
  EXPECT_TRUE(dms::testing::WaitFor([&] {
    if (next >= 0) ::close(next);
    next = dialFrom("127.0.0.1", port);
    return ask(next).starts_with("HTTP/1.1 200");
  }));
  ::close(next);
  ::close(first.front());
}

// A handler that suspends its pass holds no worker: far more requests wait than the pool has threads while others
// are served, and each is answered (compressed where asked) once its handler resumes it, on any thread.
TEST_F(ServerTest, SuspendedHandlersWaitWithoutAWorker) {
  cfg_.Server.HTTP.Timeout = 600;
  rebuild();  // 8 workers, up to 64
  constexpr int kHeld = 300;
  Flood::Request req(http::verb::get, "/driver/hold", 11);
  req.set(http::field::authorization, "Bearer project:default:u1");
  Flood held("127.0.0.1:" + std::to_string(http_.server->Port()), kHeld, req);
  ASSERT_TRUE(::dms::testing::WaitFor([&] { return router_.Held() == kHeld; })) << router_.Held();
  EXPECT_EQ(call("GET", "/driver/item/1", {kToken}).status, 200);
  EXPECT_EQ(held.Answered(), 0);
  EXPECT_EQ(router_.Release("released"), static_cast<size_t>(kHeld));
  ASSERT_TRUE(held.Wait(std::chrono::seconds(30)));
  for (const auto& a : held.Answers()) EXPECT_EQ(a.status, 200) << a.body;

  Reply later = call("GET", "/driver/later/20", {kToken, "Accept-Encoding: gzip"});
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.headers["content-encoding"], "gzip");
  EXPECT_EQ(json::Value::parse(::dms::testing::Gunzip(later.body))["name"], std::string(300, 'l'));
  Reply now = call("GET", "/driver/now", {kToken, "Accept-Encoding: gzip"});
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.headers["content-encoding"], "gzip");
  EXPECT_EQ(json::Value::parse(::dms::testing::Gunzip(now.body))["name"], "now");
}

TEST_F(ServerTest, ASlowHandlerEndsAtTheRequestDeadline) {
  Reply slow = call("GET", "/driver/wait", {kToken});
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(router_.ended.get_future().get(), "context deadline exceeded");
}

// A client that resets its connection, closes it, or only half-closes it has left: the request under way ends,
// whether its handler waits on a worker or is suspended, and so does the one it pipelined before leaving.
TEST_F(ServerTest, AClientThatGoesAwayEndsItsRequest) {
  // A deadline far away, so only the client's going can end the wait.
  cfg_.Server.HTTP.Timeout = 600;
  rebuild();
  enum class Way { kReset, kClose, kHalfClose };
  struct Case {
    const char* name;
    const char* path;
    Way way;
    bool pipelined;  // another request follows before the client goes
  } cases[] = {
      {"reset, worker", "/driver/wait", Way::kReset, false},
      {"close, worker", "/driver/wait", Way::kClose, false},
      {"half-close, worker", "/driver/wait", Way::kHalfClose, false},
      {"reset, suspended", "/driver/until-gone", Way::kReset, false},
      {"close, suspended", "/driver/until-gone", Way::kClose, false},
      {"half-close, suspended", "/driver/until-gone", Way::kHalfClose, false},
      {"close after a pipelined request", "/driver/until-gone", Way::kClose, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.started = {};
    router_.ended = {};
    {
      std::lock_guard<std::mutex> lk(router_.hold_mu);
      router_.gone.clear();
    }
    const bool suspended = std::string_view(c.path) == "/driver/until-gone";
    int fd = connectRaw();
    const std::string req =
        std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer project:default:u1\r\n\r\n";
    ASSERT_TRUE(dms::testing::SendAll(fd, req));
    if (suspended) {
      ASSERT_TRUE(::dms::testing::WaitFor([&] {
        std::lock_guard<std::mutex> lk(router_.hold_mu);
        return !router_.gone.empty();
      }));
    } else {
      ASSERT_EQ(router_.started.get_future().wait_for(dms::testing::kGuard), std::future_status::ready);
    }
    const std::string next = std::string("GET /driver/item/1 HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n";
    if (c.pipelined) {
      ASSERT_TRUE(dms::testing::SendAll(fd, next));
    }
    auto ended = router_.ended.get_future();
    switch (c.way) {
      case Way::kReset: {
        linger off{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        ::close(fd);
        fd = -1;
        break;
      }
      case Way::kClose:
        ::close(fd);
        fd = -1;
        break;
      case Way::kHalfClose:
        ::shutdown(fd, SHUT_WR);
        break;
    }
    ASSERT_EQ(ended.wait_for(dms::testing::kGuard), std::future_status::ready);
    EXPECT_EQ(ended.get(), "context canceled");
    if (fd >= 0) {
      std::string received;
      EXPECT_TRUE(closedByServer(fd, &received));
      EXPECT_EQ(received, "") << "an answer to a client that had left";
      ::close(fd);
    }
  }
  EXPECT_EQ(call("GET", "/driver/item/1", {kToken}).status, 200);
}

// A client that closes gives its connection's place back at once, even while its handler has not yet let go.
TEST_F(ServerTest, AClientThatClosesFreesItsPlaceAtOnce) {
  cfg_.Server.HTTP.MaxConnections = 1;
  cfg_.Server.HTTP.Timeout = 600;
  rebuild();
  const int fd = connectRaw();
  ASSERT_TRUE(dms::testing::SendAll(fd, "GET /driver/hold HTTP/1.1\r\nHost: x\r\n" + std::string(kToken) + "\r\n\r\n"));
  ASSERT_TRUE(dms::testing::WaitFor([&] { return router_.Held() == 1; }));
  ::close(fd);
  int next = -1;
  std::string answer;
  // The close reaches the server a moment later; until then the place is taken.
  EXPECT_TRUE(dms::testing::WaitFor([&] {
    if (next >= 0) ::close(next);
    next = connectRaw();
    answer.clear();
    if (dms::testing::SendAll(next, std::string("GET /driver/item/1 HTTP/1.1\r\nHost: x\r\n") + kToken + "\r\n\r\n")) {
      answer = dms::testing::ReadAnswer(next);
    }
    return answer.starts_with("HTTP/1.1 200");
  })) << answer;
  ::close(next);
  EXPECT_EQ(router_.Held(), 1u);
  router_.Release("late");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  int fd = connectRaw();
  std::string reqs;
  for (const char* p : {"/driver/nothing-1", "/driver/item/1", "/driver/nothing-2"}) {
    reqs += std::string("GET ") + p + " HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + p +
            "\r\nAuthorization: Bearer project:default:u1\r\n\r\n";
  }
  reqs += "GET /driver/item/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, reqs.data(), reqs.size(), 0), static_cast<ssize_t>(reqs.size()));
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t a = all.find("X-Trace-Id: /driver/nothing-1");
  const size_t b = all.find("X-Trace-Id: /driver/item/1");
  const size_t c = all.find("X-Trace-Id: /driver/nothing-2");
  const size_t d = all.find("未找到令牌");
  ASSERT_NE(a, std::string::npos) << all;
  ASSERT_NE(b, std::string::npos) << all;
  ASSERT_NE(c, std::string::npos) << all;
  ASSERT_NE(d, std::string::npos) << all;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST_F(ServerTest, OversizedAndMalformedRequestsAreRefused) {
  int fd = connectRaw();
  const std::string bad = "NOT A REQUEST\r\n\r\n";
  ::send(fd, bad.data(), bad.size(), 0);
  std::string all;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 400")) << all;
}

// Requests framed as HTTP/1.1 asks: Host required in HTTP/1.1 (HTTP/1.0 may leave it out) and never twice, the
// absolute form routed by its path, chunked the only transfer coding (and last), a request line that ends without a
// version answered at once, HEAD answered as GET without the body. Each request gets one answer, and no more.
TEST_F(ServerTest, RequestsAreFramedAsHttp11Asks) {
  const std::string token = std::string(kToken) + "\r\n";
  const std::string post =
      "POST /driver/item HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + token + "Content-Type: application/json\r\n";
  const std::string chunk = "10\r\n{\"name\":\"chunk\"}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    size_t last = 0;  // bytes of the request's end sent on their own, once the server has looked at the rest
  } cases[] = {
      {"no Host", "GET /driver/item/1 HTTP/1.1\r\nConnection: close\r\n" + token + "\r\n", "HTTP/1.1 400"},
      {"two Hosts", "GET /driver/item/1 HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n" + token + "\r\n",
       "HTTP/1.1 400"},
      {"HTTP/1.0 without Host", "GET /driver/item/1 HTTP/1.0\r\n" + token + "\r\n", "HTTP/1.0 200"},
      {"HTTP/1.0 with two Hosts", "GET /driver/item/1 HTTP/1.0\r\nHost: x\r\nHost: y\r\n" + token + "\r\n",
       "HTTP/1.0 400"},
      {"absolute form", "GET http://x/driver/item/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + token + "\r\n",
       "HTTP/1.1 200"},
      {"absolute form with a query",
       "GET http://x:80/driver/item/1?a=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + token + "\r\n",
       "HTTP/1.1 200"},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunk, "HTTP/1.1 200"},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk, "HTTP/1.1 501"},
      {"a coding in a field of its own", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
       "HTTP/1.1 501"},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunk, "HTTP/1.1 400"},
      {"no chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + chunk, "HTTP/1.1 400"},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunk, "HTTP/1.1 400"},
      {"chunked in HTTP/1.0",
       "POST /driver/item HTTP/1.0\r\n" + token +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
       "HTTP/1.0 400"},
      {"no version", "GET / \r\n\r\n", "HTTP/1.1 400"},
      {"no version, the head's end sent apart", "GET /driver/item/1 \r\n\r\n", "HTTP/1.1 400", 4},
      {"no version nor space", "GET /\r\n\r\n", "HTTP/1.1 400"},
      {"HEAD of the API description", "HEAD /driver/swagger/doc.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"HEAD of a route", "HEAD /driver/item/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + token + "\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all;
    if (c.last != 0) {
      const int fd = connectRaw();
      const size_t cut = c.request.size() - c.last;
      ASSERT_TRUE(dms::testing::SendAll(fd, std::string_view(c.request).substr(0, cut)));
      // Taken in by the server, which then waits for more.
      ASSERT_TRUE(dms::testing::WaitFor([&] { return unreadByServer(fd, http_.server->Port()) == 0; }));
      ASSERT_TRUE(dms::testing::SendAll(fd, std::string_view(c.request).substr(cut)));
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) all.append(buf, static_cast<size_t>(n));
      ::close(fd);
    } else {
      all = exchange(c.request);
    }
    EXPECT_TRUE(all.starts_with(c.status)) << all;
    size_t answers = 0;
    for (size_t at = all.find("HTTP/1."); at != std::string::npos; at = all.find("HTTP/1.", at + 1)) ++answers;
    EXPECT_EQ(answers, 1u) << all;
    if (c.request.starts_with("HEAD ")) {
      // The head GET would give, without its body.
      const std::string got = exchange("GET" + c.request.substr(4));
      const auto length = [](const std::string& a) {
        const size_t at = a.find("Content-Length: ");
        return at == std::string::npos ? std::string() : a.substr(at, a.find("\r\n", at) - at);
      };
      EXPECT_FALSE(length(got).empty()) << got;
      EXPECT_EQ(length(all), length(got));
      EXPECT_TRUE(all.ends_with("\r\n\r\n")) << all;
    }
  }
  EXPECT_EQ(call("GET", "/driver/item/1", {kToken}).status, 200);
}

TEST(BuildServer, RefusesBadSettings) {
  testing::ModeGuard keep;
  TestRouter router;
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    const char* want;
  } cases[] = {
      {"run mode", [](config::Config& c) { c.RunMode = "production"; }, "production"},
      {"no origins", [](config::Config& c) { c.CORS.Enable = true; }, "conflict settings: all origins disabled"},
      {"bad origin",
       [](config::Config& c) {
         c.CORS.Enable = true;
         c.CORS.AllowOrigins = {"example.com"};
       },
       "bad origin: origins must contain '*' or include http://,https://"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    c.set(cfg);
    auto r = BuildServer(cfg, router, {});
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.Text().find(c.want), std::string::npos) << r.err.Text();
  }
}

TEST(BuildServer, ProfilingAndViewerOnlyWhenEnabled) {
  testing::ModeGuard keep;
  TestRouter router;
  config::Config cfg;
  cfg.RunMode = "test";
  auto r = BuildServer(cfg, router, {});
  ASSERT_FALSE(r.err);
  std::vector<std::string> paths;
  for (const auto& route : r.value().engine->Routes()) paths.push_back(route.Path);
  for (const auto& p : paths) {
    EXPECT_EQ(p.find("/pprof"), std::string::npos) << p;
    EXPECT_EQ(p.find("/swagger"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace dms::httpx

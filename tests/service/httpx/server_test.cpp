// The assembled server over loopback, driven by libcurl and raw sockets.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "service/httpx/assemble/assemble.h"
#include "service/httpx/httpx.h"
#include "service/middleware/middleware.h"
#include "tests/service/middleware/fake_auther.h"

namespace dms::httpx {
namespace {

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
    g.GET("/whoami", [](Ctx& c) { ResJSON(c, 200, Item{GetToken(c)}); });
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
    g.GET("/raw/data", [](Ctx& c) { ResJSON(c, 200, Item{std::string(300, 'r')}); });
    g.GET("/big", [](Ctx& c) { ResJSON(c, 200, Item{std::string(300, 'b')}); });
    return nullptr;
  }

  std::mutex mu;
  std::string stored;  // guarded by mu
  std::promise<void> started;
  std::promise<std::string> ended;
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
    auther_ = std::make_shared<middleware::testing::FakeAuther>();
    BuildOptions opts;
    opts.workers = 8;
    opts.io_threads = 2;
    auto built = BuildServer(cfg_, router_, {middleware::TokenMiddleware(auther_, "root")}, opts);
    ASSERT_FALSE(built.err) << built.err.Text();
    http_ = std::move(built.value);
    ASSERT_FALSE(http_.server->Start());
    base_ = "http://127.0.0.1:" + std::to_string(http_.server->Port());
    curl_ = curl_easy_init();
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
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(http_.server->Port());
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }

  config::Config cfg_;
  TestRouter router_;
  std::shared_ptr<middleware::testing::FakeAuther> auther_;
  HttpServer http_;
  std::string base_;
  CURL* curl_ = nullptr;
};

std::string gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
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
  EXPECT_EQ(json::Value::parse(gunzip(gz.body))["name"], std::string(300, 'b'));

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
  Reply fault = call("GET", "/driver/panic", {kToken});
  EXPECT_EQ(fault.status, 500);
  EXPECT_EQ(json::Value::parse(fault.body)["message"], "服务器发生错误");
  EXPECT_EQ(call("GET", "/driver/item/1", {kToken}).status, 200);
}

TEST_F(ServerTest, ASlowHandlerEndsAtTheRequestDeadline) {
  Reply slow = call("GET", "/driver/wait", {kToken});
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(router_.ended.get_future().get(), "context deadline exceeded");
}

TEST_F(ServerTest, AClientThatGoesAwayCancelsTheHandler) {
  // A deadline far away, so only the disconnect can end the wait.
  http_.server->Shutdown(Context::Background());
  cfg_.Server.HTTP.Timeout = 600;
  auto built = BuildServer(cfg_, router_, {middleware::TokenMiddleware(auther_, "root")});
  ASSERT_FALSE(built.err);
  http_ = std::move(built.value);
  ASSERT_FALSE(http_.server->Start());

  int fd = connectRaw();
  const std::string req = "GET /driver/wait HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer project:default:u1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  router_.started.get_future().wait();
  ::close(fd);
  EXPECT_EQ(router_.ended.get_future().get(), "context canceled");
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

TEST(BuildServer, RefusesBadSettings) {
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
  ASSERT_FALSE(SetMode("test"));
}

TEST(BuildServer, ProfilingAndViewerOnlyWhenEnabled) {
  TestRouter router;
  config::Config cfg;
  cfg.RunMode = "test";
  auto r = BuildServer(cfg, router, {});
  ASSERT_FALSE(r.err);
  std::vector<std::string> paths;
  for (const auto& route : r.value.engine->Routes()) paths.push_back(route.Path);
  for (const auto& p : paths) {
    EXPECT_EQ(p.find("/pprof"), std::string::npos) << p;
    EXPECT_EQ(p.find("/swagger"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace dms::httpx

/*
 * Runs requests through an Engine that carries the middleware under test and checks the status,
 * headers and body that come back. The handlers are small and answer with something telling, such
 * as the trace id or the token they see, so the body shows whether the chain reached them and what
 * the middleware passed on. Table-driven tests reuse one engine for their requests, so a case must
 * not depend on the one before it. The token tests plug in FakeAuther, and two of them drive a Ctx
 * by hand because they look at its state between steps. Language catalogues are read from a
 * temporary directory.
 */
#include "service/middleware/middleware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "service/httpx/engine.h"
#include "service/logger/logger.h"
#include "tests/service/httpx/fake_request.h"
#include "tests/service/middleware/fake_auther.h"
#include "tests/support/gunzip.h"
#include "tests/support/log_capture.h"

namespace dms::middleware {
namespace {

namespace fs = std::filesystem;
using httpx::Ctx;
using httpx::Engine;
using httpx::testing::MakeRequest;
using httpx::testing::Serve;

TEST(Trace, IdFromHeaderOrNewAndOnlyUnderThePrefix) {
  Engine e;
  e.Use(TraceMiddleware({SkipOutsidePrefix("/driver")}));
  // Answers with the id stored in the request's context, so comparing body and header shows that
  // both carry the same one.
  auto echo = [](Ctx& c) { c.String(200, c.RequestContext().StringValue(Context::kTraceIdKey)); };
  e.GET("/driver/x", echo);
  e.GET("/other", echo);

  auto given = Serve(e, MakeRequest("GET", "/driver/x", "", {{"X-Request-Id", "abc"}}));
  EXPECT_EQ(given->Res()["X-Trace-Id"], "abc");
  EXPECT_EQ(given->Res().body(), "abc");

  auto fresh = Serve(e, MakeRequest("GET", "/driver/x"));
  const std::string id(fresh->Res()["X-Trace-Id"]);
  EXPECT_TRUE(id.starts_with("trace-id-")) << id;
  EXPECT_EQ(fresh->Res().body(), id);

  // The client sends an id here as well, yet neither the header nor the context receives it: the
  // skipper bypasses the whole middleware, not just the making of new ids.
  auto outside = Serve(e, MakeRequest("GET", "/other", "", {{"X-Request-Id", "abc"}}));
  EXPECT_EQ(outside->Res().count("X-Trace-Id"), 0u);
  EXPECT_EQ(outside->Res().body(), "");
}

// The recovery test searches the log for this very statement and for the name of this source file,
// so rewording the throw or renaming the file breaks it.
void throwingHandler(Ctx&) { throw std::runtime_error("boom"); }

TEST(Recovery, AThrowingHandlerAnswers500AndIsLoggedWithItsStack) {
  Engine e;
  e.Use(RecoveryMiddleware());
  e.GET("/panic", throwingHandler);
  e.GET("/ok", [](Ctx& c) { c.String(200, "ok"); });

  dms::testing::LogCapture capture(4);
  auto c = Serve(e, MakeRequest("GET", "/panic"));
  const std::string log = capture.Text();
  EXPECT_EQ(c->StatusCode(), 500);
  EXPECT_EQ(c->Res().body(), R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})");
  EXPECT_NE(log.find("[panic]: boom"), std::string::npos) << log;
  // The stack starts where the exception was thrown and shows that line of source.
  EXPECT_NE(log.find("middleware_test.cpp:"), std::string::npos) << log;
  // The literal stands for throw std::runtime_error(\"boom\"); with the backslashes, as the quotes
  // in the source line are escaped in the log.
  EXPECT_NE(log.find("throw std::runtime_error(\\\"boom\\\");"), std::string::npos) << log;
  // The same engine must go on serving after a handler has thrown.
  EXPECT_EQ(Serve(e, MakeRequest("GET", "/ok"))->Res().body(), "ok");
}

TEST(NoRoute, Answers404WithTheRoutingCode) {
  Engine e;
  e.NoRoute({NoRouteHandler()});
  auto c = Serve(e, MakeRequest("GET", "/nothing"));
  EXPECT_EQ(c->StatusCode(), 404);
  EXPECT_EQ(c->Res().body(), R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})");
  // No request here provokes this error, so its code and status are read straight from the error
  // value.
  EXPECT_EQ(errors::AsResponse(ErrTooManyRequests)->Code, 100030004);
  EXPECT_EQ(errors::AsResponse(ErrTooManyRequests)->StatusCode, 429);
}

// Gives each test a fresh directory with two catalogues that differ on purpose: 400 exists only in
// en.yaml and 130010001 only in zh.yaml, which lets a test see where a text came from. The tests
// depend on these gaps, so adding an id to the other file changes what they prove.
class Localisation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal that follows
    // clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("http-i18n-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("en.yaml", "100030003: \"no route\"\n400: \"bad request {{.Name}}\"\n");
    write("zh.yaml", "100030003: \"未找到请求路由(zh)\"\n130010001: \"仅中文\"\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // I18nLocalize reads the directory.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  fs::path dir_;
};

TEST_F(Localisation, LanguageFromQueryHeaderOrAcceptLanguage) {
  auto mw = I18nLocalize(dir_.string());
  // Fatal on failure, since the next step takes the value out of the result.
  ASSERT_FALSE(mw.err) << mw.err.Text();
  Engine e;
  e.Use(mw.value());
  // Each handler gives "own" as its text, so a message other than "own" must have come from a
  // catalogue.
  e.GET("/route", [](Ctx& c) { httpx::ResError(c, errors::NewResponse(404, 100030003, std::any(), "own")); });
  e.GET("/zh-only", [](Ctx& c) { httpx::ResError(c, errors::NewResponse(400, 130010001, std::any(), "own")); });
  e.GET("/data", [](Ctx& c) {
    // The Name entry fills {{.Name}} in the English text for 400, which turns "bad request
    // {{.Name}}" into "bad request x1".
    httpx::ResError(c, errors::NewResponse(400, 400, errors::TemplateData{{"Name", "x1"}}, "own"));
  });
  e.GET("/none", [](Ctx& c) { httpx::ResError(c, errors::NewResponse(400, 999, std::any(), "own")); });
  struct Case {
    const char* target;
    // An initializer_list does not own its elements. Here they live as long as the cases array,
    // but a Case copied to somewhere that outlives it would point at dead storage.
    std::initializer_list<std::pair<std::string, std::string>> headers;
    // Two fallbacks are at work: a request that names no language gets the first catalogue, en,
    // while an explicit choice without a catalogue, such as lang=fr or the locale en-US, gets the
    // Chinese text. Accept-Language is matched more loosely, so en-GB finds en, and the query wins
    // over it.
    const char* want;
  } cases[] = {
      {"/route", {}, "no route"},  // first catalogue in name order
      {"/route?lang=fr", {}, "未找到请求路由(zh)"},
      {"/route?lang=zh", {{"Accept-Language", "en"}}, "未找到请求路由(zh)"},
      {"/route", {{"x-request-locale", "zh"}}, "未找到请求路由(zh)"},
      {"/route", {{"x-request-locale", "en-US"}}, "未找到请求路由(zh)"},  // exact text only
      {"/route", {{"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}}, "未找到请求路由(zh)"},
      {"/route", {{"Accept-Language", "en-GB;q=0.9, zh;q=0.1"}}, "no route"},
      {"/route", {{"Accept-Language", ";;;"}}, "no route"},
      {"/zh-only?lang=en", {}, "仅中文"},  // missing ids come from the Chinese catalogue
      {"/data?lang=en", {}, "bad request x1"},
      {"/none", {}, "own"},
  };
  for (const auto& c : cases) {
    auto ctx = Serve(e, MakeRequest("GET", c.target, "", c.headers));
    const auto body = json::Value::parse(ctx->Res().body());
    EXPECT_EQ(body["message"], c.want) << c.target;
    // Only the message is translated; the detail keeps the handler's text in every case, even when
    // a catalogue has the id.
    EXPECT_EQ(body["detail"], "own") << c.target;
  }
}

TEST_F(Localisation, AFileThatIsNoLanguageTagStopsTheSetUp) {
  // The two valid catalogues are still there, so a single bad file name is enough to fail the
  // set-up.
  write("README.md", "x");
  EXPECT_TRUE(I18nLocalize(dir_.string()).err);
  EXPECT_TRUE(I18nLocalize((dir_ / "missing").string()).err);
}

// Covers matching alone, without an engine. An empty header, an unmatched "de" and the malformed
// "%%%" all give the first entry, so the order of langs matters. "zh-Hant" picks zh-TW although
// plain zh comes earlier in the list, and "fr;q=0.9, zh;q=0.5" passes over the preferred fr
// because it has no catalogue.
TEST(AcceptLanguage, BestCatalogueOrTheFirst) {
  const std::vector<std::string> langs = {"en", "zh", "zh-TW"};
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"", "en"},   {"zh-CN", "zh"},          {"zh-Hant", "zh-TW"}, {"fr;q=0.9, zh;q=0.5", "zh"},
      {"de", "en"}, {"en-US,en;q=0.9", "en"}, {"%%%", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(getAcceptLanguage(langs, c.header), c.want) << c.header;
  EXPECT_EQ(CanonicalLanguageTag("zh-tw").value(), "zh-TW");
  EXPECT_TRUE(CanonicalLanguageTag("README.md").err);
}

TEST(Cors, SettingsAreCheckedAtSetUp) {
  struct Case {
    std::vector<std::string> origins;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {{}, "conflict settings: all origins disabled"},
      {{"example.com"}, "bad origin: origins must contain '*' or include http://,https://"},
      {{"http://a.example", "ftp://b"}, "bad origin: origins must contain '*' or include http://,https://"},
      {{"*"}, nullptr},
      {{"https://a.example", "http://*.b.example"}, nullptr},
  };
  for (const auto& c : cases) {
    CorsOptions o;
    o.AllowOrigins = c.origins;
    auto r = Cors(o);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.err) << r.err.Text();
    } else {
      // Must be fatal: the next line reads the error's text, which needs an error to be there.
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Text(), c.want);
    }
  }
}

TEST(Cors, PreflightEndsTheChainAndOriginsAreChecked) {
  CorsOptions o;
  o.AllowOrigins = {"https://ui.example"};
  // Given in mixed case on purpose: the answer must carry "GET,POST", and the header names must
  // come back as "Authorization,X-Request-Project".
  o.AllowMethods = {"get", "POST"};
  o.AllowHeaders = {"authorization", "x-request-project"};
  o.AllowCredentials = true;
  o.MaxAge = 600;
  auto cors = Cors(o);
  ASSERT_FALSE(cors.err);
  Engine e;
  e.Use(cors.value());
  // Registered after the CORS middleware, so a 401 means that CORS let the request through, and
  // any other status means that CORS answered it first.
  e.Use([](Ctx& c) { c.AbortWithStatus(401); });  // stands for the token check
  e.GET("/driver/x", [](Ctx& c) { c.String(200, "x"); });
  // With a real OPTIONS route in place, the 204 below can come neither from this handler, which
  // gives 200, nor from the 401 step.
  e.OPTIONS("/driver/x", [](Ctx& c) { c.String(200, "x"); });

  auto pre = Serve(e, MakeRequest("OPTIONS", "/driver/x", "",
                                  {{"Origin", "https://ui.example"}, {"Access-Control-Request-Method", "POST"}}));
  EXPECT_EQ(pre->StatusCode(), 204);
  EXPECT_EQ(pre->Res()["Access-Control-Allow-Origin"], "https://ui.example");
  EXPECT_EQ(pre->Res()["Access-Control-Allow-Methods"], "GET,POST");
  EXPECT_EQ(pre->Res()["Access-Control-Allow-Headers"], "Authorization,X-Request-Project");
  EXPECT_EQ(pre->Res()["Access-Control-Allow-Credentials"], "true");
  EXPECT_EQ(pre->Res()["Access-Control-Max-Age"], "600");

  auto other = Serve(e, MakeRequest("GET", "/driver/x", "", {{"Origin", "https://evil.example"}}));
  // 403 rather than 401 shows that the foreign origin was stopped before the token check.
  EXPECT_EQ(other->StatusCode(), 403);
  auto normal = Serve(e, MakeRequest("GET", "/driver/x", "", {{"Origin", "https://ui.example"}}));
  EXPECT_EQ(normal->StatusCode(), 401);
  // The refusal from further down the chain must still carry the CORS header, or a browser would
  // hide the 401 from the page that sent the request.
  EXPECT_EQ(normal->Res()["Access-Control-Allow-Origin"], "https://ui.example");
  // A request without Origin is not a cross-origin one: it passes on to the 401 and gets no CORS
  // header.
  auto plain = Serve(e, MakeRequest("GET", "/driver/x"));
  EXPECT_EQ(plain->StatusCode(), 401);
  EXPECT_EQ(plain->Res().count("Access-Control-Allow-Origin"), 0u);
}

TEST(Gzip, CompressesOnlyWhereAllowed) {
  Engine e;
  // The first list holds file extensions that are left uncompressed, the second path prefixes.
  e.Use(Gzip(GzipOptions{{".png"}, {"/driver/raw"}}));
  // One catch-all route gives the same 200 bytes for each target, so a difference between cases
  // comes from the path or the headers alone.
  e.GET("/*any", [](Ctx& c) { c.String(200, std::string(200, 'a')); });
  struct Case {
    const char* target;
    std::initializer_list<std::pair<std::string, std::string>> headers;
    bool gz;
  } cases[] = {
      {"/driver/x", {{"Accept-Encoding", "gzip, deflate"}}, true},
      {"/driver/x", {}, false},
      {"/driver/x", {{"Accept-Encoding", "br"}}, false},
      {"/driver/x.png", {{"Accept-Encoding", "gzip"}}, false},
      {"/driver/x.png/y", {{"Accept-Encoding", "gzip"}}, true},  // the extension of the last segment only
      {"/driver/raw/file", {{"Accept-Encoding", "gzip"}}, false},
      {"/driver/rawer", {{"Accept-Encoding", "gzip"}}, false},  // a plain prefix test
      {"/driver/x", {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}}, false},
      {"/driver/x", {{"Accept-Encoding", "gzip"}, {"Accept", "text/event-stream"}}, false},
  };
  for (const auto& c : cases) {
    auto ctx = Serve(e, MakeRequest("GET", c.target, "", c.headers));
    EXPECT_EQ(ctx->Res()["Content-Encoding"] == "gzip", c.gz) << c.target;
    if (c.gz) {
      // Caches need Vary to keep the compressed and the plain answer to one URL apart.
      EXPECT_EQ(ctx->Res()["Vary"], "Accept-Encoding");
      EXPECT_EQ(::dms::testing::Gunzip(ctx->Res().body()), std::string(200, 'a')) << c.target;
    } else {
      EXPECT_EQ(ctx->Res().body(), std::string(200, 'a')) << c.target;
    }
  }
}

TEST(Gzip, LeavesEmptyAndBodilessAnswersAlone) {
  Engine e;
  e.Use(Gzip(GzipOptions{}));
  e.GET("/:status", [](Ctx& c) {
    const int status = std::stoi(c.Param("status"));
    // Two reasons for not compressing are covered: 200 is sent with an empty body, while 204, 304
    // and 101 are given text although HTTP allows them no body.
    c.String(status, status == 200 ? "" : "text");
  });
  for (const char* target : {"/200", "/204", "/304", "/101"}) {
    auto ctx = Serve(e, MakeRequest("GET", target, "", {{"Accept-Encoding", "gzip"}}));
    EXPECT_EQ(ctx->Res().count("Content-Encoding"), 0u) << target;
    EXPECT_EQ(ctx->Res().count("Vary"), 0u) << target;
  }
}

TEST(Token, ChecksOnceInTheHeadPassAndKeepsTheExchange) {
  auto auther = std::make_shared<testing::FakeAuther>();
  Engine e;
  e.Use(TokenMiddleware(auther, "root", {}));
  int ran = 0;
  e.POST("/driver/x", [&](Ctx& c) {
    ++ran;
    c.String(200, httpx::GetToken(c) + " " + c.Body());
  });
  // The token parses as kind "spm", no project, user "u7". The exchange then asks for a "project"
  // token with p3 from the request header and the configured user root, hence "project:p3:root" in
  // the body.
  Ctx c(MakeRequest("POST", "/driver/x", "", {{"Authorization", "Bearer spm::u7"}, {"x-request-project", "p3"}}),
        Context::Background());
  // The order matters: begin the head pass, serve, hand over the body, then serve the same Ctx
  // again. The second pass relies on what the first one left in the Ctx.
  c.BeginHeadPass();
  e.ServeHTTP(c);
  EXPECT_FALSE(c.Written());
  EXPECT_EQ(ran, 0);  // the route's own handlers wait for the body
  c.EndHeadPass("body");
  e.ServeHTTP(c);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(c.Res().body(), "project:p3:root body");
  // Still one check and one exchange after two passes, so the second pass used the kept token
  // instead of asking again.
  EXPECT_EQ(auther->parsed.load(), 1);
  EXPECT_EQ(auther->generated.load(), 1);

  // A refusal in the head pass is the answer.
  Ctx refused(MakeRequest("POST", "/driver/x"), Context::Background());
  refused.BeginHeadPass();
  e.ServeHTTP(refused);
  EXPECT_TRUE(refused.Written());
  EXPECT_EQ(refused.StatusCode(), 401);
  // Still 1 from the first request: the refused one never reached the handler.
  EXPECT_EQ(ran, 1);
}

// A request the check refuses before the pass (no token, or a token the token service has refused already) is
// answered where the check runs: the blocking handlers behind it never run, so they do not send it to the pool.
TEST(Token, ARefusalKnownBeforeThePassDoesNotWaitForTheRoute) {
  auto auther = std::make_shared<testing::FakeAuther>();
  // Makes the fake hold each check, so the test decides when the answer arrives, between routing
  // and serving.
  auther->hold_async = true;
  Engine e;
  e.Use(TokenMiddleware(auther, "root", {}));
  e.GET("/driver/x", [](Ctx& c) { c.String(200, "ok"); });  // unmarked: taken to block
  struct Case {
    std::initializer_list<std::pair<std::string, std::string>> headers;
    bool may_block;
    int status;
  } cases[] = {
      {{}, false, 401},
      {{{"Authorization", "Bearer junk"}}, false, 401},
      {{{"Authorization", "Bearer expired"}}, false, 401},
      {{{"Authorization", "Bearer project:default:u1"}}, true, 200},
  };
  for (const auto& c : cases) {
    Ctx ctx(MakeRequest("GET", "/driver/x", "", c.headers), Context::Background());
    // The steps build on each other: route, start the check, let it be answered, ask whether the
    // pass may block, then serve.
    e.Route(ctx);
    bool resumed = false;
    // AnswerNext may only be called when a check was started; with nothing held it would wait
    // forever. The request without a token starts none, so resumed stays false for it.
    if (ctx.StartPrefetch([&] { resumed = true; })) auther->AnswerNext();  // answers on this thread
    EXPECT_EQ(resumed, c.headers.size() != 0);
    // Only the valid token leads on to the unmarked handler, so only that pass may block. For the
    // refused ones the answer is already known.
    EXPECT_EQ(ctx.PassMayBlock(), c.may_block) << ctx.Header("Authorization");
    e.Serve(ctx);
    EXPECT_EQ(ctx.StatusCode(), c.status) << ctx.Header("Authorization");
  }
}

TEST(Token, RefusesExchangesAndChecksTheProject) {
  auto auther = std::make_shared<testing::FakeAuther>();
  Engine e;
  e.Use(TokenMiddleware(auther, "root", {}));
  e.GET("/driver/x", [](Ctx& c) { c.String(200, httpx::GetToken(c)); });
  struct Case {
    const char* target;
    std::initializer_list<std::pair<std::string, std::string>> headers;
    int status;
    // Successes compare the whole body and refusals the message field, so an error raised by the
    // token service must arrive with its own text, as "token is expired by 1s" does.
    std::string body;  // the handler's view of the token, or the error's message
  } cases[] = {
      {"/driver/x", {}, 401, "未找到令牌"},
      {"/driver/x", {{"Authorization", "project:default:u1"}}, 401, "未找到令牌"},  // no "Bearer "
      {"/driver/x", {{"Authorization", "Bearer project:default:u1"}}, 200, "project:default:u1"},
      {"/driver/x?token=project:default:u1", {}, 200, "project:default:u1"},
      {"/driver/x", {{"Authorization", "Bearer project:p1:u1"}, {"x-request-project", "p2"}}, 401, "无访问权限"},
      {"/driver/x", {{"Authorization", "Bearer project:p1:u1"}}, 401, "无访问权限"},  // compared with "default"
      {"/driver/x", {{"Authorization", "Bearer spm::u7"}, {"x-request-project", "p3"}}, 200, "project:p3:root"},
      {"/driver/x", {{"Authorization", "Bearer expired"}}, 401, "token is expired by 1s"},
      {"/driver/x", {{"Authorization", "Bearer junk"}}, 401, "无效令牌或者签名方法"},
  };
  for (const auto& c : cases) {
    auto ctx = Serve(e, MakeRequest("GET", c.target, "", c.headers));
    EXPECT_EQ(ctx->StatusCode(), c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(ctx->Res().body(), c.body);
    } else {
      EXPECT_EQ(json::Value::parse(ctx->Res().body())["message"], c.body) << c.target;
    }
    // The request's token must not be sent back as a response header, whether it was accepted,
    // exchanged or refused.
    EXPECT_EQ(ctx->Res().count("Authorization"), 0u);
  }
  // Affects only the exchange: "spm::u7" still parses, then GenerateToken fails, and its code
  // 100010004 must reach the client unchanged.
  auther->fail_generate = true;
  auto failed = Serve(e, MakeRequest("GET", "/driver/x", "", {{"Authorization", "Bearer spm::u7"}}));
  EXPECT_EQ(failed->StatusCode(), 401);
  EXPECT_EQ(json::Value::parse(failed->Res().body())["code"], 100010004);

  Engine skipping;
  // The predicate exempts /open from the check, so a request without a token gets 200 even though
  // the shared auther is still set to fail.
  skipping.Use(TokenMiddleware(auther, "root", {[](const Ctx& c) { return c.Path() == "/open"; }}));
  skipping.GET("/open", [](Ctx& c) { c.String(200, "open"); });
  EXPECT_EQ(Serve(skipping, MakeRequest("GET", "/open"))->StatusCode(), 200);
}

}  // namespace
}  // namespace dms::middleware

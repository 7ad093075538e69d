// The route table as the host serves it: the routes in order, which route a path reaches, and what a path
// answers that the table serves only under another method.
#include "internal/router/router.h"

#include <gtest/gtest.h>

#include "service/httpx/assemble/assemble.h"
#include "service/json/json.h"

namespace dms::internal::router {
namespace {

namespace http = boost::beast::http;

// The host's whole HTTP set-up (its answers, the API description, the middlewares) around the table.
class RouterTest : public ::testing::Test {
 protected:
  // The Router member is already built when this body runs, since members come before it. Swagger
  // is switched on so that the description's routes share the engine with the table; the 405 case
  // below depends on them. The check is an EXPECT because gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  RouterTest() {
    dms::config::Config cfg;
    cfg.RunMode = "release";
    cfg.Swagger = true;
    auto built = httpx::BuildServer(cfg, router, {});
    EXPECT_FALSE(built.err) << built.err.Text();
    server = std::move(built.value());
  }

  // Sends one request through the whole engine and waits for its answer, so that the status and
  // body can be read as soon as this returns. The 11 is Beast's spelling of HTTP/1.1.
  std::unique_ptr<httpx::Ctx> serve(http::verb method, const std::string& target) {
    auto c = std::make_unique<httpx::Ctx>(httpx::Request{method, target, 11}, Context());
    server.engine->ServeHTTP(*c);
    c->WaitAnswer();
    return c;
  }

  Router router;  // no handler objects: every route answers as unrouted
  httpx::HttpServer server;
};

// Both lists are vectors of method and path, so a route that moves fails the test just as a
// missing one does. The count is 11 routes written out plus 4 groups of 6, which makes 35.
TEST_F(RouterTest, ThirtyFiveRoutesInTableOrder) {
  std::vector<std::pair<std::string, std::string>> want = {
      {"POST", "/driver/driver/:id/change/config"},
      {"GET", "/driver/driver/list"},
      {"POST", "/driver/driver/command"},
      {"POST", "/driver/driver/batchRun"},
      {"GET", "/driver/driver/batchRunLog/:id"},
      {"POST", "/driver/driver/:id/tag"},
      {"GET", "/driver/driver/:id/schema"},
      {"POST", "/driver/driver/:id/debug"},
      {"GET", "/driver/driver"},
      {"GET", "/driver/installInfo/:id"},
      {"POST", "/driver/driver/install"},
  };
  // The order of the groups and of the six methods is part of what is expected. For "event" this
  // adds GET /driver/event, then GET /driver/event/:id, and so on down to DELETE
  // /driver/event/:id.
  for (const std::string group : {"driverInstance", "instruct", "instructLog", "event"}) {
    const std::string base = "/driver/" + group;
    for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"GET", "/:id"}, {"POST", ""}, {"PATCH", "/:id"}, {"PUT", "/:id"}, {"DELETE", "/:id"}}) {
      want.emplace_back(m, base + p);
    }
  }
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : server.engine->Routes()) {
    // The description's own routes are in the same engine but are no part of the table, so they
    // are left out before comparing.
    if (!r.Path.starts_with("/driver/swagger")) got.emplace_back(r.Method, r.Path);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 35u);
}

// GET /driver/driver/batchRunLog/schema fits two routes: batchRunLog/:id with the id "schema", and
// :id/schema with the id "batchRunLog". The first is expected, as the fixed segment comes earlier
// in the path. An empty id stands for a route without that parameter.
TEST_F(RouterTest, FixedSegmentsOfTheMethodComeBeforeTheId) {
  struct Case {
    http::verb method;
    const char* path;
    const char* route;
    const char* id;
  } cases[] = {
      {http::verb::get, "/driver/driver/list", "/driver/driver/list", ""},
      {http::verb::get, "/driver/driver/batchRunLog/schema", "/driver/driver/batchRunLog/:id", "schema"},
      {http::verb::get, "/driver/driver/abc/schema", "/driver/driver/:id/schema", "abc"},
      {http::verb::get, "/driver/driver", "/driver/driver", ""},
      {http::verb::get, "/driver/installInfo/i-7", "/driver/installInfo/:id", "i-7"},
      {http::verb::post, "/driver/driver/install", "/driver/driver/install", ""},
      {http::verb::post, "/driver/driver/g1/tag", "/driver/driver/:id/tag", "g1"},
      // "batchRunLog" is a fixed segment of GET only: for POST it is an id.
      {http::verb::post, "/driver/driver/batchRunLog/tag", "/driver/driver/:id/tag", "batchRunLog"},
      {http::verb::post, "/driver/driver/g1/change/config", "/driver/driver/:id/change/config", "g1"},
      {http::verb::patch, "/driver/event/e1", "/driver/event/:id", "e1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    httpx::Ctx ctx(httpx::Request{c.method, c.path, 11}, Context());
    // Only the matching is run here, not ServeHTTP: the matched pattern and its parameters are
    // read from the context, and no answer is needed.
    server.engine->Route(ctx);
    EXPECT_EQ(ctx.FullPath(), c.route);
    EXPECT_EQ(ctx.Param("id"), c.id);
  }
}

TEST_F(RouterTest, TablePathsUnderAnotherMethodAreNotFoundWhileTheFramesKeep405) {
  struct Case {
    http::verb method;
    const char* path;
    int status;
  } cases[] = {
      {http::verb::post, "/driver/driver/list", 404},
      {http::verb::post, "/driver/driver/list/", 404},
      {http::verb::get, "/driver/driver/command", 404},
      {http::verb::delete_, "/driver/driverInstance", 404},
      {http::verb::post, "/driver/instruct/i1", 404},
      {http::verb::post, "/driver/driver/tag", 404},  // the write needs a segment before /tag
      {http::verb::get, "/driver/nothing", 404},
      // A route without its handler answers the same.
      {http::verb::get, "/driver/driver/abc/schema", 404},
      {http::verb::get, "/driver/event", 404},
      {http::verb::post, "/driver/swagger/index.html", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ctx = serve(c.method, c.path);
    EXPECT_EQ(ctx->StatusCode(), c.status);
    auto body = json::Value::parse(ctx->Res().body(), nullptr, false);
    // The 404 body carries the service's own code and message, whether the path is unknown, is
    // served under another method only, or has no handler. The 405 body repeats the HTTP status as
    // its code.
    if (c.status == 404) {
      EXPECT_EQ(body["code"], 100030003) << ctx->Res().body();
      EXPECT_EQ(body["message"], "未找到请求路由");
    } else {
      EXPECT_EQ(body["code"], 405) << ctx->Res().body();
    }
  }
}

}  // namespace
}  // namespace dms::internal::router

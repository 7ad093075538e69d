/*
 * Checks which route the engine picks for a method and path, how middlewares wrap a handler, and
 * what is answered when nothing matches. Requests run in memory through Serve, which returns the
 * context so that status and body can be read after the pass. In the routing table one body string
 * shows both the route that matched and the parameters it captured. The run mode belongs to the
 * whole process, so tests that set it hold a ModeGuard that puts the earlier one back.
 */
#include "service/httpx/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/service/httpx/fake_request.h"
#include "tests/service/httpx/mode_guard.h"

namespace dms::httpx {
namespace {

using testing::MakeRequest;
using testing::Serve;

// Each route answers its own name and its parameters.
Handler named(std::string name) {
  // The name is captured by value because the handler outlives this call. Only "id" and "any" are
  // looked up, so a route with another parameter name would not show its value.
  return [name](Ctx& c) {
    std::string out = name;
    for (const char* p : {"id", "any"}) {
      if (!c.Param(p).empty()) out += std::string(" ") + p + "=" + c.Param(p);
    }
    c.String(200, out);
  };
}

class RouteTree : public ::testing::Test {
 protected:
  // Constructed before SetUp runs, so it saves the mode from before the switch to "test".
  testing::ModeGuard keep_mode_;
  void SetUp() override {
    ASSERT_FALSE(SetMode("test"));  // no route announcements
    // The group's prefix goes in front of its routes' paths: "/driver/list" below is served at
    // "/driver/driver/list".
    auto g = engine_.Group("/driver");
    g.POST("/driver/:id/change/config", named("reload"));
    g.GET("/driver/list", named("list"));
    g.POST("/driver/command", named("command"));
    g.GET("/driver/batchRunLog/:id", named("batchlog"));
    g.POST("/driver/:id/tag", named("tag"));
    g.GET("/driver/:id/schema", named("schema"));
    g.GET("/driver", named("query"));
    g.GET("/installInfo/:id", named("install"));
    auto inst = g.Group("/driverInstance");
    inst.GET("", named("inst.query"));
    // Registered without a leading slash; the join adds it, giving "/driver/driverInstance/:id".
    inst.GET(":id", named("inst.get"));
    inst.DELETE(":id", named("inst.delete"));
    // Registered on the engine, so the path is already complete. The value of a catch-all keeps
    // its leading slash: "/driver/swagger/a/b.js" gives any=/a/b.js.
    engine_.GET("/driver/swagger/*any", named("swagger"));
    engine_.HandleMethodNotAllowed = true;
    engine_.NoRoute({[](Ctx& c) { c.String(404, "no route"); }});
    engine_.NoMethod({[](Ctx& c) { c.String(405, "no method"); }});
  }

  std::pair<int, std::string> get(std::string_view method, std::string_view target) {
    auto c = Serve(engine_, MakeRequest(method, target));
    return {c->StatusCode(), c->Res().body()};
  }

  Engine engine_;
};

// For "/driver/driver/batchRunLog/schema" both "batchRunLog/:id" and ":id/schema" fit; the earlier
// fixed segment decides, so id is "schema". The query takes no part in matching, and "%20" reaches
// the handler as a space.
TEST_F(RouteTree, FixedSegmentsWinOverParametersAndFallBack) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/driver/driver/list", 200, "list"},
      {"GET", "/driver/driver/batchRunLog/schema", 200, "batchlog id=schema"},
      {"GET", "/driver/driver/abc/schema", 200, "schema id=abc"},
      // "list" is fixed at that place, but only the parameter branch continues with "/schema".
      {"GET", "/driver/driver/list/schema", 200, "schema id=list"},
      {"POST", "/driver/driver/command", 200, "command"},
      {"POST", "/driver/driver/g1/change/config", 200, "reload id=g1"},
      {"POST", "/driver/driver/x/tag", 200, "tag id=x"},
      {"GET", "/driver/driver", 200, "query"},
      {"GET", "/driver/installInfo/77", 200, "install id=77"},
      {"GET", "/driver/driverInstance", 200, "inst.query"},
      {"GET", "/driver/driverInstance/", 200, "inst.query"},
      {"GET", "/driver/driverInstance/i9", 200, "inst.get id=i9"},
      {"GET", "/driver/driverInstance/i9?x=1", 200, "inst.get id=i9"},
      {"GET", "/driver/driverInstance/a%20b", 200, "inst.get id=a b"},
      {"DELETE", "/driver/driverInstance/i9", 200, "inst.delete id=i9"},
      {"GET", "/driver/swagger/index.html", 200, "swagger any=/index.html"},
      {"GET", "/driver/swagger/a/b.js", 200, "swagger any=/a/b.js"},
      // Paths only other methods serve.
      {"POST", "/driver/driver/list", 405, "no method"},
      {"PUT", "/driver/driverInstance/i9", 405, "no method"},
      {"POST", "/driver/driver/tag", 404, "no route"},
      {"GET", "/driver/nothing", 404, "no route"},
      {"GET", "/", 404, "no route"},
      {"GET", "/driver/driver/a/b/c/d", 404, "no route"},
  };
  for (const auto& c : cases) {
    auto [status, body] = get(c.method, c.target);
    EXPECT_EQ(status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body, c.body) << c.method << " " << c.target;
  }
}

// Sends a request that the table above expects to get 405. The switch is cleared after the routes
// were registered, so it must take effect when a request is served.
TEST_F(RouteTree, WithoutMethodNotAllowedEveryMissIsNotFound) {
  engine_.HandleMethodNotAllowed = false;
  EXPECT_EQ(get("POST", "/driver/driver/list").first, 404);
}

TEST(Engine, RoutesRunTheMiddlewaresTheirGroupHadWhenRegistered) {
  Engine e;
  std::vector<std::string> seen;
  // Builds a middleware that records its name on the way in and "/name" on the way out, so the
  // order in seen shows the nesting.
  auto mark = [&seen](std::string name) {
    return [&seen, name](Ctx& c) {
      seen.push_back(name);
      c.Next();
      seen.push_back("/" + name);
    };
  };
  // Registered before the first Use, so it must run without "a" and "b".
  e.GET("/early", [&seen](Ctx& c) {
    seen.push_back("early");
    c.String(200, "");
  });
  e.Use(mark("a"));
  e.Use(mark("b"));
  e.GET("/late", [&seen](Ctx& c) {
    seen.push_back("late");
    c.String(200, "");
  });
  e.NoRoute({[&seen](Ctx& c) {
    seen.push_back("404");
    c.String(404, "");
  }});

  Serve(e, testing::MakeRequest("GET", "/early"));
  EXPECT_EQ(seen, (std::vector<std::string>{"early"}));
  seen.clear();
  Serve(e, testing::MakeRequest("GET", "/late"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "late", "/b", "/a"}));
  seen.clear();
  // The no-route answer passes every middleware, also those added after the route it misses.
  e.Use(mark("c"));
  Serve(e, testing::MakeRequest("GET", "/missing"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "404", "/c", "/b", "/a"}));
}

// The second middleware aborts, so "handler" is never recorded, yet the code after Next in the
// first still runs and sees the abort.
TEST(Engine, AbortStopsLaterHandlersButOuterOnesFinish) {
  Engine e;
  std::vector<std::string> seen;
  e.Use([&seen](Ctx& c) {
    c.Next();
    seen.push_back(c.IsAborted() ? "outer saw abort" : "outer");
  });
  e.Use([](Ctx& c) { c.AbortWithStatus(401); });
  e.GET("/x", [&seen](Ctx&) { seen.push_back("handler"); });
  auto c = Serve(e, testing::MakeRequest("GET", "/x"));
  EXPECT_EQ(c->StatusCode(), 401);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer saw abort"}));
}

TEST(Engine, DefaultAnswersWhenNoHandlerWrites) {
  Engine e;
  e.GET("/x", [](Ctx& c) { c.String(200, "x"); });
  e.HandleMethodNotAllowed = true;
  EXPECT_EQ(Serve(e, testing::MakeRequest("GET", "/y"))->StatusCode(), 404);
  EXPECT_EQ(Serve(e, testing::MakeRequest("POST", "/x"))->StatusCode(), 405);
}

TEST(Mode, AcceptsTheThreeModesOnly) {
  // The loop below changes the mode of the whole process.
  testing::ModeGuard keep;
  for (const char* m : {"debug", "release", "test", ""}) EXPECT_FALSE(SetMode(m)) << m;
  Error e = SetMode("production");
  ASSERT_TRUE(e);
  // The error must name both the refused mode and the accepted ones.
  EXPECT_NE(e.Text().find("production"), std::string::npos);
  EXPECT_NE(e.Text().find("debug release test"), std::string::npos);
  EXPECT_EQ(Mode(), "debug");
}

TEST(JoinPaths, OneSlashBetween) {
  EXPECT_EQ(JoinPaths("/driver", "/x"), "/driver/x");
  EXPECT_EQ(JoinPaths("/driver/", "x"), "/driver/x");
  EXPECT_EQ(JoinPaths("/driver", ""), "/driver");
  // Both sides bring a slash here, and one of them is dropped: "/x", not "//x".
  EXPECT_EQ(JoinPaths("/", "/x"), "/x");
}

}  // namespace
}  // namespace dms::httpx

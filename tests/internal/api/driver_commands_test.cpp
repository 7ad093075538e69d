// The command routes through the route table over a fake command road: what each handler hands the road, the
// trigger type and requester address, the refusals before the road is called, and the answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/driver.h"
#include "internal/bll/driver/commands.h"
#include "internal/router/router.h"
#include "service/middleware/middleware.h"
#include "tests/internal/api/refusing_ports.h"
#include "tests/service/middleware/fake_auther.h"

namespace dms::api {
namespace {

namespace http = boost::beast::http;

// Knows the one token "good". Any other, the empty one included, gives ErrInvalidToken, which the
// tests expect to go out as 401 with code 100010002.
class Auther final : public auth::Auther {
 public:
  Error DestroyToken(const Context&, const std::string&) override { return nullptr; }
  Result<auth::TokenInfoPtr> GenerateToken(const Context&, const auth::Custom&, const std::string&,
                                           const std::string&) override {
    return errors::New("not here");
  }
  Result<auth::UserClaims> ParseUserID(const Context&, const std::string& token) override {
    if (token != "good") return auth::ErrInvalidToken;
    auth::UserClaims claims;
    claims.UserID = "caller";
    return claims;
  }
};

// Records each call, then answers on the calling thread before returning. calls has no lock, so
// tests read it only once the request has been answered.
class Commands final : public bll::Commands {
 public:
  // Filled by position: the five strings could be swapped without a compile error, so the order
  // here and in the push_back calls must stay the same.
  struct Call {
    std::string op, trigger, clientIp, projectId, userId;
    json::Value body;  // what the road was handed, as JSON
  };
  // The call is recorded before done runs, as done may complete the answer that the test waits
  // for. Turning the command back into JSON shows what the handler parsed, not the text that was
  // sent.
  void Run(const Context&, const bll::Caller& c, const entity::Command& cmd, bll::Done<json::Value> done) override {
    calls.push_back({"run", c.TriggerType, c.ClientIp, c.ProjectId, c.UserId, json::ToValue(cmd).value()});
    done(answer);
  }
  void WriteTag(const Context&, const bll::Caller& c, const entity::WriteTag& tag,
                bll::Done<json::Value> done) override {
    calls.push_back({"tag", c.TriggerType, c.ClientIp, c.ProjectId, c.UserId, json::ToValue(tag).value()});
    done(answer);
  }
  void BatchRun(const Context&, const bll::Caller& c, const entity::BatchRunConfig& cfg,
                bll::Done<std::string> done) override {
    calls.push_back({"batch", c.TriggerType, c.ClientIp, c.ProjectId, c.UserId, json::ToValue(cfg).value()});
    // A batch answers with an id, so only the error of the shared answer is used here and its
    // value is ignored.
    if (answer.err) return done(answer.err);
    done(std::string("0b8f4bd0-5f7e-4c1a-9d0e-4a3b2c1d0e9f"));
  }
  // Only b1 of project p1 has a log; anything else gives an empty object, not an error. Trigger,
  // address and user are recorded blank because this method is handed no caller.
  Result<json::Value> GetBatchRunLog(const Context&, const std::string& p, const std::string& id) override {
    calls.push_back({"log", "", "", p, "", json::Value(id)});
    if (id == "b1" && p == "p1") return json::Value{{"a", "指令执行成功！"}};
    return json::Value::object();
  }
  std::vector<Call> calls;
  // Given to every command and tag write; a test replaces it to play a null result or a refusal.
  Result<json::Value> answer = json::Value{{"done", true}};
};

struct Answer {
  int status;
  json::Value body;
};

// Every request goes through the real route table and handler, so what ends up in commands is
// exactly what the handler passed on.
class CommandRoutesTest : public ::testing::Test {
 protected:
  CommandRoutesTest() {
    router.DriverAPI = &handler;
    EXPECT_FALSE(router.Register(engine));
  }

  Answer Do(http::verb method, const std::string& target, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& token = "good") {
    httpx::Request req{method, target, 11};
    req.set("x-request-project", "p1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    // Set after the defaults, and set replaces a field of the same name, so a test can send
    // another project by passing x-request-project itself.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    httpx::Ctx c(std::move(req), Context());
    // Must precede ServeHTTP, since the handler takes the requester address from the peer address
    // during the call.
    c.SetRemoteAddr(peer);
    engine.ServeHTTP(c);
    c.WaitAnswer();
    return {c.StatusCode(), json::Value::parse(c.Res().body(), nullptr, false)};
  }

  Commands commands;
  RefusingPackages packages;
  RefusingDrivers drivers;
  Driver handler{std::make_shared<Auther>(), packages, drivers, commands};
  // Tests change this before calling Do to try other forms of address.
  std::string peer = "10.1.2.3:40000";
  internal::router::Router router;
  httpx::Engine engine;
};

TEST_F(CommandRoutesTest, EachRouteHandsItsCallToTheRoad) {
  // Sent without a Request-Type header, which makes the trigger "user"; the batch and tag requests
  // below name theirs. The apostrophe in params is there for the substitution checked further
  // down.
  Answer run = Do(http::verb::post, "/driver/driver/command",
                  R"({"table":"t1","tableData":"r1","name":"open","retry":1,"params":{"v":"it's"}})");
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, (json::Value{{"done", true}}));

  Answer batch = Do(http::verb::post, "/driver/driver/batchRun",
                    R"({"tableId":"t1","tableDataIds":["a","b"],"type":"sync","command":{"name":"open"}})",
                    {{"Request-Type", "flow"}});
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(batch.body, "0b8f4bd0-5f7e-4c1a-9d0e-4a3b2c1d0e9f");

  // The path segment before /tag may be anything: the record to write comes from the body.
  Answer tag = Do(http::verb::post, "/driver/driver/anything/tag",
                  R"({"table":"t1","tableData":"r1","id":"p","params":3})", {{"Request-Type", "service"}});
  EXPECT_EQ(tag.status, 200);

  Answer log = Do(http::verb::get, "/driver/driver/batchRunLog/b1");
  EXPECT_EQ(log.body, (json::Value{{"a", "指令执行成功！"}}));

  // Stops the test on a wrong count, because the loop and the checks below index up to the fourth
  // call.
  ASSERT_EQ(commands.calls.size(), 4u);
  struct Want {
    const char* op;
    const char* trigger;
  };
  // In the order the requests were sent. The log lookup has no trigger.
  const Want wants[] = {{"run", "user"}, {"batch", "flow"}, {"tag", "service"}, {"log", ""}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(wants[i].op);
    const auto& call = commands.calls[i];
    EXPECT_EQ(call.op, wants[i].op);
    EXPECT_EQ(call.trigger, wants[i].trigger);
    EXPECT_EQ(call.projectId, "p1");
    // The fourth call is the log lookup, which carries no address or user.
    if (i < 3) {
      EXPECT_EQ(call.clientIp, "10.1.2.3");
      EXPECT_EQ(call.userId, "caller");
    }
  }
  EXPECT_EQ(commands.calls[0].body["tableData"], "r1");
  EXPECT_EQ(commands.calls[0].body["retry"], 1);
  // The apostrophe is U+0027 and arrives as the six characters u+0027, so it's becomes itu+0027s.
  EXPECT_EQ(commands.calls[0].body["params"]["v"], "itu+0027s") << "bodies reach the road with the substitution";
  EXPECT_EQ(commands.calls[1].body["tableDataIds"], (json::Value{"a", "b"}));
  EXPECT_EQ(commands.calls[2].body["id"], "p");
  EXPECT_EQ(commands.calls[3].body, "b1");

  // Another project's batch, or an id never issued, reads as an empty log.
  Answer other = Do(http::verb::get, "/driver/driver/batchRunLog/b1", "", {{"x-request-project", "p2"}});
  EXPECT_EQ(other.body, json::Value::object());
}

// Each case must be stopped by the router or the handler. The recorder is never cleared, so the
// single check at the end covers all of them.
TEST_F(CommandRoutesTest, RefusalsReachNothing) {
  struct Refusal {
    const char* name;
    http::verb method;
    const char* path;
    const char* body;
    const char* token;
    int status;
    int64_t code;  // 0: the host's own not-found answer (the bare engine's is plain text)
  };
  // The first case sends a broken body and no token: 400 rather than 401 shows that the body is
  // parsed first. 3.0, 3e0 and 1.0 are whole in value but refused for the way they are written.
  // For a batch the handler checks the range itself, so -1 and 101 fail here on either side of 0
  // to 100.
  const Refusal cases[] = {
      {"bad body before the token", http::verb::post, "/driver/driver/command", "{", "", 400, 100020001},
      {"text retry", http::verb::post, "/driver/driver/command", R"({"retry":"2"})", "good", 400, 100020001},
      {"retry with a fraction", http::verb::post, "/driver/driver/command", R"({"name":"open","retry":3.0})", "good",
       400, 100020001},
      {"retry with an exponent", http::verb::post, "/driver/driver/command", R"({"name":"open","retry":3e0})", "good",
       400, 100020001},
      {"fractional retry of a batch", http::verb::post, "/driver/driver/batchRun", R"({"command":{"retry":1.0}})",
       "good", 400, 100020001},
      {"revoked token", http::verb::post, "/driver/driver/command", R"({"name":"open"})", "revoked", 401, 100010002},
      {"batch without token", http::verb::post, "/driver/driver/batchRun", R"({"type":"all"})", "", 401, 100010002},
      {"tag without token", http::verb::post, "/driver/driver/x/tag", R"({"id":"p"})", "", 401, 100010002},
      {"negative batch retry", http::verb::post, "/driver/driver/batchRun", R"({"command":{"retry":-1}})", "good", 400,
       400},
      {"batch retry above 100", http::verb::post, "/driver/driver/batchRun", R"({"command":{"retry":101}})", "good",
       400, 400},
      {"tag needs a segment", http::verb::post, "/driver/driver/tag", R"({"id":"p"})", "good", 404, 0},
      {"params a text", http::verb::post, "/driver/driver/command", R"({"name":"open","params":"x"})", "good", 400,
       100020001},
      {"params a list", http::verb::post, "/driver/driver/command", R"({"name":"open","params":[1]})", "good", 400,
       100020001},
      {"params a number", http::verb::post, "/driver/driver/command", R"({"name":"open","params":7})", "good", 400,
       100020001},
      {"batch params a bool", http::verb::post, "/driver/driver/batchRun", R"({"command":{"params":true}})", "good",
       400, 100020001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(c.method, c.path, c.body, {}, c.token);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    // Also keeps value() away from a plain-text answer, which is parsed to a discarded value and
    // would make value() throw.
    if (c.code != 0) {
      EXPECT_EQ(a.body.value("code", int64_t{0}), c.code);
    }
    // The case names decide which extra checks run. "fractional retry of a batch" does not contain
    // "batch retry" and is left out: it fails while the body is parsed, before the range is looked
    // at. Renaming a case can silently drop its check.
    if (std::string(c.name).find("batch retry") != std::string::npos) {
      EXPECT_EQ(a.body["retry"], std::string(c.name).starts_with("negative") ? "retry不能小于0" : "retry不能大于100");
    }
    // Chosen by name as well: the four cases with "params" in their name must be told which type
    // was expected.
    if (std::string(c.name).find("params") != std::string::npos) {
      EXPECT_NE(a.body.value("detail", std::string()).find("params of type object"), std::string::npos)
          << a.body.dump();
    }
  }
  EXPECT_TRUE(commands.calls.empty());
}

// The accepted side of the refusals above: params may be null or an empty object, and 100 is the
// highest retry that passes.
TEST_F(CommandRoutesTest, NullParamsAndTheRetryBoundPass) {
  for (const char* body : {R"({"name":"open","params":null})", R"({"name":"open","retry":100,"params":{}})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Do(http::verb::post, "/driver/driver/command", body).status, 200);
  }
  // A 200 alone would not show that the calls reached the road.
  EXPECT_EQ(commands.calls.size(), 2u);
}

// A command's retry count is the road's to refuse (it does so before anything else): the handler hands any count on,
// and the road's refusal goes out with its field.
TEST_F(CommandRoutesTest, TheRoadsRetryRefusalGoesOutWithItsField) {
  struct Case {
    const char* body;
    int64_t retry;
    const char* text;
  };
  const Case cases[] = {
      {R"({"name":"open","retry":-1})", -1, "retry不能小于0"},
      {R"({"name":"open","retry":101})", 101, "retry不能大于100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Cleared for each case, so that exactly one call can be expected below.
    commands.calls.clear();
    // Takes the refusal from the real check, so the fake answers with the same error and field for
    // this count.
    commands.answer = bll::CheckRetry(c.retry);
    Answer a = Do(http::verb::post, "/driver/driver/command", c.body);
    EXPECT_EQ(a.status, 400) << a.body.dump();
    EXPECT_EQ(a.body["code"], 400);
    EXPECT_EQ(a.body["message"], c.text);
    // The text appears twice: as the message and under the name of the refused field.
    EXPECT_EQ(a.body["retry"], c.text);
    // Unlike an out-of-range batch retry, this request does reach the road, with its count
    // unchanged.
    ASSERT_EQ(commands.calls.size(), 1u);
    EXPECT_EQ(commands.calls[0].body["retry"], c.retry);
  }
}

TEST_F(CommandRoutesTest, RoadErrorsAndResultsGoOutAsTheyAre) {
  // A null result is still a success: status 200 with null as the body, not an empty answer or an
  // error.
  commands.answer = json::Value();
  Answer none = Do(http::verb::post, "/driver/driver/command", R"({"name":"open"})");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.body.is_null());

  commands.answer = errors::New400Response(130010030, "设备离线");
  // One error through three routes. The batch route gets it by its own path in the fake, as its
  // success value is of another type. An empty object is enough as a body, since the handler does
  // not insist on any field.
  for (const char* path : {"/driver/driver/command", "/driver/driver/batchRun", "/driver/driver/r/tag"}) {
    SCOPED_TRACE(path);
    Answer failed = Do(http::verb::post, path, "{}");
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body["code"], 130010030);
    EXPECT_EQ(failed.body["message"], "设备离线");
  }

  // The requester address is the peer's host part; an address without a port gives none.
  for (auto [addr, want] : std::vector<std::pair<std::string, std::string>>{
           {" [::1]:8080 ", "::1"}, {"192.168.0.9:1", "192.168.0.9"}, {"10.0.0.1", ""}, {"", ""}}) {
    peer = addr;
    commands.calls.clear();
    Do(http::verb::post, "/driver/driver/command", "{}");
    // Even without a usable address the command is handed on.
    ASSERT_EQ(commands.calls.size(), 1u);
    EXPECT_EQ(commands.calls[0].clientIp, want) << addr;
  }
}

// Behind the token check, the command routes take their caller from the check: the token service is asked once per
// request, and the pass that carries the body needs no worker thread, so a burst of one project's commands does
// not queue another's behind its blacklist lookups in the worker pool.
TEST(CommandRoutesBehindTheTokenCheck, AskTheTokenServiceOnceAndRunOnTheLoop) {
  // Shared by the token check and the handler, so its counter would also show a second question
  // asked by the handler.
  auto auther = std::make_shared<middleware::testing::FakeAuther>();
  Commands commands;
  RefusingPackages packages;
  RefusingDrivers drivers;
  Driver handler{auther, packages, drivers, commands};
  internal::router::Router router;
  router.DriverAPI = &handler;
  httpx::Engine engine;
  engine.Use(middleware::TokenMiddleware(auther, "root", {}));
  ASSERT_FALSE(router.Register(engine));
  // user is who the road must be told. The first two tokens give the user they end with; the third
  // ends in u7 but must arrive as "root", the name passed to TokenMiddleware above.
  struct Case {
    const char* target;
    const char* body;
    const char* token;
    const char* user;
  } cases[] = {
      {"/driver/driver/command", R"({"table":"t1","tableData":"r1","name":"open"})", "project:p1:u1", "u1"},
      {"/driver/driver/batchRun", R"({"tableId":"t1","tableDataIds":["a"],"type":"sync","command":{"name":"o"}})",
       "project:p1:u2", "u2"},
      {"/driver/driver/d1/tag", R"({"table":"t1","tableData":"r1","id":"p","params":3})", "spm::u7", "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Counted afresh for each request, as one auther serves all the cases.
    auther->parsed = 0;
    commands.calls.clear();
    // Built without a body: that is handed over only when the head pass ends.
    httpx::Request req{http::verb::post, c.target, 11};
    req.set("x-request-project", "p1");
    req.set(http::field::authorization, std::string("Bearer ") + c.token);
    httpx::Ctx ctx(std::move(req), Context());
    // As the server runs it: the head pass checks the token, the pass with the body runs the route.
    ctx.BeginHeadPass();
    engine.Route(ctx);
    httpx::Engine::Serve(ctx);
    // Nothing may be written yet. A refused token would already have been answered here, and the
    // route still lacks its body.
    ASSERT_FALSE(ctx.Written());
    ctx.EndHeadPass(c.body);
    engine.Route(ctx);
    // Asked after routing and before serving, the point at which it is known what will run but
    // nothing has run yet.
    EXPECT_FALSE(ctx.PassMayBlock());
    httpx::Engine::Serve(ctx);
    ctx.WaitAnswer();
    EXPECT_EQ(ctx.StatusCode(), 200);
    // Exactly one: a handler that parsed the token again, instead of taking the caller from the
    // check, would make it two.
    EXPECT_EQ(auther->parsed.load(), 1);
    ASSERT_EQ(commands.calls.size(), 1u);
    EXPECT_EQ(commands.calls[0].userId, c.user);
  }
}

}  // namespace
}  // namespace dms::api

// The REST handlers through the route table, over the business objects and in-memory ports.
#include <gtest/gtest.h>

#include <regex>

#include "internal/router/router.h"
#include "tests/internal/bll/fakes.h"

namespace dms::api {
namespace {

namespace fakes = bll::fakes;
namespace http = boost::beast::http;

// Accepts the one token "good" as user "caller" and answers any other with a 401. "caller" appears
// in no request body here, so a row holding it can only have taken it from the token.
class Auther final : public auth::Auther {
 public:
  Error DestroyToken(const Context&, const std::string&) override { return nullptr; }
  Result<auth::TokenInfoPtr> GenerateToken(const Context&, const auth::Custom&, const std::string&,
                                           const std::string&) override {
    return errors::New("not here");
  }
  Result<auth::UserClaims> ParseUserID(const Context&, const std::string& token) override {
    if (token != "good") return errors::NewResponseText(401, 100010002, errors::EmptyData(), "无效令牌或者签名方法");
    auth::UserClaims claims;
    claims.UserID = "caller";
    return claims;
  }
};

// count is the Count header, empty when the answer carries none.
struct Answer {
  int status;
  std::string count;
  json::Value body;
};

// Wires route table, handlers and business objects as one stack whose ports are fakes. The router
// is given plain pointers to handlers that the fixture owns, so they have to live as long as the
// engine that serves them.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    instanceApi = std::make_unique<DriverInstance>(std::make_shared<Auther>(), instanceBll);
    router.DriverInstanceAPI = instanceApi.get();
    router.DriverInstructAPI = &instructApi;
    router.DriverInstructLogAPI = &instructLogApi;
    router.DriveEventAPI = &eventApi;
    EXPECT_FALSE(router.Register(engine));
  }

  // Runs one request through the engine in-process, with no socket. WaitAnswer comes before the
  // status, header and body are read, because an answer may be finished after ServeHTTP has
  // returned. An empty token leaves the Authorization header out altogether.
  Answer Do(http::verb method, const std::string& target, const std::string& body = "",
            const std::string& token = "good") {
    httpx::Request req{method, target, 11};
    req.set("x-request-project", "p1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    req.body() = body;
    httpx::Ctx c(std::move(req), Context());
    engine.ServeHTTP(c);
    c.WaitAnswer();
    Answer a{c.StatusCode(), std::string(c.Res()["Count"]), json::Value()};
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, so the
    // status can still be checked.
    a.body = json::Value::parse(c.Res().body(), nullptr, false);
    return a;
  }

  // Declaration order matters from here down: the business objects keep hold of the ports, and the
  // handlers of the business objects, so each must be built after what it uses and destroyed
  // before it.
  std::shared_ptr<fakes::Instances> instances = std::make_shared<fakes::Instances>();
  std::shared_ptr<fakes::Rows<entity::DriverInstruct>> instructs =
      std::make_shared<fakes::Rows<entity::DriverInstruct>>();
  std::shared_ptr<fakes::LogRows> logs = std::make_shared<fakes::LogRows>();
  std::shared_ptr<fakes::Rows<entity::DriverEvent>> events = std::make_shared<fakes::Rows<entity::DriverEvent>>();
  std::shared_ptr<fakes::Platform> platform = std::make_shared<fakes::Platform>();
  std::shared_ptr<fakes::Containers> containers = std::make_shared<fakes::Containers>();
  fakes::Trigger trigger;
  fakes::Runner runner;
  bll::DriverInstanceBase instanceBase{*instances, *platform, *containers};
  bll::DriverInstance instanceBll{instanceBase};
  bll::DriverInstruct instructBll{*instructs, *logs, *platform};
  bll::DriverInstructLog instructLogBll{*logs, [] { return false; }};
  bll::DriverEvent eventBll{*events, *platform, &trigger, &runner};
  std::unique_ptr<DriverInstance> instanceApi;
  DriverInstruct instructApi{instructBll};
  DriverInstructLog instructLogApi{instructLogBll};
  DriverEvent eventApi{eventBll};
  internal::router::Router router;
  httpx::Engine engine;
};

// badQuery is the code a family gives for a query parameter that is not JSON; body is accepted by
// its create, patch and put alike.
struct Family {
  const char* path;
  int64_t badQuery;
  const char* body;
};
// The instance entry has to stay first, since InstanceCreateTakesTheTokensUser takes its body as
// kFamilies[0].
const Family kFamilies[] = {
    {"/driver/driverInstance", 130030006, R"({"name":"n1","driverType":"m","runMode":"node"})"},
    {"/driver/instruct", 130040006, R"({"table":{"id":"t1"},"tableData":[{"id":"A"}]})"},
    {"/driver/instructLog", 130050006, R"({"serialNo":"s1","status":"成功"})"},
    {"/driver/event", 130020006, R"({"event":"e1","tableData":{"id":"r1"},"data":1})"},
};

// The steps build on each other: the empty list must be read before the create, and the list with
// one row after it, as rows stay in the fakes until the test ends.
TEST_F(ApiTest, EveryFamilyAnswersTheSameShapes) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.path);
    const std::string path = f.path;
    Answer bad = Do(http::verb::get, path + "?query=notjson");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["code"], f.badQuery);

    Answer empty = Do(http::verb::get, path);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.count, "0");
    // An empty list goes out as [], not as null.
    EXPECT_EQ(empty.body, json::Value::array());

    Answer created = Do(http::verb::post, path, f.body);
    // Stops here on failure, because the id read next exists only in a successful answer.
    ASSERT_EQ(created.status, 200) << created.body.dump();
    const std::string id = created.body["InsertedID"].get<std::string>();
    // The bodies give no id, so one is generated: exactly 24 lowercase hex digits, as regex_match
    // must cover the whole string.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;

    // The encoded query is {"withCount":true}.
    Answer listed = Do(http::verb::get, path + "?query=%7B%22withCount%22%3Atrue%7D");
    EXPECT_EQ(listed.count, "1");
    EXPECT_EQ(listed.body.size(), 1u);

    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(Do(http::verb::patch, path + "/" + id, f.body).body, (json::Value{{"status", "OK"}}));
    EXPECT_EQ(Do(http::verb::put, path + "/" + id, f.body).body, (json::Value{{"status", "OK"}}));

    Answer missing = Do(http::verb::get, path + "/nope");
    // An unknown id is a 400 with its own code, not a 404.
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body["code"], 100030002);

    Answer badBody = Do(http::verb::post, path, "{not json");
    EXPECT_EQ(badBody.status, 400);
    EXPECT_EQ(badBody.body["code"], 100020001);
  }
}

// A record list past the answers' budget gets the server's busy answer, not a failed request.
TEST_F(ApiTest, RecordListsPastTheAnswersBudgetAnswerBusy) {
  for (const Family& f : kFamilies) {
    if (std::string(f.path) == "/driver/driverInstance") continue;  // its lists are not budgeted
    SCOPED_TRACE(f.path);
    const std::string path = f.path;
    // Stores a row first, so that the list has something to charge to the budget.
    ASSERT_EQ(Do(http::verb::post, path, f.body).status, 200);
    {
      // Takes the whole shared budget for the length of this block. It has to be given back at the
      // closing brace, or the list after it would still answer 503.
      bll::AnswerBudget::Charge all(bll::AnswerBudget::Shared());
      ASSERT_TRUE(all.Grow(bll::AnswerBudget::kDefaultLimit));
      Answer busy = Do(http::verb::get, path);
      EXPECT_EQ(busy.status, 503);
    }
    EXPECT_EQ(Do(http::verb::get, path).status, 200);
  }
}

TEST_F(ApiTest, InstanceCreateTakesTheTokensUser) {
  Answer refused = Do(http::verb::post, "/driver/driverInstance", kFamilies[0].body, "revoked");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body["code"], 100010002);
  // The refusal must come before the write, so no row may be left behind.
  EXPECT_TRUE(instances->rows.rows.empty());

  // A runMode of "One" is refused with 130030009; the next request, with "one" and a distributed
  // value, is stored under the id it brings.
  Answer created = Do(http::verb::post, "/driver/driverInstance",
                      R"({"id":"a1","name":"n","driverType":"m","runMode":"One","user":{"id":"x"}})");
  EXPECT_EQ(created.body["code"], 130030009);
  created = Do(http::verb::post, "/driver/driverInstance",
               R"({"id":"a1","name":"n","driverType":"m","runMode":"one","distributed":"all","user":{"id":"x"}})");
  EXPECT_EQ(created.body["InsertedID"], "a1");
  ASSERT_EQ(instances->rows.rows.size(), 1u);
  // The body names user "x", yet the row carries the user of the token.
  EXPECT_EQ(instances->rows.rows[0].UserId, "caller");

  Answer del = Do(http::verb::delete_, "/driver/driverInstance/a1");
  EXPECT_EQ(del.body, (json::Value{{"status", "OK"}}));
  // The container name is project, instance id and driver type joined by hyphens: p1, a1 and m
  // give p1-a1-m.
  EXPECT_EQ(containers->removed, std::vector<std::string>{"p1-a1-m"});
  // A second delete finds no row and fails with the code that reading an unknown id gives.
  EXPECT_EQ(Do(http::verb::delete_, "/driver/driverInstance/a1").body["code"], 100030002);
}

TEST_F(ApiTest, InstructRecordWithoutTableWritesNull) {
  Answer created = Do(http::verb::post, "/driver/instruct", R"({"command":{"name":"open"}})");
  ASSERT_EQ(created.status, 200);
  Answer got = Do(http::verb::get, "/driver/instruct/" + created.body["InsertedID"].get<std::string>());
  ASSERT_EQ(got.status, 200) << got.body.dump();
  // Checked before the lookup below, since operator[] on a missing key would insert a null and
  // make that check pass by itself.
  ASSERT_TRUE(got.body.contains("table"));
  EXPECT_TRUE(got.body["table"].is_null());
}

}  // namespace
}  // namespace dms::api

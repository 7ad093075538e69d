// The built binary over REST with real stores (PostgreSQL, then MariaDB), fake-platform and fake-backend: the four
// record families, instance validation and container state, and the package routes at the operation backend.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/model/model/model.h"
#include "tests/integration/binary.h"
#include "tests/support/error_matchers.h"
#include "tests/support/sql_servers.h"

namespace dms {
namespace {

namespace fs = std::filesystem;
using testing::binary::Answer;
using testing::binary::Json;
using testing::binary::UrlEncode;
namespace http = boost::beast::http;

// Key order and number spelling do not count.
nlohmann::json U(const Json& v) { return nlohmann::json::parse(v.dump()); }

// The string check comes first because get<std::string> throws on any other JSON type. regex_match
// has to cover the whole string, so "0123456789abcdef01234567" passes, while 23 digits or an
// uppercase "A" do not.
bool IsStoreId(const Json& v) {
  static const std::regex hex24("[0-9a-f]{24}");
  return v.is_string() && std::regex_match(v.get<std::string>(), hex24);
}

// Every signature fake-backend saw was valid.
void ExpectSigned(const std::vector<Json>& requests) {
  // An empty list passes without a single check, so a caller has to make its requests before it
  // calls this. The failing request is printed whole.
  for (const auto& r : requests) EXPECT_TRUE(r["signatureValid"].get<bool>()) << r.dump();
}

// Each test gets its own platform, backend, driver process, directory and project, all marked by
// one random suffix. The exact counts in the tests ("0", "2", "1") hold only because no other test
// writes to the same project.
class BinaryRecordsTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The platform and the backend come up before the driver, which is handed the backend's host
  // when it is built. The ASSERT lines return from here early, so later members can still be null
  // when TearDown runs.
  void SetUp() override {
    using testing::EnvOrEmpty;
    for (const char* v : {"DMS_TEST_ETCD", "DMS_TEST_REDIS"})
      DMS_REQUIRE_SERVER(EnvOrEmpty(v).empty(), v << " not set");
    const std::string dialect = GetParam();
    // Anything other than "mysql" selects PostgreSQL here, while the same text goes on to the
    // driver as its dialect. A new parameter value therefore needs a branch here as well as an
    // entry in the instantiations at the end.
    const auto d = dialect == "mysql" ? sqlstore::db::Dialect::kMySQL : sqlstore::db::Dialect::kPostgres;
    sql_ = testing::SqlConfigFor(d);
    DMS_REQUIRE_SERVER(!sql_, dialect << " test server not set");

    const std::string suffix = testing::RandomSuffix();
    dir_ = fs::temp_directory_path() / ("binary-records-" + suffix);
    platform_ = std::make_unique<testing::binary::Platform>(dir_ / "platform", suffix,
                                                            std::vector<std::string>{"core", "flow", "flow-engine", "spm", "data-service"});
    ASSERT_TRUE(platform_->Ready()) << platform_->Output();
    backend_ = std::make_unique<testing::binary::Backend>(dir_ / "backend");
    // It starts with no routes only so that Host() can be given to the driver. Tests call Start
    // again with their own script while the driver keeps running, so the backend has to stay
    // reachable under that same host.
    ASSERT_TRUE(backend_->Start(R"({"routes":[]})"));
    driver_ = std::make_unique<testing::binary::Driver>(
        dir_ / "driver",
        testing::binary::Settings{.dialect = dialect, .mark = suffix, .backend_host = backend_->Host()});
    ASSERT_NE(driver_->Port(), 0) << driver_->Output();
    project_ = "bin" + suffix;
    // The token is issued for user "u1", which is the id that the caller checks in the tests
    // compare with.
    token_ = testing::binary::TokenFor(project_, "u1");
    ASSERT_FALSE(token_.empty());
  }
  // GoogleTest runs this after a SetUp that stopped early too, hence the checks for a null driver
  // and an empty path.
  void TearDown() override {
    // A failed test keeps its directory and prints the driver's output, so that both can be
    // inspected afterwards.
    const bool keep = HasFailure();
    if (keep && driver_) std::cerr << "driver output:\n" << driver_->Output() << "\n";
    // The driver goes first because it is the client of the other two. The directory is removed
    // last, once none of the three objects that work in it is left.
    driver_.reset();
    backend_.reset();
    platform_.reset();
    if (!keep && !dir_.empty()) fs::remove_all(dir_);
  }

  // The "/driver" prefix is added to every target, so the package route "/driver/install" is
  // requested as "/driver/driver/install". Token and project header are sent together, and both
  // name project_.
  Answer Do(http::verb verb, const std::string& target, const std::string& body = "") {
    return testing::binary::Exchange(driver_->HostPort(), verb, "/driver" + target, body,
                                     {{"Authorization", "Bearer " + token_}, {"x-request-project", project_}});
  }
  // The query is JSON text, whose braces, quotes and spaces cannot stand in a URL unencoded. The
  // one malformed query in the tests goes through Do directly.
  Answer List(const std::string& path, const std::string& query) {
    return Do(http::verb::get, path + "?query=" + UrlEncode(query));
  }
  // Creates a record and answers its store-assigned id.
  std::string Create(const std::string& path, const std::string& body) {
    // EXPECT is used because ASSERT cannot return from a function with a result. A failure shows
    // up as an empty string, so callers that go on to use the id assert that it is not empty.
    Answer a = Do(http::verb::post, path, body);
    EXPECT_EQ(a.status, 200) << path << " " << body << ": " << a.body;
    Json j = a.JSON();
    // The object check guards the lookup: operator[] with a key throws on an array or a string. On
    // an object without the key it adds a null, which IsStoreId then rejects.
    EXPECT_TRUE(j.is_object() && IsStoreId(j["InsertedID"])) << a.body;
    return j.is_object() && j["InsertedID"].is_string() ? j["InsertedID"].get<std::string>() : std::string();
  }

  std::optional<sqlstore::DBConfig> sql_;
  fs::path dir_;
  std::unique_ptr<testing::binary::Platform> platform_;
  std::unique_ptr<testing::binary::Backend> backend_;
  std::unique_ptr<testing::binary::Driver> driver_;
  std::string project_;
  std::string token_;
};

TEST_P(BinaryRecordsTest, EachFamilyAnswersItsRoutes) {
  // One table drives all four families, so the bodies have to suit the shared steps: create is
  // posted twice (except for instances), and update has to be acceptable twice in a row. badQuery
  // is the code for an unreadable query and for a grouped one.
  struct Family {
    const char* path;
    int64_t badQuery;
    const char* create;
    const char* update;
  };
  const Family families[] = {
      {"/driverInstance", 130030006, R"({"name":"pump","driverType":"modbus","runMode":"one","distributed":"all"})",
       R"({"name":"pump 2","disable":true})"},
      {"/instruct", 130040006, R"({"table":{"id":"t1"},"tableData":[{"id":"r1"}],"command":{"name":"start"}})",
       R"({"command":{"name":"stop"}})"},
      {"/instructLog", 130050006, R"({"type":"驱动","serialNo":"s1","status":"send","desc":"sent"})",
       R"({"status":"success"})"},
      {"/event", 130020006, R"({"event":"alarm","table":{"id":"t1"},"tableData":{"id":"r1"},"data":{"level":3}})",
       R"({"event":"alarm2"})"},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.path);
    Answer bad = Do(http::verb::get, std::string(f.path) + "?query=notjson");
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(bad.Code(), f.badQuery) << bad.body;

    // The count header is text and is compared as such. It runs through the test as a tally: "0"
    // before any create, "2" after two creates, "1" after the delete.
    Answer empty = List(f.path, R"({"withCount":true})");
    EXPECT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.Header("count"), "0");
    EXPECT_EQ(empty.JSON(), Json::array()) << empty.body;

    const std::string id = Create(f.path, f.create);
    ASSERT_FALSE(id.empty());
    // Instance names are unique in a project.
    const bool instance = std::string(f.path) == "/driverInstance";
    ASSERT_FALSE(
        Create(f.path, instance ? R"({"name":"valve","driverType":"modbus","runMode":"node"})" : f.create).empty());
    Answer got = Do(http::verb::get, std::string(f.path) + "/" + id);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.JSON()["id"], id) << got.body;

    Answer list = List(f.path, R"({"withCount":true})");
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.Header("count"), "2");
    EXPECT_EQ(list.JSON().size(), 2u) << list.body;
    // With limit 1 the header still says 2: the count covers the matching records, not the page
    // that is returned.
    Answer page = List(f.path, R"({"withCount":true,"limit":1})");
    EXPECT_EQ(page.Header("count"), "2");
    EXPECT_EQ(page.JSON().size(), 1u) << page.body;
    // A list answers records, never groups: grouping is refused, not answered with empty records.
    for (const char* grouped : {R"({"groupBy":{"ev":"$event"},"groupFields":{"n":{"$count":1}}})",
                                R"({"groupFields":{"n":{"$count":1}}})", R"({"groupBy":{"id":""}})"}) {
      Answer g = List(f.path, grouped);
      EXPECT_EQ(g.status, 400) << grouped << ": " << g.body;
      EXPECT_EQ(g.Code(), f.badQuery) << grouped << ": " << g.body;
      EXPECT_NE(g.body.find("groupBy"), std::string::npos) << g.body;
    }

    // The same body goes to the same record twice. For an instance this means that saving "pump 2"
    // over "pump 2" must not count as a duplicate name.
    for (http::verb v : {http::verb::patch, http::verb::put}) {
      Answer w = Do(v, std::string(f.path) + "/" + id, f.update);
      EXPECT_EQ(w.status, 200) << w.body;
      EXPECT_EQ(w.JSON(), Json::parse(R"({"status":"OK"})")) << w.body;
    }
    Answer del = Do(http::verb::delete_, std::string(f.path) + "/" + id);
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.JSON(), Json::parse(R"({"status":"OK"})")) << del.body;
    // The deleted id and a well-formed id that was not created here must give the same answer, so
    // a caller cannot tell them apart.
    for (const std::string& missing : {id, std::string("0123456789abcdef01234567")}) {
      Answer gone = Do(http::verb::get, std::string(f.path) + "/" + missing);
      EXPECT_EQ(gone.status, 400) << gone.body;
      EXPECT_EQ(gone.Code(), 100030002) << gone.body;
    }
    EXPECT_EQ(List(f.path, R"({"withCount":true})").Header("count"), "1");
  }
}

// Texts and times come back as they were sent, or are refused: a NUL, which PostgreSQL's client would cut, and
// event and command-log times past the year 2262.
TEST_P(BinaryRecordsTest, StoredTextsAndTimesComeBackWhole) {
  const bool pg = std::string(GetParam()) != "mysql";
  Answer nul = Do(http::verb::post, "/driverInstance",
                  R"({"id":"a\u0000b","name":"pump","driverType":"modbus","runMode":"one","distributed":"all"})");
  if (pg) {
    EXPECT_EQ(nul.status, 400) << nul.body;
    EXPECT_NE(nul.body.find("NUL"), std::string::npos) << nul.body;
    EXPECT_EQ(List("/driverInstance", R"({"withCount":true})").Header("count"), "0");
  } else {
    ASSERT_EQ(nul.status, 200) << nul.body;
    Answer list = List("/driverInstance", R"({"project":{"id":1}})");
    ASSERT_EQ(list.JSON().size(), 1u) << list.body;
    // The length 3 is needed: without it the std::string constructor would stop at the zero byte
    // and compare with "a" alone.
    EXPECT_EQ(list.JSON()[0]["id"], std::string("a\0b", 3)) << list.body;
  }
  // These keys sit outside the branch above: a NUL in a filter or sort key is refused on both
  // stores, even on the one that accepts it in a value.
  for (const char* key : {R"({"filter":{"a\u0000b":1}})", R"({"sort":{"a\u0000b":1}})"}) {
    Answer bad = List("/event", key);
    EXPECT_EQ(bad.status, 400) << key << " " << bad.body;
    EXPECT_NE(bad.body.find("NUL"), std::string::npos) << bad.body;
  }

  // A signed 64-bit count of nanoseconds from 1970 reaches about 292 years, hence the year 2262.
  // Both times lie beyond it and would come back as some other date if they passed through such a
  // count.
  for (const char* when : {"2300-01-02 03:04:05", "9999-12-31 23:59:59"}) {
    SCOPED_TRACE(when);
    // Position 10 is the blank between date and time, so "2300-01-02 03:04:05" becomes
    // "2300-01-02T03:04:05". That is 19 characters, the length cut from the answer below, which
    // leaves out any fraction or zone after the seconds.
    const std::string want = std::string(when).replace(10, 1, "T");
    // The inner double braces matter: {{"id", "t1"}} builds an object, while {"id", "t1"} would
    // build an array of two strings.
    const std::string ev = Create(
        "/event",
        Json{{"event", "alarm"}, {"table", {{"id", "t1"}}}, {"tableData", {{"id", "r1"}}}, {"time", when}}.dump());
    const std::string log =
        Create("/instructLog", Json{{"type", "驱动"}, {"serialNo", "s1"}, {"status", "send"}, {"time", when}}.dump());
    ASSERT_FALSE(ev.empty() || log.empty());
    for (const std::string& path : {"/event/" + ev, "/instructLog/" + log}) {
      Answer got = Do(http::verb::get, path);
      ASSERT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(got.JSON()["time"].get<std::string>().substr(0, 19), want) << got.body;
    }
  }
}

TEST_P(BinaryRecordsTest, InstanceValidationAndCaller) {
  struct Case {
    const char* name;
    std::string body;
    int64_t code;
  };
  // The id is chosen by the client here, but it still has to be 24 lowercase hex digits, because
  // Create checks the returned id with IsStoreId.
  const std::string fixed = "a0a0a0a0a0a0a0a0a0a0a0a0";
  // This instance has to exist before the cases run, since the two duplicate cases collide with
  // its id and its name. It also carries a foreign user id, which the last part of the test checks
  // was replaced.
  ASSERT_FALSE(Create("/driverInstance", R"({"id":")" + fixed +
                                             R"(","name":"first","driverType":"modbus","runMode":"cluster",)"
                                             R"("distributed":"average","user":{"id":"someone-else"}})")
                   .empty());
  // Each body breaks one rule only, so the code points at that rule. The name "x" can recur
  // because a refused instance is not stored. The duplicate id case uses it too, so its name
  // cannot be what collides.
  const Case cases[] = {
      {"no driver type", R"({"name":"x","runMode":"one","distributed":"all"})", 130030008},
      {"run mode compared case-sensitively", R"({"name":"x","driverType":"m","runMode":"One","distributed":"all"})",
       130030009},
      {"cluster without distributed", R"({"name":"x","driverType":"m","runMode":"cluster"})", 130030010},
      {"one with a bad distributed", R"({"name":"x","driverType":"m","runMode":"one","distributed":"some"})",
       130030010},
      {"duplicate id", R"({"id":")" + fixed + R"(","name":"x","driverType":"m","runMode":"node"})", 130030012},
      {"duplicate name", R"({"name":"first","driverType":"m","runMode":"node"})", 130030016},
  };
  for (const auto& c : cases) {
    Answer a = Do(http::verb::post, "/driverInstance", c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(a.Code(), c.code) << c.name << ": " << a.body;
  }
  // "node" needs no distribution.
  EXPECT_FALSE(Create("/driverInstance", R"({"name":"solo","driverType":"m","runMode":"node"})").empty());
  // Just "first" and "solo" are there, which shows that none of the refused bodies left a row
  // behind.
  EXPECT_EQ(List("/driverInstance", R"({"withCount":true})").Header("count"), "2");

  // The caller is the instance's user, whatever the body said.
  platform_->ClearJournal();
  Answer got = Do(http::verb::get, "/driverInstance/" + fixed);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.JSON()["user"]["id"], "u1") << got.body;
  auto users = platform_->Calls("/core.UserService/Get");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["request"]["id"], "u1");
}

// The container of an instance by the backend's run environment.
std::string ContainerName(const std::string& env, const std::string& project, const std::string& id,
                          const std::string& driverType, const std::string& name) {
  // For pump-a with driver type modbus, docker gives "<project>-<id>-modbus" and windows gives
  // "<id>-modbus". Any other environment, such as linux in the test, uses the instance name
  // "pump-a" itself.
  if (env == "docker") return project + "-" + id + "-" + driverType;
  if (env == "windows") return id + "-" + driverType;
  return name;
}

TEST_P(BinaryRecordsTest, InstanceStateComesFromTheNamedContainer) {
  const std::string a = Create("/driverInstance", R"({"name":"pump-a","driverType":"modbus","runMode":"node"})");
  const std::string b = Create("/driverInstance", R"({"name":"pump-b","driverType":"opcua","runMode":"node"})");
  ASSERT_FALSE(a.empty() || b.empty());
  // Each round restarts the backend with another environment and names only pump-a's container in
  // that environment's form. A lookup by the wrong form would find nothing and report "none" for
  // it too. The "unrelated" service must not be matched to pump-b.
  for (const std::string env : {"docker", "windows", "linux"}) {
    SCOPED_TRACE(env);
    Json script = Json::parse(R"({"routes":[{"method":"GET","path":"/api/backend/service","status":200}]})");
    script["routes"][0]["body"] = {
        {"runEnv", env},
        {"services",
         {{{"name", ContainerName(env, project_, a, "modbus", "pump-a")}, {"state", "running"}},
          {{"name", "unrelated"}, {"state", "exited"}}}}};
    ASSERT_TRUE(backend_->Start(script.dump()));
    Answer list = List("/driverInstance", R"({"project":{"state":1,"driverType":1}})");
    ASSERT_EQ(list.status, 200) << list.body;
    std::map<std::string, Json> byId;
    // The projection asks for state and driver type, yet the rows must carry their ids as well.
    // Without them both rows would land under the key "" and the map would hold one entry instead
    // of two.
    for (const auto& inst : list.JSON()) byId[inst.value("id", "")] = inst;
    ASSERT_EQ(byId.size(), 2u) << list.body;
    EXPECT_EQ(byId[a]["state"], "running") << list.body;
    EXPECT_EQ(byId[b]["state"], "none") << list.body;
    EXPECT_EQ(byId[a]["driverType"], "modbus");
  }
  // Counts the service lookups among all the requests recorded so far; the other paths add
  // nothing.
  auto services = [&] {
    size_t n = 0;
    for (const auto& r : backend_->Requests()) n += r["path"] == "/api/backend/service" ? 1 : 0;
    return n;
  };
  const size_t before = services();
  // Three lists gave three lookups, one per list although each list has two instances. The record
  // of requests is kept across the restarts above, otherwise only the last round would be counted.
  EXPECT_EQ(before, 3u);
  // Only the number 1 asks for the state.
  for (const char* q : {R"({"project":{"state":true,"driverType":1}})", R"({"project":{"driverType":1}})"}) {
    Answer list = List("/driverInstance", q);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.JSON().size(), 2u) << q << ": " << list.body;
    for (const auto& inst : list.JSON()) EXPECT_FALSE(inst.contains("state")) << q << ": " << list.body;
  }
  // An unchanged total shows that a list without the state does not ask the backend for services
  // at all.
  EXPECT_EQ(services(), before);

  // Delete removes the row, then the container named after project, id and driver type.
  Answer del = Do(http::verb::delete_, "/driverInstance/" + a);
  ASSERT_EQ(del.status, 200) << del.body;
  auto requests = backend_->Requests();
  // back() on an empty vector is undefined, so this has to stop the test before the next lines.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["method"], "DELETE");
  EXPECT_EQ(requests.back()["path"], "/api/backend/driver/" + project_ + "-" + a + "-modbus");
  EXPECT_EQ(Do(http::verb::get, "/driverInstance/" + a).Code(), 100030002);
  EXPECT_EQ(List("/driverInstance", R"({"withCount":true})").Header("count"), "1");
  ExpectSigned(backend_->Requests());
}

TEST_P(BinaryRecordsTest, PackageRoutesThroughTheBackend) {
  // The script covers the kinds of reply told apart below: success without a body, an error in
  // JSON, an error in plain text, and a success whose body is not JSON.
  ASSERT_TRUE(backend_->Start(R"({"routes":[
    {"method":"GET","path":"/api/backend/driver","status":204},
    {"method":"GET","path":"/api/backend/installInfo/e404","status":404,
     "body":{"error":{"code":1001,"message":"安装记录不存在 100%"}}},
    {"method":"GET","path":"/api/backend/installInfo/e500","status":500,"contentType":"text/plain",
     "rawBody":"internal trouble"},
    {"method":"GET","path":"/api/backend/installInfo/ebad","status":200,"rawBody":"{bad"}]})"));

  Answer list = Do(http::verb::get, "/driver");
  EXPECT_EQ(list.status, 200) << list.body;
  // A 204 has no body to parse, and still has to come out as an empty array with a count of "0".
  EXPECT_EQ(list.JSON(), Json::array()) << list.body;
  EXPECT_EQ(list.Header("count"), "0");
  auto requests = backend_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["query"]["projectId"], project_);

  struct Case {
    const char* id;
    int64_t code;
  };
  // Each backend failure is answered as status 400, with the code telling them apart. An
  // unreadable body shares its code 130010048 with a backend that cannot be reached, as the end of
  // the test shows.
  for (const Case& c : {Case{"e404", 130010047}, Case{"e500", 130010046}, Case{"ebad", 130010048}}) {
    Answer a = Do(http::verb::get, std::string("/installInfo/") + c.id);
    EXPECT_EQ(a.status, 400) << c.id << ": " << a.body;
    EXPECT_EQ(a.Code(), c.code) << c.id << ": " << a.body;
    if (c.code == 130010047) {
      // The backend's message has to come through unchanged. Its percent sign would be at risk if
      // the text were ever used as a format string.
      EXPECT_EQ(a.JSON()["message"], "安装记录不存在 100%") << a.body;
    }
  }
  Answer info = Do(http::verb::get, "/installInfo/i-7");
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.JSON()["id"], "i-7") << info.body;

  // No instance: refused before anything is sent.
  const size_t sent = backend_->Requests().size();
  Answer refused = Do(http::verb::post, "/driver/install", R"({"id":"modbus","url":"http://pkg.example/m.tgz"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Code(), 130010049) << refused.body;
  EXPECT_EQ(backend_->Requests().size(), sent);

  // The request's project replaces the body's.
  Answer install =
      Do(http::verb::post, "/driver/install",
         R"({"id":"modbus","projectId":"someone-elses","url":"http://pkg.example/m.tgz","instanceId":"i1"})");
  EXPECT_EQ(install.status, 200) << install.body;
  EXPECT_EQ(install.JSON(), Json::parse(R"({"id":"install-1"})")) << install.body;
  // requests is a copy made earlier in the test, so it has to be fetched again to see the install.
  requests = backend_->Requests();
  ASSERT_EQ(requests.size(), sent + 1);
  // The recorded body is the raw text that was sent, held as a JSON string, so it needs a parse of
  // its own.
  Json body = Json::parse(requests.back()["body"].get<std::string>());
  EXPECT_EQ(body["projectId"], project_);
  EXPECT_EQ(body["instanceId"], "i1");
  ExpectSigned(requests);

  // Nobody listening.
  backend_->Stop();
  Answer down = Do(http::verb::get, "/driver");
  EXPECT_EQ(down.status, 400) << down.body;
  EXPECT_EQ(down.Code(), 130010048) << down.body;
}

// Adds a direct connection to the same store and project that the driver uses. GoogleTest
// registers TEST_P by suite name, so the tests of BinaryRecordsTest do not run again under this
// fixture.
class InstructTest : public BinaryRecordsTest {
 protected:
  // The binary's own store, for the relation rows that no route writes.
  void Relate(const std::string& instruct, const std::string& serial) {
    entity::DriverInstructRelation rel;
    rel.InstructID = instruct;
    rel.SerialNo = serial;
    // A failed ASSERT only leaves this helper: the test is marked as failed, but its body runs on
    // after the call.
    ASSERT_OK(logs_->CreateInstructLogRelation(Context::Background(), project_, &rel));
  }
  void SetUp() override {
    // The base has to come first because it fills sql_ and project_. Its early return does not end
    // this method, so without the check below a skipped or failed setup would dereference an empty
    // sql_.
    BinaryRecordsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto db = sqlstore::NewDB(*sql_);
    ASSERT_OK(db);
    db_ = std::move(db.value());
    logs_ = std::make_unique<model::DriverInstructLog>(*db_, nullptr);
  }
  // logs_ is built from *db_. Declared after it, logs_ is destroyed first, while the connection
  // still exists; keep this order.
  sqlstore::ClientPtr db_;
  std::unique_ptr<model::DriverInstructLog> logs_;
};

TEST_P(InstructTest, ListJoinsUsersRecordsAndLogs) {
  // The three records differ on purpose: i1 lists r2 before r1 to show that its order is kept, i2
  // shares i1's table and user but has only r1, and i3 has no table, records or user.
  const std::string i1 =
      Create("/instruct", R"({"table":{"id":"t1"},"tableData":[{"id":"r2"},{"id":"r1"}],)"
                          R"("user":{"id":"u1"},"command":{"name":"start"},"time":"2024-05-15 10:00:00"})");
  const std::string i2 = Create("/instruct", R"({"table":{"id":"t1"},"tableData":[{"id":"r1"}],"user":{"id":"u1"},)"
                                             R"("command":{"name":"stop"},"time":"2024-05-15 10:00:01"})");
  const std::string i3 = Create("/instruct", R"({"command":{"name":"ping"},"time":"2024-05-15 10:00:02"})");
  ASSERT_FALSE(i1.empty() || i2.empty() || i3.empty());
  struct Log {
    const char* serial;
    const char* time;
  };
  std::map<std::string, std::string> logAt;  // id -> time
  // The times are out of order on purpose. s1's 10:00:04 is created before its 10:00:02, so
  // insertion order would give the wrong result. s2's 10:00:01 is earlier than both, so sorting
  // all logs of i1 by time would wrongly put s2 first.
  for (const Log& l : {Log{"s1", "2024-05-15 10:00:04"}, Log{"s2", "2024-05-15 10:00:01"},
                       Log{"s1", "2024-05-15 10:00:02"}, Log{"s3", "2024-05-15 10:00:03"}}) {
    Json body = {{"type", "驱动"}, {"serialNo", l.serial}, {"status", "send"}, {"time", l.time}};
    logAt[Create("/instructLog", body.dump())] = l.time;
  }
  // Relation rows in this order: i1 has s1 then s2, i2 has s3.
  Relate(i1, "s1");
  Relate(i1, "s2");
  Relate(i2, "s3");

  // Without a projection the rows hold their ids alone (and what the joins add).
  Answer plain = List("/instruct", R"({"withCount":true})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  ASSERT_EQ(plain.JSON().size(), 3u) << plain.body;
  for (const auto& r : plain.JSON()) {
    EXPECT_TRUE(IsStoreId(r["id"])) << plain.body;
    EXPECT_FALSE(r.contains("command") || r.contains("time") || r.contains("user")) << plain.body;
  }

  // The plain list above may have made calls of its own; clearing here makes the counts below
  // those of one list alone.
  platform_->ClearJournal();
  Answer list = List("/instruct", R"({"withCount":true,"sort":{"time":1},)"
                                  R"("project":{"table":1,"tableData":1,"user":1,"command":1,"time":1}})");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("count"), "3");
  Json rows = list.JSON();
  ASSERT_EQ(rows.size(), 3u) << list.body;
  std::map<std::string, Json> byId;
  for (const auto& r : rows) byId[r["id"]] = r;

  auto serialsAndSeconds = [](const Json& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(l["serialNo"].get<std::string>() + "@" + l["time"].get<std::string>());
    return out;
  };
  // Each relation row's logs ascending by time, the relation rows in their order.
  std::vector<std::string> want1 = {"s1@", "s1@", "s2@"};
  auto got1 = serialsAndSeconds(byId[i1]["logs"]);
  ASSERT_EQ(got1.size(), 3u) << byId[i1].dump();
  // Only the first three characters, such as "s1@", are compared, which checks the order of serial
  // numbers without fixing how the times are spelled.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got1[i].substr(0, 3), want1[i]) << byId[i1].dump();
  // Comparing the times as text works because they share one format with the largest unit first,
  // so 10:00:02 sorts before 10:00:04.
  EXPECT_LT(byId[i1]["logs"][0]["time"].get<std::string>(), byId[i1]["logs"][1]["time"].get<std::string>());
  ASSERT_EQ(byId[i2]["logs"].size(), 1u) << byId[i2].dump();
  EXPECT_EQ(byId[i2]["logs"][0]["serialNo"], "s3");
  // Either form is accepted for a record without relations: no logs key, or an empty one.
  EXPECT_FALSE(byId[i3].contains("logs") && !byId[i3]["logs"].empty()) << byId[i3].dump();

  // The table is written, null without one; each row holds only its own records, in its own order.
  ASSERT_TRUE(byId[i3].contains("table")) << byId[i3].dump();
  EXPECT_TRUE(byId[i3]["table"].is_null()) << byId[i3].dump();
  EXPECT_EQ(byId[i1]["table"]["id"], "t1");
  std::vector<std::string> own1, own2;
  for (const auto& r : byId[i1]["tableData"]) own1.push_back(r["id"]);
  for (const auto& r : byId[i2]["tableData"]) own2.push_back(r["id"]);
  EXPECT_EQ(own1, (std::vector<std::string>{"r2", "r1"})) << byId[i1].dump();
  EXPECT_EQ(own2, (std::vector<std::string>{"r1"})) << byId[i2].dump();
  // The create sent only the ids, so this name, like the user's below, must have been fetched from
  // the platform.
  EXPECT_EQ(byId[i1]["tableData"][0]["name"], "Pump 2");
  EXPECT_EQ(byId[i1]["user"]["name"], "Operator") << byId[i1].dump();

  // One user query for the page, one table and one record query for its one table.
  EXPECT_EQ(platform_->Calls("/core.UserService/Query").size(), 1u);
  EXPECT_EQ(platform_->Calls("/core.TableSchemaService/Get").size(), 1u);
  EXPECT_EQ(platform_->Calls("/core.TableDataService/Query").size(), 1u);

  // Empty keys are left out, except the table; the command is a whole command record.
  Answer bare = Do(http::verb::get, "/instruct/" + i3);
  ASSERT_EQ(bare.status, 200) << bare.body;
  // The whole answer is compared, so an extra key fails as much as a missing one. U makes the key
  // order irrelevant, and the time is copied from the answer because its exact spelling is not the
  // point here.
  EXPECT_EQ(U(bare.JSON()), U(Json::parse(R"({"id":")" + i3 +
                                          R"(","table":null,"command":{"table":"","tableData":"","name":"ping",)"
                                          R"("retry":0,"params":null,"paramsScript":"","signatures":[],)"
                                          R"("authorizers":[]},)"
                                          R"("time":")" +
                                          bare.JSON().value("time", "") + R"("})")))
      << bare.body;

  // A record's own GET puts the first record in full.
  Answer one = Do(http::verb::get, "/instruct/" + i1);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.JSON()["tableData"][0]["pressure"], 2.25) << one.body;
  // Comparing the whole object shows that the second record holds its id and nothing else, unlike
  // the first.
  EXPECT_EQ(one.JSON()["tableData"][1], Json::parse(R"({"id":"r1"})")) << one.body;
}

// A try's error that quotes a NUL of the request (the record id here) still leaves the try's log row on either
// store, the NUL made U+FFFD; the audit entry's message holds none either.
TEST_P(InstructTest, AnErrorQuotingANulKeepsItsLogRow) {
  Answer a = Do(http::verb::post, "/driver/command",
                R"({"table":"t1","tableData":"r\u0000x","name":"start","params":{"v":1}})");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.Code(), 130010040) << a.body;

  Answer logs = List("/instructLog", R"({"project":{"serialNo":1,"status":1,"desc":1}})");
  ASSERT_EQ(logs.status, 200) << logs.body;
  ASSERT_EQ(logs.JSON().size(), 1u) << logs.body << driver_->Output();
  const Json row = logs.JSON()[0];
  EXPECT_EQ(row["status"], "失败");
  const std::string desc = row.value("desc", "");
  // EF BF BD is U+FFFD in UTF-8. The x after it is no hex digit, so the escape ends there and the
  // text reads r, U+FFFD, x.
  EXPECT_NE(desc.find("r\xEF\xBF\xBDx"), std::string::npos) << row.dump();
  // The character '\0' is searched for, not the string "\0": the latter counts as empty and would
  // be found at position 0 in any text.
  EXPECT_EQ(desc.find('\0'), std::string::npos) << row.dump();

  // The record keeps the id as asked, next to its relation to the log row's serial number.
  Answer rec = List("/instruct", R"({"project":{"tableData":1}})");
  ASSERT_EQ(rec.status, 200) << rec.body;
  ASSERT_EQ(rec.JSON().size(), 1u) << rec.body;
  // The log can only appear here through the relation row, so one entry shows that the failed try
  // stored the record, the log and the link between them.
  ASSERT_EQ(rec.JSON()[0]["logs"].size(), 1u) << rec.body;
  EXPECT_EQ(rec.JSON()[0]["logs"][0]["serialNo"], row["serialNo"]) << rec.body;

  const auto entries = platform_->Calls("/core.LogService/Create");
  ASSERT_EQ(entries.size(), 1u);
  Json entry = Json::parse(entries[0]["request"].value("data", std::string("{}")), nullptr, false);
  ASSERT_TRUE(entry.is_object()) << entries[0].dump();
  EXPECT_EQ(entry.value("message", "").find('\0'), std::string::npos) << entry.dump();
  EXPECT_NE(entry.value("message", "").find("r\xEF\xBF\xBDx"), std::string::npos) << entry.dump();
}

// More records than a statement binds parameters: the relation and log queries of the list take every row id and
// serial number in one `$in` each. The rows are written straight into the store, in a few statements.
TEST_P(InstructTest, AListPastTheParameterLimitAnswersEveryRecord) {
  // A prepared statement on either store binds at most 65535 parameters, as the count is a 16-bit
  // number, and 70000 lies beyond that. kRows has to be a multiple of kBatch: 70000 / 5000 gives
  // 14 full batches, and a remainder would be dropped.
  constexpr int kRows = 70000, kBatch = 5000;
  const Context ctx = Context::Background();
  for (int b = 0; b < kRows / kBatch; ++b) {
    std::vector<entity::DriverInstruct> ins(kBatch);
    std::vector<entity::DriverInstructRelation> rels(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      // Row 7 of batch 1 is n = 5007, with serial number "s5007". Both ids are padded to 24
      // characters, the relation's as "r" and 23 digits, so they stay unique and of equal length.
      const int n = b * kBatch + i;
      ins[i].ID = fmt::format("{:024d}", n);
      ins[i].User = "";
      rels[i] = {fmt::format("r{:023d}", n), ins[i].ID, "s" + std::to_string(n)};
    }
    ASSERT_OK(db_->Save(ctx, project_, model::DriverInstructTable, sqlstore::Model::Of(ins)));
    ASSERT_OK(db_->Save(ctx, project_, model::DriverInstructRelationTable, sqlstore::Model::Of(rels)));
  }
  // Logs for two serial numbers only, so that the answer stays small.
  for (const char* serial : {"s7", "s69999"}) {
    Json body = {{"type", "驱动"}, {"serialNo", serial}, {"status", "send"}, {"time", "2024-05-15 10:00:04"}};
    ASSERT_FALSE(Create("/instructLog", body.dump()).empty());
  }
  // The empty query shows that no smaller default limit applies; the second one asks for the same
  // rows by an explicit limit, with the count.
  for (const char* query : {"{}", R"({"limit":70000,"withCount":true})"}) {
    SCOPED_TRACE(query);
    Answer list = List("/instruct", query);
    ASSERT_EQ(list.status, 200) << list.body.substr(0, 500);
    Json rows = list.JSON();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
    std::map<std::string, std::string> logged;  // record id -> serial number of its log
    for (const auto& r : rows) {
      if (!r.contains("logs")) continue;
      for (const auto& l : r["logs"]) logged[r["id"]] = l["serialNo"];
    }
    // Comparing the whole map checks both that the two logs were found and that they hang on the
    // right records, with no log on any other.
    EXPECT_EQ(logged, (std::map<std::string, std::string>{{fmt::format("{:024d}", 7), "s7"},
                                                          {fmt::format("{:024d}", 69999), "s69999"}}));
  }
}

TEST_P(BinaryRecordsTest, EventListMakesTwoPlatformCallsPerTable) {
  for (const char* body : {R"({"event":"alarm","table":{"id":"t1"},"tableData":{"id":"r1"},"data":1})",
                           R"({"event":"alarm","table":{"id":"t1"},"tableData":{"id":"r2"},"data":2})",
                           R"({"event":"alarm","table":{"id":"t1"},"tableData":{"id":"r1"},"data":3})",
                           R"({"event":"read","table":{"id":"t2"},"tableData":{"id":"r3"},"data":"x"})"}) {
    ASSERT_FALSE(Create("/event", body).empty());
  }
  platform_->ClearJournal();
  Answer list = List("/event", R"({"withCount":true})");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("count"), "4");
  std::map<std::string, int> perMethod;
  std::map<std::string, int> perTable;
  for (const auto& c : platform_->Calls()) {
    ++perMethod[c["method"]];
    const Json& req = c["request"];
    // The schema call carries the table in "id", the record query in "table". A request with
    // neither is counted under "?", which makes the comparison below fail.
    ++perTable[c["method"] == "/core.TableSchemaService/Get" ? req.value("id", "?") : req.value("table", "?")];
  }
  // Two tables with two calls each make four calls. t1 has three events and still gets only two,
  // so the calls grow with the tables and not with the events.
  EXPECT_EQ(perMethod, (std::map<std::string, int>{{"/core.TableDataService/QueryByTableId", 2},
                                                   {"/core.TableSchemaService/Get", 2}}));
  EXPECT_EQ(perTable, (std::map<std::string, int>{{"t1", 2}, {"t2", 2}})) << ::testing::PrintToString(perTable);
  ASSERT_EQ(list.JSON().size(), 4u) << list.body;
  for (const auto& ev : list.JSON()) {
    EXPECT_TRUE(ev["tableData"].contains("name")) << ev.dump();
    EXPECT_EQ(ev["table"]["id"], ev["tableData"]["id"] == "r3" ? "t2" : "t1") << ev.dump();
  }

  // A table that is gone fails the whole list.
  ASSERT_FALSE(Create("/event", R"({"event":"alarm","table":{"id":"t9"},"tableData":{"id":"r9"}})").empty());
  Answer failed = List("/event", R"({"withCount":true})");
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_EQ(failed.Code(), 130020013) << failed.body;
}

// A parameter script that throws a 50 MiB text: the answer and the command's log row carry it cut, and the row is
// stored on either database.
TEST_P(BinaryRecordsTest, AScriptsLongErrorIsAnsweredAndStoredCut) {
  // The fixture gives t1 a command whose script throws. 52428800 is 50 * 1024 * 1024, the length
  // of the thrown text.
  ASSERT_TRUE(platform_->SetFixture(
      "tables",
      R"([{"id":"t1","title":"Pumps","device":{"driver":"modbus","groupId":"g1","commands":[)"
      R"({"name":"boom","paramsScript":"function handler(v) { throw new Error('E'.repeat(52428800)); }"}]}}])"));
  Answer a =
      Do(http::verb::post, "/driver/command", R"({"table":"t1","tableData":"r1","name":"boom","params":{"v":1}})");
  EXPECT_EQ(a.status, 400) << a.body.substr(0, 2000);
  EXPECT_EQ(a.Code(), 130010035) << a.body.substr(0, 2000);
  EXPECT_LT(a.body.size(), size_t{20000});
  // The count is that of the whole message: 52428800 letters plus the 7 characters of "Error: "
  // that JavaScript puts in front, so 52428807.
  EXPECT_NE(a.body.find("…(cut, 52428807 characters)"), std::string::npos) << a.body.substr(0, 2000);
  Json rows;
  // The log list is polled, as the row need not be there the moment the command is answered. rows
  // lives outside the lambda so that the last answer can be printed on a timeout and checked
  // afterwards.
  ASSERT_TRUE(testing::WaitFor([&] {
    Answer l = List("/instructLog", R"({"project":{"desc":1,"status":1}})");
    if (l.status != 200) return false;
    rows = l.JSON();
    return rows.is_array() && !rows.empty();
  })) << rows.dump().substr(0, 2000);
  ASSERT_EQ(rows.size(), 1u);
  const std::string desc = rows[0].value("desc", "");
  EXPECT_LT(desc.size(), size_t{10000});
  EXPECT_NE(desc.find("…(cut, 52428807 characters)"), std::string::npos) << rows.dump().substr(0, 3000);
}

// The lambda makes the store's name part of the test name, so one store can be picked with a
// filter; by default it would be an index. Such names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, BinaryRecordsTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });
// The derived fixture is a suite of its own, and without this instantiation its tests would not
// run on any store.
INSTANTIATE_TEST_SUITE_P(Stores, InstructTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace dms

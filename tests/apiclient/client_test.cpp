// The API client against etcd and fake-platform: construction, discovery and picking, per-call deadlines, the
// service token on every call, and clean-up.
#include "apiclient/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/api/status.h"
#include "apiclient/conn/conn.h"
#include "apiclient/core_holder.h"
#include "apiclient/core_methods.h"
#include "apiclient/dataservice_holder.h"
#include "apiclient/driver_holder.h"
#include "apiclient/engine_holder.h"
#include "apiclient/flow_holder.h"
#include "apiclient/metadata/metadata.h"
#include "apiclient/report_holder.h"
#include "apiclient/spm_holder.h"
#include "apiclient/warning_holder.h"
#include "service/etcd/client.h"
#include "service/exec/exec.h"
#include "service/json/json.h"
#include "tests/apiclient/platform_fixture.h"
#include "tests/service/etcd/private_etcd.h"
#include "tests/support/child.h"
#include "tests/support/servers.h"

namespace dms::apiclient {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Json = json::Value;
using dms::testing::Child;

std::string env(const char* name) { return dms::testing::EnvOrEmpty(name); }

using dms::apiclient::testing::HttpDo;

// One fake-platform process; every instance carries the test's mark, so parallel tests never meet.
class FakePlatform {
 public:
  // Starts the process and waits until it has written its ready file or has exited. A failed start
  // does not throw: ready_ stays null, Ready() returns false, and Output() holds what the process
  // printed.
  FakePlatform(const std::string& mark, const std::vector<std::string>& registers)
      : dir_(fs::temp_directory_path() / ("apiclient-test-" + dms::testing::RandomSuffix())) {
    fs::create_directories(dir_);
    std::vector<std::string> args = {"--fixtures",         FIXTURE_DIR,    "--etcd",
                                     env("DMS_TEST_ETCD"), "--ready-file", (dir_ / "ready.json").string()};
    for (const auto& r : registers) {
      args.push_back("--register");
      // The mark is joined to the labels already there: "core" becomes "core:test=<mark>", and
      // "core:zone=a" becomes "core:zone=a,test=<mark>".
      args.push_back(r + (r.find(':') == std::string::npos ? ":" : ",") + "test=" + mark);
    }
    child_ = std::make_unique<Child>(FAKE_PLATFORM_BINARY, args, dir_ / "output.log");
    dms::testing::WaitFor([&] { return fs::exists(dir_ / "ready.json") || !child_->Running(); });
    if (fs::exists(dir_ / "ready.json")) ready_ = Json::parse(dms::testing::ReadFile(dir_ / "ready.json"));
  }
  ~FakePlatform() {
    // The process is stopped before its directory is removed, because its log and ready file lie
    // there. The error_code overload keeps a failed removal from throwing out of the destructor.
    if (child_->Running()) child_->Stop(SIGTERM);
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Ready() const { return ready_.is_object(); }
  std::string Output() const { return child_->Output(); }
  std::string Admin() const { return ready_["admin"].get<std::string>(); }
  std::string Id(size_t i) const { return ready_["instances"][i]["id"].get<std::string>(); }
  // The instance's registration record, as the fake wrote it, under `metadata`.
  std::string Record(size_t i, const std::map<std::string, std::string>& metadata) const {
    Json r = Json::object();
    r["id"] = Id(i);
    r["name"] = ready_["instances"][i]["name"];
    r["version"] = "";
    r["metadata"] = metadata;
    r["endpoints"] = Json::array({ready_["instances"][i]["endpoint"]});
    return r.dump();
  }
  // The method starts with a slash, so "/script" and "/core.UserService/Query" join into one path.
  void Script(const std::string& method, const std::string& steps) {
    ASSERT_EQ(HttpDo(Admin(), http::verb::put, "/script" + method, steps), 200);
  }
  void Fixture(const std::string& name, const std::string& body) {
    ASSERT_EQ(HttpDo(Admin(), http::verb::put, "/fixtures/" + name, body), 200);
  }
  // Fetches the journal afresh on each call and parses it line by line as JSON. An empty method
  // keeps all entries; otherwise only the calls of that method are returned, in journal order.
  std::vector<Json> Journal(const std::string& method = "") {
    std::string body;
    HttpDo(Admin(), http::verb::get, "/journal", "", &body);
    std::vector<Json> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json j = Json::parse(line);
      if (method.empty() || j["method"] == method) out.push_back(j);
    }
    return out;
  }

 private:
  fs::path dir_;
  std::unique_ptr<Child> child_;
  Json ready_;
};

// Collects every value sent under the key, in order, so a header sent twice shows up as two
// elements and a missing one as an empty vector. Comparing with a one-element vector therefore
// also proves that there is no duplicate.
std::vector<std::string> values(const Json& line, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& pair : line["metadata"]) {
    if (pair[0] == key) out.push_back(pair[1].get<std::string>());
  }
  return out;
}

constexpr const char* kQuery = "/core.UserService/Query";
constexpr const char* kGetToken = "/core.AppService/GetToken";
constexpr const char* kSpmGetToken = "/spm.UserService/GetToken";

// Holds one client, one fake platform and the etcd connection they meet through. A test usually
// calls Start, then Build, then Query, and reads the fake's journal to see what arrived.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DMS_REQUIRE_SERVER(env("DMS_TEST_ETCD").empty(), "DMS_TEST_ETCD not set");
    // The mark goes into the labels of the fake's instances and into the client's filter, which
    // keeps tests that share one etcd apart.
    mark_ = "m" + dms::testing::RandomSuffix();
    etcd::Config ec;
    ec.Endpoints = {env("DMS_TEST_ETCD")};
    ec.DialTimeout = 10;
    auto c = etcd::New(Context::Background(), ec);
    ASSERT_FALSE(c.err) << c.err.Text();
    etcd_ = std::move(c.value());
  }
  void TearDown() override {
    // The client was built on *etcd_, so it must go before the connection is closed. etcd_ is null
    // when SetUp stopped early or the test cleared it.
    client_.reset();
    if (etcd_) (void)etcd_->Close();
  }

  Config Settings(const std::string& type = "project") {
    Config cfg;
    cfg.Metadata = {{"test", mark_}};
    cfg.Type = type;
    cfg.ProjectId = "p-token";
    // The keys contain the mark, so a search of the log for them cannot hit unrelated text.
    cfg.AK = "ak-" + mark_;
    cfg.SK = "sk-" + mark_;
    cfg.Timeout = 30;
    return cfg;
  }
  void Start(std::vector<std::string> registers) {
    fake_ = std::make_unique<FakePlatform>(mark_, registers);
    ASSERT_TRUE(fake_->Ready()) << fake_->Output();
  }
  // The new client is made before the old one in client_ is destroyed. Tests that need the old one
  // gone first reset client_ themselves.
  void Build(Config cfg, Options opts = {}) {
    auto r = NewClient(*etcd_, std::move(cfg), std::move(opts));
    ASSERT_FALSE(r.err) << r.err.Text();
    client_ = std::move(r.value());
  }
  // One core call; the status it ended with.
  grpc::Status Query(const std::map<std::string, std::string>& md = {{"x-request-project", "p1"}},
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return QueryOn(*client_->CoreClient, md, timeout);
  }
  // Makes one Query through the given holder, which may outlive its client. A failure to get the
  // stub is reported as INTERNAL, so callers have a single status to check.
  grpc::Status QueryOn(core::Client& holder, const std::map<std::string, std::string>& md,
                       std::chrono::milliseconds timeout) {
    auto stub = holder.GetUserServiceClient();
    if (stub.err) return grpc::Status(grpc::StatusCode::INTERNAL, stub.err.Text());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
    ::api::QueryRequest req;
    ::api::Response resp;
    grpc::Status st =
        stub.value().Unary(metadata::GetGrpcContext(ctx, md), &core::UserServiceClient::Query, req, &resp);
    cancel();
    return st;
  }

  std::string mark_;
  etcd::ClientPtr etcd_;
  std::unique_ptr<FakePlatform> fake_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, OneTokenFetchServesManyThreadsEachCallWithOneBareToken) {
  Start({"core"});
  // Far enough ahead that the token cannot expire during the test, so a second fetch would mean
  // that the cache was missed.
  const int64_t in_an_hour = std::time(nullptr) + 3600;
  fake_->Fixture("token",
                 R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(in_an_hour) + R"(,"accessToken":"tok-one"})");
  Build(Settings());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!Query().ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto fetches = fake_->Journal(kGetToken);
  ASSERT_EQ(fetches.size(), 1u);
  // The fetch goes out under the configured project, not under the caller's "p1", and without an
  // authorization header, since it is the call that obtains the token.
  EXPECT_EQ(values(fetches[0], "x-request-project"), std::vector<std::string>{"p-token"});
  EXPECT_TRUE(values(fetches[0], "authorization").empty());
  auto calls = fake_->Journal(kQuery);
  ASSERT_EQ(calls.size(), 40u);
  // Eight threads with five calls each make 40. The token goes out bare: the "Bearer" type in the
  // fixture is not put in front of it.
  for (const auto& c : calls) EXPECT_EQ(values(c, "authorization"), std::vector<std::string>{"tok-one"});
  EXPECT_EQ(client_->CoreClient->DialCount(), 1);
}

TEST_F(ClientTest, CallerTokensGoOutUnchangedAndAnEmptyOneIsReplaced) {
  Start({"core"});
  Build(Settings());
  // The keys are given in mixed case, yet the journal lookups below use lower case, the form in
  // which gRPC sends metadata keys.
  ASSERT_TRUE(Query({{"X-Request-Project", "p1"}, {"Authorization", "user-token"}}).ok());
  // A caller's own token makes the service token unnecessary, so none is fetched.
  EXPECT_TRUE(fake_->Journal(kGetToken).empty());
  ASSERT_TRUE(Query({{"x-request-project", "p1"}, {"authorization", ""}}).ok());
  auto calls = fake_->Journal(kQuery);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(values(calls[0], "authorization"), std::vector<std::string>{"user-token"});
  EXPECT_EQ(values(calls[0], "x-request-project"), std::vector<std::string>{"p1"});
  // An empty authorization counts as absent. The service token takes its place, and as no token
  // fixture was set here, it is the fake's default one.
  EXPECT_EQ(values(calls[1], "authorization"), std::vector<std::string>{"fake-platform-service-token"});
}

// The test drives the clock itself. With expiry at start + 2, the calls at +0 and +1 share the
// first token and the call at +2 fetches again, which makes two fetches for three calls.
TEST_F(ClientTest, TokenIsFetchedAgainOnceItsSecondIsReached) {
  Start({"core", "spm"});
  std::atomic<int64_t> now{std::time(nullptr)};
  fake_->Fixture("token", R"({"expiresAt":)" + std::to_string(now.load() + 2) + R"(,"accessToken":"t"})");
  Options opts;
  opts.now = [&now] { return now.load(); };
  // The "tenant" type gets its token from the spm service, so both services are registered, and
  // that fetch names no project.
  Build(Settings("tenant"), opts);
  ASSERT_TRUE(Query().ok());
  now += 1;
  ASSERT_TRUE(Query().ok());
  now += 1;  // == expiresAt: no longer valid
  ASSERT_TRUE(Query().ok());
  auto fetches = fake_->Journal(kSpmGetToken);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_TRUE(values(fetches[0], "x-request-project").empty());
}

TEST_F(ClientTest, TokenWithoutExpiryIsFetchedBeforeEveryCall) {
  Start({"core"});
  fake_->Fixture("token", R"({"accessToken":"t"})");
  Build(Settings());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Query().ok());
  // Without an expiry a token is not reused, so three calls make three fetches.
  EXPECT_EQ(fake_->Journal(kGetToken).size(), 3u);
}

// The first two cases show that the type is matched exactly, by case and by trailing space. The
// other two let the fetch arrive but answer with a refusal, or with a result that is no token
// object. In every case the error reaches the caller and Query is not sent.
TEST_F(ClientTest, TokenFailuresFailTheCallUnsent) {
  Start({"core"});
  struct Case {
    std::string type, script, text;
  } cases[] = {
      {"Project", "", "未知ak、sk类型"},
      {"tenant ", "", "未知ak、sk类型"},
      {"project", R"({"status":false,"info":"I","detail":"D"})", "响应不成功, I D"},
      {"project", R"({"status":true,"result":"[1]"})", "解析 token 请求结果错误"},
  };
  for (const auto& c : cases) {
    if (!c.script.empty()) fake_->Script(kGetToken, c.script);
    // Emptied for each case, since the checks below expect no entries at all or none for Query,
    // and earlier cases leave theirs behind.
    ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
    Build(Settings(c.type));
    grpc::Status st = Query();
    EXPECT_FALSE(st.ok()) << c.type;
    EXPECT_NE(st.error_message().find(c.text), std::string::npos) << st.error_message();
    EXPECT_TRUE(fake_->Journal(kQuery).empty());
    // An empty script marks the cases with an unknown type. These fail before any request is made,
    // so even the token method must be missing from the journal.
    if (c.script.empty()) {
      EXPECT_TRUE(fake_->Journal().empty());
    }
    client_.reset();
  }
}

// An instance is picked when each of its labels is in the filter with the same value; filter
// labels that it lacks do not matter. With zone=a, the instance that also has rack=1 is left out,
// while the bare one, carrying only the mark, matches. A filter set for core decides over the
// global one: global zone=a with core zone=b reaches the bare instance alone.
TEST_F(ClientTest, FiltersAndOverridesReachTheirInstancesAndPickingIsEven) {
  Start({"core:zone=a", "core:zone=a,rack=1", "core"});
  const std::string a = fake_->Id(0), ar = fake_->Id(1), bare = fake_->Id(2);
  struct Case {
    std::map<std::string, std::string> global, core;
    std::set<std::string> reached;
  } cases[] = {
      // Every instance also carries the test's mark, which every filter here holds: "bare" has the mark alone.
      {{{"zone", "a"}}, {}, {a, bare}},
      {{{"zone", "a"}, {"rack", "1"}}, {}, {a, ar, bare}},
      {{{"zone", "b"}}, {{"zone", "a"}, {"rack", "1"}}, {a, ar, bare}},
      {{{"zone", "a"}}, {{"zone", "b"}}, {bare}},
      {{{"rack", "1"}}, {}, {bare}},
  };
  for (const auto& c : cases) {
    Config cfg = Settings();
    cfg.Metadata = c.global;
    // Without the mark in the filter no instance would match, because all of them carry it as a
    // label.
    if (!cfg.Metadata.empty()) cfg.Metadata["test"] = mark_;
    if (!c.core.empty()) {
      cfg.Services["core"].Metadata = c.core;
      cfg.Services["core"].Metadata["test"] = mark_;
    } else if (cfg.Metadata.empty()) {
      cfg.Metadata["test"] = mark_;
    }
    ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
    Build(cfg);
    // Twelve divides evenly by one, two and three instances, so an even spread means exactly 12, 6
    // or 4 calls each.
    const int n = 12;
    // A caller's own token: no token fetch takes a pick.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Query({{"x-request-project", "p1"}, {"authorization", "u"}}).ok());
    std::map<std::string, int> per;
    for (const auto& l : fake_->Journal(kQuery)) per[l["instance"]["id"].get<std::string>()]++;
    std::set<std::string> reached;
    for (const auto& [id, count] : per) {
      reached.insert(id);
      EXPECT_EQ(count, n / static_cast<int>(c.reached.size()));
    }
    // The loop above sees only instances that were called; this comparison also catches one that
    // should have been reached and was not.
    EXPECT_EQ(reached, c.reached);
    client_.reset();
  }
}

TEST_F(ClientTest, InstancesThatComeAndGoAreUsedAndDroppedWithoutRestart) {
  Start({"core:zone=a"});
  Config cfg = Settings();
  cfg.Metadata = {{"zone", "a"}, {"test", mark_}};
  Build(cfg);
  ASSERT_TRUE(Query().ok());
  {
    // Has the same mark and zone as the first, so the running client's filter accepts it. The
    // destructor at the end of the scope stops it.
    FakePlatform second(mark_, {"core:zone=a"});
    ASSERT_TRUE(second.Ready());
    // Discovery learns of the new instance in the background, so calls are repeated until one
    // lands there. Their results do not matter yet.
    ASSERT_TRUE(dms::testing::WaitFor([&] {
      (void)Query();
      return !second.Journal(kQuery).empty();
    }));
  }
  // The second one is gone: every call reaches the first again.
  ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
  // Two successes in a row are needed: while the stopped instance is still in the rotation, picks
  // alternate and a single success may just have hit the live one.
  ASSERT_TRUE(dms::testing::WaitFor([&] { return Query().ok() && Query().ok(); }));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Query().ok());
}

// "flow" is a prefix of "flow-engine", so a lookup that compared only the start of the name would
// find the wrong service. The call must fail for lack of an instance, and nothing may arrive at
// the fake.
TEST_F(ClientTest, AFlowCallNeverReachesFlowEngine) {
  Start({"flow-engine"});
  Build(Settings());
  auto stub = client_->FlowClient->GetFlowServiceClient();
  ASSERT_FALSE(stub.err);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  ::api::QueryRequest req;
  ::api::Response resp;
  const grpc::Status st = stub.value().Unary(ctx, &flow::FlowServiceClient::Query, req, &resp);
  cancel();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The error names the service that has no instance (to this test's filter: other tests may register some).
  EXPECT_EQ(st.error_message().rfind("no instance of service flow ", 0), 0u) << st.error_message();
  EXPECT_TRUE(fake_->Journal().empty());
}

TEST_F(ClientTest, DeadlinesAreTheShorterOfCallerAndTimeout) {
  Start({"core"});
  {
    Config cfg = Settings();
    // One second is shorter than both the caller's 20 s and the scripted delay of 3 s, so the
    // configured timeout is what ends the call.
    cfg.Timeout = 1;
    Build(cfg);
    fake_->Script(kQuery, R"({"delay_ms":3000})");
    EXPECT_EQ(Query().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // The delay would otherwise stay in force and slow down the calls of the next client.
    ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/scripts", ""), 200);
    client_.reset();
  }
  ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
  Config cfg = Settings();
  // With zero the caller's 7 s stand, but the 10 h are cut to about 120 s, so zero does not mean
  // unlimited.
  cfg.Timeout = 0;
  Build(cfg);
  ASSERT_TRUE(Query({{"x-request-project", "p1"}}, std::chrono::seconds(7)).ok());
  ASSERT_TRUE(Query({{"x-request-project", "p1"}}, std::chrono::hours(10)).ok());
  auto calls = fake_->Journal(kQuery);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_LE(calls[0]["timeout_ms"].get<int64_t>(), 7000);
  // The wire carries the time that is left when the call is sent. The lower bounds allow for what
  // was spent before that, such as the token fetch.
  EXPECT_GT(calls[0]["timeout_ms"].get<int64_t>(), 5000);
  EXPECT_LE(calls[1]["timeout_ms"].get<int64_t>(), 121000);  // the wire rounds timeouts up
  EXPECT_GT(calls[1]["timeout_ms"].get<int64_t>(), 110000);
}

// The token answer is held back for a second so that the 16 callers overlap while no token is
// there yet. They must all wait for the same fetch.
TEST_F(ClientTest, ParallelFirstCallsShareOneFetchAndNoFurtherDial) {
  Start({"core"});
  fake_->Script(kGetToken,
                R"({"delay_ms":1000,"status":true,"result":"{\"expiresAt\":4102444800,\"accessToken\":\"slow\"}"})");
  Build(Settings());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (!Query().ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake_->Journal(kGetToken).size(), 1u);
  EXPECT_EQ(client_->CoreClient->DialCount(), 1);
  // No call here uses spm, so its single dial comes from building the client. The core calls
  // likewise add nothing to the dial made at that time.
  EXPECT_EQ(client_->SpmClient->DialCount(), 1);
}

TEST_F(ClientTest, WaitersForADeadTokenServiceEndAtTheirDeadlines) {
  Start({"core"});
  // The fetch outlives every waiter however late a slow machine starts its thread: each waiter's own deadline,
  // not the fetch's bound (30 s), must end it. A waiter that ended only at that bound still reports its deadline,
  // so the time it took tells it apart.
  fake_->Script(kGetToken, R"({"delay_ms":60000})");
  Config cfg = Settings();
  cfg.Timeout = 30;
  Build(cfg);
  constexpr auto kDeadline = std::chrono::seconds(1);
  constexpr auto kLatest = std::chrono::seconds(15);  // well before the fetch's bound
  // One way into the client whose callers end up waiting for the token. Both ways are put under
  // the same load below.
  struct Road {
    const char* name;
    std::function<bool()> deadlineError;  // one call; whether it ended with its deadline's error
  };
  const Road roads[] = {
      {"plain call",
       [&] {
         return Query({{"x-request-project", "p1"}}, kDeadline).error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
       }},
      // The first caller starts the shared read; the others join it.
      {"shared read",
       [&] {
         auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDeadline);
         Result<std::string> r = GetTableSchema(*client_, ctx, "p1", "t1");
         cancel();
         return r.err && r.err.Text().find("context deadline exceeded") != std::string::npos;
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::vector<std::thread> threads;
    std::atomic<int> deadline_errors{0}, late{0};
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&] {
        const auto begin = std::chrono::steady_clock::now();
        // An error of another kind is not counted here, and a slow waiter is counted separately
        // below, so both totals have to be right for the test to pass.
        if (road.deadlineError()) ++deadline_errors;
        if (std::chrono::steady_clock::now() - begin > kLatest) ++late;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(deadline_errors.load(), 50);
    EXPECT_EQ(late.load(), 0) << "waiters outlived their deadline";
  }
  // No token ever arrived, so neither the plain calls nor the shared read may have been sent.
  EXPECT_TRUE(fake_->Journal(kQuery).empty());
  EXPECT_TRUE(fake_->Journal("/core.TableSchemaService/Get").empty());
}

TEST_F(ClientTest, SecretsReachNoLog) {
  Start({"core"});
  fake_->Fixture("token", R"({"expiresAt":4102444800,"accessToken":"secret-token-)" + mark_ + R"("})");
  ::testing::internal::CaptureStderr();
  // Built after the capture has started, so what construction logs about the settings is searched
  // too.
  Build(Settings());
  // The empty authorization brings in the service token, and the next call carries a user's token,
  // so both kinds pass through the code that logs.
  const bool ok = Query({{"x-request-project", "p1"}, {"authorization", ""}}).ok();
  const bool user_ok = Query({{"x-request-project", "p1"}, {"authorization", "user-secret-" + mark_}}).ok();
  // A failing fetch too: its error text must not carry the keys either.
  fake_->Script(kGetToken, R"({"status":false,"info":"I","detail":"D"})");
  // The first client holds a token that is valid for decades and would not fetch again. A new one
  // has to, and so meets the scripted refusal.
  client_.reset();
  Build(Settings());
  const grpc::Status failed = Query();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(user_ok);
  EXPECT_NE(failed.error_message().find("响应不成功, I D"), std::string::npos) << failed.error_message();
  // These two lines show that the calls were logged and captured; without them an empty log would
  // pass the search for secrets.
  EXPECT_NE(log.find("grpc client context"), std::string::npos);
  EXPECT_NE(log.find("core grpc client cc"), std::string::npos);
  for (const std::string& secret : {"secret-token-" + mark_, "user-secret-" + mark_, "ak-" + mark_, "sk-" + mark_}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(failed.error_message().find(secret), std::string::npos) << secret;
  }
}

// A holder made directly has not dialled yet, unlike one inside a built client. Eight threads with
// two different getters each race for the first connection and must share one dial. No instance is
// registered, and the getters still succeed.
TEST_F(ClientTest, ConcurrentGettersOfAHolderWithoutConnectionDialOnce) {
  auto registry = std::make_shared<const conn::Registry>(*etcd_);
  core::Client holder(Settings(), registry, {});
  ASSERT_EQ(holder.DialCount(), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (holder.GetUserServiceClient().err || holder.GetBackupServiceClient().err) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(holder.DialCount(), 1);
  holder.Close();
}

// Throws where a credential would normally return an error in its Result, to show what the call
// chain does with an exception.
class ThrowingCredential final : public conn::PerRPCCredentials {
 public:
  Result<std::map<std::string, std::string>> GetRequestMetadata(std::string_view, const Metadata&, const Context&,
                                                                conn::SystemTime) override {
    throw std::runtime_error("boom");
  }
};

// The exception must come back as the status of this one call, with its text kept, and not escape
// into the test's thread. The request is not sent, because its credentials are never completed.
TEST_F(ClientTest, AFaultInTheCallChainFailsTheCallOnly) {
  Start({"core"});
  auto registry = std::make_shared<const conn::Registry>(*etcd_);
  conn::DialOptions opts;
  opts.creds.push_back(std::make_shared<ThrowingCredential>());
  auto holder = std::make_shared<core::Client>(Settings(), registry, opts);
  grpc::Status st = QueryOn(*holder, {{"x-request-project", "p1"}}, std::chrono::seconds(20));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_message().find("boom"), std::string::npos) << st.error_message();
  EXPECT_TRUE(fake_->Journal(kQuery).empty());
  holder->Close();
}

// A caller's cancel ends its call at once with the context's error: while the platform holds the call, and while
// the call waits for the service token. Each slow step answers after 3 s; a twin call that reached the same step
// first is still waiting when the cancelled one has returned, so it returned before its own answer could come.
TEST_F(ClientTest, ACancelEndsTheCallAndTheTokenWaitBeforeTheAnswer) {
  Start({"core"});
  struct Case {
    std::string name, slow, step;
  } cases[] = {
      {"platform call", kQuery, R"({"delay_ms":3000})"},
      {"token wait", kGetToken,
       R"({"delay_ms":3000,"status":true,"result":"{\"expiresAt\":4102444800,\"accessToken\":\"slow\"}"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/scripts", ""), 200);
    Build(Settings());
    if (tc.slow == kQuery) {
      ASSERT_TRUE(Query().ok());  // the token is at hand: only the call is slow
    }
    // Set only after the warm-up call, which would otherwise be slowed as well. That call may
    // already be in the journal, so the count is taken from here.
    fake_->Script(tc.slow, tc.step);
    const size_t before = fake_->Journal(tc.slow).size();

    std::atomic<bool> twin_done{false};
    // A plain object, written by the twin's thread and read only after join(). The flag is atomic
    // because it is read while the twin is still running.
    grpc::Status twin_status;
    std::jthread twin([&] {
      twin_status = Query();
      twin_done = true;
    });
    // Makes sure that the twin reached the slow step first, so its answer is due before any answer
    // to the call made next.
    ASSERT_TRUE(dms::testing::WaitFor([&] { return fake_->Journal(tc.slow).size() == before + 1; }));

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // QueryUser blocks this thread, so the cancel has to come from the timer queue. Its 300 ms lie
    // well inside the 3 s delay.
    exec::TimerQueue::Shared().After(std::chrono::milliseconds(300), cancel);
    Json out;
    Error err = QueryUser(*client_, ctx, "p1", Json::object(), out);
    // Read right after the return, before any check or join can give the twin time to finish.
    const bool twin_waits = !twin_done;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "请求错误, rpc error: code = Canceled desc = context canceled");
    EXPECT_TRUE(twin_waits) << "the cancelled call waited for the answer";
    twin.join();
    // The cancel ends only its own call. In the token case the fetch goes on and still serves the
    // twin.
    EXPECT_TRUE(twin_status.ok()) << twin_status.error_message();

    // A call whose context has ended already is not sent at all.
    ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
    // Uses the same context, which by now is cancelled, and the journal was just emptied to show
    // that nothing goes out.
    Error early = QueryUser(*client_, ctx, "p1", Json::object(), out);
    ASSERT_TRUE(early);
    EXPECT_EQ(early.Text(), "请求错误, rpc error: code = Canceled desc = context canceled");
    EXPECT_TRUE(fake_->Journal().empty());
    client_.reset();
  }
}

// Closing the client ends its token fetch that hangs, and the calls waiting for it, without waiting for the
// fetch's time limit. A twin client's fetch, at the platform first and as slow, is still unanswered when the
// client is gone and its waiting call has returned.
TEST_F(ClientTest, ClosingTheClientEndsAHangingTokenFetch) {
  Start({"core"});
  fake_->Script(kGetToken, R"({"delay_ms":60000})");
  struct Case {
    std::string name;
    std::chrono::milliseconds caller_deadline;  // the call that starts the fetch; a short one has given up
  } cases[] = {{"a call waits for the fetch", std::chrono::seconds(120)},
               {"no call waits for it", std::chrono::milliseconds(500)}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
    // A client of its own has its own token cache, so it makes a fetch of its own instead of
    // joining the one under test.
    auto twin_client = NewClient(*etcd_, Settings());
    ASSERT_FALSE(twin_client.err) << twin_client.err.Text();
    std::shared_ptr<core::Client> twin_core = twin_client.value()->CoreClient;
    std::atomic<bool> twin_done{false};
    std::jthread twin([&] {
      (void)QueryOn(*twin_core, {{"x-request-project", "p1"}}, std::chrono::seconds(120));
      twin_done = true;
    });
    // Waiting for one fetch here and for two below fixes the order: the twin's is at the platform
    // before the tested client starts.
    ASSERT_TRUE(dms::testing::WaitFor([&] { return fake_->Journal(kGetToken).size() == 1; }));

    Build(Settings());
    // Keeps the holder alive for the caller's thread while client_ is destroyed during its call.
    std::shared_ptr<core::Client> core = client_->CoreClient;
    grpc::Status waited;
    std::jthread caller([&] { waited = QueryOn(*core, {{"x-request-project", "p1"}}, tc.caller_deadline); });
    ASSERT_TRUE(dms::testing::WaitFor([&] { return fake_->Journal(kGetToken).size() == 2; }));
    // The caller with 500 ms has given up by the time of this join, so the client is closed with a
    // fetch that nobody waits for. The other caller is still waiting when the client goes.
    if (tc.caller_deadline < std::chrono::seconds(1)) caller.join();
    client_.reset();
    if (caller.joinable()) caller.join();
    EXPECT_FALSE(twin_done) << "closing waited for the fetch's answer";
    EXPECT_FALSE(waited.ok());
    EXPECT_TRUE(fake_->Journal(kQuery).empty());

    // Ends the twin's call. The jthread was declared after twin_client and is therefore joined
    // before it is destroyed, so without this reset the join would sit out the hanging fetch.
    twin_client.value().reset();
  }
}

// An instance dropped from discovery while a backup stream to it is in flight: the stream keeps the instance's
// channel and stub and ends normally; the next calls find no instance.
TEST_F(ClientTest, AStreamOutlivesTheRemovalOfItsInstance) {
  Start({"core"});
  Build(Settings());
  // The key under which the fake registered its instance. Deleting it takes the instance out of
  // discovery while its process goes on serving.
  const std::string key = "/microservices/core/" + fake_->Id(0);
  auto kept = etcd_->Get(Context::Background(), key);
  ASSERT_FALSE(kept.err);
  ASSERT_EQ(kept.value().Kvs.size(), 1u);
  // Saved with its value and lease, so that the same registration can be put back after each case.
  const etcd::KeyValue record = kept.value().Kvs[0];
  // Removes the instance and waits until the client's discovery has dropped it.
  auto remove = [&] {
    if (etcd_->Delete(Context::Background(), key).err) return false;
    return dms::testing::WaitFor([&] {
      auto s = client_->CoreClient->GetBackupServiceClient();
      // With no instance to pick, the getter returns no error but a null stub, which makes it a
      // probe for what discovery currently knows.
      return !s.err && s.value().get() == nullptr;
    });
  };
  struct Case {
    std::string name;
    std::function<Error(bool*)> run;  // sets the flag once the instance is gone, mid-stream
  } cases[] = {
      {"upload",
       [&](bool* gone) {
         return UploadBackup(*client_, Context::Background(), "p1", "pw", 3000, [&](char* buf, size_t n) {
           // Runs inside the first read, so the reads after it happen with the instance already
           // gone. The flag keeps a successful removal from being repeated.
           if (!*gone) *gone = remove();
           ReadResult r;
           r.n = std::min<size_t>(n, 1000);
           std::fill_n(buf, r.n, 'u');
           return r;
         });
       }},
      {"download",
       [&](bool* gone) {
         // Ten characters in chunks of two make five pieces. The instance is removed during the
         // first, and the other four must still arrive.
         fake_->Script("/core.BackupService/Download", R"({"content":"abcdefghij","chunk_size":2})");
         std::string got;
         Error err = DownloadBackup(*client_, Context::Background(), "p1", "b1", "pw", [&](std::string_view d) {
           if (!*gone) *gone = remove();
           got.append(d);
           return Result<size_t>(d.size());
         });
         // Turns wrong content into an error, so the shared check after the run covers it as well.
         if (!err && got != "abcdefghij") return dms::errors::Plain("got " + got);
         return err;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The record put back by the previous case takes a moment to be discovered, and a stream
    // started earlier would find no instance.
    ASSERT_TRUE(dms::testing::WaitFor([&] {
      auto s = client_->CoreClient->GetBackupServiceClient();
      return !s.err && s.value().get() != nullptr;
    }));
    bool gone = false;
    Error err = tc.run(&gone);
    EXPECT_TRUE(gone);
    EXPECT_FALSE(err) << err.Text();
    // Back for the next case, on the fake's own lease.
    ASSERT_FALSE(etcd_->Put(Context::Background(), key, record.Value, record.Lease).err);
  }
}

// Discovery over an etcd that stops and starts again on the same port with its data: instances registered and
// removed while its watch was down, and after, are followed without a restart, also when the changes made
// meanwhile were compacted away. Started on a new data directory instead, etcd holds only what is registered
// after the start, and discovery follows that.
TEST_F(ClientTest, DiscoveryFollowsInstancesThroughAnEtcdRestart) {
  Start({"core", "core", "core"});  // registered in the shared etcd; the records below go to a private one
  const std::map<std::string, std::string> md = {{"test", mark_}};
  for (const char* mode : {"resumed", "compacted", "fresh"}) {
    SCOPED_TRACE(mode);
    const bool compact = std::string(mode) == "compacted";
    const bool fresh = std::string(mode) == "fresh";
    // A server for each mode, so that stopping, wiping and compacting it cannot disturb tests on
    // the shared etcd.
    dms::testing::PrivateEtcd server;
    DMS_REQUIRE_SERVER(server.Endpoint().empty(), "etcd not installed");
    ASSERT_TRUE(server.WaitReady());
    etcd::Config ec;
    ec.Endpoints = {server.Endpoint()};
    ec.DialTimeout = 10;
    auto priv = etcd::New(Context::Background(), ec);
    ASSERT_FALSE(priv.err) << priv.err.Text();
    Context ctx;
    auto keyOf = [&](size_t i) { return "/microservices/core/" + fake_->Id(i); };
    ASSERT_FALSE(priv.value()->Put(ctx, keyOf(0), fake_->Record(0, md)).err);
    // A history long enough for a new server to start well behind it.
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(priv.value()->Put(ctx, "/elsewhere", std::to_string(i)).err);
    // Build is not used because it connects to the shared etcd, while this client has to discover
    // through the private one.
    auto r = NewClient(*priv.value(), Settings());
    ASSERT_FALSE(r.err) << r.err.Text();
    client_ = std::move(r.value());
    // Four calls in a row reach instance i alone (with two instances weighted alike, picks alternate).
    auto onlyReaches = [&](size_t i) {
      // Tries again for up to a minute, since discovery must first reconnect and catch up. The
      // journal is emptied on each try, so the four entries belong to that try alone, and the
      // caller's token keeps token fetches from taking picks.
      return dms::testing::WaitFor(
          [&] {
            if (HttpDo(fake_->Admin(), http::verb::delete_, "/journal", "") != 200) return false;
            for (int n = 0; n < 4; ++n) {
              if (!Query({{"x-request-project", "p1"}, {"authorization", "u"}}).ok()) return false;
            }
            auto calls = fake_->Journal(kQuery);
            return calls.size() == 4 && std::all_of(calls.begin(), calls.end(),
                                                    [&](const Json& c) { return c["instance"]["id"] == fake_->Id(i); });
          },
          std::chrono::seconds(60));
    };
    // Shows that discovery works before the server is stopped, so a later failure can only come
    // from the restart.
    ASSERT_TRUE(onlyReaches(0));

    server.Stop();
    if (fresh) {
      // The new data directory starts its revisions from the beginning, far behind what the client
      // has seen after the 20 extra writes. Only instance 1 is registered there, so instance 0 has
      // to be dropped without a delete event.
      ASSERT_TRUE(server.Wipe());
      ASSERT_TRUE(server.Start());
      ASSERT_TRUE(server.WaitReady());
      auto other = etcd::New(Context::Background(), ec);
      ASSERT_FALSE(other.err) << other.err.Text();
      ASSERT_FALSE(other.value()->Put(ctx, keyOf(1), fake_->Record(1, md)).err);
      EXPECT_FALSE(other.value()->Close());
    } else {
      // The server runs at another address while the changes are made. The client knows only the
      // usual endpoint, so it cannot watch them happen.
      ASSERT_TRUE(server.StartAside());
      ASSERT_TRUE(server.WaitReady());
      {
        etcd::Config aside = ec;
        aside.Endpoints = {server.Current()};
        auto other = etcd::New(Context::Background(), aside);
        ASSERT_FALSE(other.err) << other.err.Text();
        ASSERT_FALSE(other.value()->Put(ctx, keyOf(1), fake_->Record(1, md)).err);
        auto last = other.value()->Delete(ctx, keyOf(0));
        ASSERT_FALSE(last.err);
        if (compact) {
          // This read gives the revision after both the put and the delete. Compacting there
          // removes the history between, so a watch cannot resume from where it stopped and the
          // current state has to be read again.
          auto now = other.value()->Get(ctx, keyOf(1));
          ASSERT_FALSE(now.err);
          ASSERT_EQ(server.Ctl({"compact", std::to_string(now.value().Revision)}), 0);
        }
        EXPECT_FALSE(other.value()->Close());
      }
      server.Stop();
      // Back at the endpoint the client knows, with the changes already in the data.
      ASSERT_TRUE(server.Start());
    }
    ASSERT_TRUE(onlyReaches(1));

    // These changes come after the recovery, so they show that discovery follows live events again
    // and did not just read the state once.
    ASSERT_FALSE(priv.value()->Put(ctx, keyOf(2), fake_->Record(2, md)).err);
    ASSERT_FALSE(priv.value()->Delete(ctx, keyOf(1)).err);
    ASSERT_TRUE(onlyReaches(2));
    // The client uses the private connection, so it goes before that is closed.
    client_.reset();
    EXPECT_FALSE(priv.value()->Close());
  }
}

// No fake is started, so nothing matches the mark. The missing instances show up with the call,
// not when the client is built.
TEST_F(ClientTest, ConstructionWithoutInstancesSucceedsAndCallsFail) {
  Build(Settings());
  grpc::Status st = Query({{"x-request-project", "p1"}}, std::chrono::seconds(3));
  EXPECT_FALSE(st.ok());
}

TEST_F(ClientTest, CallsAfterTheClientIsGoneFail) {
  Start({"core"});
  Build(Settings());
  ASSERT_TRUE(Query().ok());
  auto stub = client_->CoreClient->GetUserServiceClient();
  ASSERT_FALSE(stub.err);
  std::shared_ptr<core::Client> core = client_->CoreClient;  // a holder still shared when the client goes
  client_.reset();
  // The instance is still registered and running, so the failure comes from the closed client
  // alone. The unchanged dial count shows that the holder does not open a new connection
  // afterwards.
  EXPECT_FALSE(QueryOn(*core, {{"x-request-project", "p1"}}, std::chrono::seconds(20)).ok());
  EXPECT_EQ(core->DialCount(), 1);
}

TEST_F(ClientTest, ConstructionFailsWhenDiscoveryCannotRead) {
  (void)etcd_->Close();
  auto r = NewClient(*etcd_, Settings());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("grpc.Dial error: ", 0), 0u) << r.err.Text();
  // Reads the value beside an error, which must be empty: a failed construction hands out no
  // half-built client.
  EXPECT_FALSE(r.unchecked_value());
  // The connection was closed at the start of the test; clearing the pointer keeps TearDown from
  // closing it again.
  etcd_ = nullptr;
}

}  // namespace
}  // namespace dms::apiclient

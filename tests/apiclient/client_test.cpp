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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/api/status.h"
#include "apiclient/metadata/metadata.h"
#include "service/etcd/client.h"
#include "service/json/json.h"
#include "tests/apiclient/platform_fixture.h"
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
  FakePlatform(const std::string& mark, const std::vector<std::string>& registers)
      : dir_(fs::temp_directory_path() / ("apiclient-test-" + dms::testing::RandomSuffix())) {
    fs::create_directories(dir_);
    std::vector<std::string> args = {"--fixtures",         FIXTURE_DIR,    "--etcd",
                                     env("DMS_TEST_ETCD"), "--ready-file", (dir_ / "ready.json").string()};
    for (const auto& r : registers) {
      args.push_back("--register");
      args.push_back(r + (r.find(':') == std::string::npos ? ":" : ",") + "test=" + mark);
    }
    child_ = std::make_unique<Child>(FAKE_PLATFORM_BINARY, args, dir_ / "output.log");
    dms::testing::WaitFor([&] { return fs::exists(dir_ / "ready.json") || !child_->Running(); });
    if (fs::exists(dir_ / "ready.json")) ready_ = Json::parse(dms::testing::ReadFile(dir_ / "ready.json"));
  }
  ~FakePlatform() {
    if (child_->Running()) child_->Stop(SIGTERM);
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Ready() const { return ready_.is_object(); }
  std::string Output() const { return child_->Output(); }
  std::string Admin() const { return ready_["admin"].get<std::string>(); }
  std::string Id(size_t i) const { return ready_["instances"][i]["id"].get<std::string>(); }
  void Script(const std::string& method, const std::string& steps) {
    ASSERT_EQ(HttpDo(Admin(), http::verb::put, "/script" + method, steps), 200);
  }
  void Fixture(const std::string& name, const std::string& body) {
    ASSERT_EQ(HttpDo(Admin(), http::verb::put, "/fixtures/" + name, body), 200);
  }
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

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DMS_REQUIRE_SERVER(env("DMS_TEST_ETCD").empty(), "DMS_TEST_ETCD not set");
    mark_ = "m" + dms::testing::RandomSuffix();
    etcd::Config ec;
    ec.Endpoints = {env("DMS_TEST_ETCD")};
    ec.DialTimeout = 10;
    auto c = etcd::New(Context::Background(), ec);
    ASSERT_FALSE(c.err) << c.err.Text();
    etcd_ = std::move(c.value());
  }
  void TearDown() override {
    client_.reset();
    if (etcd_) (void)etcd_->Close();
  }

  Config Settings(const std::string& type = "project") {
    Config cfg;
    cfg.Metadata = {{"test", mark_}};
    cfg.Type = type;
    cfg.ProjectId = "p-token";
    cfg.AK = "ak-" + mark_;
    cfg.SK = "sk-" + mark_;
    cfg.Timeout = 30;
    return cfg;
  }
  void Start(std::vector<std::string> registers) {
    fake_ = std::make_unique<FakePlatform>(mark_, registers);
    ASSERT_TRUE(fake_->Ready()) << fake_->Output();
  }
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
  grpc::Status QueryOn(core::Client& holder, const std::map<std::string, std::string>& md,
                       std::chrono::milliseconds timeout) {
    auto stub = holder.GetUserServiceClient();
    if (stub.err) return grpc::Status(grpc::StatusCode::INTERNAL, stub.err.Text());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
    auto cc = NewCallContext(metadata::GetGrpcContext(ctx, md));
    ::api::QueryRequest req;
    ::api::Response resp;
    grpc::Status st = stub.value()->Query(cc.get(), req, &resp);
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
  EXPECT_EQ(values(fetches[0], "x-request-project"), std::vector<std::string>{"p-token"});
  EXPECT_TRUE(values(fetches[0], "authorization").empty());
  auto calls = fake_->Journal(kQuery);
  ASSERT_EQ(calls.size(), 40u);
  for (const auto& c : calls) EXPECT_EQ(values(c, "authorization"), std::vector<std::string>{"tok-one"});
  EXPECT_EQ(client_->CoreClient->DialCount(), 1);
}

TEST_F(ClientTest, CallerTokensGoOutUnchangedAndAnEmptyOneIsReplaced) {
  Start({"core"});
  Build(Settings());
  ASSERT_TRUE(Query({{"X-Request-Project", "p1"}, {"Authorization", "user-token"}}).ok());
  EXPECT_TRUE(fake_->Journal(kGetToken).empty());
  ASSERT_TRUE(Query({{"x-request-project", "p1"}, {"authorization", ""}}).ok());
  auto calls = fake_->Journal(kQuery);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(values(calls[0], "authorization"), std::vector<std::string>{"user-token"});
  EXPECT_EQ(values(calls[0], "x-request-project"), std::vector<std::string>{"p1"});
  EXPECT_EQ(values(calls[1], "authorization"), std::vector<std::string>{"fake-platform-service-token"});
}

TEST_F(ClientTest, TokenIsFetchedAgainOnceItsSecondIsReached) {
  Start({"core", "spm"});
  std::atomic<int64_t> now{std::time(nullptr)};
  fake_->Fixture("token", R"({"expiresAt":)" + std::to_string(now.load() + 2) + R"(,"accessToken":"t"})");
  Options opts;
  opts.now = [&now] { return now.load(); };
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
  EXPECT_EQ(fake_->Journal(kGetToken).size(), 3u);
}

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
    ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
    Build(Settings(c.type));
    grpc::Status st = Query();
    EXPECT_FALSE(st.ok()) << c.type;
    EXPECT_NE(st.error_message().find(c.text), std::string::npos) << st.error_message();
    EXPECT_TRUE(fake_->Journal(kQuery).empty());
    if (c.script.empty()) {
      EXPECT_TRUE(fake_->Journal().empty());
    }
    client_.reset();
  }
}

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
    if (!cfg.Metadata.empty()) cfg.Metadata["test"] = mark_;
    if (!c.core.empty()) {
      cfg.Services["core"].Metadata = c.core;
      cfg.Services["core"].Metadata["test"] = mark_;
    } else if (cfg.Metadata.empty()) {
      cfg.Metadata["test"] = mark_;
    }
    ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
    Build(cfg);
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
    FakePlatform second(mark_, {"core:zone=a"});
    ASSERT_TRUE(second.Ready());
    ASSERT_TRUE(dms::testing::WaitFor([&] {
      (void)Query();
      return !second.Journal(kQuery).empty();
    }));
  }
  // The second one is gone: every call reaches the first again.
  ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
  ASSERT_TRUE(dms::testing::WaitFor([&] { return Query().ok() && Query().ok(); }));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Query().ok());
}

TEST_F(ClientTest, AFlowCallNeverReachesFlowEngine) {
  Start({"flow-engine"});
  Build(Settings());
  auto stub = client_->FlowClient->GetFlowServiceClient();
  ASSERT_FALSE(stub.err);
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::api::QueryRequest req;
  ::api::Response resp;
  EXPECT_FALSE(stub.value()->Query(&cc, req, &resp).ok());
  EXPECT_TRUE(fake_->Journal().empty());
}

TEST_F(ClientTest, DeadlinesAreTheShorterOfCallerAndTimeout) {
  Start({"core"});
  {
    Config cfg = Settings();
    cfg.Timeout = 1;
    Build(cfg);
    fake_->Script(kQuery, R"({"delay_ms":3000})");
    EXPECT_EQ(Query().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/scripts", ""), 200);
    client_.reset();
  }
  ASSERT_EQ(HttpDo(fake_->Admin(), http::verb::delete_, "/journal", ""), 200);
  Config cfg = Settings();
  cfg.Timeout = 0;
  Build(cfg);
  ASSERT_TRUE(Query({{"x-request-project", "p1"}}, std::chrono::seconds(7)).ok());
  ASSERT_TRUE(Query({{"x-request-project", "p1"}}, std::chrono::hours(10)).ok());
  auto calls = fake_->Journal(kQuery);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_LE(calls[0]["timeout_ms"].get<int64_t>(), 7000);
  EXPECT_GT(calls[0]["timeout_ms"].get<int64_t>(), 5000);
  EXPECT_LE(calls[1]["timeout_ms"].get<int64_t>(), 121000);  // the wire rounds timeouts up
  EXPECT_GT(calls[1]["timeout_ms"].get<int64_t>(), 110000);
}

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
  EXPECT_EQ(client_->SpmClient->DialCount(), 1);
}

TEST_F(ClientTest, WaitersForADeadTokenServiceEndAtTheirDeadlines) {
  Start({"core"});
  fake_->Script(kGetToken, R"({"delay_ms":5000})");
  Config cfg = Settings();
  cfg.Timeout = 3;
  Build(cfg);
  std::vector<std::thread> threads;
  std::atomic<int> deadline_errors{0};
  std::mutex mu;
  std::vector<std::string> others;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      grpc::Status st = Query({{"x-request-project", "p1"}}, std::chrono::seconds(1));
      if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        ++deadline_errors;
      } else {
        std::lock_guard<std::mutex> g(mu);
        others.push_back(std::to_string(st.error_code()) + " " + st.error_message());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(deadline_errors.load(), 50) << (others.empty() ? "" : others.front());
  EXPECT_TRUE(fake_->Journal(kQuery).empty());
}

TEST_F(ClientTest, SecretsReachNoLog) {
  Start({"core"});
  fake_->Fixture("token", R"({"expiresAt":4102444800,"accessToken":"secret-token-)" + mark_ + R"("})");
  ::testing::internal::CaptureStderr();
  Build(Settings());
  const bool ok = Query({{"x-request-project", "p1"}, {"authorization", ""}}).ok();
  const bool user_ok = Query({{"x-request-project", "p1"}, {"authorization", "user-secret-" + mark_}}).ok();
  // A failing fetch too: its error text must not carry the keys either.
  fake_->Script(kGetToken, R"({"status":false,"info":"I","detail":"D"})");
  client_.reset();
  Build(Settings());
  const grpc::Status failed = Query();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(user_ok);
  EXPECT_NE(failed.error_message().find("响应不成功, I D"), std::string::npos) << failed.error_message();
  EXPECT_NE(log.find("grpc client context"), std::string::npos);
  EXPECT_NE(log.find("core grpc client cc"), std::string::npos);
  for (const std::string& secret : {"secret-token-" + mark_, "user-secret-" + mark_, "ak-" + mark_, "sk-" + mark_}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(failed.error_message().find(secret), std::string::npos) << secret;
  }
}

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

class ThrowingCredential final : public conn::PerRPCCredentials {
 public:
  Result<std::map<std::string, std::string>> GetRequestMetadata(std::string_view,
                                                                const std::multimap<std::string, std::string>&,
                                                                std::chrono::system_clock::time_point) override {
    throw std::runtime_error("boom");
  }
};

TEST_F(ClientTest, AFaultInTheCallChainFailsTheCallOnly) {
  Start({"core"});
  conn::Registry registry(*etcd_);
  conn::DialOptions opts;
  opts.creds.push_back(std::make_shared<ThrowingCredential>());
  auto cc = conn::CreateConn("core", Settings(), registry, opts);
  ASSERT_FALSE(cc.err) << cc.err.Text();
  auto stub = core::NewUserServiceClient(cc.value());
  grpc::ClientContext ctx;
  ::api::QueryRequest req;
  ::api::Response resp;
  grpc::Status st = stub->Query(&ctx, req, &resp);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_message().find("boom"), std::string::npos) << st.error_message();
  EXPECT_TRUE(fake_->Journal(kQuery).empty());
  (void)cc.value()->Close();
}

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
  EXPECT_FALSE(QueryOn(*core, {{"x-request-project", "p1"}}, std::chrono::seconds(20)).ok());
  EXPECT_EQ(core->DialCount(), 1);
}

TEST_F(ClientTest, ConstructionFailsWhenDiscoveryCannotRead) {
  (void)etcd_->Close();
  auto r = NewClient(*etcd_, Settings());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("grpc.Dial error: ", 0), 0u) << r.err.Text();
  EXPECT_FALSE(r.unchecked_value());
  etcd_ = nullptr;
}

}  // namespace
}  // namespace dms::apiclient

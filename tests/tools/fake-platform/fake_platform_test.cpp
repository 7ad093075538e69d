// fake-platform as its callers meet it: found through etcd, answering from fixtures and scripts, journaling every
// call, changed through its admin endpoint while it runs, and gone from etcd once stopped.
#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/api.pb.h"
#include "core/core.grpc.pb.h"
#include "dataService/ds.grpc.pb.h"
#include "driver/driver.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "report/report.grpc.pb.h"
#include "service/etcd/client.h"
#include "service/exec/tsan.h"
#include "service/json/json.h"
#include "spm/spm.grpc.pb.h"
#include "tests/support/child.h"
#include "tests/support/exchange.h"
#include "tests/support/servers.h"
#include "warning/warning.grpc.pb.h"

namespace dms {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using dms::testing::Child;
using Json = json::Value;

// Runs the fake-platform binary as a real process and talks to it as a client would. FakePlatform
// starts it with a mark of its own, discover finds the marked records in etcd, and dial opens a
// gRPC channel to the address found there. Scripts, fixtures and the journal go through the HTTP
// admin endpoint, whose address comes from the ready file. A test therefore has to check Ready(),
// or the channel from Start, before any other step. An unset environment variable reads as an
// empty string, which SetUp uses to require an etcd address.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

dms::testing::Answer httpDo(const std::string& hostport, http::verb verb, const std::string& target,
                            const std::string& body = {}) {
  return dms::testing::Exchange(hostport, verb, target, body);
}

// Expects one JSON object per line. Blank lines are skipped, so a cleared journal gives an empty
// list instead of a parse error.
std::vector<Json> journalLines(const std::string& admin) {
  std::vector<Json> out;
  std::istringstream in(httpDo(admin, http::verb::get, "/journal").body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// One fake-platform process registered in etcd, with a test mark in each instance's metadata.
class FakePlatform {
 public:
  // `journal`: a file name in the instance's directory to pass as --journal.
  explicit FakePlatform(std::vector<std::string> registers, const std::string& journal = "")
      : dir_(fs::temp_directory_path() / ("fake-platform-test-" + dms::testing::RandomSuffix())),
        mark_(dir_.filename()) {
    // Has to exist before the process starts, since the ready file, the output log and the
    // optional journal are all written into it.
    fs::create_directories(dir_);
    std::vector<std::string> args = {"--fixtures",         FIXTURE_DIR,    "--etcd",
                                     env("DMS_TEST_ETCD"), "--ready-file", (dir_ / "ready.json").string()};
    if (!journal.empty()) args.insert(args.end(), {"--journal", (dir_ / journal).string()});
    for (const auto& r : registers) {
      args.push_back("--register");
      // Adds the mark to the metadata part: "core" becomes "core:test=MARK", while
      // "core:zone=a,weight=3" already has a colon and becomes "core:zone=a,weight=3,test=MARK".
      args.push_back(r + (r.find(':') == std::string::npos ? ":" : ",") + "test=" + mark_);
    }
    child_ = std::make_unique<Child>(FAKE_PLATFORM_BINARY, args, dir_ / "output.log");
    // Also stops waiting when the process exits. On either early return ready_ stays null, which
    // is how Ready() reports the failed start.
    if (!dms::testing::WaitFor([&] { return fs::exists(dir_ / "ready.json") || !child_->Running(); })) return;
    if (!fs::exists(dir_ / "ready.json")) return;
    // Read as soon as the file exists, so the process must make it appear with its full content;
    // half a file would throw here.
    ready_ = Json::parse(dms::testing::ReadFile(dir_ / "ready.json"));
  }
  ~FakePlatform() {
    // Every run ends with a clean stop: deregistration, servers shut down, exit code 0.
    if (child_->Running()) {
      // Skipped for tests that have stopped the process themselves; they check the exit code on
      // their own.
      EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->Output();
    }
    // The process object goes first, then the directory that its log and journal lie in.
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool Ready() const { return ready_.is_object(); }
  std::string Output() const { return child_->Output(); }
  // Needs Ready(), since the address is read from the ready file. It is in the host:port form that
  // httpDo takes.
  std::string Admin() const { return ready_["admin"].get<std::string>(); }
  const std::string& Mark() const { return mark_; }
  const fs::path& Dir() const { return dir_; }
  Child& Process() { return *child_; }
  // Instances are listed in the order of the --register arguments, so index 0 is the first one
  // passed to the constructor.
  std::string InstanceId(size_t i) const { return ready_["instances"][i]["id"].get<std::string>(); }

  // The method brings its own leading slash: "/core.AppService/GetToken" is put to
  // "/script/core.AppService/GetToken". The steps are one JSON object or an array of them. A
  // failed ASSERT leaves only this helper, so the calling test records the failure and goes on.
  void Script(const std::string& method, const std::string& steps) {
    ASSERT_EQ(httpDo(Admin(), http::verb::put, "/script" + method, steps).status, 200);
  }

 private:
  // Has to be declared before mark_, which is made from its last component: members are
  // initialised in the order of declaration.
  fs::path dir_;
  std::string mark_;
  std::unique_ptr<Child> child_;
  Json ready_;
};

// The registration records of `name` whose metadata carries the mark, as etcd holds them.
std::vector<Json> discover(const std::string& name, const std::string& mark) {
  etcd::Config cfg;
  cfg.Endpoints = {env("DMS_TEST_ETCD")};
  cfg.DialTimeout = 10;
  auto c = etcd::New(Context::Background(), cfg);
  EXPECT_FALSE(c.err) << c.err.Text();
  std::vector<Json> out;
  if (c.err) return out;
  // The slash at the end keeps a name from matching longer ones: without it, "flow" would also
  // return the records of "flow-engine".
  auto r = c.value()->GetPrefix(Context::Background(), "/microservices/" + name + "/");
  EXPECT_FALSE(r.err) << r.err.Text();
  for (const auto& kv : r.value().Kvs) {
    Json rec = Json::parse(kv.Value);
    // The etcd server may hold records of other runs under the same name; only those with this
    // run's mark count.
    if (rec["metadata"].is_object() && rec["metadata"].value("test", "") == mark) {
      // Not part of the stored value. It is added last, so it also comes last when a test lists
      // the keys of the record.
      rec["key"] = kv.Key;
      out.push_back(rec);
    }
  }
  (void)c.value()->Close();
  return out;
}

// "grpc://host:port" of a registration record, dialled as a client of that service would.
std::shared_ptr<grpc::Channel> dial(const Json& rec) {
  for (const auto& ep : rec["endpoints"]) {
    const std::string s = ep.get<std::string>();
    if (s.rfind("grpc://", 0) == 0) return grpc::CreateChannel(s.substr(7), grpc::InsecureChannelCredentials());
  }
  // A record without a grpc endpoint gives a null channel, which the tests assert on before they
  // make a stub.
  return nullptr;
}

class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { DMS_REQUIRE_SERVER(env("DMS_TEST_ETCD").empty(), "DMS_TEST_ETCD not set"); }

  // One instance of `name`, found through etcd.
  std::shared_ptr<grpc::Channel> Start(const std::string& name = "core", const std::string& journal = "") {
    fake_ = std::make_unique<FakePlatform>(std::vector<std::string>{name}, journal);
    // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has a result. The null channel tells the test to stop.
    EXPECT_TRUE(fake_->Ready()) << fake_->Output();
    if (!fake_->Ready()) return nullptr;
    auto recs = discover(name, fake_->Mark());
    EXPECT_EQ(recs.size(), 1u);
    if (recs.size() != 1) return nullptr;
    return dial(recs[0]);
  }

  // A gRPC call has no deadline unless one is set, so a process that never answers would block the
  // test. A ClientContext serves a single call, which is why the tests make a new one each time.
  static void WithDeadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + dms::testing::kGuard);
  }

  // Held by the fixture so that the process lives through the test body; its destructor then
  // checks for the clean stop.
  std::unique_ptr<FakePlatform> fake_;
};

TEST_F(FakePlatformTest, RegistersInTheRecordLayoutAndDeregistersOnStop) {
  FakePlatform fake({"core:zone=a,weight=3", "core", "flow-engine"});
  ASSERT_TRUE(fake.Ready()) << fake.Output();
  auto core = discover("core", fake.Mark());
  ASSERT_EQ(core.size(), 2u);
  // Records come back from etcd without regard to the order of registration, so the instance with
  // zone and weight is looked up by its id.
  std::map<std::string, Json> by_id;
  for (const auto& r : core) by_id[r["id"].get<std::string>()] = r;
  const Json& first = by_id.at(fake.InstanceId(0));
  EXPECT_EQ(first["key"], "/microservices/core/" + fake.InstanceId(0));
  EXPECT_EQ(first["name"], "core");
  EXPECT_EQ(first["version"], "");
  // Metadata values are strings: weight=3 on the command line is stored as "3", not as a number.
  EXPECT_EQ(first["metadata"], Json({{"test", fake.Mark()}, {"weight", "3"}, {"zone", "a"}}));
  ASSERT_EQ(first["endpoints"].size(), 1u);
  EXPECT_EQ(first["endpoints"][0].get<std::string>().rfind("grpc://127.0.0.1:", 0), 0u);
  // The record's keys in the order the service itself writes them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // The order can be compared because Json keeps keys as they were read. The last one, "key", was
  // added by discover.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "metadata", "endpoints", "key"}));
  EXPECT_EQ(discover("flow-engine", fake.Mark()).size(), 1u);
  // The name is the beginning of "flow-engine", which is registered, so this shows that the lookup
  // goes by whole names.
  EXPECT_TRUE(discover("flow", fake.Mark()).empty());

  EXPECT_EQ(fake.Process().Stop(SIGTERM), 0);
  // The stop has returned, so the records must be gone already; this does not wait for a lease to
  // run out.
  EXPECT_TRUE(discover("core", fake.Mark()).empty());
  EXPECT_TRUE(discover("flow-engine", fake.Mark()).empty());
}

TEST_F(FakePlatformTest, ScriptedRepliesInSequenceThenTheLastOneStays) {
  auto ch = Start();
  ASSERT_TRUE(ch);
  // The first step is a failure reply with a null result, which has to arrive as an empty field.
  // The second gives an object, which arrives as its JSON text.
  fake_->Script("/core.AppService/GetToken",
                R"([{"status": false, "code": 400, "info": "bad key", "detail": "ak unknown", "result": null},
                    {"result": {"accessToken": "t2", "expiresAt": 5}, "count": 7}])");
  auto stub = core::AppService::NewStub(ch);
  const auto call = [&] {
    grpc::ClientContext ctx;
    WithDeadline(ctx);
    ctx.AddMetadata("x-request-project", "p1");
    api::TokenRequest req;
    req.set_ak("ak");
    req.set_sk("sk");
    api::Response res;
    grpc::Status st = stub->GetToken(&ctx, req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  };
  api::Response r1 = call();
  EXPECT_FALSE(r1.status());
  EXPECT_EQ(r1.code(), 400);
  EXPECT_EQ(r1.info(), "bad key");
  EXPECT_EQ(r1.detail(), "ak unknown");
  EXPECT_TRUE(r1.result().empty());
  // There are two steps and three calls: the second call uses up the last step and the third gets
  // it again.
  for (int i = 0; i < 2; ++i) {
    api::Response r = call();
    EXPECT_TRUE(r.status());
    EXPECT_EQ(r.count(), 7);
    EXPECT_EQ(Json::parse(r.result()), Json({{"accessToken", "t2"}, {"expiresAt", 5}}));
  }

  // Without a script the token fixture answers.
  ASSERT_EQ(httpDo(fake_->Admin(), http::verb::delete_, "/scripts").status, 200);
  // Deleting the scripts also drops the step that was being repeated, so this call no longer
  // answers "t2".
  api::Response r4 = call();
  EXPECT_TRUE(r4.status());
  EXPECT_EQ(Json::parse(r4.result())["accessToken"], "fake-platform-service-token");
}

TEST_F(FakePlatformTest, JournalKeepsMetadataPairsDeadlineAndRequest) {
  auto ch = Start();
  ASSERT_TRUE(ch);
  auto stub = core::TableDataService::NewStub(ch);
  grpc::ClientContext ctx;
  WithDeadline(ctx);
  ctx.AddMetadata("x-request-project", "p1");
  ctx.AddMetadata("authorization", "tok");
  ctx.AddMetadata("x-dup", "second-sent-first");
  ctx.AddMetadata("x-dup", "sent-second");
  core::QueryDataRequest req;
  req.set_table("t1");
  // The fixture's rows are really filtered: the reply holds the single row r2, whose name is
  // checked below.
  req.set_query(R"({"filter":{"id":"r2"}})");
  api::Response res;
  ASSERT_TRUE(stub->Query(&ctx, req, &res).ok());
  EXPECT_EQ(res.count(), 1);
  EXPECT_EQ(Json::parse(res.result())[0]["name"], "Pump 2");

  auto lines = journalLines(fake_->Admin());
  ASSERT_EQ(lines.size(), 1u);
  const Json& l = lines[0];
  EXPECT_EQ(l["method"], "/core.TableDataService/Query");
  EXPECT_EQ(l["instance"]["id"], fake_->InstanceId(0));
  // Only the pairs set above are compared, since gRPC can send pairs of its own. The journal keeps
  // metadata as a list of [key, value] pairs because an object could not hold x-dup twice.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& p : l["metadata"]) {
    const std::string k = p[0].get<std::string>();
    if (k == "x-request-project" || k == "authorization" || k == "x-dup") ours.emplace_back(k, p[1].get<std::string>());
  }
  // A gRPC client sends its pairs ordered by key, the values of one key in the order they were added.
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"authorization", "tok"},
                                                                    {"x-dup", "second-sent-first"},
                                                                    {"x-dup", "sent-second"},
                                                                    {"x-request-project", "p1"}}));
  ASSERT_TRUE(l["timeout_ms"].is_number());
  EXPECT_GT(l["timeout_ms"].get<int64_t>(), 0);
  // Up to the caller's 30 s and a little over: gRPC turns the wall-clock deadline into its own clock's and rounds
  // the timeout up as it sends it, which on a loaded machine has given a tenth of a second more.
  EXPECT_LE(l["timeout_ms"].get<int64_t>(), 31000);
  EXPECT_TRUE(l["deadline"].is_string());
  // Bytes fields as their text.
  EXPECT_EQ(l["request"], Json({{"table", "t1"}, {"query", R"({"filter":{"id":"r2"}})"}}));
  EXPECT_EQ(l["answer"]["status"], true);

  // Emptied so that the single line expected further down can only be the call without a deadline.
  ASSERT_EQ(httpDo(fake_->Admin(), http::verb::delete_, "/journal").status, 200);
  EXPECT_TRUE(journalLines(fake_->Admin()).empty());
  // A call without a deadline says so.
  grpc::ClientContext bare;
  api::Response res2;
  ASSERT_TRUE(stub->Query(&bare, req, &res2).ok());
  lines = journalLines(fake_->Admin());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["timeout_ms"].is_null());
  EXPECT_TRUE(lines[0]["metadata"].is_array());
}

// Lines are written out off the calls' path: a reader still sees every call made before it asked, numbered in
// order, and the file holds them all by the time the process has stopped, the cleared ones included.
TEST_F(FakePlatformTest, JournalFileAndReadersSeeEveryCall) {
  auto ch = Start("core", "journal.jsonl");
  ASSERT_TRUE(ch);
  auto stub = core::TableDataService::NewStub(ch);
  // Makes threads times each calls and returns once all have been answered, so a journal read
  // after it comes later than every one of them. The threads share the stub, but each call has its
  // own context.
  const auto calls = [&](int threads, int each) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          grpc::ClientContext ctx;
          WithDeadline(ctx);
          core::QueryDataRequest req;
          req.set_table("t1");
          api::Response res;
          EXPECT_TRUE(stub->Query(&ctx, req, &res).ok());
        }
      });
    }
    for (auto& t : ts) t.join();
  };
  // Keeps the order in which the lines were read. Comparing it with upTo(n), which is 1 to n,
  // catches a lost call, a doubled one and a wrong order at once.
  const auto seqs = [](const std::vector<Json>& lines) {
    std::vector<int64_t> out;
    for (const auto& l : lines) out.push_back(l["seq"].get<int64_t>());
    return out;
  };
  const auto upTo = [](int64_t n) {
    std::vector<int64_t> out;
    for (int64_t i = 1; i <= n; ++i) out.push_back(i);
    return out;
  };
  // Reads the file directly, without asking the admin endpoint, since that request would flush the
  // file and hide lines not yet written.
  const auto fileLines = [&] {
    std::vector<Json> out;
    std::istringstream in(dms::testing::ReadFile(fake_->Dir() / "journal.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  };

  // 4 threads with 25 calls each make the 100 lines expected here.
  calls(4, 25);
  EXPECT_EQ(seqs(journalLines(fake_->Admin())), upTo(100));
  // A read also flushes the file.
  EXPECT_EQ(seqs(fileLines()), upTo(100));

  ASSERT_EQ(httpDo(fake_->Admin(), http::verb::delete_, "/journal").status, 200);
  calls(2, 10);
  const std::vector<Json> after = journalLines(fake_->Admin());
  ASSERT_EQ(after.size(), 20u);
  // Clearing empties what a reader gets but does not restart the numbers: the 2 times 10 calls
  // after it run from 101 to 120.
  EXPECT_EQ(after.front()["seq"], 101);
  EXPECT_EQ(after.back()["seq"], 120);

  // No admin read follows these calls, so it is left to the stop to bring them to the file. With
  // the 100 cleared lines and the 20 after them the file ends at 125.
  calls(1, 5);
  EXPECT_EQ(fake_->Process().Stop(SIGTERM), 0);
  EXPECT_EQ(seqs(fileLines()), upTo(125));
}

TEST_F(FakePlatformTest, AdminSwapsAFixtureBetweenTwoCalls) {
  auto ch = Start();
  ASSERT_TRUE(ch);
  auto stub = core::TableSchemaService::NewStub(ch);
  const auto get = [&] {
    grpc::ClientContext ctx;
    WithDeadline(ctx);
    api::GetOrDeleteRequest req;
    req.set_id("t1");
    api::Response res;
    EXPECT_TRUE(stub->Get(&ctx, req, &res).ok());
    return res;
  };
  api::Response before = get();
  ASSERT_TRUE(before.status());
  EXPECT_EQ(Json::parse(before.result())["title"], "Pumps");

  ASSERT_EQ(httpDo(fake_->Admin(), http::verb::put, "/fixtures/tables", R"([{"id": "t1", "title": "Renamed"}])").status,
            200);
  api::Response after = get();
  ASSERT_TRUE(after.status());
  // The whole reply is compared, which shows that the put replaced the fixture: nothing but id and
  // title is left of the old table.
  EXPECT_EQ(Json::parse(after.result()), Json({{"id", "t1"}, {"title", "Renamed"}}));
  EXPECT_EQ(Json::parse(httpDo(fake_->Admin(), http::verb::get, "/fixtures/tables").body)[0]["title"], "Renamed");

  // Not JSON: refused, the fixture stays.
  EXPECT_EQ(httpDo(fake_->Admin(), http::verb::put, "/fixtures/tables", "[{").status, 400);
  // The call itself is repeated after the refused put, so the check covers what callers get and
  // not just the admin answer.
  EXPECT_EQ(Json::parse(get().result())["title"], "Renamed");
  // An id the fixture lacks is a failure reply, not a gRPC error.
  ASSERT_EQ(httpDo(fake_->Admin(), http::verb::put, "/fixtures/tables", "[]").status, 200);
  api::Response missing = get();
  EXPECT_FALSE(missing.status());
  // The call still succeeds at gRPC level, as get checks; the 404 is in the body of the reply.
  EXPECT_EQ(missing.code(), 404);
}

TEST_F(FakePlatformTest, FixturesAnswerTheMethodsTheServiceUses) {
  auto ch = Start();
  ASSERT_TRUE(ch);
  {
    auto stub = core::TableSchemaService::NewStub(ch);
    grpc::ClientContext ctx;
    WithDeadline(ctx);
    core::GetDeviceRequest req;
    req.set_driver("modbus");
    req.set_group("g1");
    api::Response res;
    // Both conditions are sent in one request; the answer is the table t1 with its two matching
    // devices, not a list of bare devices.
    ASSERT_TRUE(stub->QueryDeviceByDriverAndGroup(&ctx, req, &res).ok());
    Json tables = Json::parse(res.result());
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0]["id"], "t1");
    EXPECT_EQ(tables[0]["devices"].size(), 2u);
    EXPECT_EQ(tables[0]["device"]["commands"][0]["name"], "start");
  }
  {
    auto stub = core::TableDataService::NewStub(ch);
    grpc::ClientContext ctx;
    WithDeadline(ctx);
    core::UpdateDataRequest req;
    req.set_table("t1");
    req.set_id("r1");
    req.set_data(R"({"pressure": 3})");
    api::Response res;
    ASSERT_TRUE(stub->Update(&ctx, req, &res).ok());
    EXPECT_EQ(Json::parse(res.result())["pressure"], 3);
    // A second context, because a ClientContext cannot be used for another call.
    grpc::ClientContext ctx2;
    WithDeadline(ctx2);
    core::GetOrDeleteDataRequest get;
    get.set_table("t1");
    get.set_id("r1");
    ASSERT_TRUE(stub->Get(&ctx2, get, &res).ok());
    // The update changed the running process and not just its reply: a later read gives the new
    // pressure, and the name that was not sent is still there.
    EXPECT_EQ(Json::parse(res.result())["pressure"], 3);
    EXPECT_EQ(Json::parse(res.result())["name"], "Pump 1");
  }
  {
    auto stub = core::UserService::NewStub(ch);
    grpc::ClientContext ctx;
    WithDeadline(ctx);
    api::QueryRequest req;
    api::Response res;
    ASSERT_TRUE(stub->Query(&ctx, req, &res).ok());
    EXPECT_EQ(res.count(), 1);
    EXPECT_EQ(Json::parse(res.result())[0]["id"], "u1");
  }
}

TEST_F(FakePlatformTest, EveryUnaryMethodOfTheProtocolFilesAnswers) {
  auto ch = Start();
  ASSERT_TRUE(ch);
  // Keeps every protocol file in the test binary, so the pool below knows it.
  for (const auto* t : {&descriptor_table_core_2fcore_2eproto, &descriptor_table_spm_2fspm_2eproto,
                        &descriptor_table_dataService_2fds_2eproto, &descriptor_table_engine_2fengine_2eproto,
                        &descriptor_table_flow_2fflow_2eproto, &descriptor_table_report_2freport_2eproto,
                        &descriptor_table_warning_2fwarning_2eproto, &descriptor_table_driver_2fdriver_2eproto}) {
    ASSERT_NE(t, nullptr);
  }
  // Sends and receives raw bytes for a method given by its path, so one loop can call methods
  // whose request types differ.
  grpc::GenericStub generic(ch);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  int calls = 0;
  for (const char* file : {"core/core.proto", "spm/spm.proto", "dataService/ds.proto", "engine/engine.proto",
                           "flow/flow.proto", "report/report.proto", "warning/warning.proto", "driver/driver.proto"}) {
    const auto* fd = pool->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    for (int s = 0; s < fd->service_count(); ++s) {
      for (int m = 0; m < fd->service(s)->method_count(); ++m) {
        const auto* md = fd->service(s)->method(m);
        // Streaming methods need another form of call and have tests of their own below.
        if (md->client_streaming() || md->server_streaming()) continue;
        const std::string path = "/" + fd->service(s)->full_name() + "/" + md->name();
        grpc::ClientContext ctx;
        WithDeadline(ctx);
        // Zero bytes decode as a message with no field set, so the same request fits every method.
        grpc::Slice empty;
        grpc::ByteBuffer req(&empty, 1), res;
        grpc::Status st;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        // Belongs with the TsanAcquire at the start of the callback; both have to name the same
        // address.
        exec::TsanRelease(&ctx);
        // The callback runs on a thread of gRPC and refers to the locals of this loop round, so
        // the round must not end before done has been seen.
        generic.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &res, [&](grpc::Status s2) {
          exec::TsanAcquire(&ctx);
          std::lock_guard<std::mutex> g(mu);
          st = s2;
          done = true;
          // Notified with the mutex held. Otherwise the waiting thread could see done, finish the
          // round and destroy the condition variable before this call is made.
          cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return done; });
        EXPECT_TRUE(st.ok()) << path << ": " << st.error_message();
        // A ByteBuffer may hold its bytes in several slices, so they are joined before parsing.
        std::vector<grpc::Slice> slices;
        std::string bytes;
        if (res.Dump(&slices).ok()) {
          for (const auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
        }
        // The reply type is known only from the descriptor, so an empty message of it is made at
        // run time; parsing shows that the bytes decode as what the method declares.
        const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(md->output_type());
        std::unique_ptr<google::protobuf::Message> reply(proto->New());
        EXPECT_TRUE(reply->ParseFromString(bytes)) << path;
        ++calls;
      }
    }
  }
  // Keeps the test from passing on too little: if the files came up without services, the loops
  // would run through without a single check.
  EXPECT_GT(calls, 100);
  // Unscripted and without a fixture: status true with {}.
  auto lines = journalLines(fake_->Admin());
  bool seen = false;
  for (const auto& l : lines) {
    if (l["method"] == "/report.ReportService/Create") {
      seen = true;
      EXPECT_EQ(l["answer"], Json({{"status", true}, {"result", "{}"}}));
    }
  }
  EXPECT_TRUE(seen);

  // A method of no protocol file, and a request that does not decode.
  for (const auto& [path, body, want] : std::vector<std::tuple<std::string, std::string, grpc::StatusCode>>{
           {"/nope.Service/Method", "", grpc::StatusCode::UNIMPLEMENTED},
           {"/core.TableDataService/Get", std::string("\xff\xff\xff", 3), grpc::StatusCode::INVALID_ARGUMENT}}) {
    grpc::ClientContext ctx;
    WithDeadline(ctx);
    // The three 0xFF bytes cannot be decoded: each has the bit set that says the number goes on,
    // and the input ends before it does.
    grpc::Slice slice(body);
    grpc::ByteBuffer req(&slice, 1), res;
    // The future waits for the callback, so ctx and the buffers stay alive until the call has
    // ended.
    std::promise<grpc::Status> done;
    exec::TsanRelease(&ctx);
    generic.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &res, [&](grpc::Status s2) {
      exec::TsanAcquire(&ctx);
      done.set_value(s2);
    });
    EXPECT_EQ(done.get_future().get().error_code(), want) << path;
  }
}

TEST_F(FakePlatformTest, FlowEngineRunAnswersTheScriptedJob) {
  auto ch = Start("flow-engine");
  ASSERT_TRUE(ch);
  // The reply of Run has a field "job" of its own, so the script names that field directly and has
  // no status or result.
  fake_->Script("/engine.EngineService/Run", R"({"job": "job-7"})");
  auto stub = engine::EngineService::NewStub(ch);
  grpc::ClientContext ctx;
  WithDeadline(ctx);
  ctx.AddMetadata("x-request-project", "p1");
  engine::RunRequest req;
  req.set_projectid("p1");
  req.set_config("[]");
  req.set_element(R"({"id":"f1","type":"command"})");
  engine::RunResponse res;
  ASSERT_TRUE(stub->Run(&ctx, req, &res).ok());
  EXPECT_EQ(res.job(), "job-7");
  auto lines = journalLines(fake_->Admin());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["request"]["element"], R"({"id":"f1","type":"command"})");
  // The journal spells the field projectId although the setter is set_projectid: protoc writes C++
  // accessor names in lower case.
  EXPECT_EQ(lines[0]["request"]["projectId"], "p1");
}

TEST_F(FakePlatformTest, ScriptedGrpcStatusAndProxyFields) {
  auto ch = Start("data-service");
  ASSERT_TRUE(ch);
  // The first step fills fields of the reply, the second ends the call with a gRPC status instead
  // of a reply.
  fake_->Script("/dataService.DataService/Proxy",
                R"([{"http_code": 500, "headers": {"Content-Type": ["text/plain"]}, "result": "\"down\""},
                    {"grpc_code": "UNAVAILABLE", "grpc_message": "gone"}])");
  auto stub = dataService::DataService::NewStub(ch);
  dataService::Request req;
  req.set_key("k1");
  req.set_data(R"({"a":1})");
  {
    grpc::ClientContext ctx;
    WithDeadline(ctx);
    dataService::ProxyResponse res;
    ASSERT_TRUE(stub->Proxy(&ctx, req, &res).ok());
    // The step does not set status, and it comes back true. The 500 is a field of the reply and
    // does not make the call fail.
    EXPECT_TRUE(res.status());
    EXPECT_EQ(res.http_code(), 500);
    EXPECT_EQ(Json::parse(res.headers()), Json({{"Content-Type", {"text/plain"}}}));
    // A result given as a string is passed on as it is, with its inner quotes and without being
    // encoded once more.
    EXPECT_EQ(res.result(), "\"down\"");
  }
  grpc::ClientContext ctx;
  WithDeadline(ctx);
  dataService::ProxyResponse res;
  grpc::Status st = stub->Proxy(&ctx, req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "gone");
  // Unknown status names are refused by the admin endpoint.
  EXPECT_EQ(
      httpDo(fake_->Admin(), http::verb::put, "/script/dataService.DataService/Proxy", R"({"grpc_code": "SOMETIMES"})")
          .status,
      400);
}

TEST_F(FakePlatformTest, DelayedReplyEndsAtTheCallersDeadlineAndStopStillEndsCleanly) {
  auto ch = Start("flow");
  ASSERT_TRUE(ch);
  // Ten minutes, far beyond the deadlines of both calls, so neither can end because the delay is
  // over.
  fake_->Script("/flow.FlowService/Query", R"({"delay_ms": 600000})");
  auto stub = flow::FlowService::NewStub(ch);
  grpc::ClientContext ctx;
  // Short on purpose instead of WithDeadline, because here the deadline itself is what ends the
  // call.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  api::QueryRequest req;
  api::Response res;
  EXPECT_EQ(stub->Query(&ctx, req, &res).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // A second delayed call still waits when the process is stopped.
  grpc::ClientContext ctx2;
  WithDeadline(ctx2);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status st2;
  exec::TsanRelease(&ctx2);
  // Started without waiting, so that the process can be stopped while the call is open. The
  // context, request, reply and locals have to live until the callback has run, which the wait at
  // the end sees to.
  stub->async()->Query(&ctx2, &req, &res, [&](grpc::Status s) {
    exec::TsanAcquire(&ctx2);
    std::lock_guard<std::mutex> g(mu);
    st2 = s;
    done = true;
    cv.notify_all();
  });
  // Two lines mean that the second call has reached the server. A delayed call is thus journaled
  // before its reply, and without this wait the stop could come before the call.
  ASSERT_TRUE(dms::testing::WaitFor([&] { return journalLines(fake_->Admin()).size() == 2; }));
  EXPECT_EQ(fake_->Process().Stop(SIGTERM), 0);
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  // Only a failure is required, not a certain code.
  EXPECT_FALSE(st2.ok());
}

TEST_F(FakePlatformTest, BackupDownloadStreamsChunksAndFailsAfterK) {
  auto ch = Start();
  ASSERT_TRUE(ch);
  auto stub = core::BackupService::NewStub(ch);
  const std::string file = dms::testing::ReadFile(fs::path(FIXTURE_DIR) / "backups" / "b1");
  // The chunk counts below rest on this size: 480 bytes in chunks of 100 make four full ones and
  // one of 80.
  ASSERT_EQ(file.size(), 480u);
  const auto download = [&](const std::string& id, std::vector<std::string>& chunks) {
    grpc::ClientContext ctx;
    WithDeadline(ctx);
    ctx.AddMetadata("password", "pw");
    ctx.AddMetadata("id", id);
    api::GetOrDeleteRequest req;
    req.set_id(id);
    auto reader = stub->Download(&ctx, req);
    core::DownloadFileResponse chunk;
    while (reader->Read(&chunk)) chunks.push_back(chunk.data());
    // Read returns false both at the end of the stream and on an error; only the status from
    // Finish tells them apart.
    return reader->Finish();
  };

  // One step per download: the first runs to the end, the second breaks off after two chunks.
  fake_->Script("/core.BackupService/Download", R"([{"chunk_size": 100}, {"chunk_size": 100, "fail_after": 2}])");
  std::vector<std::string> chunks;
  ASSERT_TRUE(download("b1", chunks).ok());
  ASSERT_EQ(chunks.size(), 5u);
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, file);

  chunks.clear();
  grpc::Status st = download("b1", chunks);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  // An ASSERT, since the next line reads both chunks by index. They are the first 200 bytes of the
  // file, so what was sent before the failure still arrives.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0] + chunks[1], file.substr(0, 200));

  auto lines = journalLines(fake_->Admin());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["chunks"], Json({100, 100, 100, 100, 80}));
  EXPECT_EQ(lines[1]["chunks"], Json({100, 100}));
  EXPECT_EQ(lines[0]["request"], Json({{"id", "b1"}}));

  // A backup put through the admin endpoint; unknown ids and ids that would leave the fixture directory are not
  // found.
  ASSERT_EQ(httpDo(fake_->Admin(), http::verb::put, "/backups/b2", "tiny").status, 200);
  // The last step would stay in force with its chunk size and its failure, so it is removed before
  // the plain downloads.
  ASSERT_EQ(httpDo(fake_->Admin(), http::verb::delete_, "/scripts").status, 200);
  chunks.clear();
  ASSERT_TRUE(download("b2", chunks).ok());
  EXPECT_EQ(chunks, std::vector<std::string>{"tiny"});
  for (const char* id : {"nope", "../tables.json", ".hidden"}) {
    chunks.clear();
    EXPECT_EQ(download(id, chunks).error_code(), grpc::StatusCode::NOT_FOUND) << id;
    EXPECT_TRUE(chunks.empty());
  }
}

TEST_F(FakePlatformTest, BackupUploadCollectsChunksAndAnswersFromTheScript) {
  auto ch = Start();
  ASSERT_TRUE(ch);
  auto stub = core::BackupService::NewStub(ch);
  fake_->Script("/core.BackupService/Upload", R"({"status": false, "code": 500, "info": "disk full"})");
  grpc::ClientContext ctx;
  WithDeadline(ctx);
  ctx.AddMetadata("password", "pw");
  api::Response res;
  // The reply is handed over here but is filled in only by the time Finish returns, so it is not
  // read before that.
  auto writer = stub->Upload(&ctx, &res);
  // The empty part checks that a message without data still counts as a chunk and adds nothing to
  // the stored file.
  for (const char* part : {"abc", "", "defgh"}) {
    core::UploadFileRequest chunk;
    chunk.set_data(part);
    ASSERT_TRUE(writer->Write(chunk));
  }
  // Tells the server that no more chunks will come, so that it can send its one reply.
  ASSERT_TRUE(writer->WritesDone());
  ASSERT_TRUE(writer->Finish().ok());
  EXPECT_FALSE(res.status());
  EXPECT_EQ(res.code(), 500);
  EXPECT_EQ(res.info(), "disk full");

  auto lines = journalLines(fake_->Admin());
  ASSERT_EQ(lines.size(), 1u);
  // Sizes of the messages as they travelled: field tag and length, then the bytes.
  EXPECT_EQ(lines[0]["chunks"], Json({5, 0, 7}));
  // The journal line gives the number under which the admin endpoint keeps the joined bytes of
  // this upload.
  const int64_t index = lines[0]["upload"].get<int64_t>();
  EXPECT_EQ(httpDo(fake_->Admin(), http::verb::get, "/uploads/" + std::to_string(index)).body, "abcdefgh");
}

TEST_F(FakePlatformTest, DriverStreamsAreReadUntilTheClientCloses) {
  auto ch = Start("driver");
  ASSERT_TRUE(ch);
  auto stub = driver::DriverService::NewStub(ch);
  grpc::ClientContext ctx;
  WithDeadline(ctx);
  auto stream = stub->RunStream(&ctx);
  driver::RunResult r;
  r.set_request("req-1");
  ASSERT_TRUE(stream->Write(r));
  // Has to come before the Read below: the server reads until the client closes its side, so the
  // Read would otherwise wait for the deadline.
  ASSERT_TRUE(stream->WritesDone());
  driver::RunRequest in;
  // The roles are turned round here: the client sends results and would read requests. None is
  // sent, so the first Read reports the end of the stream, and Finish shows that it was a normal
  // one.
  EXPECT_FALSE(stream->Read(&in));
  EXPECT_TRUE(stream->Finish().ok());
  auto lines = journalLines(fake_->Admin());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"], "/driver.DriverService/RunStream");
  EXPECT_EQ(lines[0]["chunks"].size(), 1u);
  // Besides the chunk sizes, the journal holds the decoded messages of this stream in "messages".
  EXPECT_EQ(lines[0]["messages"][0]["request"], "req-1");
}

}  // namespace
}  // namespace dms

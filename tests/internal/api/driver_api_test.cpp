// The connected-driver routes through the route table: reload, list, schema and debug, over the driver object with
// in-memory rows and tables and one simulated instance on loopback.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/grpc/provider/provider.h"
#include "internal/router/router.h"
#include "internal/wire/pool_runner.h"
#include "internal/wire/provider_adapters.h"
#include "tests/internal/api/refusing_ports.h"
#include "tests/internal/grpc/provider/pooled_row_reads.h"
#include "tests/internal/grpc/provider/refusing_callers.h"
#include "tools/driver-sim/instance.h"
#include "tools/driver-sim/script.h"

namespace dms::api {
namespace {

namespace http = boost::beast::http;
namespace sim = tools::driversim;
namespace prov = internal::provider;
using namespace std::chrono_literals;

// Polls every 2 ms until pred holds. The last call after the deadline counts a condition that came
// true during the final sleep.
bool eventually(const std::function<bool()>& pred) {
  const auto end = Clock::now() + 30s;  // only against hangs
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Instance rows by "project/group". The lock is there because a lookup may come from another
// thread than the one on which the test sets rows.
class Instances : public bll::InstanceQuerier {
 public:
  Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const Context&, const std::string& project,
                                                                  const std::string& group) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = groups.find(project + "/" + group);
    // The reload and debug routes pass this error on unchanged, so the tests look for 130030027
    // whenever a group has no entry.
    if (it == groups.end()) return errors::New400Response(130030027, "未查到对应的驱动实例");
    return it->second;
  }
  // Gives the whole group back and picks nothing, so choosing among the rows is left to the driver
  // object.
  Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(const Context& ctx,
                                                                              const std::string& project,
                                                                              const std::string& group) override {
    return QueryInstance(ctx, project, group);
  }
  std::mutex mu;
  std::map<std::string, std::vector<entity::DriverInstanceSchema>> groups;  // guarded by mu
};

// One table, t1, for whatever project and group is asked; it is the table whose route the reload
// test looks up.
class Tables : public bll::TableQuerier {
 public:
  Result<std::vector<bll::TableSchema>> QueryTableSchemaDeviceByDriverAndGroup(const Context&, const std::string&,
                                                                               const std::string&,
                                                                               const std::string&) override {
    bll::TableSchema t;
    t.ID = "t1";
    return std::vector<bll::TableSchema>{t};
  }
};

// Finds a "modbus" row for every id, so an instance may connect without a row set up for it first.
// The type matches the identity used in connect and the rows made by setRows.
class Rows : public prov::InstanceReader {
 public:
  Result<std::optional<prov::InstanceRow>> GetInstance(const Context&, const std::string&,
                                                       const std::string&) override {
    return std::optional<prov::InstanceRow>(prov::InstanceRow{"modbus", ""});
  }
};

// raw is kept beside the parsed body because the schema answer is JavaScript, and because some
// answers are compared byte for byte.
struct Answer {
  int status;
  std::string contentType;
  std::string raw;
  json::Value body;
};

// Two ways lead to the same driver object: HTTP requests run in-process through engine_, while the
// simulated instance reaches it over a real gRPC server on loopback. A test can thus connect an
// instance and see the effect in the routes.
class DriverApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.DriverAPI = &api_;
    EXPECT_FALSE(router_.Register(engine_));

    provider_ = std::make_unique<prov::DriverProvider>(
        prov::Deps{
            .Service = &driver_.Service, .Errors = &driver_.Errors, .Reloader = &reloader_, .Rows = &rowReads_.reads},
        auther_, commands_);
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port. port_ is filled in by BuildAndStart, so the
    // channel address can only be put together after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The handler is kept in a member declared before server_, so that it is destroyed after the
    // server that calls it.
    handler_ = apiclient::driver::RegisterDriverServiceServer(b, provider_.get());
    server_ = b.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = ::driver::DriverService::NewStub(channel_);
  }
  void TearDown() override {
    // Order matters: the instance is cancelled, its outstanding work is waited for, and only then
    // is it freed. The scheduler stops last, as the instance was given a pointer to it. A test
    // that never connected has no instance here.
    if (sim_) sim_->Cancel();
    (void)pending_.Wait(Context::WithTimeout(Context::Background(), 30s).first);
    sim_.reset();
    // Calls still open after the two seconds are cancelled, so a stream left open cannot hang the
    // teardown.
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
    sched_.Stop();
  }

  // Connects instance `id` of project p1, answering from `script`.
  void connect(const std::string& id, const std::string& script) {
    Result<sim::Script> s = sim::Script::Parse(script);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(s.err) << s.err.Text();
    // Moved into a member because the instance keeps a pointer to the script and answers from it
    // long after connect has returned.
    script_ = std::move(s.value());
    sim::InstanceOptions o;
    // The list route shows the second and third values as id and name: modbus and Modbus TCP.
    o.identity = {"p1", "modbus", "Modbus TCP", id};
    o.script = &script_;
    o.scheduler = &sched_;
    o.counters = &counters_;
    o.pending = &pending_;
    sim_ = std::make_unique<sim::Instance>(stub_.get(), std::move(o));
    sim_->Start();
    // Waits until the service holds all six streams of the instance. They need not arrive
    // together, and a request sent before its stream is there would find nothing to send on.
    ASSERT_TRUE(eventually([&] {
      auto e = driver_.Service.GetServiceById(id);
      return !e.err && e.value()->GetSchemaStreamServer() && e.value()->GetStartStreamServer() &&
             e.value()->GetRunStreamServer() && e.value()->GetWriteTagStreamServer() &&
             e.value()->GetBatchRunStreamServer() && e.value()->GetDebugStreamServer();
    }));
  }

  // An empty project leaves the header out. No token is sent, as these routes are tested without
  // one.
  Answer Do(http::verb method, const std::string& target, const std::string& body = "",
            const std::string& project = "p1") {
    httpx::Request req{method, target, 11};
    if (!project.empty()) req.set("x-request-project", project);
    req.body() = body;
    httpx::Ctx c(std::move(req), Context());
    engine_.ServeHTTP(c);
    c.WaitAnswer();
    Answer a{c.StatusCode(), std::string(c.Res()[http::field::content_type]), c.Res().body(), json::Value()};
    a.body = json::Value::parse(a.raw, nullptr, false);
    return a;
  }

  // Replaces all rows of key, which is "project/group"; each row uses its id as its name too.
  void setRows(const std::string& key, std::vector<std::string> ids, bool disableFirst = false) {
    std::vector<entity::DriverInstanceSchema> rows;
    for (const auto& id : ids) {
      entity::DriverInstanceSchema r;
      r.ID = id;
      r.Name = id;
      r.DriverType = "modbus";
      r.RunMode = "one";
      r.Distributed = "average";
      // Evaluated before the push, so it is true for the first row at most: ids z and a with
      // disableFirst give a disabled z and an enabled a.
      r.Disable = disableFirst && rows.empty();
      rows.push_back(r);
    }
    // Locked only for the hand-over, as the rows are built in a local vector.
    std::lock_guard<std::mutex> l(instances_.mu);
    instances_.groups[key] = std::move(rows);
  }

  // Members are destroyed in reverse order, so the driver object goes before the rows, tables and
  // pool it uses, and the instance before its script, scheduler, counters and latch.
  Instances instances_;
  Tables tables_;
  // A single worker, so reloads run one at a time.
  exec::WorkerPool reloadPool_{exec::kReloadThread, 1, exec::kDefaultWorkQueue};
  internal::wire::PoolTaskRunner reloads_{reloadPool_, "reload pool stopped"};
  bll::Driver driver_{instances_, tables_, nullptr, reloads_, bll::DriverOptions{10s}};
  Rows rows_;
  prov::PooledRowReads rowReads_{rows_};
  internal::wire::DriverReloader reloader_{driver_};
  prov::RefusingAuther auther_;
  prov::RefusingCommands commands_;
  std::unique_ptr<prov::DriverProvider> provider_;
  int port_ = 0;
  std::unique_ptr<apiclient::driver::DriverServiceHandler> handler_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::driver::DriverService::Stub> stub_;
  sim::Scheduler sched_;
  sim::Counters counters_;
  sim::Latch pending_;
  sim::Script script_;
  std::unique_ptr<sim::Instance> sim_;
  RefusingPackages packages_;
  Driver api_{std::make_shared<prov::RefusingAuther>(), packages_, driver_, commands_};
  internal::router::Router router_;
  httpx::Engine engine_;
};

TEST_F(DriverApiTest, WithoutAConnectedInstance) {
  Answer list = Do(http::verb::get, "/driver/driver/list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.raw, "[]");

  Answer reload = Do(http::verb::post, "/driver/driver/g1/change/config");
  EXPECT_EQ(reload.status, 400);
  EXPECT_EQ(reload.body["code"], 130030027);
  // Now the group has a row but no connection, so the same request gets 130010014 in place of the
  // code for an unknown group.
  setRows("p1/g1", {"a"});
  EXPECT_EQ(Do(http::verb::post, "/driver/driver/g1/change/config").body["code"], 130010014);

  Answer schema = Do(http::verb::get, "/driver/driver/modbus/schema");
  EXPECT_EQ(schema.status, 400);
  EXPECT_EQ(schema.body["code"], 130010013);
  // The rows are looked up before the connection: g1 has a row and fails for want of an instance,
  // while "none" already fails at the lookup.
  EXPECT_EQ(Do(http::verb::post, "/driver/driver/g1/debug", "{}").body["code"], 130010013);
  EXPECT_EQ(Do(http::verb::post, "/driver/driver/none/debug", "{}").body["code"], 130030027);
  // Fixed segments win over :id; a POST on the list is no route.
  EXPECT_EQ(Do(http::verb::post, "/driver/driver/list").status, 404);
}

TEST_F(DriverApiTest, ConnectedInstanceAnswersEachRoute) {
  // The schema result is handed out as text; the debug result puts the request's id into its
  // answer, where the test can read it.
  connect("a", R"({"schema": {"result": "var s = {'k': 1};"},
                   "debug": {"result": {"got": "{{request}}"}}})");
  setRows("p1/g1", {"a"});
  // z never connects, so debugging g2 can only succeed through a.
  setRows("p1/g2", {"z", "a"}, true);

  Answer list = Do(http::verb::get, "/driver/driver/list");
  EXPECT_EQ(list.body, (json::Value::parse(R"([{"id":"modbus","name":"Modbus TCP"}])")));
  // The instance belongs to p1, so another project's list stays empty.
  EXPECT_EQ(Do(http::verb::get, "/driver/driver/list", "", "").raw, "[]");  // the "default" project

  Answer reload = Do(http::verb::post, "/driver/driver/g1/change/config");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.raw, R"({"status":"OK"})");
  // The instance is the only row of g1, so after the reload the one table is routed to it.
  EXPECT_EQ(driver_.Route("p1", "t1"), "a");

  Answer schema = Do(http::verb::get, "/driver/driver/modbus/schema");
  EXPECT_EQ(schema.status, 200);
  EXPECT_EQ(schema.contentType, "application/javascript; charset=UTF-8");
  // The script goes out as it is, without JSON quotes around it.
  EXPECT_EQ(schema.raw, "var s = {'k': 1};");
  // A connected instance of another driver type does not help.
  EXPECT_EQ(Do(http::verb::get, "/driver/driver/other/schema").body["code"], 130010013);

  // The disabled first row is passed over; the request id is what the driver saw.
  Answer debug = Do(http::verb::post, "/driver/driver/g2/debug", R"({"x":1})");
  EXPECT_EQ(debug.status, 200) << debug.raw;
  ASSERT_TRUE(debug.body.is_object()) << debug.raw;
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(debug.body["got"].get<std::string>().size(), 36u) << debug.raw;
  // An empty body is accepted for debug.
  EXPECT_EQ(Do(http::verb::post, "/driver/driver/g1/debug", "").status, 200);
}

}  // namespace
}  // namespace dms::api

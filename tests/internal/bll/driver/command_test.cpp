// The command road over fakes: the steps of a try and which failures lead to which end actions, retries with their
// own parameter copies, the switches, data-point writes, and the three batch types with their log and its clean-up.
#include "internal/bll/driver/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/bll/driver/command_detail.h"
#include "internal/wire/pool_runner.h"
#include "service/exec/exec.h"
#include "tests/internal/bll/driver/command_support.h"
#include "tests/support/error_matchers.h"
#include "tests/support/wait.h"

namespace dms::bll {

namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
constexpr auto kGuard = 30s;  // only against hangs

// Every port call in order, as "step" or "step:detail". A step named in `throwAt` throws after it is noted, as a
// port with a fault of its own would.
class Journal {
 public:
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    steps_.push_back(s);
    if (throwAt.count(s) != 0) throw std::runtime_error("boom at " + s);
  }
  std::set<std::string> throwAt;  // set before the road runs
  std::vector<std::string> steps() const {
    std::lock_guard<std::mutex> l(mu_);
    return steps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

class FakePlatform : public CommandPlatform {
 public:
  explicit FakePlatform(Journal& j) : j_(j) {}
  Error GetTableSchema(const Context&, const std::string&, const std::string& id,
                       std::shared_ptr<const TableStruct>& out) override {
    j_.add("table");
    std::lock_guard<std::mutex> l(mu);
    if (failTable) return errors::Plain("table down");
    auto it = tables.find(id);
    if (it == tables.end()) return errors::Plain("no table " + id);
    out = std::make_shared<const TableStruct>(it->second);
    return nullptr;
  }
  Error QueryTableDataByTableId(const Context&, const std::string&, const std::string& table,
                                const sqlstore::QueryOption& q, std::vector<TableDataSchema>& out) override {
    j_.add("records");
    std::lock_guard<std::mutex> l(mu);
    queries.push_back(q);
    if (failRecords) return errors::Plain("records down");
    for (const auto& r : records[table]) {
      if (!q.Filter.is_object() || q.Filter.empty() || (q.Filter.contains("id") && q.Filter["id"] == r.ID)) {
        out.push_back(r);
      }
    }
    return nullptr;
  }
  Error CreateLog(const Context& ctx, const std::string& project, const entitys::LogSchema& entry) override {
    j_.add("audit");
    std::lock_guard<std::mutex> l(mu);
    auditProjects.push_back(project);
    audits.push_back(entry);
    auditCtxDone.push_back(ctx.Done());
    return nullptr;
  }
  std::vector<entitys::LogSchema> Audits() {
    std::lock_guard<std::mutex> l(mu);
    return audits;
  }

  std::mutex mu;
  std::map<std::string, TableStruct> tables;
  std::map<std::string, std::vector<TableDataSchema>> records;
  std::vector<sqlstore::QueryOption> queries;
  std::vector<entitys::LogSchema> audits;
  std::vector<std::string> auditProjects;
  std::vector<bool> auditCtxDone;
  bool failTable = false, failRecords = false;

 private:
  Journal& j_;
};

// Refuses a row whose context has ended, as a real store does.
class FakeRecords : public CommandRecords {
 public:
  explicit FakeRecords(Journal& j) : j_(j) {}
  // Both rows or neither, as the store's transaction does.
  Error CreateInstructWithRelation(const Context& ctx, const std::string& project, entity::DriverInstructSchema& rec,
                                   entity::DriverInstructRelation& rel, bool& relationFailed) override {
    j_.add("instruct");
    {
      std::lock_guard<std::mutex> l(mu);
      projects.push_back(project);
    }
    if (onInstruct) onInstruct();
    if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
    std::lock_guard<std::mutex> l(mu);
    if (failInstruct) return errors::Plain("instruct down");
    j_.add("relation");
    relationFailed = true;
    if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
    if (failRelation) return errors::Plain("relation down");
    relationFailed = false;
    rec.ID = "ins" + std::to_string(instructs.size());
    rel.InstructID = rec.ID;
    instructs.push_back(rec);
    relations.push_back(rel);
    return nullptr;
  }
  Error CreateLog(const Context& ctx, const std::string& project, entity::DriverInstructLogSchema& rec) override {
    j_.add("log");
    {
      std::lock_guard<std::mutex> l(mu);
      projects.push_back(project);
    }
    if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
    std::lock_guard<std::mutex> l(mu);
    logs.push_back(rec);
    logCtxDone.push_back(ctx.Done());
    return nullptr;
  }
  std::mutex mu;
  std::vector<entity::DriverInstructSchema> instructs;
  std::vector<entity::DriverInstructRelation> relations;
  std::vector<entity::DriverInstructLogSchema> logs;
  std::vector<bool> logCtxDone;
  std::vector<std::string> projects;  // of every row write, tried or stored
  bool failInstruct = false, failRelation = false;
  std::function<void()> onInstruct;  // runs as the command record is written

 private:
  Journal& j_;
};

class FakeFlows : public CommandFlows {
 public:
  explicit FakeFlows(Journal& j) : j_(j) {}
  Error TriggerExecCmdFlow(const Context&, const std::string& project, const flow::TriggerType& type,
                           const std::string& user, const json::Value& data) override {
    j_.add("trigger:" + data["cmdStatus"].get<std::string>());
    std::lock_guard<std::mutex> l(mu);
    callers.push_back(type + "|" + user + "|" + project);
    triggers.push_back(data);
    return nullptr;
  }
  std::vector<std::string> Statuses() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& t : triggers) out.push_back(t["cmdStatus"].get<std::string>());
    return out;
  }
  std::mutex mu;
  std::vector<json::Value> triggers;
  std::vector<std::string> callers;  // "type|user|project" of each trigger

 private:
  Journal& j_;
};

// A handler that doubles numbers, like `function handler(v){return v*2}`.
class DoublingScripts : public ParamScripts {
 public:
  Result<json::Value> Run(const Context&, const std::string&, const std::string& script,
                          const json::Value& arg) override {
    if (script == "broken") return errors::Plain("script broke");
    if (!arg.is_number()) return arg;
    return json::Value(arg.get<double>() * 2);
  }
};

struct Request {
  std::string kind, projectId, serviceId, table, id, serialNo, command;
  std::vector<std::string> ids;
};

// Answers each request on the calling thread with `reply`, or, while `hold` is set, keeps it until Release: a
// driver that has not answered yet, which no thread waits for.
class FakeLink : public DriverLink {
 public:
  explicit FakeLink(Journal& j) : j_(j) {}
  using Reply = std::function<Result<json::Value>(const Context&, const Request&)>;

  std::optional<std::string> Route(const std::string& projectId, const std::string& tableId) const override {
    j_.add("route");
    std::lock_guard<std::mutex> l(mu);
    auto it = routes.find(projectId + "_" + tableId);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }
  void GrpcRun(const Context& ctx, const std::string& p, const std::string& s, const std::string& t,
               const std::string& id, const std::string& serial, std::string command, Done<json::Value> done) override {
    call(ctx, Request{"run", p, s, t, id, serial, std::move(command), {}}, std::move(done));
  }
  void GrpcWriteTag(const Context& ctx, const std::string& p, const std::string& s, const std::string& t,
                    const std::string& id, const std::string& serial, std::string command,
                    Done<json::Value> done) override {
    call(ctx, Request{"tag", p, s, t, id, serial, std::move(command), {}}, std::move(done));
  }
  void GrpcBatchRun(const Context& ctx, const std::string& p, const std::string& s, const std::string& t,
                    const std::vector<std::string>& ids, const std::string& serial, std::string command,
                    Done<json::Value> done) override {
    call(ctx, Request{"batch", p, s, t, "", serial, std::move(command), ids}, std::move(done));
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> l(mu);
    return requests;
  }
  size_t Held() {
    std::lock_guard<std::mutex> l(mu);
    return held.size();
  }
  // Answers the held requests that `which` picks, on this thread.
  void Release(const std::function<bool(const Request&)>& which = nullptr) {
    std::vector<std::pair<Request, Done<json::Value>>> out;
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto it = held.begin(); it != held.end();) {
        if (!which || which(it->first)) {
          out.push_back(std::move(*it));
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [r, done] : out) done(json::Value{{"done", true}});
  }

  mutable std::mutex mu;
  std::map<std::string, std::string> routes;
  std::vector<Request> requests;
  Reply reply;  // empty: {"done": true}
  std::function<bool(const Request&)> hold;
  std::vector<std::pair<Request, Done<json::Value>>> held;

 private:
  void call(const Context& ctx, Request r, Done<json::Value> done) {
    j_.add("grpc:" + r.kind);
    Reply fn;
    {
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(r);
      if (hold && hold(r)) {
        held.emplace_back(std::move(r), std::move(done));
        return;
      }
      fn = reply;
    }
    if (fn) return done(fn(ctx, r));
    done(json::Value{{"done", true}});
  }
  Journal& j_;
};

Error driverError(const std::string& text) {
  return errors::NewResponseText(400, 130010030, errors::EmptyData(), text);
}

TableStruct table1() {
  TableStruct t;
  t.ID = "t1";
  auto cmd = [](const char* text) { return entitys::Object(json::Value::parse(text)); };
  t.Device.Commands = entitys::List<entitys::Object>{
      cmd(R"({"name":"open","form":[{"type":"number","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,)"
          R"("maxRaw":4000}}],"params":{"old":1},"zeta":"z","alpha":"a"})"),
      cmd(R"({"name":"dup","from":"table"})"),
      cmd(R"({"name":"plain","params":{"own":1}})"),
      cmd(R"({"name":"script","paramsScript":"function handler(v){return v*2}"})"),
      cmd(R"({"name":"badScript","paramsScript":"broken"})"),
      cmd(R"({"name":"scriptList","paramsScript":"x","params":[1]})"),
  };
  t.Device.Tags =
      entitys::List<entitys::Object>{cmd(R"({"id":"tg","addr":7})"), cmd(R"({"id":"dupTag","from":"table"})")};
  return t;
}

TableDataSchema record(const std::string& id) {
  TableDataSchema r;
  r.ID = id;
  r.Name = "name-" + id;
  r.Device.Commands =
      entitys::List<entitys::Object>{entitys::Object(json::Value::parse(R"({"name":"dup","from":"record"})")),
                                     entitys::Object(json::Value::parse(R"({"name":"recOnly"})"))};
  r.Device.Tags =
      entitys::List<entitys::Object>{entitys::Object(json::Value::parse(R"({"id":"dupTag","from":"record"})")),
                                     entitys::Object(json::Value::parse(R"({"id":"recTag"})"))};
  return r;
}

// A user's request from "ip" in `project`.
Caller asUser(const std::string& project = "p1") {
  return Caller{.TriggerType = "user", .ClientIp = "ip", .UserId = "u1", .ProjectId = project};
}

entity::Command commandOf(const std::string& name, json::Value params = json::Value(), int64_t retry = 0) {
  entity::Command c;
  c.Table = "t1";
  c.TableData = "r1";
  c.Name = name;
  c.Retry = retry;
  c.Params = std::move(params);
  return c;
}

// The fakes and a road over them; tables of cases make one per case.
struct Harness {
  void init() {
    platform.tables["t1"] = table1();
    for (const char* id : {"r1", "a", "b"}) platform.records["t1"].push_back(record(id));
    link.routes["p1_t1"] = "srv1";
  }
  // The road's steps run on a pool of `threads`, growing to `maxThreads` in a burst.
  void make(CommandOptions o = {}, std::size_t threads = 2, std::size_t maxThreads = exec::kDefaultMaxCommandThreads) {
    o.Flags = [this] { return CommandFlags{closeInstruct.load(), closeLogWithService.load()}; };
    road.reset();
    runner.reset();
    pool = std::make_unique<exec::WorkerPool>(exec::kCommandThread, threads, maxThreads, exec::kNeverRefused);
    runner = std::make_unique<internal::wire::PoolTaskRunner>(*pool, "command pool stopped");
    road = std::make_unique<CommandRoad>(platform, records, flows, scripts, link, *runner, o);
  }
  CommandRoad& r() {
    if (!road) make();
    return *road;
  }
  Result<json::Value> run(const entity::Command& c, const Context& ctx = Context::Background(),
                          const std::string& type = "user") {
    return WaitRun(r(), ctx, Caller{.TriggerType = type, .ClientIp = "10.0.0.1", .UserId = "u1", .ProjectId = "p1"}, c);
  }
  json::Value logOf(const std::string& batchId, const std::string& project = "p1") {
    Result<json::Value> l = r().GetBatchRunLog(Context::Background(), project, batchId);
    EXPECT_FALSE(l.err);
    return l.value();
  }

  Journal journal;
  FakePlatform platform{journal};
  FakeRecords records{journal};
  FakeFlows flows{journal};
  DoublingScripts scripts;
  FakeLink link{journal};
  std::atomic<bool> closeInstruct{false}, closeLogWithService{false};
  std::unique_ptr<exec::WorkerPool> pool;
  std::unique_ptr<internal::wire::PoolTaskRunner> runner;
  std::unique_ptr<CommandRoad> road;  // last: it ends before the pool that runs its steps and before the fakes
};

class CommandRoadTest : public ::testing::Test, public Harness {
 protected:
  void SetUp() override { init(); }
  // A road over `shares` (of one place), that place taken until the test gives it back.
  Share onePlaceTaken(FairShares& shares) {
    CommandOptions o;
    o.Shares = &shares;
    make(o, 2);
    std::promise<Share> taken;
    EXPECT_TRUE(
        shares.Enter(Context::Background(), "p1", [&](Result<Share> s) { taken.set_value(std::move(s.value())); }));
    return taken.get_future().get();
  }
};

TEST_F(CommandRoadTest, SuccessfulCommandGoesThroughEveryStepInOrder) {
  Result<json::Value> res = run(commandOf("open", json::Value{{"v", 50}}));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.value(), (json::Value{{"done", true}}));

  EXPECT_THAT(journal.steps(), ElementsAre("table", "instruct", "relation", "records", "trigger:send", "route",
                                           "grpc:run", "log", "trigger:success", "audit"));
  auto reqs = link.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].projectId, "p1");
  EXPECT_EQ(reqs[0].serviceId, "srv1");
  EXPECT_EQ(reqs[0].table, "t1");
  EXPECT_EQ(reqs[0].id, "r1");
  EXPECT_EQ(reqs[0].serialNo.size(), 36u);
  // Sorted keys, converted parameters, other keys passed through.
  EXPECT_EQ(reqs[0].command,
            R"({"alpha":"a","form":[{"tagValue":{"maxRaw":4000,"maxValue":100,"minRaw":0,"minValue":0},)"
            R"("type":"number"}],"name":"open","params":{"v":2000},"zeta":"z"})");

  ASSERT_EQ(platform.queries.size(), 1u);
  EXPECT_EQ(platform.queries[0].Filter, (json::Value{{"id", "r1"}}));
  EXPECT_EQ(platform.queries[0].Project, (json::Value{{"id", 1}, {"name", 1}, {"device", 1}}));

  ASSERT_EQ(records.instructs.size(), 1u);
  const auto& ins = records.instructs[0];
  EXPECT_EQ(ins.User->ID, "u1");
  EXPECT_EQ(ins.Table->ID, "t1");
  EXPECT_EQ(ins.TableData.items().at(0).value(), (json::Value{{"id", "r1"}}));
  EXPECT_EQ(ins.Command->Params, (json::Value{{"v", 50}}));  // the request's own params
  ASSERT_EQ(records.relations.size(), 1u);
  EXPECT_EQ(records.relations[0].InstructID, ins.ID);
  EXPECT_EQ(records.relations[0].SerialNo, reqs[0].serialNo);
  ASSERT_EQ(records.logs.size(), 1u);
  EXPECT_EQ(records.logs[0].SerialNo, reqs[0].serialNo);
  EXPECT_EQ(records.logs[0].Type, "驱动管理");
  EXPECT_EQ(records.logs[0].Status, "成功");
  EXPECT_EQ(records.logs[0].Desc, "指令执行成功");

  auto audits = platform.Audits();
  ASSERT_EQ(audits.size(), 1u);
  const auto& a = audits[0];
  EXPECT_EQ(a.Type, "发送指令");
  EXPECT_THAT(a.Message, HasSubstr("color: green"));
  EXPECT_EQ(a.Table->ID, "t1");
  EXPECT_EQ(a.TableData.value(), (json::Value{{"id", "r1"}}));
  EXPECT_EQ(a.User->ID, "u1");
  EXPECT_EQ(a.RemoteAddr, "10.0.0.1");
  EXPECT_EQ(a.Data.value(), (json::Value{{"name", "open"}, {"params", {{"v", 50}}}}));

  ASSERT_EQ(flows.triggers.size(), 2u);
  EXPECT_EQ(flows.triggers[0]["tableDataId"], "r1");
  EXPECT_EQ(flows.triggers[0]["tableId"], "t1");
  EXPECT_EQ(flows.triggers[0]["command"]["name"], "open");
  // The whole command, in both payloads and in the row.
  const json::Value whole = json::ToValue(commandOf("open", json::Value{{"v", 50}})).value();
  ASSERT_TRUE(ins.Command);
  EXPECT_EQ(json::ToValue(*ins.Command).value(), whole);
  for (const auto& p : flows.triggers) EXPECT_EQ(p["command"], whole) << p["cmdStatus"];
}

// Which failure ends a try where, and what the end actions then do.
TEST_F(CommandRoadTest, FailuresAndTheirEndActions) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    entity::Command cmd;
    int64_t code;
    std::string text;
    std::vector<std::string> triggers;
    size_t instructs, logs, grpc;
  };
  const std::vector<Case> cases = {
      {"table read",
       [](auto& t) { t.platform.failTable = true; },
       commandOf("plain"),
       130010034,
       "table down",
       {"fail"},
       0,
       0,
       0},
      {"command record",
       [](auto& t) { t.records.failInstruct = true; },
       commandOf("plain"),
       130010032,
       "instruct down",
       {"fail"},
       0,
       0,
       0},
      {"relation row: neither row stays",
       [](auto& t) { t.records.failRelation = true; },
       commandOf("plain"),
       130010033,
       "relation down",
       {"fail"},
       0,
       0,
       0},
      {"record read",
       [](auto& t) { t.platform.failRecords = true; },
       commandOf("plain"),
       130010039,
       "records down",
       {"fail"},
       1,
       1,
       0},
      {"record missing",
       [](auto& t) { t.platform.records["t1"].clear(); },
       commandOf("plain"),
       130010040,
       "未查询到 t1 设备 r1 记录",
       {"fail"},
       1,
       1,
       0},
      {"no command", [](auto&) {}, commandOf("nope"), 130010041, "未找到指令", {"fail"}, 1, 1, 0},
      {"missing number",
       [](auto&) {},
       commandOf("open", json::Value{{"v", nullptr}}),
       130010020,
       "原始值为空",
       {"fail"},
       1,
       1,
       0},
      {"script",
       [](auto&) {},
       commandOf("badScript", json::Value{{"v", 1}}),
       130010035,
       "script broke",
       {"fail"},
       1,
       1,
       0},
      {"no route",
       [](auto& t) { t.link.routes.clear(); },
       commandOf("plain"),
       130010037,
       "未找到运行设备采集的驱动服务",
       {"send", "fail"},
       1,
       1,
       0},
      {"driver",
       [](auto& t) { t.link.reply = [](auto&, auto&) { return Result<json::Value>(driverError("<b>x&'\"")); }; },
       commandOf("plain"),
       130010030,
       "<b>x&'\"",
       {"send", "fail"},
       1,
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.init();
    c.setup(t);
    Result<json::Value> res = t.run(c.cmd);
    EXPECT_EQ(testing::CodeOf(res.err), c.code);
    EXPECT_EQ(res.err.Text(), c.text);
    EXPECT_EQ(t.flows.Statuses(), c.triggers);
    for (const auto& p : t.flows.triggers) EXPECT_EQ(p["command"], json::ToValue(c.cmd).value()) << p["cmdStatus"];
    EXPECT_EQ(t.records.instructs.size(), c.instructs);
    ASSERT_EQ(t.records.logs.size(), c.logs);
    if (c.logs > 0) {
      EXPECT_EQ(t.records.logs[0].Status, "失败");
      EXPECT_EQ(t.records.logs[0].Desc, c.text);
    }
    EXPECT_EQ(t.link.Requests().size(), c.grpc);
    auto audits = t.platform.Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].Message, "<span style=\"color: red\">" +
                                     (c.code == 130010030 ? std::string("&lt;b&gt;x&amp;&#39;&#34;") : c.text) +
                                     "</span>");
  }
}

TEST_F(CommandRoadTest, RetriesAreCompleteTriesAndTheLastErrorWins) {
  std::atomic<int> n{0};
  link.reply = [&](auto&, auto&) { return Result<json::Value>(driverError("fail #" + std::to_string(++n))); };
  Result<json::Value> res = run(commandOf("plain", json::Value(), 2));
  EXPECT_EQ(testing::CodeOf(res.err), 130010030);
  EXPECT_EQ(res.err.Text(), "fail #3");

  auto reqs = link.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::set<std::string> serials;
  for (const auto& q : reqs) serials.insert(q.serialNo);
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_EQ(records.instructs.size(), 3u);
  ASSERT_EQ(records.logs.size(), 3u);
  for (const auto& l : records.logs) {
    EXPECT_EQ(l.Status, "失败");
    EXPECT_TRUE(serials.count(l.SerialNo));
  }
  EXPECT_EQ(platform.Audits().size(), 3u);
  EXPECT_EQ(flows.Statuses(), (std::vector<std::string>{"send", "fail", "send", "fail", "send", "fail"}));
}

TEST_F(CommandRoadTest, EveryTryStartsFromTheParametersAsSent) {
  std::atomic<int> n{0};
  link.reply = [&](auto&, auto&) {
    if (n++ == 0) return Result<json::Value>(driverError("first"));
    return Result<json::Value>(json::Value("ok"));
  };
  const entity::Command cmd = commandOf("script", json::Value{{"v", 3}}, 1);
  Result<json::Value> res = run(cmd);
  ASSERT_FALSE(res.err) << res.err.Text();
  auto reqs = link.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) EXPECT_EQ(json::Value::parse(q.command)["params"], (json::Value{{"v", 6}}));
  EXPECT_EQ(cmd.Params, (json::Value{{"v", 3}}));
  const auto audits = platform.Audits();
  ASSERT_EQ(audits.size(), 2u);
  for (const auto& a : audits) EXPECT_EQ(a.Data.value()["params"], (json::Value{{"v", 3}}));
}

TEST_F(CommandRoadTest, RetryOutsideItsRangeIsRefusedWithoutATry) {
  for (const auto& [retry, text] : std::vector<std::pair<int64_t, std::string>>{
           {-1, "retry不能小于0"}, {101, "retry不能大于100"}, {1000000000000, "retry不能大于100"}}) {
    SCOPED_TRACE(retry);
    Result<json::Value> res = run(commandOf("plain", json::Value(), retry));
    const auto* e = errors::AsResponse(res.err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, 400);
    EXPECT_EQ(e->Code, 400);
    EXPECT_EQ(e->Field, "retry");
    EXPECT_EQ(res.err.Text(), text);
    Result<std::string> id = WaitBatchRun(r(), Context::Background(), asUser(), [&] {
      entity::BatchRunConfig cfg;
      cfg.TableId = "t1";
      cfg.TableDataIds = {"a"};
      cfg.Type = "sync";
      cfg.Command = commandOf("plain", json::Value(), retry);
      return cfg;
    }());
    EXPECT_EQ(id.err.Text(), text);
  }
  const std::vector<std::string> steps = journal.steps();
  EXPECT_TRUE(std::all_of(steps.begin(), steps.end(), [](const std::string& s) { return s == "audit"; }))
      << "only the refused batches' own audit entries";
  // The bound itself is a count of tries that runs.
  EXPECT_FALSE(CheckRetry(100));
  EXPECT_FALSE(CheckRetry(0));
}

TEST_F(CommandRoadTest, ACallerThatLeftStillGetsItsRowsAuditAndFailTrigger) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> waiting{false};
  link.reply = [&](const Context& c, auto&) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(mu);
    waiting = true;
    (void)c.Wait(l, cv, [] { return false; });
    return Result<json::Value>(errors::New400Response(130010028, "发送grpc请求响应超时"));
  };
  std::thread caller([&, ctx = ctx] {
    Result<json::Value> res = run(commandOf("plain", json::Value(), 2), ctx);
    EXPECT_EQ(testing::CodeOf(res.err), 130010028);
  });
  ASSERT_TRUE(testing::WaitFor([&] { return waiting.load(); }));
  cancel();
  caller.join();
  EXPECT_EQ(link.Requests().size(), 1u);  // no further tries
  ASSERT_EQ(records.logs.size(), 1u);
  EXPECT_FALSE(records.logCtxDone[0]);
  ASSERT_EQ(platform.Audits().size(), 1u);
  EXPECT_FALSE(platform.auditCtxDone[0]);
  EXPECT_EQ(flows.Statuses(), (std::vector<std::string>{"send", "fail"}));
}

TEST_F(CommandRoadTest, SwitchesAreReadAtEachTry) {
  closeInstruct = true;
  ASSERT_FALSE(run(commandOf("plain")).err);
  EXPECT_TRUE(records.instructs.empty());
  EXPECT_TRUE(records.relations.empty());
  EXPECT_TRUE(records.logs.empty());
  EXPECT_EQ(platform.Audits().size(), 1u);
  EXPECT_EQ(flows.Statuses(), (std::vector<std::string>{"send", "success"}));

  closeInstruct = false;
  closeLogWithService = true;
  ASSERT_FALSE(run(commandOf("plain"), Context::Background(), "service").err);
  EXPECT_EQ(records.instructs.size(), 1u);
  EXPECT_EQ(platform.Audits().size(), 1u);  // none for "service"
  ASSERT_FALSE(run(commandOf("plain"), Context::Background(), "user").err);
  EXPECT_EQ(platform.Audits().size(), 2u);
}

TEST_F(CommandRoadTest, CommandLookup) {
  struct Case {
    const char* name;
    entity::Command cmd;
    json::Value want;
  };
  const std::vector<Case> cases = {
      {"table wins", commandOf("dup"), json::Value::parse(R"({"name":"dup","from":"table"})")},
      {"record's own", commandOf("recOnly", json::Value{{"a", 1}}),
       json::Value::parse(R"({"name":"recOnly","params":{"a":1}})")},
      {"own params kept", commandOf("plain"), json::Value::parse(R"({"name":"plain","params":{"own":1}})")},
      {"request params replace", commandOf("plain", json::Value{{"x", "y"}}),
       json::Value::parse(R"({"name":"plain","params":{"x":"y"}})")},
      {"number form without params", commandOf("open"), json::Value::object()},
      {"non-number kept", commandOf("open", json::Value{{"s", "12"}, {"v", 100}}),
       json::Value{{"s", "12"}, {"v", 4000}}},
  };
  const TableStruct t = table1();
  const TableDataSchema rec = record("r1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> def = detail::CommandDefinition(t, rec, c.cmd);
    ASSERT_FALSE(def.err) << def.err.Text();
    if (c.cmd.Name == "open") {
      EXPECT_EQ(def.value()["params"], c.want);
    } else {
      EXPECT_EQ(def.value(), c.want);
    }
  }
  // A script whose params are not an object sends them unchanged.
  ASSERT_FALSE(run(commandOf("scriptList")).err);
  EXPECT_EQ(json::Value::parse(link.Requests().back().command)["params"], json::Value::parse("[1]"));
}

// ---- data-point writes ----

entity::WriteTag writeOf(const std::string& id, json::Value params) {
  entity::WriteTag w;
  w.Table = "t1";
  w.TableData = "r1";
  w.ID = id;
  w.Params = std::move(params);
  return w;
}

TEST_F(CommandRoadTest, WriteTagStepsAndDefinitions) {
  Result<json::Value> res =
      WaitWriteTag(r(), Context::Background(), asUser(), writeOf("dupTag", json::Value{{"k", {1, 2}}}));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_THAT(journal.steps(), ElementsAre("table", "instruct", "relation", "records", "trigger:send", "route",
                                           "grpc:tag", "log", "trigger:success", "audit"));
  auto reqs = link.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].command, R"({"from":"table","id":"dupTag","params":{"k":[1,2]}})");
  EXPECT_EQ(records.logs.at(0).Status, "成功");
  EXPECT_EQ(records.logs.at(0).Desc, "数据点写入执行成功");
  EXPECT_EQ(records.instructs.at(0).Tag->ID, "dupTag");
  EXPECT_FALSE(records.instructs.at(0).Command);
  auto a = platform.Audits().at(0);
  EXPECT_EQ(a.Data.value(), (json::Value{{"id", "dupTag"}, {"params", {{"k", {1, 2}}}}}));
  EXPECT_EQ(flows.triggers.at(0)["command"]["id"], "dupTag");
  const json::Value whole = json::ToValue(writeOf("dupTag", json::Value{{"k", {1, 2}}})).value();
  ASSERT_TRUE(records.instructs.at(0).Tag);
  EXPECT_EQ(json::ToValue(*records.instructs.at(0).Tag).value(), whole);
  for (const auto& p : flows.triggers) EXPECT_EQ(p["command"], whole) << p["cmdStatus"];

  // null params are put in as they are; the record's own tag is found.
  ASSERT_FALSE(WaitWriteTag(r(), Context::Background(), asUser(), writeOf("recTag", nullptr)).err);
  EXPECT_EQ(link.Requests().back().command, R"({"id":"recTag","params":null})");
}

TEST_F(CommandRoadTest, WriteTagFailures) {
  platform.failRecords = true;
  Result<json::Value> res = WaitWriteTag(r(), Context::Background(), asUser(), writeOf("tg", 1));
  EXPECT_EQ(errors::AsResponse(res.err), nullptr);
  EXPECT_EQ(res.err.Text(), "查询表[t1]数据[r1]错误, records down");
  EXPECT_EQ(flows.Statuses(), (std::vector<std::string>{"fail"}));
  EXPECT_EQ(platform.Audits().size(), 1u);

  platform.failRecords = false;
  res = WaitWriteTag(r(), Context::Background(), asUser(), writeOf("none", 1));
  EXPECT_EQ(testing::CodeOf(res.err), 130010043);
  EXPECT_EQ(records.logs.back().Status, "失败");
  EXPECT_EQ(records.logs.back().Desc, "未找到数据点");
  EXPECT_TRUE(link.Requests().empty());
}

// ---- batches ----

entity::BatchRunConfig batchOf(const std::string& type, std::vector<std::string> ids, int64_t retry = 0,
                               const std::string& name = "plain") {
  entity::BatchRunConfig cfg;
  cfg.TableId = "t1";
  cfg.TableDataIds = std::move(ids);
  cfg.Type = type;
  cfg.Command = commandOf(name, json::Value(), retry);
  cfg.Command.Table = "ignored";
  cfg.Command.TableData = "ignored";
  return cfg;
}

TEST_F(CommandRoadTest, BatchRequestErrors) {
  struct Case {
    const char* name;
    entity::BatchRunConfig cfg;
    int64_t code;
    bool audited;
  };
  auto noTable = batchOf("sync", {"a"});
  noTable.TableId.clear();
  auto noQuery = batchOf("sync", {});
  auto noneFound = batchOf("sync", {});
  noneFound.Query = R"({"filter":{"id":"zzz"}})";
  const std::vector<Case> cases = {
      {"no table", noTable, 130010015, true},
      {"empty query", noQuery, 130010016, true},
      {"nothing selected", noneFound, 130010017, true},
      {"type ALL", batchOf("ALL", {"a"}), 130010018, true},
      {"negative retry", batchOf("all", {"a"}, -1), 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.init();
    Result<std::string> id = WaitBatchRun(t.r(), Context::Background(), asUser(), c.cfg);
    EXPECT_EQ(testing::CodeOf(id.err), c.code);
    EXPECT_TRUE(id.unchecked_value().empty());
    auto audits = t.platform.Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].Type, "批量发送指令");
    EXPECT_EQ(audits[0].Message, id.err.Text());
    EXPECT_TRUE(t.link.Requests().empty());
  }
}

TEST_F(CommandRoadTest, SyncBatchRunsRecordsInOrderWithTheirOwnRetries) {
  std::map<std::string, int> tries;
  std::mutex mu;
  link.reply = [&](auto&, const Request& q) {
    std::lock_guard<std::mutex> l(mu);
    int n = ++tries[q.id];
    if (q.id == "a") return Result<json::Value>(driverError("a fails #" + std::to_string(n)));
    return Result<json::Value>(json::Value("ok"));
  };
  Result<std::string> id = WaitBatchRun(r(), Context::Background(), asUser(), batchOf("sync", {"a", "b"}, 1));
  ASSERT_FALSE(id.err) << id.err.Text();
  EXPECT_EQ(id.value().size(), 36u);
  const json::Value want{{"a", "a fails #2"}, {"b", "指令执行成功！"}};
  ASSERT_TRUE(testing::WaitFor([&] { return logOf(id.value()) == want; })) << logOf(id.value()).dump();
  std::vector<std::string> order;
  for (const auto& q : link.Requests()) order.push_back(q.id + "@" + q.table);
  EXPECT_EQ(order, (std::vector<std::string>{"a@t1", "a@t1", "b@t1"}));
  ASSERT_TRUE(testing::WaitFor([&] { return platform.Audits().size() == 3; }));
  EXPECT_EQ(logOf(id.value(), "p2"), json::Value::object());  // another project sees nothing
  EXPECT_EQ(logOf("never-issued"), json::Value::object());
}

TEST_F(CommandRoadTest, AsyncBatchBoundsItsTriesInFlight) {
  constexpr int kRecords = 200;
  constexpr size_t kThreads = 8;
  CommandOptions opts;
  opts.BatchInFlight = kThreads;
  make(opts);
  platform.records["t1"].clear();
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; ++i) {
    ids.push_back("r" + std::to_string(i));
    platform.records["t1"].push_back(record(ids.back()));
  }
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0;
  bool open = false;
  link.reply = [&](auto&, auto&) {
    std::unique_lock<std::mutex> l(mu);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --inFlight;
    return Result<json::Value>(json::Value("ok"));
  };
  auto cfg = batchOf("async", ids, 0, "script");
  cfg.Command.Params = json::Value{{"v", 5}};
  Result<std::string> id = WaitBatchRun(r(), Context::Background(), asUser(), cfg);
  ASSERT_FALSE(id.err) << id.err.Text();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, kGuard, [&] { return inFlight == static_cast<int>(kThreads); }));
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::WaitFor([&] { return logOf(id.value()).size() == kRecords; }));
  const json::Value log = logOf(id.value());
  for (const auto& [k, v] : log.items()) EXPECT_EQ(v, "指令执行成功！") << k;
  EXPECT_EQ(maxInFlight, static_cast<int>(kThreads));
  const auto reqs = link.Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kRecords));
  for (const auto& q : reqs) EXPECT_EQ(json::Value::parse(q.command)["params"], (json::Value{{"v", 10}}));
}

TEST_F(CommandRoadTest, AllBatchTriesInTheRequest) {
  std::atomic<int> n{0};
  link.reply = [&](auto&, auto&) { return Result<json::Value>(driverError("all fails #" + std::to_string(++n))); };
  auto cfg = batchOf("all", {"a", "b"}, 2);
  Result<std::string> id = WaitBatchRun(r(), Context::Background(), asUser(), cfg);
  ASSERT_FALSE(id.err) << id.err.Text();
  EXPECT_EQ(logOf(id.value()), (json::Value{{"batchRun", "all fails #3"}}));
  auto reqs = link.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].kind, "batch");
  EXPECT_EQ(reqs[0].ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(flows.triggers.empty());
  auto audits = platform.Audits();
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].TableDatas.items(), (std::vector<json::Value>{{{"id", "a"}}, {{"id", "b"}}}));
  EXPECT_EQ(records.instructs.at(0).Table->ID, "t1");
  EXPECT_EQ(records.logs.size(), 3u);

  link.reply = nullptr;
  id = WaitBatchRun(r(), Context::Background(), asUser(), cfg);
  ASSERT_FALSE(id.err);
  EXPECT_EQ(logOf(id.value()), (json::Value{{"batchRun", "指令执行成功！"}}));
}

// A timer whose callbacks run when the test fires them.
class FakeTimer final : public Timer {
 public:
  Id After(std::chrono::milliseconds after, std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    afters_.push_back(after);
    pending_[++next_] = std::move(fn);
    return next_;
  }
  bool Cancel(Id id) override {
    std::lock_guard<std::mutex> l(mu_);
    return pending_.erase(id) > 0;
  }
  std::vector<std::chrono::milliseconds> Afters() const {
    std::lock_guard<std::mutex> l(mu_);
    return afters_;
  }
  void FireAll() {
    std::map<Id, std::function<void()>> due;
    {
      std::lock_guard<std::mutex> l(mu_);
      due.swap(pending_);
    }
    for (auto& [id, fn] : due) fn();
  }

 private:
  mutable std::mutex mu_;
  Id next_ = 0;
  std::map<Id, std::function<void()>> pending_;
  std::vector<std::chrono::milliseconds> afters_;
};

// Each field of the caller goes where it belongs, in every operation: the user and the project are never crossed.
TEST_F(CommandRoadTest, EveryOperationCarriesItsCaller) {
  link.routes["p7_t1"] = "srv7";
  const Caller who{.TriggerType = "tester", .ClientIp = "192.0.2.7", .UserId = "u7", .ProjectId = "p7"};
  const Context bg = Context::Background();
  ASSERT_TRUE(WaitBatchRun(r(), bg, who, batchOf("ALL", {"a"})).err);  // refused, with the batch's own audit entry
  ASSERT_FALSE(WaitRun(r(), bg, who, commandOf("plain")).err);
  ASSERT_FALSE(WaitWriteTag(r(), bg, who, writeOf("tg", 1)).err);
  Result<std::string> all = WaitBatchRun(r(), bg, who, batchOf("all", {"a"}));
  ASSERT_FALSE(all.err) << all.err.Text();
  Result<std::string> sync = WaitBatchRun(r(), bg, who, batchOf("sync", {"b"}));
  ASSERT_FALSE(sync.err) << sync.err.Text();
  // The audit entry is a try's last end action.
  ASSERT_TRUE(testing::WaitFor([&] { return platform.Audits().size() == 5; }));

  for (const auto& a : platform.Audits()) {
    EXPECT_EQ(a.User->ID, "u7");
    EXPECT_EQ(a.RemoteAddr, "192.0.2.7");
  }
  {
    std::lock_guard<std::mutex> l(platform.mu);
    EXPECT_THAT(platform.auditProjects, Each("p7"));
  }
  {
    std::lock_guard<std::mutex> l(records.mu);
    ASSERT_EQ(records.instructs.size(), 4u);
    for (const auto& i : records.instructs) EXPECT_EQ(i.User->ID, "u7");
    EXPECT_EQ(records.logs.size(), 4u);
    EXPECT_EQ(records.projects.size(), 8u);
    EXPECT_THAT(records.projects, Each("p7"));
  }
  const auto reqs = link.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.projectId, "p7");
    EXPECT_EQ(q.serviceId, "srv7");
  }
  {
    std::lock_guard<std::mutex> l(flows.mu);
    EXPECT_EQ(flows.callers.size(), 6u);  // send and success of the command, the write and the sync record
    EXPECT_THAT(flows.callers, Each("tester|u7|p7"));
  }
  EXPECT_EQ(logOf(all.value(), "p7"), (json::Value{{"batchRun", "指令执行成功！"}}));
  // The batch's log takes the record's outcome once its try has ended.
  ASSERT_TRUE(testing::WaitFor([&] { return logOf(sync.value(), "p7") == json::Value{{"b", "指令执行成功！"}}; }));
  EXPECT_EQ(logOf(sync.value(), "u7"), json::Value::object());
}

TEST_F(CommandRoadTest, BatchLogGoesAfterItsLifeAndALateWorkerNeverBringsItBack) {
  FakeTimer timer;
  CommandOptions opts;
  opts.BatchLogLife = 2s;
  opts.Timers = &timer;
  make(opts);
  std::mutex mu;
  std::condition_variable cv;
  bool inA = false, release = false;
  link.reply = [&](const Context&, const Request& q) {
    if (q.id != "a") return Result<json::Value>(json::Value("ok"));
    std::unique_lock<std::mutex> l(mu);
    inA = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return Result<json::Value>(json::Value("ok"));
  };
  Result<std::string> id = WaitBatchRun(r(), Context::Background(), asUser(), batchOf("sync", {"r1", "a", "b"}));
  ASSERT_FALSE(id.err);
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, kGuard, [&] { return inA; }));
  }
  const json::Value early = logOf(id.value());
  EXPECT_TRUE(early == (json::Value{{"r1", "指令执行成功！"}}) || early.empty()) << early.dump();
  // Its life was set when the request returned; it ends while "a" is still under way.
  EXPECT_EQ(timer.Afters(), (std::vector<std::chrono::milliseconds>{2s}));
  timer.FireAll();
  EXPECT_TRUE(logOf(id.value()).empty());
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  // "b" is asked for only after "a"'s outcome went into the log.
  ASSERT_TRUE(testing::WaitFor([&] { return platform.Audits().size() == 3; }));
  EXPECT_EQ(logOf(id.value()), json::Value::object());
}

TEST_F(CommandRoadTest, ShutdownEndsWaitingBatchWorkers) {
  std::atomic<bool> waiting{false};
  link.reply = [&](const Context& c, auto&) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(mu);
    waiting = true;
    (void)c.Wait(l, cv, [] { return false; });
    return Result<json::Value>(errors::New400Response(130010028, "发送grpc请求响应超时"));
  };
  Result<std::string> id = WaitBatchRun(r(), Context::Background(), asUser(), batchOf("async", {"a", "b"}, 5));
  ASSERT_FALSE(id.err);
  ASSERT_TRUE(testing::WaitFor([&] { return waiting.load(); }));
  road.reset();  // returns once the workers saw the end
  EXPECT_LE(link.Requests().size(), 2u);
}

// Holds a pool thread from the moment it enters until opened.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock<std::mutex> l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    };
  }
  bool AwaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kGuard, [&] { return entered_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;  // guarded by mu_
};

// The road's steps run on a pool that outlives it: the road goes only once the steps it handed out have run, here the
// next try of a command whose first try failed, queued behind other work when the road is stopped and destroyed. The
// queued try no longer starts: it answers the caller with the first try's outcome.
TEST_F(CommandRoadTest, ShutdownWaitsForTheStepsItQueued) {
  make({}, 1, 1);
  Gate first, second;
  ASSERT_TRUE(runner->TryGo(first.Task()));
  ASSERT_TRUE(first.AwaitEntered());
  std::atomic<int> tries{0};
  link.reply = [&](auto&, auto&) {
    tries.fetch_add(1);
    return Result<json::Value>(driverError("busy"));
  };
  std::atomic<int> answers{0};
  std::mutex mu;
  Result<json::Value> answer;
  r().Run(Context::Background(), asUser(), commandOf("plain", json::Value(), 1), [&](Result<json::Value> res) {
    std::lock_guard<std::mutex> l(mu);
    answer = std::move(res);
    answers.fetch_add(1);
  });
  // Queued: the first try's end actions, then the second gate. Once the gate is entered, those actions have run and
  // queued the next try behind it.
  ASSERT_TRUE(runner->TryGo(second.Task()));
  first.Open();
  ASSERT_TRUE(second.AwaitEntered());
  EXPECT_EQ(answers.load(), 0);
  road->Stop();
  std::atomic<bool> gone{false};
  std::thread stopper([&] {
    road.reset();
    gone = true;
  });
  EXPECT_FALSE(gone.load());  // the queued step cannot have run: the gate holds the only thread
  second.Open();
  stopper.join();
  EXPECT_EQ(tries.load(), 1);
  EXPECT_EQ(answers.load(), 1);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(answer.err.Text(), "busy");
}

// A stop (the service's first step of stopping) lets the try under way end and starts no further one, wherever the
// try was when the stop came; the caller gets that try's outcome, with its rows, audit entry and triggers.
TEST_F(CommandRoadTest, AStopStartsNoFurtherTryOfACommand) {
  struct Case {
    const char* name;
    bool whileWaiting;  // else while the try writes its command record
  };
  for (const Case& c : {Case{"while waiting for the driver", true}, Case{"during the try's steps", false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.init();
    h.make();
    if (c.whileWaiting) {
      h.link.hold = [](const Request&) { return true; };
    } else {
      h.records.onInstruct = [&h] { h.road->Stop(); };
      h.link.reply = [](auto&, auto&) { return Result<json::Value>(driverError("offline")); };
    }
    std::promise<Result<json::Value>> answered;
    h.r().Run(Context::Background(), asUser(), commandOf("plain", json::Value(), 20),
              [&](Result<json::Value> res) { answered.set_value(std::move(res)); });
    if (c.whileWaiting) {
      ASSERT_TRUE(testing::WaitFor([&] { return h.link.Held() == 1; }));
      h.road->Stop();
      // The stop ends the wait, as the registry's close does.
      std::vector<std::pair<Request, Done<json::Value>>> held;
      {
        std::lock_guard<std::mutex> l(h.link.mu);
        held.swap(h.link.held);
      }
      for (auto& [req, done] : held) done(errors::New400Response(130010028, "发送grpc请求响应超时"));
    }
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(kGuard), std::future_status::ready);
    const Result<json::Value> res = answer.get();
    EXPECT_EQ(testing::CodeOf(res.err), c.whileWaiting ? 130010028 : 130010030);
    EXPECT_EQ(h.link.Requests().size(), 1u);
    EXPECT_EQ(h.records.instructs.size(), 1u);
    ASSERT_TRUE(testing::WaitFor([&] { return h.platform.Audits().size() == 1; }));
    EXPECT_EQ(h.flows.Statuses(), (std::vector<std::string>{"send", "fail"}));
    h.road.reset();
    EXPECT_EQ(h.link.Requests().size(), 1u);
    EXPECT_EQ(h.records.logs.size(), 1u);
  }
}

// ---- faults, callers that leave, waits that hold no thread ----

// A port that throws at any step: the try fails with the fault (or, for a trigger or an end action, goes on), and
// every end action that can still run does.
TEST_F(CommandRoadTest, AThrowingStepIsTheTrysErrorAndTheEndActionsStillRun) {
  struct Case {
    const char* step;
    bool fails;  // the try's outcome
    size_t logs;
    std::vector<std::string> triggers;
    size_t audits;
  };
  const std::vector<Case> cases = {
      {"table", true, 0, {"fail"}, 1},
      {"instruct", true, 0, {"fail"}, 1},
      {"records", true, 1, {"fail"}, 1},
      {"route", true, 1, {"send", "fail"}, 1},
      {"grpc:run", true, 1, {"send", "fail"}, 1},
      {"trigger:send", false, 1, {"success"}, 1},
      {"log", false, 0, {"send", "success"}, 1},
      {"trigger:success", false, 1, {"send"}, 1},
      {"audit", false, 1, {"send", "success"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Harness t;
    t.init();
    t.journal.throwAt = {c.step};
    Result<json::Value> res = t.run(commandOf("plain"));
    EXPECT_EQ(static_cast<bool>(res.err), c.fails) << res.err.Text();
    if (c.fails) {
      EXPECT_EQ(testing::CodeOf(res.err), 500);
      EXPECT_EQ(res.err.Text(), std::string("指令处理异常: boom at ") + c.step);
    }
    ASSERT_EQ(t.records.logs.size(), c.logs);
    if (c.logs > 0) {
      EXPECT_EQ(t.records.logs[0].Status, c.fails ? "失败" : "成功");
    }
    if (c.logs > 0 && c.fails) {
      EXPECT_EQ(t.records.logs[0].Desc, res.err.Text());
    }
    EXPECT_EQ(t.flows.Statuses(), c.triggers);
    EXPECT_EQ(t.platform.Audits().size(), c.audits);
  }
}

// The same fault inside batches: the batch threads survive, each record's try keeps its trail, the log its error.
TEST_F(CommandRoadTest, AThrowingStepInABatchLeavesTheRoadRunning) {
  for (const char* type : {"sync", "async"}) {
    SCOPED_TRACE(type);
    Harness t;
    t.init();
    t.journal.throwAt = {"records"};
    Result<std::string> id = WaitBatchRun(t.r(), Context::Background(), asUser(), batchOf(type, {"a", "b"}, 1));
    ASSERT_FALSE(id.err) << id.err.Text();
    const json::Value want{{"a", "指令处理异常: boom at records"}, {"b", "指令处理异常: boom at records"}};
    ASSERT_TRUE(testing::WaitFor([&] { return t.logOf(id.value()) == want; })) << t.logOf(id.value()).dump();
    // Two tries per record, each with its rows and entries.
    ASSERT_TRUE(testing::WaitFor([&] { return t.platform.Audits().size() == 4; }));
    EXPECT_EQ(t.records.logs.size(), 4u);
    EXPECT_EQ(t.flows.Statuses(), (std::vector<std::string>(4, "fail")));
    // And the road still serves.
    t.journal.throwAt.clear();
    EXPECT_FALSE(t.run(commandOf("plain")).err);
  }
}

// The caller goes while the command record is being written: the record, its relation and its log row are all
// still written, as the rows of a try belong together.
TEST_F(CommandRoadTest, ACallerThatLeavesWhileTheRowsAreWrittenGetsThemWhole) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  records.onInstruct = [cancel = cancel] { cancel(); };
  Result<json::Value> res = run(commandOf("plain"), ctx);
  ASSERT_EQ(records.instructs.size(), 1u);
  ASSERT_EQ(records.relations.size(), 1u);
  EXPECT_EQ(records.relations[0].InstructID, records.instructs[0].ID);
  ASSERT_EQ(records.logs.size(), 1u);
  EXPECT_EQ(records.logs[0].SerialNo, records.relations[0].SerialNo);
  EXPECT_EQ(records.logs[0].Status, res.err ? "失败" : "成功");
  EXPECT_EQ(platform.Audits().size(), 1u);
}

// A driver's words that are not valid UTF-8 reach the rows, the entries and the batch log as valid text.
TEST_F(CommandRoadTest, DriverTextThatIsNotUtf8IsStoredValid) {
  link.reply = [](auto&, auto&) { return Result<json::Value>(driverError("bad \xff\xfe byte \xe4\xb8")); };
  const std::string want = "bad \xEF\xBF\xBD\xEF\xBF\xBD byte \xEF\xBF\xBD\xEF\xBF\xBD";
  Result<json::Value> res = run(commandOf("plain"));
  ASSERT_TRUE(res.err);
  ASSERT_EQ(records.logs.size(), 1u);
  EXPECT_EQ(records.logs[0].Desc, want);
  EXPECT_EQ(platform.Audits().at(0).Message, "<span style=\"color: red\">" + want + "</span>");
  Result<std::string> id = WaitBatchRun(r(), Context::Background(), asUser(), batchOf("all", {"a"}));
  ASSERT_FALSE(id.err);
  EXPECT_EQ(logOf(id.value()), (json::Value{{"batchRun", want}}));
}

// Thousands of commands wait for a driver that has not answered while the road has one thread: no wait holds it.
TEST_F(CommandRoadTest, WaitingCommandsHoldNoThread) {
  constexpr int kCommands = 2000;
  make({}, 1, 1);
  link.hold = [](const Request&) { return true; };
  std::atomic<int> answered{0}, ok{0};
  for (int i = 0; i < kCommands; ++i) {
    r().Run(Context::Background(), asUser(), commandOf("plain"), [&](Result<json::Value> res) {
      ok.fetch_add(res.err ? 0 : 1);
      answered.fetch_add(1);
    });
  }
  EXPECT_EQ(link.Held(), static_cast<size_t>(kCommands));
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(pool->Threads(), 1u);
  link.Release();
  ASSERT_TRUE(testing::WaitFor([&] { return answered.load() == kCommands; }));
  EXPECT_EQ(ok.load(), kCommands);
  EXPECT_EQ(records.logs.size(), static_cast<size_t>(kCommands));
}

// One batch whose driver holds its replies does not hold up another batch, of another project or of its own.
TEST_F(CommandRoadTest, BatchesProgressSideBySide) {
  for (const char* other : {"p2", "p1"}) {
    SCOPED_TRACE(other);
    Harness t;
    t.init();
    CommandOptions opts;
    opts.BatchInFlight = 4;
    t.make(opts, 1, 1);
    t.link.routes["p2_t1"] = "srv2";
    std::vector<std::string> held, free;
    for (int i = 0; i < 20; ++i) {
      held.push_back("h" + std::to_string(i));
      free.push_back("f" + std::to_string(i));
      t.platform.records["t1"].push_back(record(held.back()));
      t.platform.records["t1"].push_back(record(free.back()));
    }
    t.link.hold = [](const Request& q) { return q.id.starts_with("h"); };
    Result<std::string> a = WaitBatchRun(t.r(), Context::Background(), asUser(), batchOf("async", held));
    ASSERT_FALSE(a.err);
    ASSERT_TRUE(testing::WaitFor([&] { return t.link.Held() == 4; }));
    Result<std::string> b = WaitBatchRun(t.r(), Context::Background(), asUser(other), batchOf("async", free));
    ASSERT_FALSE(b.err);
    // B ends while A's four tries still wait.
    ASSERT_TRUE(testing::WaitFor([&] { return t.logOf(b.value(), other).size() == free.size(); }))
        << t.logOf(b.value(), other).dump();
    EXPECT_EQ(t.link.Held(), 4u);
    EXPECT_TRUE(t.logOf(a.value()).empty());
    // A goes on once its driver answers: it holds nothing more, and the tries it held are answered.
    {
      std::lock_guard<std::mutex> l(t.link.mu);
      t.link.hold = nullptr;
    }
    t.link.Release();
    ASSERT_TRUE(testing::WaitFor([&] { return t.logOf(a.value()).size() == held.size(); }))
        << t.logOf(a.value()).dump();
    const json::Value logA = t.logOf(a.value());
    for (const auto& [k, v] : logA.items()) EXPECT_EQ(v, "指令执行成功！") << k;
  }
}

// A project whose queue is full is refused at once on every entrance, before anything is read or written for it,
// while another project's command still takes its turn; the queued commands run once the place is given back.
TEST_F(CommandRoadTest, AProjectBeyondItsShareIsBusyWithNothingWrittenWhileAnotherGoesThrough) {
  FairShares shares({.Total = 1, .Queue = 1});
  CommandOptions o;
  o.Shares = &shares;
  make(o, 2);
  link.routes["p2_t1"] = "srv2";
  // p1's first command holds p1's share while its rows are written.
  (void)r();
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, go = false;
  std::atomic<bool> first{true};
  records.onInstruct = [&] {
    if (!first.exchange(false)) return;
    std::unique_lock<std::mutex> l(mu);
    blocked = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  const auto letGo = [&] {
    {
      std::lock_guard<std::mutex> l(mu);
      go = true;
    }
    cv.notify_all();
  };
  std::promise<Result<json::Value>> held, queued;
  // Started from a thread of its own: a road that ran its steps on the caller's thread would hold it there.
  std::thread firstCall([&] {
    r().Run(Context::Background(), asUser(), commandOf("plain"),
            [&](Result<json::Value> res) { held.set_value(std::move(res)); });
  });
  // Whatever the test's outcome, the held command goes on before the road ends.
  struct Guard {
    std::function<void()> run;
    ~Guard() { run(); }
  } guard{[&] {
    letGo();
    firstCall.join();
  }};
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, kGuard, [&] { return blocked; }));
  }
  r().Run(Context::Background(), asUser(), commandOf("plain"),
          [&](Result<json::Value> res) { queued.set_value(std::move(res)); });
  ASSERT_EQ(shares.Waiting("p1"), 1u);

  const std::vector<std::string> before = journal.steps();
  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  const std::vector<Case> cases = {
      {"command", [&] { return WaitRun(r(), Context::Background(), asUser(), commandOf("plain")).err; }},
      {"write", [&] { return WaitWriteTag(r(), Context::Background(), asUser(), writeOf("tg", 1)).err; }},
      {"batch", [&] { return WaitBatchRun(r(), Context::Background(), asUser(), batchOf("sync", {"a"})).err; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.call();
    EXPECT_THAT(err, testing::HasCode(130010051));
    EXPECT_THAT(err, testing::HasStatus(503));
    EXPECT_EQ(err.Text(), "项目 p1 的指令排队已满,请稍后重试");
  }
  EXPECT_EQ(journal.steps(), before);
  EXPECT_EQ(shares.Refused(), cases.size());

  // Another project's command waits its turn beside p1's queue: its own queue is empty.
  std::promise<Result<json::Value>> other;
  r().Run(Context::Background(), asUser("p2"), commandOf("plain"),
          [&](Result<json::Value> res) { other.set_value(std::move(res)); });
  EXPECT_EQ(shares.Waiting("p2"), 1u);

  letGo();
  auto f1 = held.get_future(), f2 = queued.get_future(), f3 = other.get_future();
  ASSERT_EQ(f1.wait_for(kGuard), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(kGuard), std::future_status::ready);
  ASSERT_EQ(f3.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(f1.get().err);
  EXPECT_FALSE(f2.get().err);
  const Result<json::Value> p2 = f3.get();
  ASSERT_FALSE(p2.err) << p2.err.Text();
  // Three commands ran (two of p1, one of p2): the refused ones left no row, entry or trigger.
  EXPECT_EQ(records.instructs.size(), 3u);
  EXPECT_EQ(records.logs.size(), 3u);
  EXPECT_EQ(platform.Audits().size(), 3u);
  EXPECT_EQ(flows.Statuses().size(), 6u);
}

// A project's single command takes turns with its own batch: arriving while a 20,000-record batch runs, it waits
// for a few of the batch's tries, not for the batch.
TEST_F(CommandRoadTest, ASingleCommandWaitsForAFewOfItsProjectsBatchTriesOnly) {
  FairShares shares({.Total = 2, .Queue = 100});
  CommandOptions o;
  o.Shares = &shares;
  make(o, 2);
  // Records the batch cannot find: each of its tries ends at the record read, and only the single one is sent.
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back("missing" + std::to_string(i));
  Result<std::string> batch = WaitBatchRun(r(), Context::Background(), asUser(), batchOf("async", ids));
  ASSERT_FALSE(batch.err) << batch.err.Text();
  ASSERT_TRUE(testing::WaitFor([&] { return logOf(batch.value()).size() >= 100; }));
  const auto count = [](const std::vector<std::string>& steps, std::size_t end) {
    return static_cast<std::size_t>(std::count(steps.begin(), steps.begin() + end, std::string("records")));
  };
  const std::size_t before = count(journal.steps(), journal.steps().size());
  Result<json::Value> single = run(commandOf("plain"));
  ASSERT_FALSE(single.err) << single.err.Text();
  const std::vector<std::string> steps = journal.steps();
  const auto sent = std::find(steps.begin(), steps.end(), "grpc:run");
  ASSERT_NE(sent, steps.end());
  // The batch's record reads between the single's arrival and its send, the single's own read among them. Served in
  // turn, a few; behind the batch's lanes, nearly the whole batch. The count starts before the call, so the batch's
  // steps while the calling thread is not yet at the door (a busy machine) count too: the bound leaves room for them.
  const std::size_t between = count(steps, sent - steps.begin()) - before;
  EXPECT_LE(between, 1000u);
  r().Stop();
}

// A command, write or batch whose wait at its project's door ends with its caller's context gets the named time-out
// and the audit entry of a failed one, and nothing else is read or written for it.
TEST_F(CommandRoadTest, AWaitAtTheDoorThatEndsAnswersTheTimeoutWithItsAuditEntry) {
  FairShares shares({.Total = 1, .Queue = 4});
  Share share = onePlaceTaken(shares);
  struct Case {
    const char* name;
    std::function<void(const Context&, std::function<void(Error)>)> call;
    const char* auditType;
  };
  const std::vector<Case> cases = {
      {"command",
       [&](const Context& ctx, std::function<void(Error)> done) {
         r().Run(ctx, asUser(), commandOf("plain"), [done](Result<json::Value> res) { done(res.err); });
       },
       "发送指令"},
      {"write",
       [&](const Context& ctx, std::function<void(Error)> done) {
         r().WriteTag(ctx, asUser(), writeOf("tg", 1), [done](Result<json::Value> res) { done(res.err); });
       },
       "发送指令"},
      {"batch",
       [&](const Context& ctx, std::function<void(Error)> done) {
         r().BatchRun(ctx, asUser(), batchOf("async", {"a", "b"}), [done](Result<std::string> res) { done(res.err); });
       },
       "批量发送指令"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::promise<Error> answer;
    c.call(ctx, [&](Error err) { answer.set_value(err); });
    ASSERT_EQ(shares.Waiting("p1"), 1u);
    cancel();
    auto f = answer.get_future();
    ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
    const Error err = f.get();
    EXPECT_THAT(err, testing::HasCode(130010028));
    EXPECT_EQ(err.Text(), "发送grpc请求响应超时");
    const auto audits = platform.Audits();
    ASSERT_EQ(audits.size(), i + 1);
    EXPECT_EQ(audits.back().Type, c.auditType);
    EXPECT_THAT(audits.back().Message, ::testing::HasSubstr("发送grpc请求响应超时"));
  }
  share.Release();
  EXPECT_EQ(journal.steps(), (std::vector<std::string>{"audit", "audit", "audit"}));
  EXPECT_EQ(shares.InFlight("p1"), 0u);
}

// At stop, every command waiting at the door is answered at once with the stop's error, before any step of its
// own: no record, log row, trigger or audit entry; the one under way runs to its end.
TEST_F(CommandRoadTest, TheStopAnswersEveryCommandWaitingAtTheDoorAtOnceWithNothingWritten) {
  FairShares shares({.Total = 1, .Queue = 100});
  Share share = onePlaceTaken(shares);
  constexpr int kWaiting = 25;
  std::mutex mu;
  std::vector<Error> answers;
  for (int i = 0; i < kWaiting; ++i) {
    r().Run(Context::Background(), asUser(i % 2 == 0 ? "p1" : "p2"), commandOf("plain", json::Value(), 3),
            [&](Result<json::Value> res) {
              std::lock_guard<std::mutex> l(mu);
              answers.push_back(res.err);
            });
  }
  r().BatchRun(Context::Background(), asUser(), batchOf("async", {"a", "b"}), [&](Result<std::string> res) {
    std::lock_guard<std::mutex> l(mu);
    answers.push_back(res.err);
  });
  r().Stop();
  {
    // Answered within Stop itself.
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kWaiting + 1));
    for (const Error& err : answers) {
      EXPECT_THAT(err, testing::HasCode(130010052));
      EXPECT_THAT(err, testing::HasStatus(503));
    }
  }
  // Later arrivals too, and the place given back starts nothing.
  EXPECT_THAT(WaitRun(r(), Context::Background(), asUser(), commandOf("plain")).err, testing::HasCode(130010052));
  share.Release();
  EXPECT_TRUE(journal.steps().empty()) << ::testing::PrintToString(journal.steps());
  EXPECT_TRUE(link.Requests().empty());
}

}  // namespace
}  // namespace dms::bll

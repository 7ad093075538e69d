// The methods over the data-service, driver, flow-engine, flow, report, project and warning services against
// fake-platform: what each sends, the tests that stop a call before it is made, and the handling of the reply.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "apiclient/conn/conn.h"
#include "apiclient/dataservice_methods.h"
#include "apiclient/driver_holder.h"
#include "apiclient/driver_methods.h"
#include "apiclient/engine_holder.h"
#include "apiclient/engine_methods.h"
#include "apiclient/flow_holder.h"
#include "apiclient/flow_methods.h"
#include "apiclient/report_methods.h"
#include "apiclient/spm_holder.h"
#include "apiclient/spm_methods.h"
#include "apiclient/warning_holder.h"
#include "apiclient/warning_methods.h"
#include "service/json/json.h"
#include "service/json/record.h"
#include "tests/apiclient/platform_fixture.h"

namespace dms::apiclient {
namespace {

// A record with a known field order, used in both directions: kDevice is encoded into requests,
// and QueryFlow decodes rows into a vector of it. Fields() pairs each JSON key with its member,
// and the order of the tuple is the order in the expected text, name before age.
struct Device {
  std::string Name;
  int Age = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Name", "name", &Device::Name), json::Field("Age", "age", &Device::Age));
  }
};

// Stands for an argument that is present but cannot be encoded, which is how the guard tests reach
// each method's encoding error.
struct Unencodable {};
}  // namespace
}  // namespace dms::apiclient

// A specialization has to be declared in a namespace that encloses the template, so the unnamed
// namespace is closed above and opened again below. It must also come before the first use of the
// codec with this type.
template <>
struct dms::json::Codec<dms::apiclient::Unencodable> {
  // The text matters: methods that append the encoder's error end in "no JSON form", while others
  // report only their own fixed text, and the guard table tells the two apart.
  static dms::Error Encode(Writer&, const dms::apiclient::Unencodable&) { return dms::errors::Plain("no JSON form"); }
  static dms::Error Decode(const Value&, dms::apiclient::Unencodable&) { return nullptr; }
};

namespace dms::apiclient {
namespace {

using testing::Fields;
using testing::Json;
using testing::RequestFields;
using testing::Values;

// The base SetUp hands each of these names to the fake as a --register argument. A method whose
// service is not in the list would have no instance to find, so a new service under test needs its
// name here. core stays in because the client's own token comes from it.
class PlatformMethodsTest : public testing::PlatformTest {
 protected:
  std::vector<std::string> Services() const override {
    return {"core", "spm", "flow", "warning", "driver", "data-service", "flow-engine", "report"};
  }
};

using Invoke = std::function<Error(Client&, const Context&)>;

// The methods return either a bare Error or a result that carries one in err. The branch not taken
// is discarded at compile time, so neither type needs the other's members.
template <class R>
Error errOf(const R& r) {
  if constexpr (std::is_same_v<R, Error>) {
    return r;
  } else {
    return r.err;
  }
}
// Brings methods with different return types under one signature so that they fit in one table.
// The callable is copied into the closure, which keeps the entry valid after the function that
// built the table returns. The reply's value is dropped and just the error comes back.
template <class F>
Invoke run(F f) {
  return [f](Client& c, const Context& x) { return errOf(f(c, x)); };
}

// Listed as b then a on purpose: std::map sorts its keys, so the encoded text is {"a":2,"b":1}
// whatever the order here.
const std::map<std::string, int> kMap = {{"b", 1}, {"a", 2}};
// An empty map is still a value and encodes as {}. An argument written as a bare {} in the calls
// below means absent, and goes out as null where a method accepts it.
const std::map<std::string, int> kEmpty = {};
const Device kDevice = {"<&>", 7};
const std::string kMapJson = R"({"a":2,"b":1})";
const std::string kDeviceJson = R"({"name":"\u003c\u0026\u003e","age":7})";

struct WireCase {
  std::string name;
  Invoke invoke;
  std::string method;
  // Holds just the fields that are set: Run with an empty project expects no projectId entry at
  // all. Numbers and other values that are not text would appear here as JSON text.
  Fields request;
  // The default lets most rows leave it out. An empty text is not the same as none: it expects one
  // header with an empty value.
  std::optional<std::string> project = "p1";  // none: the call carries no project header
};

std::vector<WireCase> WireCases() {
  using C = Client;
  using X = Context;
  // An empty project argument is handled in two ways. QueryDataGroup and CreateWarn send the
  // header as "default", while Run sends it empty. The project and setting calls take no project
  // argument and expect no header, even though the client's own settings name a project id.
  return {
      {"QueryDataGroup",
       run([](C& c, const X& x) { return QueryDataGroup(c, x, "p1", kMap); }),
       "/dataService.DataGroupService/Query",
       {{"query", kMapJson}}},
      {"QueryDataGroupAbsentIsNullAndEmptyProjectIsDefault",
       run([](C& c, const X& x) { return QueryDataGroup(c, x, "", {}); }),
       "/dataService.DataGroupService/Query",
       {{"query", "null"}},
       "default"},
      {"CreateDataGroups",
       run([](C& c, const X& x) { return CreateDataGroups(c, x, "p1", kDevice); }),
       "/dataService.DataGroupService/CreateMany",
       {{"data", kDeviceJson}}},
      {"QueryDataInterface",
       run([](C& c, const X& x) { return QueryDataInterface(c, x, "p1", kMap); }),
       "/dataService.DataInterfaceService/Query",
       {{"query", kMapJson}}},
      {"CreateDataInterfaces",
       run([](C& c, const X& x) { return CreateDataInterfaces(c, x, "p1", kMap); }),
       "/dataService.DataInterfaceService/CreateMany",
       {{"data", kMapJson}}},
      {"DataInterfaceProxyEmptyMap",
       run([](C& c, const X& x) { return DataInterfaceProxy(c, x, "p1", "k1", kEmpty); }),
       "/dataService.DataService/Proxy",
       {{"key", "k1"}, {"data", "{}"}}},
      {"BatchCommand",
       run([](C& c, const X& x) { return BatchCommand(c, x, "p1", kMap); }),
       "/driver.DriverService/BatchCommand",
       {{"data", kMapJson}}},
      {"ChangeCommand",
       run([](C& c, const X& x) { return ChangeCommand(c, x, "p1", "r1", kDevice); }),
       "/driver.DriverService/ChangeCommand",
       {{"id", "r1"}, {"data", kDeviceJson}}},
      {"Run",
       run([](C& c, const X& x) { return apiclient::Run(c, x, "p1", R"({"c":1})", R"({"e":2})", kMap); }),
       "/engine.EngineService/Run",
       {{"projectId", "p1"}, {"config", R"({"c":1})"}, {"element", R"({"e":2})"}, {"variables", kMapJson}}},
      {"RunEmptyProjectIsSentEmpty",
       run([](C& c, const X& x) { return apiclient::Run(c, x, "", "{}", "{}", {}); }),
       "/engine.EngineService/Run",
       {{"config", "{}"}, {"element", "{}"}, {"variables", "null"}},
       ""},
      {"Resume",
       run([](C& c, const X& x) { return Resume(c, x, "p1", "j1", "e1", kMap); }),
       "/engine.EngineService/Resume",
       {{"projectId", "p1"}, {"jobId", "j1"}, {"elementId", "e1"}, {"variables", kMapJson}}},
      {"Fail",
       run([](C& c, const X& x) { return apiclient::Fail(c, x, "p1", "j1", "e1", "boom"); }),
       "/engine.EngineService/Fail",
       {{"projectId", "p1"}, {"jobId", "j1"}, {"elementId", "e1"}, {"errorMessage", "boom"}}},
      {"CreateFlowTask",
       run([](C& c, const X& x) { return CreateFlowTask(c, x, "p1", kMap); }),
       "/flow.FlowTaskService/Create",
       {{"data", kMapJson}}},
      {"GetFlowTask",
       run([](C& c, const X& x) { return GetFlowTask(c, x, "p1", "t1"); }),
       "/flow.FlowTaskService/Get",
       {{"id", "t1"}}},
      {"QueryFlowTask",
       run([](C& c, const X& x) { return QueryFlowTask(c, x, "p1", kMap); }),
       "/flow.FlowTaskService/Query",
       {{"query", kMapJson}}},
      {"BatchCreateFlowTask",
       run([](C& c, const X& x) { return BatchCreateFlowTask(c, x, "p1", kMap); }),
       "/flow.FlowTaskService/BatchCreate",
       {{"data", kMapJson}}},
      {"QueryFlow",
       run([](C& c, const X& x) { return QueryFlow(c, x, "p1", kMap); }),
       "/flow.FlowService/Query",
       {{"query", kMapJson}}},
      {"GetFlow",
       run([](C& c, const X& x) { return GetFlow(c, x, "p1", "f1"); }),
       "/flow.FlowService/Get",
       {{"id", "f1"}}},
      {"UpdateFlow",
       run([](C& c, const X& x) { return UpdateFlow(c, x, "p1", "f1", kDevice); }),
       "/flow.FlowService/Update",
       {{"id", "f1"}, {"data", kDeviceJson}}},
      {"BatchCreateFlowNullIsSent",
       run([](C& c, const X& x) { return BatchCreateFlow(c, x, "p1", Json()); }),
       "/flow.FlowService/BatchCreate",
       {{"data", "null"}}},
      {"CreateFlowTriggerRecord",
       run([](C& c, const X& x) { return CreateFlowTriggerRecord(c, x, "p1", kMap); }),
       "/flow.FlowTriggerRecordService/Create",
       {{"data", kMapJson}}},
      {"QueryReport",
       run([](C& c, const X& x) { return QueryReport(c, x, "p1", kMap); }),
       "/report.ReportService/Query",
       {{"query", kMapJson}}},
      {"GetReport",
       run([](C& c, const X& x) { return GetReport(c, x, "p1", "r1"); }),
       "/report.ReportService/Get",
       {{"id", "r1"}}},
      {"BatchCreateReport",
       run([](C& c, const X& x) { return BatchCreateReport(c, x, "p1", kMap); }),
       "/report.ReportService/BatchCreate",
       {{"data", kMapJson}}},
      {"QueryReportCopy",
       run([](C& c, const X& x) { return QueryReportCopy(c, x, "p1", kMap); }),
       "/report.ReportCopyService/Query",
       {{"query", kMapJson}}},
      {"CreateReport",
       run([](C& c, const X& x) { return CreateReport(c, x, "p1", kMap); }),
       "/report.ReportService/Create",
       {{"data", kMapJson}}},
      {"BatchCreateReportCopy",
       run([](C& c, const X& x) { return BatchCreateReportCopy(c, x, "p1", kMap); }),
       "/report.ReportCopyService/BatchCreate",
       {{"data", kMapJson}}},
      {"QueryProject",
       run([](C& c, const X& x) { return QueryProject(c, x, kMap); }),
       "/spm.ProjectService/Query",
       {{"query", kMapJson}},
       std::nullopt},
      {"GetProject",
       run([](C& c, const X& x) { return GetProject(c, x, "p9"); }),
       "/spm.ProjectService/Get",
       {{"id", "p9"}},
       std::nullopt},
      {"DeleteProject",
       run([](C& c, const X& x) { return DeleteProject(c, x, "p9"); }),
       "/spm.ProjectService/Delete",
       {{"id", "p9"}},
       std::nullopt},
      {"UpdateProject",
       run([](C& c, const X& x) { return UpdateProject(c, x, "p9", kMap); }),
       "/spm.ProjectService/Update",
       {{"id", "p9"}, {"data", kMapJson}},
       std::nullopt},
      {"ReplaceProject",
       run([](C& c, const X& x) { return ReplaceProject(c, x, "p9", kMap); }),
       "/spm.ProjectService/Replace",
       {{"id", "p9"}, {"data", kMapJson}},
       std::nullopt},
      {"CreateProject",
       run([](C& c, const X& x) { return CreateProject(c, x, kDevice); }),
       "/spm.ProjectService/Create",
       {{"data", kDeviceJson}},
       std::nullopt},
      {"QueryPmSetting",
       run([](C& c, const X& x) { return QueryPmSetting(c, x, {}); }),
       "/spm.SettingService/Query",
       {{"query", "null"}},
       std::nullopt},
      {"GetWarn",
       run([](C& c, const X& x) { return GetWarn(c, x, "p1", "a1", "w1"); }),
       "/warning.WarnService/Get",
       {{"id", "w1"}, {"archive", "a1"}}},
      {"BatchCreateWarn",
       run([](C& c, const X& x) { return BatchCreateWarn(c, x, "p1", kMap); }),
       "/warning.WarnService/BatchCreate",
       {{"data", kMapJson}}},
      {"QueryRule",
       run([](C& c, const X& x) { return QueryRule(c, x, "p1", kMap); }),
       "/warning.RuleService/Query",
       {{"query", kMapJson}}},
      {"CreateWarnDefaultProject",
       run([](C& c, const X& x) { return CreateWarn(c, x, "", kMap); }),
       "/warning.WarnService/Create",
       {{"data", kMapJson}},
       "default"},
      {"BatchCreateRule",
       run([](C& c, const X& x) { return BatchCreateRule(c, x, "p1", kMap); }),
       "/warning.RuleService/BatchCreate",
       {{"data", kMapJson}}},
  };
}

// Drives the table against the fake and reads back its journal. A failed ASSERT leaves the whole
// test, so the rows after it do not run, while a failed EXPECT lets the loop go on.
TEST_F(PlatformMethodsTest, EachMethodSendsItsPathRequestAndProjectWithTheServiceToken) {
  for (const auto& tc : WireCases()) {
    SCOPED_TRACE(tc.name);
    // Cleared for each row, since the size check below counts the calls of this row alone.
    ClearJournal();
    // What went out is what counts here, whatever the fake answers.
    (void)tc.invoke(C(), Ctx());
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], tc.method);
    // The maps are compared whole, so an unexpected extra field fails the row just as a missing
    // one does.
    EXPECT_EQ(RequestFields(calls[0]), tc.request);
    const auto project = Values(calls[0], "x-request-project");
    if (tc.project) {
      // Comparing with a list of one value also catches a header that is sent twice.
      EXPECT_EQ(project, std::vector<std::string>{*tc.project});
    } else {
      EXPECT_TRUE(project.empty());
    }
    // The token is issued by core while the test runs, so its value is not known here and just the
    // number of headers is checked.
    EXPECT_EQ(Values(calls[0], "authorization").size(), 1u);
  }
}

// QueryWarn takes its token from the caller, unlike the methods in the wire table. The same call
// is made with a token and without one, and both times a single authorization value must go out.
TEST_F(PlatformMethodsTest, QueryWarnSendsTheGivenTokenAlsoWhenEmpty) {
  ClearJournal();
  Json rows;
  // A decode target is passed because a read has to decode its result to succeed, and this test
  // asserts success.
  auto r = QueryWarn(C(), Ctx(), "p1", "user-tok", "a1", kMap, rows);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "/warning.WarnService/Query");
  EXPECT_EQ(RequestFields(calls[0]), (Fields{{"query", kMapJson}, {"archive", "a1"}}));
  // A list of one also proves that the service's own token was not added beside the caller's.
  EXPECT_EQ(Values(calls[0], "authorization"), std::vector<std::string>{"user-tok"});

  ClearJournal();
  r = QueryWarn(C(), Ctx(), "p1", "", "", {}, rows);
  ASSERT_FALSE(r.err) << r.err.Text();
  calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The connection replaces an empty authorization with the service's own token rather than send both.
  auto auth = Values(calls[0], "authorization");
  // Must stop the test on failure, because the next lines index the first element.
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_FALSE(auth[0].empty());
  EXPECT_NE(auth[0], "user-tok");
}

TEST_F(PlatformMethodsTest, StatusFalseGivesTheHostErrorWithTheRepliesCode) {
  struct Case {
    std::string step;
    int64_t code;
    std::string text;
  };
  // The first reply shows that the text is built from detail and that info is left out. The second
  // has code 0 and no detail: it is still an error, because status decides and not the code, and
  // the text then ends right after the comma and space.
  for (const auto& tc : std::vector<Case>{
           {R"({"status":false,"code":130010012,"info":"ignored","detail":"X"})", 130010012, "响应不成功, X"},
           {R"({"status":false,"code":0,"detail":""})", 0, "响应不成功, "},
       }) {
    SCOPED_TRACE(tc.step);
    Script("/flow.FlowService/Query", tc.step);
    Json rows;
    auto r = QueryFlow(C(), Ctx(), "p1", kMap, rows);
    ASSERT_TRUE(r.err);
    // The count is read without the error check, to show that a failed query leaves it at zero.
    EXPECT_EQ(r.unchecked_value(), 0);
    EXPECT_EQ(r.err.Text(), tc.text);
    const auto* re = dms::errors::AsResponse(r.err);
    // AsResponse gives null for an error of another kind, so this has to be fatal before the
    // fields are read.
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Code, tc.code);
    // Stays at 400 in both rows, so it does not follow the reply's own code, which is 130010012 in
    // one and 0 in the other.
    EXPECT_EQ(re->StatusCode, 400);
    EXPECT_FALSE(re->ERR);
  }
  // Same rule for a method that returns a bare Error instead of a result.
  Script("/spm.ProjectService/Delete", R"({"status":false,"code":7,"detail":"locked"})");
  Error err = DeleteProject(C(), Ctx(), "p9");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "响应不成功, locked");
  ASSERT_NE(dms::errors::AsResponse(err), nullptr);
  EXPECT_EQ(dms::errors::AsResponse(err)->Code, 7);

  // Here the call itself fails and there is no envelope to inspect, so the text starts with a
  // different prefix.
  Script("/report.ReportService/Query", R"({"grpc_code":"UNAVAILABLE","grpc_message":"down"})");
  auto failed = QueryReport(C(), Ctx(), "p1", kMap);
  ASSERT_TRUE(failed.err);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // text comes from the RPC error and is left open.
  EXPECT_EQ(failed.err.Text().rfind("请求错误, ", 0), 0u) << failed.err.Text();
}

TEST_F(PlatformMethodsTest, RepliesAreDecodedCountedOrReturnedRaw) {
  // The count is 9 but the result holds one row. The method must return the envelope's count, not
  // the number of rows it decoded.
  Script("/flow.FlowService/Query", R"({"status":true,"count":9,"result":"[{\"name\":\"f\",\"age\":1}]"})");
  std::vector<Device> flows;
  auto q = QueryFlow(C(), Ctx(), "p1", kMap, flows);
  ASSERT_FALSE(q.err) << q.err.Text();
  EXPECT_EQ(q.value(), 9);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].Name, "f");

  // The last scripted step stays in force, so this one reply serves both GetFlow calls: without a
  // target the result text comes back as it is, and with one it is decoded.
  Script("/flow.FlowService/Get", R"({"status":true,"result":"{\"name\":\"g\",\"age\":2}"})");
  auto raw = GetFlow(C(), Ctx(), "p1", "f1");
  ASSERT_FALSE(raw.err) << raw.err.Text();
  EXPECT_EQ(raw.value(), R"({"name":"g","age":2})");
  // The result is an object, so decoding it into a list of numbers has to fail.
  std::vector<int> wrong;
  auto bad = GetFlow(C(), Ctx(), "p1", "f1", &wrong);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text().rfind("解析请求结果错误, ", 0), 0u) << bad.err.Text();
  // The raw text was there but is not handed out when decoding fails.
  EXPECT_TRUE(bad.unchecked_value().empty());

  // The count is the answer: a result that is not JSON is never read.
  Script("/dataService.DataGroupService/CreateMany", R"({"status":true,"count":3,"result":"not json"})");
  // A marker value that would be overwritten if the method decoded into its target.
  Json untouched = "kept";
  auto created = CreateDataGroups(C(), Ctx(), "p1", kMap, untouched);
  ASSERT_FALSE(created.err) << created.err.Text();
  EXPECT_EQ(created.value(), 3);
  EXPECT_EQ(untouched, "kept");

  // A write without a target ends with the call; a read without one cannot succeed, nor can a project delete,
  // which always decodes (after the service has done the delete).
  Script("/flow.FlowService/Update", R"({"status":true,"result":""})");
  // The method returns a bare Error, so false means success although the result text is empty.
  EXPECT_FALSE(UpdateFlow(C(), Ctx(), "p1", "f1", kMap));
  Script("/spm.ProjectService/Delete", R"({"status":true,"result":""})");
  for (const auto& [name, invoke] : std::vector<std::pair<std::string, Invoke>>{
           {"QueryPmSetting", run([](Client&c, const Context&x) { return QueryPmSetting(c, x, kMap); })},
           {"DeleteProject", run([](Client&c, const Context&x) { return DeleteProject(c, x, "p9"); })},
       }) {
    SCOPED_TRACE(name);
    ClearJournal();
    Error noTarget = invoke(C(), Ctx());
    ASSERT_TRUE(noTarget);
    EXPECT_EQ(noTarget.Text().rfind("解析请求结果错误, ", 0), 0u) << noTarget.Text();
    // One journal entry proves that the request went out and that the error arose afterwards, from
    // the reply. An argument test would have left the journal empty.
    EXPECT_EQ(Calls().size(), 1u);
  }
}

// The proxied interface's own answer travels inside the envelope: http_code becomes Code, headers
// stays JSON text and result becomes Body without being decoded. Only the envelope's status makes
// the call fail.
TEST_F(PlatformMethodsTest, ProxyReturnsTheInterfacesStatusHeadersAndBody) {
  Script("/dataService.DataService/Proxy",
         R"({"status":true,"http_code":201,"headers":"{\"X\":[\"1\"]}","result":"body text","count":4})");
  auto r = DataInterfaceProxy(C(), Ctx(), "p1", "k1", kMap);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.value());
  EXPECT_EQ(r.value()->Code, 201);
  EXPECT_EQ(r.value()->Headers, R"({"X":["1"]})");
  EXPECT_EQ(r.value()->Body, "body text");

  Script("/dataService.DataService/Proxy", R"({"status":false,"code":42,"detail":"no such key"})");
  r = DataInterfaceProxy(C(), Ctx(), "p1", "k1", kMap);
  ASSERT_TRUE(r.err);
  // On failure there is no reply object at all, so callers must look at err before they
  // dereference the value.
  EXPECT_FALSE(r.unchecked_value());
  EXPECT_EQ(r.err.Text(), "响应不成功, no such key");
  EXPECT_EQ(dms::errors::AsResponse(r.err)->Code, 42);
}

// Engine replies carry a job and no status, so there is nothing to turn into an envelope error.
// Just a failed RPC is an error.
TEST_F(PlatformMethodsTest, TheFlowEngineChecksNoEnvelope) {
  Script("/engine.EngineService/Run", R"({"job":"job-1"})");
  auto r = apiclient::Run(C(), Ctx(), "p1", "{}", "{}", kMap);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value()->job(), "job-1");

  // An empty job is passed on as a success; a caller that needs a job id has to test for it.
  Script("/engine.EngineService/Run", R"({"job":""})");
  r = apiclient::Run(C(), Ctx(), "p1", "{}", "{}", kMap);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.value());
  EXPECT_EQ(r.value()->job(), "");

  // Scripts are kept by method path, so each of the three needs its own.
  for (const char* method :
       {"/engine.EngineService/Run", "/engine.EngineService/Resume", "/engine.EngineService/Fail"}) {
    Script(method, R"({"grpc_code":"INTERNAL","grpc_message":"engine down"})");
  }
  const std::vector<std::pair<std::string, Invoke>> failing = {
      {"Run", run([](Client& c, const Context& x) { return apiclient::Run(c, x, "p1", "{}", "{}", kMap); })},
      {"Resume", run([](Client& c, const Context& x) { return Resume(c, x, "p1", "j", "e", kMap); })},
      {"Fail", run([](Client& c, const Context& x) { return apiclient::Fail(c, x, "p1", "j", "e", ""); })},
  };
  for (const auto& [name, invoke] : failing) {
    SCOPED_TRACE(name);
    Error err = invoke(C(), Ctx());
    ASSERT_TRUE(err);
    // The prefix includes the RPC code, so the scripted INTERNAL must survive as Internal. This
    // wrapper has no space after its comma, unlike the one for failed queries.
    EXPECT_EQ(err.Text().rfind("流程执行错误,rpc error: code = Internal", 0), 0u) << err.Text();
  }
}

// One call that must fail, with the error text it must give.
struct GuardCase {
  std::string name;
  Invoke invoke;
  std::string text;
};

TEST_F(PlatformMethodsTest, ArgumentTestsRunInEachMethodsOwnOrderAndMakeNoCall) {
  // Static, so the lambdas below can name it without capturing it.
  static const Unencodable bad;
  using C = Client;
  using X = Context;
  // Where two arguments are wrong at once, the expected text tells which test runs first:
  // UpdateFlow with no id and no data reports the id. Writes refuse absent data, yet a JSON null
  // counts as present, as the wire table shows for BatchCreateFlow.
  const std::vector<GuardCase> cases = {
      {"CreateFlowTaskAbsent", run([](C& c, const X& x) { return CreateFlowTask(c, x, "p", {}); }), "插入数据为空"},
      {"GetFlowNoId", run([](C& c, const X& x) { return GetFlow(c, x, "p", ""); }), "id为空"},
      {"UpdateFlowIdFirst", run([](C& c, const X& x) { return UpdateFlow(c, x, "p", "", {}); }), "id为空"},
      {"UpdateFlowAbsent", run([](C& c, const X& x) { return UpdateFlow(c, x, "p", "f", {}); }), "更新数据为空"},
      {"UpdateFlowBad", run([](C& c, const X& x) { return UpdateFlow(c, x, "p", "f", bad); }), "序列化更新数据为空"},
      {"ChangeCommandNoId", run([](C& c, const X& x) { return ChangeCommand(c, x, "p", "", {}); }), "id为空"},
      {"ChangeCommandAbsent", run([](C& c, const X& x) { return ChangeCommand(c, x, "p", "r", {}); }), "更新数据为空"},
      {"ChangeCommandBad", run([](C& c, const X& x) { return ChangeCommand(c, x, "p", "r", bad); }),
       "marshal 更新数据为空"},
      {"BatchCommandBad", run([](C& c, const X& x) { return BatchCommand(c, x, "p", bad); }), "marshal 插入数据为空"},
      {"CreateDataGroupsBad", run([](C& c, const X& x) { return CreateDataGroups(c, x, "p", bad); }),
       "marshal 插入数据为空"},
      {"BatchCreateFlowBad", run([](C& c, const X& x) { return BatchCreateFlow(c, x, "p", bad); }),
       "序列化插入数据为空"},
      {"ProxyKeyFirst", run([](C& c, const X& x) { return DataInterfaceProxy(c, x, "p", "", {}); }), "key为空"},
      {"ProxyAbsent", run([](C& c, const X& x) { return DataInterfaceProxy(c, x, "p", "k", {}); }), "请求数据为空"},
      {"ProxyBad", run([](C& c, const X& x) { return DataInterfaceProxy(c, x, "p", "k", bad); }),
       "序列化请求数据错误,no JSON form"},
      {"RunBadVariables", run([](C& c, const X& x) { return apiclient::Run(c, x, "p", "{}", "{}", bad); }),
       "序列化变量错误,no JSON form"},
      {"ResumeBadVariables", run([](C& c, const X& x) { return Resume(c, x, "p", "j", "e", bad); }),
       "序列化变量错误,no JSON form"},
      {"QueryReportCopyBad", run([](C& c, const X& x) { return QueryReportCopy(c, x, "p", bad); }),
       "序列化查询参数为空, no JSON form"},
      {"QueryProjectBad", run([](C& c, const X& x) { return QueryProject(c, x, bad); }),
       "序列化查询参数为空, no JSON form"},
      {"GetProjectNoId", run([](C& c, const X& x) { return GetProject(c, x, ""); }), "id为空"},
      {"UpdateProjectIdFirst", run([](C& c, const X& x) { return UpdateProject(c, x, "", {}); }), "id为空"},
      {"ReplaceProjectBad", run([](C& c, const X& x) { return ReplaceProject(c, x, "p9", bad); }),
       "序列化更新数据为空"},
      {"CreateProjectBad", run([](C& c, const X& x) { return CreateProject(c, x, bad); }), "序列化插入数据为空"},
      {"QueryWarnBad", run([](C& c, const X& x) { return QueryWarn(c, x, "p", "t", "", bad); }),
       "序列化查询参数为空, no JSON form"},
      {"GetWarnNoId", run([](C& c, const X& x) { return GetWarn(c, x, "p", "a", ""); }), "id为空"},
      {"CreateWarnAbsent", run([](C& c, const X& x) { return CreateWarn(c, x, "p", {}); }), "插入数据为空"},
      {"BatchCreateRuleBad", run([](C& c, const X& x) { return BatchCreateRule(c, x, "p", bad); }),
       "序列化插入数据为空"},
  };
  ClearJournal();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The members are used directly because the alias C above hides the fixture's C(); written
    // here, C() would create a new, empty Client.
    Error err = tc.invoke(*client_, ctx_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.text);
  }
  // Checked once after the loop: the journal was cleared before it, so a call from any row would
  // show up here.
  EXPECT_TRUE(Calls().empty());
}

// Holders that never dialled, over a discovery that cannot read: where the stub comes in the order decides.
TEST(PlatformMethodsWithoutStubTest, TheStubComesWhereEachMethodAsksForIt) {
  // No fake is started here, but etcd has to be reachable all the same, since creating the client
  // is asserted to succeed before it is closed.
  DMS_REQUIRE_SERVER(testing::Env("DMS_TEST_ETCD").empty(), "DMS_TEST_ETCD not set");
  etcd::Config ec;
  ec.Endpoints = {testing::Env("DMS_TEST_ETCD")};
  ec.DialTimeout = 10;
  auto conn = etcd::New(Context::Background(), ec);
  ASSERT_FALSE(conn.err) << conn.err.Text();
  (void)conn.value()->Close();
  // The variable conn does not get in the way of the namespace conn, because lookup of a name
  // before :: ignores variables.
  auto registry = std::make_shared<const conn::Registry>(*conn.value());
  // The data-service and report holders are left unset on purpose. The last two rows rely on that
  // to get the "客户端是空" text instead of a dial error.
  Client c;
  c.SpmClient = std::make_shared<spm::Client>(Config{}, registry, conn::DialOptions{});
  c.FlowClient = std::make_shared<flow::Client>(Config{}, registry, conn::DialOptions{});
  c.WarningClient = std::make_shared<warning::Client>(Config{}, registry, conn::DialOptions{});
  c.DriverClient = std::make_shared<driver::Client>(Config{}, registry, conn::DialOptions{});
  c.FlowEngineClient = std::make_shared<engine::Client>(Config{}, registry, conn::DialOptions{});
  static const Unencodable bad;
  const std::string dial = "grpc.Dial error: ";
  // Each row offers two possible errors, or just the stub's, and the text shows which came first.
  // ChangeCommand with absent data gives the dial error here but "更新数据为空" in the test above, so it
  // asks for its stub before it looks at the data. UpdateFlow does the reverse. QueryProject and
  // QueryRule differ in the same way over encoding.
  const std::vector<GuardCase> cases = {
      {"ChangeCommandStubBeforeData",
       run([](Client& c, const Context& x) { return ChangeCommand(c, x, "p", "r", {}); }), "获取客户端错误," + dial},
      {"UpdateFlowDataBeforeStub", run([](Client& c, const Context& x) { return UpdateFlow(c, x, "p", "f", {}); }),
       "更新数据为空"},
      {"QueryProjectStubBeforeEncoding", run([](Client& c, const Context& x) { return QueryProject(c, x, bad); }),
       "获取客户端错误, " + dial},
      {"QueryRuleEncodingBeforeStub", run([](Client& c, const Context& x) { return QueryRule(c, x, "p", bad); }),
       "序列化查询参数为空, no JSON form"},
      {"QueryWarnStub", run([](Client& c, const Context& x) { return QueryWarn(c, x, "p", "", "", kMap); }),
       "获取客户端错误," + dial},
      {"GetProjectStub", run([](Client& c, const Context& x) { return GetProject(c, x, "p9"); }),
       "获取客户端错误," + dial},
      {"RunStub", run([](Client& c, const Context& x) { return apiclient::Run(c, x, "p", "{}", "{}", kMap); }),
       "获取客户端错误," + dial},
      {"FailStub", run([](Client& c, const Context& x) { return apiclient::Fail(c, x, "p", "j", "e", "m"); }),
       "获取客户端错误," + dial},
      {"NoDataServiceHolder", run([](Client& c, const Context& x) { return QueryDataGroup(c, x, "p", kMap); }),
       "获取客户端错误,客户端是空"},
      {"NoReportHolder", run([](Client& c, const Context& x) { return GetReport(c, x, "p", "r"); }),
       "获取客户端错误,客户端是空"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = tc.invoke(c, Context::Background());
    ASSERT_TRUE(err);
    // Compared as a prefix, since the dial error goes on with details that are not fixed here.
    EXPECT_EQ(err.Text().rfind(tc.text, 0), 0u) << err.Text();
  }
}

}  // namespace
}  // namespace dms::apiclient

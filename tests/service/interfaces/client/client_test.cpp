// The data facade over the API client against fake-platform: which platform method each operation and name
// reaches with which arguments, the names that reach none, the subject texts, the counts and the result slots.
#include "service/interfaces/client/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/json/json.h"
#include "service/json/record.h"
#include "tests/apiclient/platform_fixture.h"

namespace dms::interfaces {
namespace {

namespace at = apiclient::testing;
using at::Fields;
using at::Json;

// Decoding target for the result slots. Fields() ties the JSON keys to the members; a flow row
// with the same two keys can be decoded into it as well.
struct User {
  std::string Id;
  std::string Name;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Id", "id", &User::Id), json::Field("Name", "name", &User::Name));
  }
};

// Wraps the client that the platform fixture provides in the facade under test.
class FacadeTest : public at::PlatformTest {
 protected:
  std::vector<std::string> Services() const override {
    return {"core", "spm", "flow", "warning", "driver", "data-service", "flow-engine", "report"};
  }
  void SetUp() override {
    at::PlatformTest::SetUp();
    // The base SetUp has to come first, since client_ is tested here. Without a client facade_
    // stays null, and F() must not be used then.
    if (client_) facade_ = NewDataAquisitionClient(client_);
  }
  DataAquisitionClient& F() { return *facade_; }

  std::shared_ptr<DataAquisitionClient> facade_;
};

using Op = std::function<Error(DataAquisitionClient&, const Context&)>;

// Reduces both kinds of return value to an Error: some writes return the Error itself, reads
// return a result with an err member. The constexpr branch keeps r.err from being compiled for a
// plain Error.
template <class R>
Error errOf(const R& r) {
  if constexpr (std::is_same_v<R, Error>) {
    return r;
  } else {
    return r.err;
  }
}
// Wraps a call in one common signature, so operations with different return types fit in one
// table. The callable is copied into the closure and can be run long after this returns.
template <class F>
Op op(F f) {
  return [f](DataAquisitionClient& d, const Context& x) { return errOf(f(d, x)); };
}

// The text constants are the exact strings expected in the request, so each must change together
// with its value.
const Json kQuery = {{"filter", {{"type", "t"}}}};
const std::string kQueryJson = R"({"filter":{"type":"t"}})";
const Json kData = {{"b", 1}, {"a", "<"}};
const std::string kDataJson = R"({"a":"\u003c","b":1})";

// One facade operation with the full method path it must reach and the request fields it must
// send. The project is no request field; the test looks for it in the metadata.
struct Row {
  std::string name;
  Op run;
  std::string method;
  Fields request;
};

// Builds the table of expected calls. The names in the pair lists are the strings callers pass to
// the facade, so a name added to the facade needs a row here to be covered.
std::vector<Row> Rows() {
  using D = DataAquisitionClient;
  using X = Context;
  std::vector<Row> rows;
  const std::vector<std::pair<std::string, std::string>> gets = {
      {"role", "/core.RoleService/Get"},
      {"user", "/core.UserService/Get"},
      {"dept", "/core.DeptService/Get"},
      {"flow", "/flow.FlowService/Get"},
      {"table", "/core.TableSchemaService/Get"},
      {"report", "/report.ReportService/Get"},
      {"warning", "/warning.WarnService/Get"},
      {"flowTask", "/flow.FlowTaskService/Get"},
      {"systemVariable", "/core.SystemVariableService/Get"},
  };
  for (const auto& [name, method] : gets) {
    // The closure keeps its own copy of the name, because rows are run after this function has
    // returned and its lists are gone.
    rows.push_back({"Get " + name,
                    op([n = name](D& d, const X& x) { return d.Get(x, n, "p1", "i1", nullptr); }),
                    method,
                    {{"id", "i1"}}});
  }
  // "table" and "statsQuery" go to the same service but to different methods, so comparing the
  // service alone would not tell them apart.
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"flow", "/flow.FlowService/Query"},
      {"rule", "/warning.RuleService/Query"},
      {"user", "/core.UserService/Query"},
      {"table", "/core.TableSchemaService/Query"},
      {"report", "/report.ReportService/Query"},
      {"setting", "/core.SettingService/Query"},
      {"flowTask", "/flow.FlowTaskService/Query"},
      {"reportCopy", "/report.ReportCopyService/Query"},
      {"statsQuery", "/core.TableSchemaService/StatsQuery"},
      {"systemVariable", "/core.SystemVariableService/Query"},
  };
  for (const auto& [name, method] : queries) {
    rows.push_back({"Query " + name,
                    op([n = name](D& d, const X& x) { return d.Query(x, n, "p1", kQuery, nullptr); }),
                    method,
                    {{"query", kQueryJson}}});
  }
  // Reaches the same method as the QueryWarn row below, but its request must carry no archive
  // field.
  rows.push_back({"Query warning",
                  op([](D& d, const X& x) { return d.Query(x, "warning", "p1", kQuery, nullptr); }),
                  "/warning.WarnService/Query",
                  {{"query", kQueryJson}}});
  // Names ending in Batch go to BatchCreate of their service; "flow" and "rule" have only that
  // form here and cannot be posted singly in this table.
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"table", "/core.TableSchemaService/Create"},
      {"report", "/report.ReportService/Create"},
      {"warning", "/warning.WarnService/Create"},
      {"flowTask", "/flow.FlowTaskService/Create"},
      {"dataQuery", "/core.DataQueryService/PostQuery"},
      {"flowBatch", "/flow.FlowService/BatchCreate"},
      {"ruleBatch", "/warning.RuleService/BatchCreate"},
      {"dataLatest", "/core.DataQueryService/PostLatest"},
      {"reportBatch", "/report.ReportService/BatchCreate"},
      {"warningBatch", "/warning.WarnService/BatchCreate"},
      {"flowTaskBatch", "/flow.FlowTaskService/BatchCreate"},
      {"systemVariable", "/core.SystemVariableService/Create"},
      {"reportCopyBatch", "/report.ReportCopyService/BatchCreate"},
      {"flowTriggerRecord", "/flow.FlowTriggerRecordService/Create"},
  };
  for (const auto& [name, method] : posts) {
    rows.push_back({"Post " + name,
                    op([n = name](D& d, const X& x) { return d.Post(x, n, "p1", kData, nullptr); }),
                    method,
                    {{"data", kDataJson}}});
  }
  // Update knows fewer names than Get: "table" can be read, created and deleted by name, but
  // updating it is refused, as a later test checks.
  for (const auto& [name, method] : std::vector<std::pair<std::string, std::string>>{
           {"flow", "/flow.FlowService/Update"}, {"systemVariable", "/core.SystemVariableService/Update"}}) {
    rows.push_back({"Update " + name,
                    op([n = name](D& d, const X& x) { return d.Update(x, n, "p1", "i1", kData, nullptr); }),
                    method,
                    {{"id", "i1"}, {"data", kDataJson}}});
  }
  for (const auto& [name, method] : std::vector<std::pair<std::string, std::string>>{
           {"table", "/core.TableSchemaService/Delete"}, {"systemVariable", "/core.SystemVariableService/Delete"}}) {
    rows.push_back({"Delete " + name,
                    op([n = name](D& d, const X& x) { return d.Delete(x, n, "p1", "i1", nullptr); }),
                    method,
                    {{"id", "i1"}}});
  }
  // The token is the fourth argument and must not show up among the request fields, hence the
  // empty list. The test looks for it in the authorization metadata instead.
  for (const auto& [name, method] :
       std::vector<std::pair<std::string, std::string>>{{"warningFilter", "/core.TableDataService/GetWarningFilterIDs"},
                                                        {"adminRoleCheck", "/core.RoleService/AdminRoleCheck"}}) {
    rows.push_back({"GetPermissionFilter " + name,
                    op([n = name](D& d, const X& x) { return d.GetPermissionFilter(x, n, "p1", "user-tok", nullptr); }),
                    method,
                    {}});
  }
  // Operations with a method of their own instead of a name. Mind the argument order: GetWarn
  // takes the archive before the id, so "a1", "i1" must arrive as archive a1 and id i1. The empty
  // third argument of QueryWarn leaves no field in the request. SaveManyData sends an array, so
  // its expected text is kDataJson in brackets.
  std::vector<Row> others = {
      {"GetData",
       op([](D& d, const X& x) { return d.GetData(x, "p1", "t1", "i1", nullptr); }),
       "/core.TableDataService/Get",
       {{"table", "t1"}, {"id", "i1"}}},
      {"GetWarn",
       op([](D& d, const X& x) { return d.GetWarn(x, "p1", "a1", "i1", nullptr); }),
       "/warning.WarnService/Get",
       {{"id", "i1"}, {"archive", "a1"}}},
      {"QueryWarn",
       op([](D& d, const X& x) { return d.QueryWarn(x, "p1", "", "a1", kQuery, nullptr); }),
       "/warning.WarnService/Query",
       {{"query", kQueryJson}, {"archive", "a1"}}},
      {"QueryData",
       op([](D& d, const X& x) { return d.QueryData(x, "p1", "t1", kQuery, nullptr); }),
       "/core.TableDataService/Query",
       {{"table", "t1"}, {"query", kQueryJson}}},
      {"PostData",
       op([](D& d, const X& x) { return d.PostData(x, "p1", "t1", kData, nullptr); }),
       "/core.TableDataService/Create",
       {{"table", "t1"}, {"data", kDataJson}}},
      {"UpdateData",
       op([](D& d, const X& x) { return d.UpdateData(x, "p1", "t1", "i1", kData, nullptr); }),
       "/core.TableDataService/Update",
       {{"table", "t1"}, {"id", "i1"}, {"data", kDataJson}}},
      {"DeleteData",
       op([](D& d, const X& x) { return d.DeleteData(x, "p1", "t1", "i1", nullptr); }),
       "/core.TableDataService/Delete",
       {{"table", "t1"}, {"id", "i1"}}},
      {"ReplaceData",
       op([](D& d, const X& x) { return d.ReplaceData(x, "p1", "t1", "i1", kData, nullptr); }),
       "/core.TableDataService/Replace",
       {{"table", "t1"}, {"id", "i1"}, {"data", kDataJson}}},
      {"BatchCommand",
       op([](D& d, const X& x) { return d.BatchCommand(x, "p1", kData, nullptr); }),
       "/driver.DriverService/BatchCommand",
       {{"data", kDataJson}}},
      {"ChangeCommand",
       op([](D& d, const X& x) { return d.ChangeCommand(x, "p1", "i1", kData, nullptr); }),
       "/driver.DriverService/ChangeCommand",
       {{"id", "i1"}, {"data", kDataJson}}},
      {"UpdateManyData",
       op([](D& d, const X& x) { return d.UpdateManyData(x, "p1", "t1", kQuery, kData, nullptr); }),
       "/core.TableDataService/UpdateMany",
       {{"table", "t1"}, {"query", kQueryJson}, {"data", kDataJson}}},
      {"SaveManyData",
       op([](D& d, const X& x) { return d.SaveManyData(x, "p1", "t1", Json::array({kData}), nullptr); }),
       "/core.TableDataService/CreateMany",
       {{"table", "t1"}, {"data", "[" + kDataJson + "]"}}},
      {"DeleteManyData",
       op([](D& d, const X& x) { return d.DeleteManyData(x, "p1", "t1", kQuery, nullptr); }),
       "/core.TableDataService/DeleteMany",
       {{"table", "t1"}, {"query", kQueryJson}}},
      {"DataSourceProxy",
       op([](D& d, const X& x) { return d.DataSourceProxy(x, "p1", "op1", kData); }),
       "/dataService.DataService/Proxy",
       {{"key", "op1"}, {"data", kDataJson}}},
  };
  rows.insert(rows.end(), others.begin(), others.end());
  return rows;
}

TEST_F(FacadeTest, EachRowMakesExactlyOneCallOfItsMethodWithItsArguments) {
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name);
    // Emptied before each row, so the count below belongs to this row alone.
    ClearJournal();
    // What went out is what counts here, whatever the fake answers (its fixtures lack some ids).
    (void)row.run(F(), Ctx());
    auto calls = Calls();
    // Must be an ASSERT, since calls[0] is read next. An extra lookup or a repeated call would
    // fail here too.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], row.method);
    EXPECT_EQ(at::RequestFields(calls[0]), row.request);
    EXPECT_EQ(at::Values(calls[0], "x-request-project"), std::vector<std::string>{"p1"});
    // The check is chosen by the start of the row's name, so renaming those rows would silently
    // drop it.
    if (row.name.rfind("GetPermissionFilter", 0) == 0) {
      EXPECT_EQ(at::Values(calls[0], "authorization"), std::vector<std::string>{"user-tok"});
    }
  }
}

// Reads and writes treat an unknown name differently: a read succeeds with nothing in it, a write
// returns an error. Neither may reach the platform.
TEST_F(FacadeTest, NamesOutsideTheTablesCallNothing) {
  ClearJournal();
  // Names must match exactly: the first differs from "user" only in case, the second only by a
  // plural s.
  for (const std::string name : {"User", "users", ""}) {
    SCOPED_TRACE(name);
    auto got = F().Get(Ctx(), name, "p1", "i1", nullptr);
    EXPECT_FALSE(got.err);
    EXPECT_TRUE(got.value().empty());
    auto q = F().Query(Ctx(), name, "p1", kQuery, nullptr);
    EXPECT_FALSE(q.err);
    EXPECT_EQ(q.value(), 0);
    EXPECT_FALSE(F().GetPermissionFilter(Ctx(), name, "p1", "tok", nullptr));
  }
  // A write to an unknown name is refused rather than dropped.
  Error err = F().Update(Ctx(), "table", "p1", "i1", kData, nullptr);
  // "table" is a valid name for other operations, which shows that Update goes by its own list of
  // names.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "未知的表名: table");
  err = F().Delete(Ctx(), "user", "p1", "i1", nullptr);
  ASSERT_TRUE(err);
  // Likewise "user" can be fetched and queried but not deleted.
  EXPECT_EQ(err.Text(), "未知的表名: user");
  err = F().Post(Ctx(), "Flow", "p1", kData, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "未知的表名: Flow");
  // Replace is refused even for a name that Get and Update accept, and with a different text from
  // that for an unknown name.
  err = F().Replace(Ctx(), "flow", "p1", "i1", kData, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "不支持的操作");
  // The journal was cleared only at the start, so this covers all the calls above, reads and
  // refused writes alike.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(FacadeTest, FailuresArePlainTextsAfterTheRowsSubject) {
  // A reply that arrives but says status false. Its detail "D" must end up as the tail of the
  // message.
  Script("/flow.FlowService/Get", R"({"status":false,"code":130010012,"detail":"D"})");
  auto got = F().Get(Ctx(), "flow", "p1", "f1", nullptr);
  ASSERT_TRUE(got.err);
  // The value beside an error must be the empty default; unchecked_value reads it although the
  // error is set.
  EXPECT_TRUE(got.unchecked_value().empty());
  EXPECT_EQ(got.err.Text(), "调用流程详情grpc错误,响应不成功, D");
  // The platform's code 130010012 does not survive: the facade's error is text only, so callers
  // cannot look up a coded response in it.
  EXPECT_EQ(dms::errors::AsResponse(got.err), nullptr);

  Script("/flow.FlowService/Query", R"({"status":false,"code":5,"detail":"E"})");
  auto q = F().Query(Ctx(), "flow", "p1", kQuery, nullptr);
  ASSERT_TRUE(q.err);
  // For a query the default beside an error is a count of 0.
  EXPECT_EQ(q.unchecked_value(), 0);
  EXPECT_EQ(q.err.Text(), "调用流程grpc错误,响应不成功, E");

  // The text is only the required beginning of the message, since some messages go on with details
  // that are not pinned here.
  struct Case {
    std::string name;
    Op run;
    std::string text;
  };
  using D = DataAquisitionClient;
  using X = Context;
  // The subjects are compared to the character, including the space before "grpc" that the warning
  // query and the bulk update have and the others lack. Json() is null and must count as missing
  // data for Update, not as a value to send.
  const std::vector<Case> cases = {
      {"GetWarnNoId", op([](D& d, const X& x) { return d.GetWarn(x, "p1", "", "", nullptr); }),
       "调用报警详情grpc错误,id为空"},
      {"WarningFilterNoToken",
       op([](D& d, const X& x) { return d.GetPermissionFilter(x, "warningFilter", "p1", "", nullptr); }),
       "调用查询当前登录用户报警权限数据详情grpc错误,无Token认证信息"},
      {"UpdateNullIsNoValue", op([](D& d, const X& x) { return d.Update(x, "flow", "p1", "f1", Json(), nullptr); }),
       "调用流程修改grpc错误,更新数据为空"},
      {"QueryWarningSpacing", op([](D& d, const X& x) { return d.Query(x, "warning", "p1", kQuery, nullptr); }),
       "调用报警 grpc错误,请求错误, "},
      {"UpdateManySpacing", op([](D& d, const X& x) { return d.UpdateManyData(x, "p1", "", kQuery, kData, nullptr); }),
       "调用工作表批量修改 grpc错误,表为空"},
      {"ProxyNoKey", op([](D& d, const X& x) { return d.DataSourceProxy(x, "p1", "", kData); }),
       "调用数据接口grpc错误,key为空"},
  };
  // Only the warning query case needs this. A failed call gives "请求错误", whereas a reply with
  // status false gives "响应不成功" as above.
  Script("/warning.WarnService/Query", R"({"grpc_code":"UNAVAILABLE","grpc_message":"down"})");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = tc.run(F(), Ctx());
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.Text().rfind(tc.text, 0), 0u) << err.Text();
  }
}

TEST_F(FacadeTest, CountsPassOnlyWhereTheTableSaysSo) {
  // All the names get the same reply with count 9, so a 0 below means that the facade withheld the
  // count, not that the platform sent none.
  const std::string step = R"({"status":true,"count":9,"result":"[]"})";
  for (const auto& [name, method, count] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {"flow", "/flow.FlowService/Query", 9},
           {"rule", "/warning.RuleService/Query", 9},
           {"report", "/report.ReportService/Query", 9},
           {"flowTask", "/flow.FlowTaskService/Query", 9},
           {"reportCopy", "/report.ReportCopyService/Query", 9},
           {"user", "/core.UserService/Query", 0},
           {"warning", "/warning.WarnService/Query", 0},
           {"systemVariable", "/core.SystemVariableService/Query", 0},
       }) {
    SCOPED_TRACE(name);
    Script(method, step);
    Json rows;
    auto q = F().Query(Ctx(), name, "p1", kQuery, &rows);
    ASSERT_FALSE(q.err) << q.err.Text();
    EXPECT_EQ(q.value(), count);
  }
  // This calls the same platform method as the name "warning" in the loop, yet it must pass the
  // count on: 9 here, 0 there.
  auto w = F().QueryWarn(Ctx(), "p1", "", "", kQuery, nullptr);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.value(), 9);
}

// Shows how the target pointer steers decoding: a Get without a target leaves the reply untouched,
// while a Query decodes it in any case.
TEST_F(FacadeTest, GetsPassTheCallersTargetAndTheRestASlot) {
  // The result is itself JSON inside a JSON string, hence the escaped inner quotes.
  Script("/core.UserService/Get", R"({"status":true,"result":"{\"id\":\"u1\",\"name\":\"Ann\"}"})");
  User u;
  auto got = F().Get(Ctx(), "user", "p1", "u1", &u);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(u.Name, "Ann");
  // The reply's text is returned as well, even though the target has been filled from it.
  EXPECT_EQ(got.value(), R"({"id":"u1","name":"Ann"})");

  // Without a target a Get decodes nothing: a reply that is not JSON still comes back as it is.
  Script("/core.TableSchemaService/Get", R"({"status":true,"result":"not json"})");
  got = F().Get(Ctx(), "table", "p1", "t1", nullptr);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value(), "not json");

  Script("/flow.FlowService/Query", R"({"status":true,"count":1,"result":"[{\"id\":\"f1\",\"name\":\"F\"}]"})");
  // The result is an array, so the target is a vector; its one row has the two keys that User
  // maps.
  std::vector<User> flows;
  auto q = F().Query(Ctx(), "flow", "p1", kQuery, &flows);
  ASSERT_FALSE(q.err) << q.err.Text();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].Id, "f1");
  // The slot still decodes: a reply that is not JSON fails although nothing was asked for.
  Script("/flow.FlowService/Query", R"({"status":true,"result":"not json"})");
  q = F().Query(Ctx(), "flow", "p1", kQuery, nullptr);
  ASSERT_TRUE(q.err);
  EXPECT_EQ(q.err.Text().rfind("调用流程grpc错误,解析请求结果错误, ", 0), 0u) << q.err.Text();

  // The body "b" is not JSON and must come through as it is, next to the HTTP code reported in the
  // reply.
  Script("/dataService.DataService/Proxy", R"({"status":true,"http_code":204,"headers":"{}","result":"b"})");
  auto p = F().DataSourceProxy(Ctx(), "p1", "op1", Json::object());
  ASSERT_FALSE(p.err) << p.err.Text();
  // The value is a pointer, so it is checked before the two reads below.
  ASSERT_TRUE(p.value());
  EXPECT_EQ(p.value()->Code, 204);
  EXPECT_EQ(p.value()->Body, "b");
}

}  // namespace
}  // namespace dms::interfaces

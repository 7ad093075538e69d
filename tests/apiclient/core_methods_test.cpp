// The core-service methods against fake-platform: the path, the request fields and the metadata each one sends, the
// tests that stop a call before it is made, and the handling of the reply.
#include "apiclient/core_methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/conn/conn.h"
#include "apiclient/core_holder.h"
#include "service/json/json.h"
#include "service/json/record.h"
#include "tests/apiclient/platform_fixture.h"

namespace dms::apiclient {
namespace {

using testing::Fields;
using testing::Json;
using testing::RequestFields;
using testing::Values;
namespace http = testing::http;

// A record whose keys are out of alphabetical order: records go out in field order, maps sorted.
struct Device {
  std::string Name;
  int Age = 0;
  // The tuple order is the order of the keys in the encoded text, so kDevice goes out with "name"
  // before "age", where a sorted map would put "age" first. The same list serves decoding: the
  // reply test fills Name and Age from {"name":"n","age":3}.
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Name", "name", &Device::Name), json::Field("Age", "age", &Device::Age));
  }
};

// A value the encoder refuses.
struct Unencodable {};
}  // namespace
}  // namespace dms::apiclient

// The specialization has to sit in dms::json and be seen before the first use that would
// instantiate the codec for Unencodable, which is why the apiclient namespaces are closed above
// and opened again below. The type stays reachable by its qualified name because its unnamed
// namespace belongs to this same translation unit.
template <>
struct dms::json::Codec<dms::apiclient::Unencodable> {
  // The guard cases look for this text: a query that cannot be encoded reports it after its own
  // prefix, as in "序列化查询参数为空, no JSON form", while failed update or insert data gives the fixed
  // "marshal ..." text without it.
  static dms::Error Encode(Writer&, const dms::apiclient::Unencodable&) { return dms::errors::Plain("no JSON form"); }
  // A null Error means success; the target is left as it was.
  static dms::Error Decode(const Value&, dms::apiclient::Unencodable&) { return nullptr; }
};

namespace dms::apiclient {
namespace {

// The shared fixture gives each test the client C(), the context Ctx(), the scripted replies set
// by Script() and the journal of received calls read by Calls().
class CoreMethodsTest : public testing::PlatformTest {};

using Invoke = std::function<Error(Client&, const Context&)>;

// Adapts a method that returns a value together with an error to the plain Invoke shape, so that
// such methods fit the same tables as those returning just an Error. The callable is captured by
// value because the Invoke outlives the argument it was built from.
template <class F>
Invoke dropBytes(F f) {
  return [f](Client& c, const Context& ctx) { return f(c, ctx).err; };
}

// One row: a call to make and the single journal entry it has to leave. The project comes last so
// that its default of "p1" applies to rows that leave it out; the rows that pass an empty project
// name "default" instead.
struct WireCase {
  std::string name;
  Invoke run;
  std::string method;
  Fields request;
  std::string project = "p1";
};

// Written with "b" first on purpose: std::map iterates in key order, so the expected text is
// {"a":2,"b":1}.
const std::map<std::string, int> kMap = {{"b", 1}, {"a", 2}};
const Device kDevice = {"<&>", 7};
// A value that is present and happens to be JSON null, which differs from the absent argument
// written {}. ReplaceUser sends this one as "null", but stops with "更新数据为空" when given {}.
const Json kNull = nullptr;

// Builds the table anew on each call, for the wire test here and for EveryMethod further down. The
// request of a row is the complete set of expected fields, so a field that is sent in excess fails
// the comparison just as a missing one does.
std::vector<WireCase> WireCases() {
  // The rows that use this local array capture it by value, since they run after the function has
  // returned and a reference would dangle.
  Json list = Json::array({1, "x"});
  // Three kinds of missing input are told apart in these rows. An absent query or data that the
  // method accepts is sent as the text "null", an empty driver does not appear among the fields at
  // all, and QueryEmulator, which takes no query, is expected to send no fields.
  return {
      {"QueryUser",
       [](Client& c, const Context& x) { return QueryUser(c, x, "p1", kMap); },
       "/core.UserService/Query",
       {{"query", R"({"a":2,"b":1})"}}},
      {"QueryUserAbsentQueryIsNullAndEmptyProjectIsDefault",
       [](Client& c, const Context& x) { return QueryUser(c, x, "", {}); },
       "/core.UserService/Query",
       {{"query", "null"}},
       "default"},
      {"GetUser",
       dropBytes([](Client& c, const Context& x) { return GetUser(c, x, "p1", "u1"); }),
       "/core.UserService/Get",
       {{"id", "u1"}}},
      {"DeleteUser",
       [](Client& c, const Context& x) { return DeleteUser(c, x, "p1", "u1"); },
       "/core.UserService/Delete",
       {{"id", "u1"}}},
      {"UpdateUser",
       [](Client& c, const Context& x) { return UpdateUser(c, x, "p1", "u1", kDevice); },
       "/core.UserService/Update",
       {{"id", "u1"}, {"data", R"({"name":"\u003c\u0026\u003e","age":7})"}}},
      {"ReplaceUserNullData",
       [](Client& c, const Context& x) { return ReplaceUser(c, x, "p1", "u1", kNull); },
       "/core.UserService/Replace",
       {{"id", "u1"}, {"data", "null"}}},
      {"CreateLog",
       [](Client& c, const Context& x) { return CreateLog(c, x, "p1", kDevice); },
       "/core.LogService/Create",
       {{"data", R"({"name":"\u003c\u0026\u003e","age":7})"}}},
      {"CreateUser",
       [list](Client& c, const Context& x) { return CreateUser(c, x, "p1", list); },
       "/core.UserService/Create",
       {{"data", R"([1,"x"])"}}},
      {"StatsQuery",
       [](Client& c, const Context& x) { return StatsQuery(c, x, "p1", kMap); },
       "/core.TableSchemaService/StatsQuery",
       {{"query", R"({"a":2,"b":1})"}}},
      {"QueryTableSchema",
       [](Client& c, const Context& x) { return QueryTableSchema(c, x, "p1", kMap); },
       "/core.TableSchemaService/Query",
       {{"query", R"({"a":2,"b":1})"}}},
      {"QueryTableSchemaDeviceByDriverAndGroupEmptyDriver",
       [](Client& c, const Context& x) { return QueryTableSchemaDeviceByDriverAndGroup(c, x, "p1", "", "g1"); },
       "/core.TableSchemaService/QueryDeviceByDriverAndGroup",
       {{"group", "g1"}}},
      {"QueryEmulatorSendsAnEmptyQuery",
       [](Client& c, const Context& x) { return QueryEmulator(c, x, "p1"); },
       "/core.TableSchemaService/QueryEmulator",
       {}},
      {"GetTableSchema",
       dropBytes([](Client& c, const Context& x) { return GetTableSchema(c, x, "p1", "t1"); }),
       "/core.TableSchemaService/Get",
       {{"id", "t1"}}},
      {"DeleteTableSchema",
       [](Client& c, const Context& x) { return DeleteTableSchema(c, x, "p1", "t1"); },
       "/core.TableSchemaService/Delete",
       {{"id", "t1"}}},
      {"UpdateTableSchema",
       [](Client& c, const Context& x) { return UpdateTableSchema(c, x, "p1", "t1", kMap); },
       "/core.TableSchemaService/Update",
       {{"id", "t1"}, {"data", R"({"a":2,"b":1})"}}},
      {"ReplaceTableSchema",
       [](Client& c, const Context& x) { return ReplaceTableSchema(c, x, "p1", "t1", kMap); },
       "/core.TableSchemaService/Replace",
       {{"id", "t1"}, {"data", R"({"a":2,"b":1})"}}},
      {"CreateTableSchema",
       [](Client& c, const Context& x) { return CreateTableSchema(c, x, "p1", kMap); },
       "/core.TableSchemaService/Create",
       {{"data", R"({"a":2,"b":1})"}}},
      {"QueryTableRecord",
       [](Client& c, const Context& x) { return QueryTableRecord(c, x, "p1", kMap); },
       "/core.TableRecordService/Query",
       {{"query", R"({"a":2,"b":1})"}}},
      {"GetTableRecord",
       dropBytes([](Client& c, const Context& x) { return GetTableRecord(c, x, "p1", "r1"); }),
       "/core.TableRecordService/Get",
       {{"id", "r1"}}},
      {"DeleteTableRecord",
       [](Client& c, const Context& x) { return DeleteTableRecord(c, x, "p1", "r1"); },
       "/core.TableRecordService/Delete",
       {{"id", "r1"}}},
      {"UpdateTableRecord",
       [](Client& c, const Context& x) { return UpdateTableRecord(c, x, "p1", "r1", kMap); },
       "/core.TableRecordService/Update",
       {{"id", "r1"}, {"data", R"({"a":2,"b":1})"}}},
      {"ReplaceTableRecord",
       [](Client& c, const Context& x) { return ReplaceTableRecord(c, x, "p1", "r1", kMap); },
       "/core.TableRecordService/Replace",
       {{"id", "r1"}, {"data", R"({"a":2,"b":1})"}}},
      {"CreateTableRecord",
       [](Client& c, const Context& x) { return CreateTableRecord(c, x, "p1", kMap); },
       "/core.TableRecordService/Create",
       {{"data", R"({"a":2,"b":1})"}}},
      {"QueryTableData",
       [](Client& c, const Context& x) { return QueryTableData(c, x, "p1", "tb", kMap); },
       "/core.TableDataService/Query",
       {{"table", "tb"}, {"query", R"({"a":2,"b":1})"}}},
      {"QueryTableDataByTableId",
       [](Client& c, const Context& x) { return QueryTableDataByTableId(c, x, "p1", "tid", {}); },
       "/core.TableDataService/QueryByTableId",
       {{"table", "tid"}, {"query", "null"}}},
      {"GetTableData",
       dropBytes([](Client& c, const Context& x) { return GetTableData(c, x, "p1", "tb", "d1"); }),
       "/core.TableDataService/Get",
       {{"table", "tb"}, {"id", "d1"}}},
      {"DeleteTableData",
       [](Client& c, const Context& x) { return DeleteTableData(c, x, "p1", "tb", "d1"); },
       "/core.TableDataService/Delete",
       {{"table", "tb"}, {"id", "d1"}}},
      {"DeleteManyTableData",
       [](Client& c, const Context& x) { return DeleteManyTableData(c, x, "p1", "tb", kMap); },
       "/core.TableDataService/DeleteMany",
       {{"table", "tb"}, {"query", R"({"a":2,"b":1})"}}},
      {"UpdateTableData",
       [](Client& c, const Context& x) { return UpdateTableData(c, x, "p1", "tb", "d1", kDevice); },
       "/core.TableDataService/Update",
       {{"table", "tb"}, {"id", "d1"}, {"data", R"({"name":"\u003c\u0026\u003e","age":7})"}}},
      {"ReplaceTableData",
       [](Client& c, const Context& x) { return ReplaceTableData(c, x, "p1", "tb", "d1", kMap); },
       "/core.TableDataService/Replace",
       {{"table", "tb"}, {"id", "d1"}, {"data", R"({"a":2,"b":1})"}}},
      {"CreateTableData",
       [](Client& c, const Context& x) { return CreateTableData(c, x, "p1", "tb", kMap); },
       "/core.TableDataService/Create",
       {{"table", "tb"}, {"data", R"({"a":2,"b":1})"}}},
      {"CreateManyTableData",
       [list](Client& c, const Context& x) { return CreateManyTableData(c, x, "p1", "tb", list); },
       "/core.TableDataService/CreateMany",
       {{"table", "tb"}, {"data", R"([1,"x"])"}}},
      {"CreateMessage",
       [](Client& c, const Context& x) { return CreateMessage(c, x, "p1", kMap); },
       "/core.MessageService/Create",
       {{"data", R"({"a":2,"b":1})"}}},
      {"GetLog",
       dropBytes([](Client& c, const Context& x) { return GetLog(c, x, "p1", "l1"); }),
       "/core.LogService/Get",
       {{"id", "l1"}}},
      {"PostLatest",
       [](Client& c, const Context& x) { return PostLatest(c, x, "p1", kMap); },
       "/core.DataQueryService/PostLatest",
       {{"data", R"({"a":2,"b":1})"}}},
      {"GetQuery",
       [](Client& c, const Context& x) { return GetQuery(c, x, "p1", kMap); },
       "/core.DataQueryService/GetQuery",
       {{"query", R"({"a":2,"b":1})"}}},
      {"PostQuery",
       [](Client& c, const Context& x) { return PostQuery(c, x, "p1", kDevice); },
       "/core.DataQueryService/PostQuery",
       {{"data", R"({"name":"\u003c\u0026\u003e","age":7})"}}},
      {"QueryRole",
       [](Client& c, const Context& x) { return QueryRole(c, x, "p1", kMap); },
       "/core.RoleService/Query",
       {{"query", R"({"a":2,"b":1})"}}},
      {"GetRole",
       dropBytes([](Client& c, const Context& x) { return GetRole(c, x, "p1", "r1"); }),
       "/core.RoleService/Get",
       {{"id", "r1"}}},
      {"FindTableDataDeptByDeptIDsAbsentIsNull",
       [](Client& c, const Context& x) { return FindTableDataDeptByDeptIDs(c, x, "p1", {}); },
       "/core.TableDataService/FindTableDataDeptByDeptIDs",
       {{"data", "null"}}},
      {"UpdateManyTableDataAbsentChangeIsNull",
       [](Client& c, const Context& x) { return UpdateManyTableData(c, x, "p1", "tb", kMap, {}); },
       "/core.TableDataService/UpdateMany",
       {{"table", "tb"}, {"query", R"({"a":2,"b":1})"}, {"data", "null"}}},
      {"QueryCatalog",
       [](Client& c, const Context& x) { return QueryCatalog(c, x, "p1", kMap); },
       "/core.CatalogService/Query",
       {{"query", R"({"a":2,"b":1})"}}},
      {"GetCatalog",
       dropBytes([](Client& c, const Context& x) { return GetCatalog(c, x, "p1", "c1"); }),
       "/core.CatalogService/Get",
       {{"id", "c1"}}},
      {"QueryDept",
       [](Client& c, const Context& x) { return QueryDept(c, x, "p1", kMap); },
       "/core.DeptService/Query",
       {{"query", R"({"a":2,"b":1})"}}},
      {"GetDept",
       dropBytes([](Client& c, const Context& x) { return GetDept(c, x, "p1", "d1"); }),
       "/core.DeptService/Get",
       {{"id", "d1"}}},
      {"QuerySetting",
       [](Client& c, const Context& x) { return QuerySetting(c, x, "p1", kMap); },
       "/core.SettingService/Query",
       {{"query", R"({"a":2,"b":1})"}}},
      {"QueryApp",
       [](Client& c, const Context& x) { return QueryApp(c, x, "p1", kMap); },
       "/core.AppService/Query",
       {{"query", R"({"a":2,"b":1})"}}},
      {"GetApp",
       dropBytes([](Client& c, const Context& x) { return GetApp(c, x, "p1", "a1"); }),
       "/core.AppService/Get",
       {{"id", "a1"}}},
      {"QuerySystemVariable",
       [](Client& c, const Context& x) { return QuerySystemVariable(c, x, "p1", kMap); },
       "/core.SystemVariableService/Query",
       {{"query", R"({"a":2,"b":1})"}}},
      {"GetSystemVariable",
       dropBytes([](Client& c, const Context& x) { return GetSystemVariable(c, x, "p1", "v1"); }),
       "/core.SystemVariableService/Get",
       {{"id", "v1"}}},
      {"DeleteSystemVariable",
       [](Client& c, const Context& x) { return DeleteSystemVariable(c, x, "p1", "v1"); },
       "/core.SystemVariableService/Delete",
       {{"id", "v1"}}},
      {"UpdateSystemVariable",
       [](Client& c, const Context& x) { return UpdateSystemVariable(c, x, "p1", "v1", kMap); },
       "/core.SystemVariableService/Update",
       {{"id", "v1"}, {"data", R"({"a":2,"b":1})"}}},
      {"ReplaceSystemVariable",
       [](Client& c, const Context& x) { return ReplaceSystemVariable(c, x, "p1", "v1", kMap); },
       "/core.SystemVariableService/Replace",
       {{"id", "v1"}, {"data", R"({"a":2,"b":1})"}}},
      {"QueryBackupAbsentIsNull",
       [](Client& c, const Context& x) { return QueryBackup(c, x, "p1", {}); },
       "/core.BackupService/Query",
       {{"query", "null"}}},
      {"GetBackup",
       dropBytes([](Client& c, const Context& x) { return GetBackup(c, x, "p1", "b1"); }),
       "/core.BackupService/Get",
       {{"id", "b1"}}},
      {"DeleteBackup",
       [](Client& c, const Context& x) { return DeleteBackup(c, x, "p1", "b1"); },
       "/core.BackupService/Delete",
       {{"id", "b1"}}},
      {"UpdateBackup",
       [](Client& c, const Context& x) { return UpdateBackup(c, x, "p1", "b1", kMap); },
       "/core.BackupService/Update",
       {{"id", "b1"}, {"data", R"({"a":2,"b":1})"}}},
      {"ExportBackup",
       dropBytes([](Client& c, const Context& x) { return ExportBackup(c, x, "p1", kMap); }),
       "/core.BackupService/Export",
       {{"query", R"({"a":2,"b":1})"}}},
      {"ImportBackup",
       dropBytes([](Client& c, const Context& x) { return ImportBackup(c, x, "p1", kMap); }),
       "/core.BackupService/Import",
       {{"query", R"({"a":2,"b":1})"}}},
      {"CreateSystemVariableDefaultProject",
       [](Client& c, const Context& x) { return CreateSystemVariable(c, x, "", kMap); },
       "/core.SystemVariableService/Create",
       {{"data", R"({"a":2,"b":1})"}},
       "default"},
  };
}

// Drives every row through the real client and then judges it by the journal alone. The error of
// the call is dropped because many of these methods are called without a target to decode into,
// and such a read fails even after a good reply.
TEST_F(CoreMethodsTest, EachMethodSendsItsPathRequestAndProjectWithTheServiceToken) {
  for (const auto& tc : WireCases()) {
    SCOPED_TRACE(tc.name);
    // Emptying the journal for each row makes the count below belong to this row's call; otherwise
    // entries of earlier rows would add up.
    ASSERT_EQ(testing::HttpDo(admin_, http::verb::delete_, "/journal", ""), 200);
    // Whatever core answers, what went out is what counts here; a test that stops the call leaves no line.
    (void)tc.run(C(), Ctx());
    auto calls = Calls();
    // This has to be an ASSERT, as the checks after it index calls[0]. It ends the whole test at
    // the first row that made no call or more than one, while the EXPECT checks below let the
    // remaining rows run.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], tc.method);
    EXPECT_EQ(RequestFields(calls[0]), tc.request);
    // The whole list of values is compared, so a project header added twice would fail too.
    EXPECT_EQ(Values(calls[0], "x-request-project"), std::vector<std::string>{tc.project});
    // Just the number of values is checked here, one token for each call; the test of the user's
    // token below compares the value itself.
    EXPECT_EQ(Values(calls[0], "authorization").size(), 1u);
  }
}

// One row: a call with an argument that has to be refused, and the complete error text, compared
// for equality and not as a prefix.
struct GuardCase {
  std::string name;
  Invoke run;
  std::string text;
};

// Several rows pass more than one bad argument, and the text that comes back shows which test ran
// first. UpdateTableData with no table, id or data reports the table; once the table is "t" it
// reports the data, so its order is table, data, id. ReplaceTableData with the same three missing
// reports the data first. Reordering the tests inside a method changes these texts.
TEST_F(CoreMethodsTest, ArgumentTestsRunInEachMethodsOwnOrderAndMakeNoCall) {
  // The rows marked [&] refer to this object, which works because the table is used up before the
  // test returns.
  const Unencodable bad;
  // To reach a later test in a method, a row must satisfy the earlier ones. ReplaceTableDataNoId
  // passes kNull for that reason: null counts as data, so the call gets past the data test and
  // stops at the empty id.
  const std::vector<GuardCase> cases = {
      {"GetCurrentUserInfoNoToken", [](Client& c, const Context& x) { return GetCurrentUserInfo(c, x, "p", ""); },
       "token is empty"},
      {"GetUserNoId", dropBytes([](Client& c, const Context& x) { return GetUser(c, x, "p", ""); }), "id为空"},
      {"UpdateUserIdBeforeData", [](Client& c, const Context& x) { return UpdateUser(c, x, "p", "", {}); }, "id为空"},
      {"ReplaceUserNoData", [](Client& c, const Context& x) { return ReplaceUser(c, x, "p", "u", {}); },
       "更新数据为空"},
      {"CreateLogNoData", [](Client& c, const Context& x) { return CreateLog(c, x, "p", {}); }, "插入数据为空"},
      {"QueryUserBadQuery", [&](Client& c, const Context& x) { return QueryUser(c, x, "p", bad); },
       "序列化查询参数为空, no JSON form"},
      {"UpdateUserBadData", [&](Client& c, const Context& x) { return UpdateUser(c, x, "p", "u", bad); },
       "marshal 更新数据为空"},
      {"CreateUserBadData", [&](Client& c, const Context& x) { return CreateUser(c, x, "p", bad); },
       "marshal 插入数据为空"},
      {"DeviceByGroupNoGroup",
       [](Client& c, const Context& x) { return QueryTableSchemaDeviceByDriverAndGroup(c, x, "p", "d", ""); },
       "groupId is empty"},
      {"QueryTableDataNoTable", [](Client& c, const Context& x) { return QueryTableData(c, x, "p", "", {}); },
       "表为空"},
      {"ByTableIdNoId", [](Client& c, const Context& x) { return QueryTableDataByTableId(c, x, "p", "", {}); },
       "记录id为空"},
      {"GetTableDataTableBeforeId",
       dropBytes([](Client& c, const Context& x) { return GetTableData(c, x, "p", "", ""); }), "表为空"},
      {"DeleteManyEncodesQueryBeforeTable",
       [&](Client& c, const Context& x) { return DeleteManyTableData(c, x, "p", "", bad); },
       "序列化查询参数为空, no JSON form"},
      {"UpdateTableDataTableFirst", [](Client& c, const Context& x) { return UpdateTableData(c, x, "p", "", "", {}); },
       "表为空"},
      {"UpdateTableDataDataBeforeId",
       [](Client& c, const Context& x) { return UpdateTableData(c, x, "p", "t", "", {}); }, "更新数据为空"},
      {"ReplaceTableDataDataFirst", [](Client& c, const Context& x) { return ReplaceTableData(c, x, "p", "", "", {}); },
       "更新数据为空"},
      {"ReplaceTableDataNoId", [](Client& c, const Context& x) { return ReplaceTableData(c, x, "p", "t", "", kNull); },
       "id为空"},
      {"UpdateTableDataBadData", [&](Client& c, const Context& x) { return UpdateTableData(c, x, "p", "t", "i", bad); },
       "marshal 更新数据为空"},
      {"CreateTableDataTableFirst", [](Client& c, const Context& x) { return CreateTableData(c, x, "p", "", {}); },
       "表为空"},
      {"CreateManyTableDataNoData", [](Client& c, const Context& x) { return CreateManyTableData(c, x, "p", "t", {}); },
       "插入数据为空"},
      {"AdminRoleCheckNoToken", [](Client& c, const Context& x) { return AdminRoleCheck(c, x, "p", ""); },
       "无Token认证信息"},
      {"GetWarningFilterIDsNoToken", [](Client& c, const Context& x) { return GetWarningFilterIDs(c, x, "p", ""); },
       "无Token认证信息"},
      {"UpdateSystemVariableIdFirst",
       [](Client& c, const Context& x) { return UpdateSystemVariable(c, x, "p", "", {}); }, "id为空"},
      {"UpdateBackupNoData", [](Client& c, const Context& x) { return UpdateBackup(c, x, "p", "b", {}); },
       "更新数据为空"},
      {"CreateMessageNoData", [](Client& c, const Context& x) { return CreateMessage(c, x, "p", {}); }, "插入数据为空"},
      {"GetBackupNoId", dropBytes([](Client& c, const Context& x) { return GetBackup(c, x, "p", ""); }), "id为空"},
      {"UpdateManyQueryBeforeTable",
       [&](Client& c, const Context& x) { return UpdateManyTableData(c, x, "p", "", bad, {}); },
       "序列化查询参数为空, no JSON form"},
      {"UpdateManyNoTable", [](Client& c, const Context& x) { return UpdateManyTableData(c, x, "p", "", {}, {}); },
       "表为空"},
      {"UpdateManyBadData", [&](Client& c, const Context& x) { return UpdateManyTableData(c, x, "p", "t", {}, bad); },
       "marshal 更新数据为空"},
      {"FindDeptsBadIds", [&](Client& c, const Context& x) { return FindTableDataDeptByDeptIDs(c, x, "p", bad); },
       "序列化查询参数为空, no JSON form"},
      {"ExportBadQuery", dropBytes([&](Client& c, const Context& x) { return ExportBackup(c, x, "p", bad); }),
       "序列化查询参数为空, no JSON form"},
  };
  // One clearing before the loop is enough, since no row may add an entry; the single check after
  // the loop then covers all of them.
  ASSERT_EQ(testing::HttpDo(admin_, http::verb::delete_, "/journal", ""), 200);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = tc.run(C(), Ctx());
    // An Error converts to true when it holds a failure. Stopping here keeps the text from being
    // read off a call that succeeded.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.text);
  }
  // Together with the error texts this shows that the calls were stopped on the client side and
  // nothing reached the platform.
  EXPECT_TRUE(Calls().empty());
}

// Covers the methods that take a token as an argument. That token must take the place of the one
// the client would otherwise send, and must not be added next to it.
TEST_F(CoreMethodsTest, TheUsersTokenReplacesTheServiceToken) {
  // The first member is both the expected path and the label in the trace.
  const std::vector<std::pair<std::string, Invoke>> cases = {
      {"/core.UserService/GetCurrentUserInfo",
       [](Client& c, const Context& x) { return GetCurrentUserInfo(c, x, "p1", "user-tok", nullptr); }},
      {"/core.RoleService/AdminRoleCheck",
       [](Client& c, const Context& x) { return AdminRoleCheck(c, x, "p1", "user-tok"); }},
      {"/core.TableDataService/GetWarningFilterIDs",
       [](Client& c, const Context& x) { return GetWarningFilterIDs(c, x, "p1", "user-tok"); }},
  };
  for (const auto& [method, run] : cases) {
    SCOPED_TRACE(method);
    ASSERT_EQ(testing::HttpDo(admin_, http::verb::delete_, "/journal", ""), 200);
    (void)run(C(), Ctx());
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], method);
    // Comparing the full list matters: if the service token were still sent, there would be two
    // values and the check would fail. The token is expected exactly as passed in, without any
    // scheme in front.
    EXPECT_EQ(Values(calls[0], "authorization"), std::vector<std::string>{"user-tok"});
    EXPECT_EQ(Values(calls[0], "x-request-project"), std::vector<std::string>{"p1"});
    // The project and the token travel as metadata, so the request message itself stays empty.
    EXPECT_TRUE(RequestFields(calls[0]).empty());
  }
}

// The result field of a reply is a string that itself holds JSON. Reading the reply removes one
// level of escaping, so "[\"raw\"]" in the script becomes ["raw"], and Export hands that text on
// without decoding it.
TEST_F(CoreMethodsTest, ExportReturnsTheRawResultAsTextAndNothingOnFailure) {
  Script("/core.BackupService/Export", R"({"status":true,"result":"[\"raw\"]"})");
  auto ok = ExportBackup(C(), Ctx(), "p1", {});
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.value(), R"(["raw"])");
  // The failing reply carries a result as well, so that the empty value checked below proves the
  // result was dropped and was not returned beside the error.
  Script("/core.BackupService/Export", R"({"status":false,"info":"busy","result":"[\"raw\"]"})");
  auto bad = ExportBackup(C(), Ctx(), "p1", {});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text(), "busy");
  EXPECT_TRUE(bad.unchecked_value().empty());
}

// The table and record reads of commands: callers with the same project and arguments while a read is under way
// share its one call and its answer; other projects or arguments make calls of their own.
TEST_F(CoreMethodsTest, IdenticalTableAndRecordReadsInFlightShareOneCall) {
  // The delay only keeps the calls open while every caller arrives.
  Script("/core.TableSchemaService/Get", R"({"status":true,"result":"{\"id\":\"t1\"}","delay_ms":5000})");
  // Replies are scripted by method and not by argument, so the table read of "t2" also gets the
  // answer with the id "t1". The comparison of the answers below counts on that.
  Script("/core.TableDataService/QueryByTableId", R"({"status":true,"result":"[{\"id\":\"r1\"}]","delay_ms":5000})");
  // The calls are counted at the end, so entries from before the reads must not be in the journal.
  ClearJournal();
  // The flag picks the method: true reads records with QueryTableDataByTableId, false reads the
  // table with GetTableSchema. Both take the project and the table id from here.
  struct Read {
    std::string project, table;
    bool record;
  };
  // Nine callers but four distinct reads: p1/t1 four times, p2/t1 once, p1/t2 once, and the
  // records of p1/t1 three times. The last group has the project and table id of the first, and
  // still needs its own call because the method differs.
  const std::vector<Read> reads = {{"p1", "t1", false}, {"p1", "t1", false}, {"p1", "t1", false},
                                   {"p1", "t1", false}, {"p2", "t1", false}, {"p1", "t2", false},
                                   {"p1", "t1", true},  {"p1", "t1", true},  {"p1", "t1", true}};
  // Sized before the threads start, so that each thread writes to its own element and no lock or
  // reallocation comes into play.
  std::vector<std::string> got(reads.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < reads.size(); ++i) {
    // The index is captured by value, since the loop goes on changing it while the threads run;
    // everything else is captured by reference and outlives them because they are joined below.
    threads.emplace_back([&, i] {
      Json out;
      // Every record read passes the same kMap, so these callers differ in nothing and may share.
      // Each caller decodes into an object of its own.
      Error err = reads[i].record ? QueryTableDataByTableId(C(), Ctx(), reads[i].project, reads[i].table, kMap, out)
                                  : GetTableSchema(C(), Ctx(), reads[i].project, reads[i].table, out).err;
      // Failures are stored as text, so a failed read shows its reason in the comparison below.
      got[i] = err ? err.Text() : out.dump();
    });
  }
  // Waits until all nine callers are counted as waiting, which shows that they overlapped while
  // the delayed replies were still open. This is an EXPECT because an ASSERT would return with the
  // threads unjoined, and destroying a joinable std::thread ends the process.
  EXPECT_TRUE(dms::testing::WaitFor([&] { return C().CoreClient->Reads().Waiting() == reads.size(); }));
  for (auto& t : threads) t.join();
  // Callers that joined a read started by another must get the full answer too, not just the one
  // whose call went out.
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(got[i], reads[i].record ? R"([{"id":"r1"}])" : R"({"id":"t1"})");
  std::map<std::string, int> calls;
  for (const auto& line : Calls()) {
    // The key is method, project and the first request field. For the table read that field is the
    // id; for the record read it is the query and not the table, as the expected key ending in
    // {"a":2,"b":1} shows. A missing project makes at(0) throw, which fails the test.
    calls[line["method"].get<std::string>() + " " + Values(line, "x-request-project").at(0) + " " +
          RequestFields(line).begin()->second]++;
  }
  // Comparing the whole map checks both directions: identical reads were merged into a count of 1,
  // and reads with another project, table or method were not merged with them.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"/core.TableSchemaService/Get p1 t1", 1},
                                               {"/core.TableSchemaService/Get p1 t2", 1},
                                               {"/core.TableSchemaService/Get p2 t1", 1},
                                               {"/core.TableDataService/QueryByTableId p1 {\"a\":2,\"b\":1}", 1}}));
  // Finished reads must leave the shared set; an entry left behind could hand an old answer to a
  // later caller.
  EXPECT_EQ(C().CoreClient->Reads().InFlight(), 0u);
}

// Goes through the ways to take a reply: raw text with no target, a target given by reference, a
// target given by pointer that does not fit, and methods that return just an Error.
TEST_F(CoreMethodsTest, RepliesAreDecodedIntoTheTargetOrReturnedRaw) {
  // This one script answers all three GetUser calls below, so their outcomes differ only through
  // the target.
  Script("/core.UserService/Get", R"({"status":true,"result":"{\"name\":\"n\",\"age\":3}"})");
  auto raw = GetUser(C(), Ctx(), "p1", "u1");
  ASSERT_FALSE(raw.err) << raw.err.Text();
  EXPECT_EQ(raw.value(), R"({"name":"n","age":3})");

  Device d;
  auto filled = GetUser(C(), Ctx(), "p1", "u1", d);
  ASSERT_FALSE(filled.err) << filled.err.Text();
  // Giving a target does not replace the returned text: the caller gets the decoded object and the
  // same raw bytes.
  EXPECT_EQ(filled.value(), raw.value());
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Age, 3);

  // The reply is an object and cannot fill a vector of integers, so the call itself goes well and
  // the decoding fails.
  std::vector<int> wrong;
  auto bad = GetUser(C(), Ctx(), "p1", "u1", &wrong);
  ASSERT_TRUE(bad.err);
  // rfind with position 0 is a test for a prefix. The rest of the message comes from the decoder
  // and is not pinned here. The empty value checked next shows that a failed decoding withholds
  // the raw text as well.
  EXPECT_EQ(bad.err.Text().rfind("解析请求结果错误, ", 0), 0u) << bad.err.Text();
  EXPECT_TRUE(bad.unchecked_value().empty());

  // A read without a target cannot succeed; a write without one ends with the call.
  Error query = QueryUser(C(), Ctx(), "p1", {});
  ASSERT_TRUE(query);
  EXPECT_EQ(query.Text().rfind("解析请求结果错误, ", 0), 0u) << query.Text();
  // An Error that converts to false is a success: DeleteUser has no result to decode, so the
  // reply's status settles it.
  EXPECT_FALSE(DeleteUser(C(), Ctx(), "p1", "u1"));
  Json any;
  // The counterpart of the failed query above: with a Json target, which accepts any JSON value,
  // the read succeeds.
  Error read = QueryTableData(C(), Ctx(), "p1", "tb", {}, any);
  EXPECT_FALSE(read) << read.Text();
}

// Follows the three sources of an error text. A reply with status false gives its info alone when
// that is not empty; with an empty info the text is "响应不成功, " followed by the detail; a call that
// fails at the gRPC level gets the prefix "请求错误, ".
TEST_F(CoreMethodsTest, StatusFalseGivesTheInfoOrTheDetailsCause) {
  Script("/core.UserService/Delete", R"({"status":false,"info":"","detail":"gone"})");
  Error err = DeleteUser(C(), Ctx(), "p1", "u1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "响应不成功, gone");
  // With both fields set, info wins and the detail "gone" does not appear in the text.
  Script("/core.UserService/Delete", R"({"status":false,"info":"not allowed","detail":"gone"})");
  err = DeleteUser(C(), Ctx(), "p1", "u1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "not allowed");

  // Here no reply with a status arrives: the call ends with gRPC code 5, NOT_FOUND, and takes the
  // path for failed requests.
  Script("/core.UserService/Delete", R"({"grpc_code":5,"grpc_message":"nope"})");
  err = DeleteUser(C(), Ctx(), "p1", "u1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("请求错误, ", 0), 0u) << err.Text();
}

// A source over a text: full blocks, optionally the end reported with the last bytes.
ByteSource textSource(const std::string& text, bool eofWithLast = false) {
  // The position lives behind a shared pointer so that copies of the returned callable continue
  // from one place instead of each starting over. It also lets the lambda advance it without being
  // mutable, since the pointer is constant but what it points to is not.
  auto pos = std::make_shared<size_t>(0);
  return [text, pos, eofWithLast](char* buf, size_t n) {
    ReadResult r;
    // Limits the read to what is left, which is 0 once the text is used up. For 2500 bytes and n =
    // 1024 the reads give 1024, 1024 and 452.
    r.n = std::min(n, text.size() - *pos);
    std::copy_n(text.data() + *pos, r.n, buf);
    *pos += r.n;
    // Without eofWithLast the end is a separate read of 0 bytes after the last data. With it, the
    // read that takes the last 452 of 2500 bytes already reports the end, and the uploader must
    // still send those bytes.
    r.eof = r.n == 0 || (eofWithLast && *pos == text.size());
    return r;
  };
}

TEST_F(CoreMethodsTest, UploadSendsExactlySizeBytesInChunksOfAtMost1024) {
  // 2500 is not a multiple of 1024: it splits into 1024 + 1024 + 452, so the last chunk is a
  // partial one. It is also the read that carries the end mark from textSource.
  const std::string content(2500, 'x');
  ASSERT_FALSE(UploadBackup(C(), Ctx(), "p1", "pw", 2500, textSource(content, true)));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "/core.BackupService/Upload");
  // The password and the project go out as metadata of the stream, apart from the chunks.
  EXPECT_EQ(Values(calls[0], "password"), std::vector<std::string>{"pw"});
  EXPECT_EQ(Values(calls[0], "x-request-project"), std::vector<std::string>{"p1"});
  std::vector<size_t> sizes;
  for (const auto& n : calls[0]["chunks"]) sizes.push_back(n.get<size_t>());
  // Three is the smallest number of chunks that can hold 2500 bytes at 1024 each.
  ASSERT_EQ(sizes.size(), 3u);
  std::string body;
  // The journal entry holds the number under which the platform stored the upload. Fetching that
  // body and comparing it with the content checks the bytes as they arrived, which the chunk sizes
  // alone cannot do.
  ASSERT_EQ(testing::HttpDo(admin_, http::verb::get, "/uploads/" + std::to_string(calls[0]["upload"].get<size_t>()), "",
                            &body),
            200);
  EXPECT_EQ(body, content);
}

TEST_F(CoreMethodsTest, UploadOfAShortSourceOrARefusedOneFails) {
  // The declared size is 3000 but the source ends after 2000 bytes. The upload must report the
  // missing 1000 as an error instead of passing a shortened backup off as complete.
  Error err = UploadBackup(C(), Ctx(), "p1", "pw", 3000, textSource(std::string(2000, 'y')));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unexpected EOF");

  // The source is complete this time, so the error comes from the reply that closes the stream;
  // its info becomes the text, as with the ordinary calls.
  Script("/core.BackupService/Upload", R"({"status":false,"info":"bad password"})");
  err = UploadBackup(C(), Ctx(), "p1", "pw", 3, textSource("abc"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bad password");

  // A stream that is gone before its first chunk was taken never opened.
  auto [ctx, cancel] = Context::WithCancel(Ctx());
  ByteSource source = textSource("abc");
  // Cancelling inside the source puts the cancellation at an exact point: the upload has asked for
  // its first bytes but has not yet sent any. The init-capture is needed because a structured
  // binding cannot be captured by name in C++17.
  err = UploadBackup(C(), ctx, "p1", "pw", 3, [&, cancel = cancel](char* buf, size_t n) {
    cancel();
    return source(buf, n);
  });
  ASSERT_TRUE(err);
  // The prefix is the one for a request that failed, the same as when a call cannot be made at
  // all.
  EXPECT_EQ(err.Text().rfind("请求错误, ", 0), 0u) << err.Text();
}

TEST_F(CoreMethodsTest, DownloadWritesChunksInOrderAndReportsABrokenStream) {
  std::string got;
  // The sink reports how many bytes it took, here the whole chunk. It appends to one string shared
  // by the downloads below, so that string is cleared before each new download that checks it.
  ByteSink sink = [&](std::string_view d) {
    got.append(d);
    return Result<size_t>(d.size());
  };
  // Seven bytes in chunks of 3 arrive as "abc", "def" and "g"; the joined text shows that the
  // order is kept and the short last chunk is not lost.
  Script("/core.BackupService/Download", R"({"content":"abcdefg","chunk_size":3})");
  ASSERT_FALSE(DownloadBackup(C(), Ctx(), "p1", "b1", "pw", sink));
  EXPECT_EQ(got, "abcdefg");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The id is sent twice, in the request and as metadata. The password is found in the metadata
  // alone, as the request is expected to hold no field besides the id.
  EXPECT_EQ(RequestFields(calls[0]), (Fields{{"id", "b1"}}));
  EXPECT_EQ(Values(calls[0], "id"), std::vector<std::string>{"b1"});
  EXPECT_EQ(Values(calls[0], "password"), std::vector<std::string>{"pw"});

  got.clear();
  // The stream breaks after one chunk. What was already written stays written: the sink holds
  // "abc" although the download returns an error, so a caller must not take the output for a whole
  // backup.
  Script("/core.BackupService/Download", R"({"content":"abcdefg","chunk_size":3,"fail_after":1})");
  Error err = DownloadBackup(C(), Ctx(), "p1", "b1", "pw", sink);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("stream.Recv错误, ", 0), 0u) << err.Text();
  EXPECT_EQ(got, "abc");

  // A stream that fails before its first chunk never opened.
  got.clear();
  // The only change from the script before is fail_after, 0 in place of 1, and it moves the
  // failure from the "stream.Recv错误, " prefix to "请求错误, ", with nothing written.
  Script("/core.BackupService/Download", R"({"content":"abcdefg","chunk_size":3,"fail_after":0})");
  err = DownloadBackup(C(), Ctx(), "p1", "b1", "pw", sink);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("请求错误, ", 0), 0u) << err.Text();
  EXPECT_EQ(got, "");

  // The stream is healthy again, so that the error can come from the sink alone.
  Script("/core.BackupService/Download", R"({"content":"abcdefg","chunk_size":3})");
  err = DownloadBackup(C(), Ctx(), "p1", "b1", "pw",
                       [](std::string_view) { return Result<size_t>(dms::errors::Plain("disk full")); });
  ASSERT_TRUE(err);
  // The leading space is part of the expected text. The sink's own message follows the prefix
  // unchanged.
  EXPECT_EQ(err.Text(), " w.Write错误, disk full");
}

// Every method, the two streams included, run once with typical arguments.
std::vector<std::pair<std::string, Invoke>> EveryMethod() {
  std::vector<std::pair<std::string, Invoke>> out;
  // Takes the name and the call of each row and leaves the expectations behind, since the tests
  // that use this list look at the error alone.
  for (auto& tc : WireCases()) out.emplace_back(tc.name, tc.run);
  // The source hands out up to 3 bytes of 'z' on each read and does not mark an end; the size of 3
  // given to the upload is what bounds it.
  out.emplace_back("UploadBackup", [](Client& c, const Context& x) {
    return UploadBackup(c, x, "p1", "pw", 3, [](char* buf, size_t n) {
      ReadResult r;
      r.n = std::min<size_t>(n, 3);
      std::fill_n(buf, r.n, 'z');
      return r;
    });
  });
  out.emplace_back("DownloadBackup", [](Client& c, const Context& x) {
    return DownloadBackup(c, x, "p1", "b1", "pw", [](std::string_view d) { return Result<size_t>(d.size()); });
  });
  return out;
}

// Core is not registered: the calls find no instance and no token, and fail without a crash.
class CoreNotRegisteredTest : public testing::PlatformTest {
 protected:
  // Starts the platform with just "flow", which leaves core without an instance for the client to
  // find.
  std::vector<std::string> Services() const override { return {"flow"}; }
};

// Runs the whole list with a working discovery that has no entry for core. Getting a client
// succeeds here and the request fails, in contrast to the last test, where the failure comes one
// step earlier and has a different prefix.
TEST_F(CoreNotRegisteredTest, EveryMethodFailsWithTheCallText) {
  for (const auto& [name, run] : EveryMethod()) {
    SCOPED_TRACE(name);
    Error err = run(C(), Ctx());
    ASSERT_TRUE(err);
    // The streams never open either; every error names the service that has no instance.
    EXPECT_EQ(err.Text().rfind("请求错误, ", 0), 0u) << err.Text();
    // Other tests' instances may be registered: none of them passes this test's filter.
    EXPECT_NE(err.Text().find("desc = no instance of service core "), std::string::npos) << err.Text();
  }
  // With no instance to send to, none of the calls may show up in the journal.
  EXPECT_TRUE(Calls().empty());
}

// Holders that never dialled, over a discovery that cannot read: each getter's dial fails.
TEST(CoreMethodsWithoutStubTest, EveryMethodFailsWithTheGetterText) {
  // This test does not use the platform fixture, so it checks for itself that an etcd address is
  // configured before using it.
  DMS_REQUIRE_SERVER(testing::Env("DMS_TEST_ETCD").empty(), "DMS_TEST_ETCD not set");
  etcd::Config ec;
  ec.Endpoints = {testing::Env("DMS_TEST_ETCD")};
  ec.DialTimeout = 10;
  auto conn = etcd::New(Context::Background(), ec);
  // The error has to be ruled out before value() is used. The client is then closed right away, so
  // the registry built on it below has a discovery whose reads fail.
  ASSERT_FALSE(conn.err) << conn.err.Text();
  (void)conn.value()->Close();
  auto registry = std::make_shared<const conn::Registry>(*conn.value());
  Client c;
  // CoreClient is the one holder set by hand here, as every method in the list goes through it.
  // Building it does not dial; the dial is left to the first call that asks for the connection.
  c.CoreClient = std::make_shared<core::Client>(Config{}, registry, conn::DialOptions{});
  for (const auto& [name, run] : EveryMethod()) {
    SCOPED_TRACE(name);
    Error err = run(c, Context::Background());
    ASSERT_TRUE(err);
    // The prefix joins the getter's text with that of the dial, which shows that the methods stop
    // before any request is attempted.
    EXPECT_EQ(err.Text().rfind("获取客户端错误,grpc.Dial error: ", 0), 0u) << err.Text();
  }
  // Confirms that dialling was really tried. It is a lower bound because the test does not fix how
  // many of the failing calls dial again.
  EXPECT_GE(c.CoreClient->DialCount(), 1);
}

}  // namespace
}  // namespace dms::apiclient

// The core-service methods against fake-platform: the path, the request fields and the metadata each one sends, the
// tests that stop a call before it is made, and the handling of the reply.
#include "apiclient/core_methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service/etcd/client.h"
#include "service/json/json.h"
#include "service/json/record.h"
#include "tests/support/servers.h"
#include "tests/tools/fake-platform/child.h"

namespace dms::apiclient {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Json = json::Value;
using Fields = std::map<std::string, std::string>;

std::string env(const char* name) { return dms::testing::EnvOrEmpty(name); }

int httpDo(const std::string& hostport, http::verb verb, const std::string& target, const std::string& body,
           std::string* out = nullptr) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  boost::beast::tcp_stream stream(ioc);
  const size_t colon = hostport.rfind(':');
  stream.expires_after(dms::testing::kGuard);
  stream.connect(resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, hostport);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  if (out) *out = res.body();
  return static_cast<int>(res.result_int());
}

// A record whose keys are out of alphabetical order: records go out in field order, maps sorted.
struct Device {
  std::string Name;
  int Age = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Name", "name", &Device::Name), json::Field("Age", "age", &Device::Age));
  }
};

// A value the encoder refuses.
struct Unencodable {};
}  // namespace
}  // namespace dms::apiclient

template <>
struct dms::json::Codec<dms::apiclient::Unencodable> {
  static dms::Error Encode(Writer&, const dms::apiclient::Unencodable&) { return dms::errors::Plain("no JSON form"); }
  static dms::Error Decode(const Value&, dms::apiclient::Unencodable&) { return nullptr; }
};

namespace dms::apiclient {
namespace {

class CoreMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DMS_REQUIRE_SERVER(env("DMS_TEST_ETCD").empty(), "DMS_TEST_ETCD not set");
    mark_ = "m" + dms::testing::RandomSuffix();
    dir_ = fs::temp_directory_path() / ("core-methods-test-" + dms::testing::RandomSuffix());
    fs::create_directories(dir_);
    etcd::Config ec;
    ec.Endpoints = {env("DMS_TEST_ETCD")};
    ec.DialTimeout = 10;
    auto c = etcd::New(Context::Background(), ec);
    ASSERT_FALSE(c.err) << c.err.Text();
    etcd_ = std::move(c.value);
    std::vector<std::string> args = {"--fixtures",         FIXTURE_DIR,         "--etcd",
                                     env("DMS_TEST_ETCD"), "--ready-file",      (dir_ / "ready.json").string(),
                                     "--register",         "core:test=" + mark_};
    child_ = std::make_unique<dms::testing::Child>(FAKE_PLATFORM_BINARY, args, dir_ / "output.log");
    dms::testing::WaitFor([&] { return fs::exists(dir_ / "ready.json") || !child_->Running(); });
    ASSERT_TRUE(fs::exists(dir_ / "ready.json")) << child_->Output();
    admin_ = Json::parse(dms::testing::ReadFile(dir_ / "ready.json"))["admin"].get<std::string>();
    Config cfg;
    cfg.Metadata = {{"test", mark_}};
    cfg.Type = "project";
    cfg.ProjectId = "p-token";
    cfg.AK = "ak-" + mark_;
    cfg.SK = "sk-" + mark_;
    cfg.Timeout = 30;
    auto r = NewClient(*etcd_, std::move(cfg));
    ASSERT_FALSE(r.err) << r.err.Text();
    client_ = std::move(r.value);
  }
  void TearDown() override {
    client_.reset();
    if (child_ && child_->Running()) child_->Stop(SIGTERM);
    child_.reset();
    if (etcd_) (void)etcd_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Script(const std::string& method, const std::string& steps) {
    ASSERT_EQ(httpDo(admin_, http::verb::put, "/script" + method, steps), 200);
  }
  // The journal's calls, the service's own token fetches left out.
  std::vector<Json> Calls() {
    std::string body;
    httpDo(admin_, http::verb::get, "/journal", "", &body);
    std::vector<Json> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json j = Json::parse(line);
      if (j["method"] != "/core.AppService/GetToken") out.push_back(j);
    }
    return out;
  }
  static std::vector<std::string> Values(const Json& line, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& pair : line["metadata"]) {
      if (pair[0] == key) out.push_back(pair[1].get<std::string>());
    }
    return out;
  }
  static Fields RequestFields(const Json& line) {
    Fields out;
    if (!line.contains("request")) return out;
    for (const auto& [k, v] : line["request"].items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
    return out;
  }

  Client& C() { return *client_; }
  const Context& Ctx() { return ctx_; }

  std::string mark_;
  fs::path dir_;
  std::string admin_;
  etcd::ClientPtr etcd_;
  std::unique_ptr<dms::testing::Child> child_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

using Invoke = std::function<Error(Client&, const Context&)>;

template <class F>
Invoke dropBytes(F f) {
  return [f](Client& c, const Context& ctx) { return f(c, ctx).err; };
}

struct WireCase {
  std::string name;
  Invoke run;
  std::string method;
  Fields request;
  std::string project = "p1";
};

const std::map<std::string, int> kMap = {{"b", 1}, {"a", 2}};
const Device kDevice = {"<&>", 7};
const Json kNull = nullptr;

std::vector<WireCase> WireCases() {
  Json list = Json::array({1, "x"});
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

TEST_F(CoreMethodsTest, EachMethodSendsItsPathRequestAndProjectWithTheServiceToken) {
  for (const auto& tc : WireCases()) {
    SCOPED_TRACE(tc.name);
    ASSERT_EQ(httpDo(admin_, http::verb::delete_, "/journal", ""), 200);
    // Whatever core answers, what went out is what counts here; a test that stops the call leaves no line.
    (void)tc.run(C(), Ctx());
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], tc.method);
    EXPECT_EQ(RequestFields(calls[0]), tc.request);
    EXPECT_EQ(Values(calls[0], "x-request-project"), std::vector<std::string>{tc.project});
    EXPECT_EQ(Values(calls[0], "authorization").size(), 1u);
  }
}

struct GuardCase {
  std::string name;
  Invoke run;
  std::string text;
};

TEST_F(CoreMethodsTest, ArgumentTestsRunInEachMethodsOwnOrderAndMakeNoCall) {
  const Unencodable bad;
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
  ASSERT_EQ(httpDo(admin_, http::verb::delete_, "/journal", ""), 200);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = tc.run(C(), Ctx());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.text);
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(CoreMethodsTest, TheUsersTokenReplacesTheServiceToken) {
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
    ASSERT_EQ(httpDo(admin_, http::verb::delete_, "/journal", ""), 200);
    (void)run(C(), Ctx());
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], method);
    EXPECT_EQ(Values(calls[0], "authorization"), std::vector<std::string>{"user-tok"});
    EXPECT_EQ(Values(calls[0], "x-request-project"), std::vector<std::string>{"p1"});
    EXPECT_TRUE(RequestFields(calls[0]).empty());
  }
}

TEST_F(CoreMethodsTest, ExportReturnsTheRawResultAsTextAndNothingOnFailure) {
  Script("/core.BackupService/Export", R"({"status":true,"result":"[\"raw\"]"})");
  auto ok = ExportBackup(C(), Ctx(), "p1", {});
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.value, R"(["raw"])");
  Script("/core.BackupService/Export", R"({"status":false,"info":"busy","result":"[\"raw\"]"})");
  auto bad = ExportBackup(C(), Ctx(), "p1", {});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text(), "busy");
  EXPECT_TRUE(bad.value.empty());
}

TEST_F(CoreMethodsTest, RepliesAreDecodedIntoTheTargetOrReturnedRaw) {
  Script("/core.UserService/Get", R"({"status":true,"result":"{\"name\":\"n\",\"age\":3}"})");
  auto raw = GetUser(C(), Ctx(), "p1", "u1");
  ASSERT_FALSE(raw.err) << raw.err.Text();
  EXPECT_EQ(raw.value, R"({"name":"n","age":3})");

  Device d;
  auto filled = GetUser(C(), Ctx(), "p1", "u1", d);
  ASSERT_FALSE(filled.err) << filled.err.Text();
  EXPECT_EQ(filled.value, raw.value);
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Age, 3);

  std::vector<int> wrong;
  auto bad = GetUser(C(), Ctx(), "p1", "u1", &wrong);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text().rfind("解析请求结果错误, ", 0), 0u) << bad.err.Text();
  EXPECT_TRUE(bad.value.empty());

  // A read without a target cannot succeed; a write without one ends with the call.
  Error query = QueryUser(C(), Ctx(), "p1", {});
  ASSERT_TRUE(query);
  EXPECT_EQ(query.Text().rfind("解析请求结果错误, ", 0), 0u) << query.Text();
  EXPECT_FALSE(DeleteUser(C(), Ctx(), "p1", "u1"));
  Json any;
  Error read = QueryTableData(C(), Ctx(), "p1", "tb", {}, any);
  EXPECT_FALSE(read) << read.Text();
}

TEST_F(CoreMethodsTest, StatusFalseGivesTheInfoOrTheDetailsCause) {
  Script("/core.UserService/Delete", R"({"status":false,"info":"","detail":"gone"})");
  Error err = DeleteUser(C(), Ctx(), "p1", "u1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "响应不成功, gone");
  Script("/core.UserService/Delete", R"({"status":false,"info":"not allowed","detail":"gone"})");
  err = DeleteUser(C(), Ctx(), "p1", "u1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "not allowed");

  Script("/core.UserService/Delete", R"({"grpc_code":5,"grpc_message":"nope"})");
  err = DeleteUser(C(), Ctx(), "p1", "u1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("请求错误, ", 0), 0u) << err.Text();
}

// A source over a text: full blocks, optionally the end reported with the last bytes.
ByteSource textSource(const std::string& text, bool eofWithLast = false) {
  auto pos = std::make_shared<size_t>(0);
  return [text, pos, eofWithLast](char* buf, size_t n) {
    ReadResult r;
    r.n = std::min(n, text.size() - *pos);
    std::copy_n(text.data() + *pos, r.n, buf);
    *pos += r.n;
    r.eof = r.n == 0 || (eofWithLast && *pos == text.size());
    return r;
  };
}

TEST_F(CoreMethodsTest, UploadSendsExactlySizeBytesInChunksOfAtMost1024) {
  const std::string content(2500, 'x');
  ASSERT_FALSE(UploadBackup(C(), Ctx(), "p1", "pw", 2500, textSource(content, true)));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "/core.BackupService/Upload");
  EXPECT_EQ(Values(calls[0], "password"), std::vector<std::string>{"pw"});
  EXPECT_EQ(Values(calls[0], "x-request-project"), std::vector<std::string>{"p1"});
  std::vector<size_t> sizes;
  for (const auto& n : calls[0]["chunks"]) sizes.push_back(n.get<size_t>());
  ASSERT_EQ(sizes.size(), 3u);
  std::string body;
  ASSERT_EQ(httpDo(admin_, http::verb::get, "/uploads/" + std::to_string(calls[0]["upload"].get<size_t>()), "", &body),
            200);
  EXPECT_EQ(body, content);
}

TEST_F(CoreMethodsTest, UploadOfAShortSourceOrARefusedOneFails) {
  Error err = UploadBackup(C(), Ctx(), "p1", "pw", 3000, textSource(std::string(2000, 'y')));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unexpected EOF");

  Script("/core.BackupService/Upload", R"({"status":false,"info":"bad password"})");
  err = UploadBackup(C(), Ctx(), "p1", "pw", 3, textSource("abc"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bad password");
}

TEST_F(CoreMethodsTest, DownloadWritesChunksInOrderAndReportsABrokenStream) {
  std::string got;
  ByteSink sink = [&](std::string_view d) {
    got.append(d);
    return Result<size_t>(d.size());
  };
  Script("/core.BackupService/Download", R"({"content":"abcdefg","chunk_size":3})");
  ASSERT_FALSE(DownloadBackup(C(), Ctx(), "p1", "b1", "pw", sink));
  EXPECT_EQ(got, "abcdefg");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(RequestFields(calls[0]), (Fields{{"id", "b1"}}));
  EXPECT_EQ(Values(calls[0], "id"), std::vector<std::string>{"b1"});
  EXPECT_EQ(Values(calls[0], "password"), std::vector<std::string>{"pw"});

  got.clear();
  Script("/core.BackupService/Download", R"({"content":"abcdefg","chunk_size":3,"fail_after":1})");
  Error err = DownloadBackup(C(), Ctx(), "p1", "b1", "pw", sink);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("stream.Recv错误, ", 0), 0u) << err.Text();
  EXPECT_EQ(got, "abc");

  Script("/core.BackupService/Download", R"({"content":"abcdefg","chunk_size":3})");
  err = DownloadBackup(C(), Ctx(), "p1", "b1", "pw",
                       [](std::string_view) { return Result<size_t>(dms::errors::Plain("disk full")); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), " w.Write错误, disk full");
}

}  // namespace
}  // namespace dms::apiclient

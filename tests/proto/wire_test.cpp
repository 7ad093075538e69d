// Wire bytes, registered names and enum names of the protocol files.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "flow/flow.pb.h"
#include "proto/enum_name.h"
#include "report/report.pb.h"
#include "spm/spm.pb.h"
#include "warning/warning.pb.h"

namespace {

// Pins the protobuf contract that peers rely on: the exact bytes of chosen messages, how
// compatible messages and bad input parse, how unlisted enum numbers print, and which services and
// methods the generated code registers. The byte checks build a message, serialise it and pass the
// result through Hex, which writes lowercase pairs split by single spaces, so a mismatch shows as
// readable text. The registry checks read descriptors from the pool compiled into the binary and
// call no service. The tests share no state and need no set order.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// One row of the byte table. The encoder is a function, so the message is built inside the loop,
// where a mismatch can be reported with the row's name. The hex text must look just as Hex prints
// it, with no space at either end.
struct WireCase {
  const char* name;
  std::function<std::string()> encode;
  const char* hex;
};

TEST(Wire, MessagesEncodeToTheExpectedBytes) {
  // A tag byte is the field number times 8 plus the wire type, 0 for a varint and 2 for a
  // length-prefixed value. Fields come out in number order and a scalar left at its default is
  // omitted, so an untouched message has no bytes. Renumbering a field in a .proto file changes
  // these rows, and peers using the old numbers would misread it.
  const std::vector<WireCase> cases = {
      {"empty api.Response", [] { return api::Response().SerializeAsString(); }, ""},
      {"success reply with []",
       [] {
         api::Response r;
         r.set_status(true);
         // 200 is above 127, so its varint takes two bytes: the low seven bits, 72, plus the
         // continuation bit give c8, and the remaining 1 gives 01. The later tag 2a is 42, or 5 *
         // 8 + 2, so result is field 5 and the unset fields between leave no gap.
         r.set_code(200);
         r.set_result("[]");
         return r.SerializeAsString();
       },
       "08 01 10 c8 01 2a 02 5b 5d"},
      {"QueryRequest with empty query", [] { return api::QueryRequest().SerializeAsString(); }, ""},
      {"driver.Request skips numbers 2 and 3",
       [] {
         driver::Request r;
         r.set_project("p1");
         r.set_data("{}");
         return r.SerializeAsString();
       },
       "0a 02 70 31 22 02 7b 7d"},
      {"heartbeat serving without errors",
       [] {
         driver::HealthCheckResponse r;
         r.set_status(driver::HealthCheckResponse::SERVING);
         return r.SerializeAsString();
       },
       "08 01"},
      {"heartbeat of an unknown instance",
       [] {
         driver::HealthCheckResponse r;
         r.set_status(driver::HealthCheckResponse::SERVICE_UNKNOWN);
         // add_errors appends an entry that r owns and returns a pointer for filling it, so
         // nothing is freed here. A nested message is written behind its length: 12 05 is field 2
         // with five bytes, namely 08 06 for the code and 12 01 78 for the message.
         auto* e = r.add_errors();
         e->set_code(driver::Error::Health);
         e->set_message("x");
         return r.SerializeAsString();
       },
       "08 03 12 05 08 06 12 01 78"},
      {"Error with code Schema and no message",
       [] {
         driver::Error e;
         // Schema is the enum's zero value, so setting it leaves no trace on the wire. A receiver
         // cannot tell an explicit Schema from a code that was not set.
         e.set_code(driver::Error::Schema);
         return e.SerializeAsString();
       },
       ""},
      {"BatchRunRequest ids in list order",
       [] {
         driver::BatchRunRequest r;
         r.add_id("a");
         r.add_id("b");
         return r.SerializeAsString();
       },
       "1a 01 61 1a 01 62"},
      {"driver.Response failure",
       [] {
         driver::Response r;
         r.set_code(400);
         r.set_info("x");
         r.set_detail("y");
         return r.SerializeAsString();
       },
       "10 90 03 1a 01 78 22 01 79"},
      {"api.Response failure with count 0",
       [] {
         api::Response r;
         // These values match the driver.Response row above and must give the same bytes, so a
         // failure written as one type can be read as the other.
         r.set_code(400);
         r.set_info("x");
         r.set_detail("y");
         return r.SerializeAsString();
       },
       "10 90 03 1a 01 78 22 01 79"},
      {"GetOrDeleteWarningRequest without archive",
       [] {
         warning::GetOrDeleteWarningRequest r;
         r.set_id("abc");
         return r.SerializeAsString();
       },
       "0a 03 61 62 63"},
      {"QueryWarningRequest without archive is a QueryRequest",
       [] {
         warning::QueryWarningRequest r;
         r.set_query("{}");
         return r.SerializeAsString();
       },
       "0a 02 7b 7d"},
      {"api.QueryRequest",
       [] {
         api::QueryRequest r;
         r.set_query("{}");
         return r.SerializeAsString();
       },
       "0a 02 7b 7d"},
      {"ProxyResponse with http_code 0 and empty bytes",
       [] {
         dataService::ProxyResponse r;
         r.set_status(true);
         return r.SerializeAsString();
       },
       "08 01"},
      {"ProxyResponse carrying an HTTP 500",
       [] {
         dataService::ProxyResponse r;
         r.set_status(true);
         // The tag 38 is 56, or 7 * 8 + 0, so http_code is field 7, and 500 is 3 * 128 + 116,
         // which gives f4 03. Status is independent of it: true and 500 travel together.
         r.set_http_code(500);
         return r.SerializeAsString();
       },
       "08 01 38 f4 03"},
      {"engine RunRequest without variables",
       [] {
         engine::RunRequest r;
         r.set_projectid("p");
         r.set_element("{}");
         return r.SerializeAsString();
       },
       "0a 01 70 1a 02 7b 7d"},
      {"empty LoginUserRequest", [] { return core::LoginUserRequest().SerializeAsString(); }, ""},
      {"UpdateDataRequest",
       [] {
         core::UpdateDataRequest r;
         r.set_table("t");
         r.set_id("i");
         r.set_data("{}");
         return r.SerializeAsString();
       },
       "0a 01 74 12 01 69 1a 02 7b 7d"},
  };
  // EXPECT lets the remaining rows run after a mismatch. Hex returns a std::string, so the
  // comparison with the row's char pointer goes by content.
  for (const auto& c : cases) EXPECT_EQ(Hex(c.encode()), c.hex) << c.name;
}

TEST(Wire, ReadsAcrossCompatibleMessages) {
  // A set count is skipped by a reader of driver.Response; the first fields read alike.
  api::Response full;
  full.set_status(false);
  full.set_code(130010012);
  full.set_info("i");
  full.set_detail("d");
  // The count must not be 0 here: a zero would be left out of the bytes, and the narrower reader
  // would have nothing to skip.
  full.set_count(7);
  driver::Response narrow;
  ASSERT_TRUE(narrow.ParseFromString(full.SerializeAsString()));
  EXPECT_FALSE(narrow.status());
  EXPECT_EQ(narrow.code(), 130010012);
  EXPECT_EQ(narrow.info(), "i");
  EXPECT_EQ(narrow.detail(), "d");

  // An all-zero reply reads back as a failure with code 0.
  api::Response zero;
  ASSERT_TRUE(zero.ParseFromString(""));
  EXPECT_FALSE(zero.status());
  EXPECT_EQ(zero.code(), 0);

  // Open enums keep numbers they do not list.
  driver::HealthCheckResponse hc;
  // 9 travels as an ordinary varint, 08 09, and comes back unchanged, so code that switches on a
  // received status needs a branch for numbers outside the list.
  hc.set_status(static_cast<driver::HealthCheckResponse::ServingStatus>(9));
  driver::HealthCheckResponse back;
  ASSERT_TRUE(back.ParseFromString(hc.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.status()), 9);

  // Malformed bytes and invalid UTF-8 in a string field do not decode.
  driver::Request req;
  // The explicit length passes the three bytes 0a 05 70: field 1 announces five bytes but one
  // follows, so the parser runs out of input.
  EXPECT_FALSE(req.ParseFromString(std::string("\x0a\x05p1", 3)));
  // The announced length of two is right this time, but ff and fe cannot occur in UTF-8, and a
  // proto3 string field is checked while parsing.
  EXPECT_FALSE(req.ParseFromString(std::string("\x0a\x02\xff\xfe", 4)));
}

TEST(EnumName, UnknownNumbersPrintAsDecimal) {
  using dms::proto::EnumName;
  struct Case {
    std::string got;
    const char* want;
  };
  // The casts make values without a listed name, such as 9 for a driver error. Their text is the
  // number's digits, so an unexpected value stays visible.
  const std::vector<Case> cases = {
      {EnumName(driver::HealthCheckResponse::SERVING), "SERVING"},
      {EnumName(static_cast<driver::HealthCheckResponse::ServingStatus>(4)), "4"},
      {EnumName(driver::Error::Schema), "Schema"},
      {EnumName(driver::Error::Health), "Health"},
      {EnumName(static_cast<driver::Error::ErrorCode>(9)), "9"},
      {EnumName(engine::Error::Debug), "Debug"},
      {EnumName(static_cast<engine::Error::ErrorCode>(6)), "6"},
      {EnumName(static_cast<engine::HealthCheckResponse::ServingStatus>(4)), "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  driver::Error e;
  e.set_code(static_cast<driver::Error::ErrorCode>(9));
  EXPECT_EQ(e.ShortDebugString(), "code: 9");
}

// Every file is registered under its import name with the services and methods that peers address.
TEST(Registry, FilesServicesAndMethods) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Referencing each file's table links it in, so it registers at start-up.
  const std::vector<const void*> linked = {
      &descriptor_table_api_2fapi_2eproto,         &descriptor_table_driver_2fdriver_2eproto,
      &descriptor_table_core_2fcore_2eproto,       &descriptor_table_spm_2fspm_2eproto,
      &descriptor_table_dataService_2fds_2eproto,  &descriptor_table_engine_2fengine_2eproto,
      &descriptor_table_flow_2fflow_2eproto,       &descriptor_table_report_2freport_2eproto,
      &descriptor_table_warning_2fwarning_2eproto,
  };
  // Keys are import names and values are gRPC request paths in declaration order. The lists are
  // compared as whole vectors, so a method that is added, dropped, renamed or merely moved fails
  // the test. api/api.proto declares no service, hence its empty list.
  const std::map<std::string, std::vector<std::string>> want = {
      {"api/api.proto", {}},
      {"driver/driver.proto",
       {"/driver.DriverService/HealthCheck", "/driver.DriverService/Event", "/driver.DriverService/CommandLog",
        "/driver.DriverService/UpdateTableData", "/driver.DriverService/SchemaStream",
        "/driver.DriverService/StartStream", "/driver.DriverService/RunStream", "/driver.DriverService/WriteTagStream",
        "/driver.DriverService/BatchRunStream", "/driver.DriverService/DebugStream",
        "/driver.DriverService/BatchCommand", "/driver.DriverService/ChangeCommand"}},
      {"core/core.proto",
       {"/core.AppService/GetToken",
        "/core.AppService/Query",
        "/core.AppService/Get",
        "/core.LogService/Create",
        "/core.LogService/Get",
        "/core.UserService/Query",
        "/core.UserService/Get",
        "/core.UserService/Delete",
        "/core.UserService/Update",
        "/core.UserService/Replace",
        "/core.UserService/Create",
        "/core.UserService/GetCurrentUserInfo",
        "/core.TableSchemaService/Query",
        "/core.TableSchemaService/QueryDeviceByDriverAndGroup",
        "/core.TableSchemaService/QueryEmulator",
        "/core.TableSchemaService/Get",
        "/core.TableSchemaService/Delete",
        "/core.TableSchemaService/Update",
        "/core.TableSchemaService/Replace",
        "/core.TableSchemaService/Create",
        "/core.TableSchemaService/StatsQuery",
        "/core.TableDataService/Query",
        "/core.TableDataService/QueryByTableId",
        "/core.TableDataService/Get",
        "/core.TableDataService/Delete",
        "/core.TableDataService/DeleteMany",
        "/core.TableDataService/Update",
        "/core.TableDataService/Replace",
        "/core.TableDataService/Create",
        "/core.TableDataService/CreateMany",
        "/core.TableDataService/FindTableDataDeptByDeptIDs",
        "/core.TableDataService/UpdateMany",
        "/core.TableDataService/GetWarningFilterIDs",
        "/core.TableRecordService/Query",
        "/core.TableRecordService/Get",
        "/core.TableRecordService/Delete",
        "/core.TableRecordService/Update",
        "/core.TableRecordService/Replace",
        "/core.TableRecordService/Create",
        "/core.MessageService/Create",
        "/core.DataQueryService/PostLatest",
        "/core.DataQueryService/GetQuery",
        "/core.DataQueryService/PostQuery",
        "/core.RoleService/Query",
        "/core.RoleService/Get",
        "/core.RoleService/AdminRoleCheck",
        "/core.CatalogService/Query",
        "/core.CatalogService/Get",
        "/core.DeptService/Query",
        "/core.DeptService/Get",
        "/core.SettingService/Query",
        "/core.SystemVariableService/Query",
        "/core.SystemVariableService/Get",
        "/core.SystemVariableService/Delete",
        "/core.SystemVariableService/Update",
        "/core.SystemVariableService/Replace",
        "/core.SystemVariableService/Create",
        "/core.BackupService/Query",
        "/core.BackupService/Get",
        "/core.BackupService/Delete",
        "/core.BackupService/Update",
        "/core.BackupService/Import",
        "/core.BackupService/Export",
        "/core.BackupService/Upload",
        "/core.BackupService/Download"}},
      {"spm/spm.proto",
       {"/spm.UserService/GetToken", "/spm.ProjectService/Query", "/spm.ProjectService/Get",
        "/spm.ProjectService/Delete", "/spm.ProjectService/Update", "/spm.ProjectService/Replace",
        "/spm.ProjectService/Create", "/spm.SettingService/Query"}},
      {"dataService/ds.proto",
       {"/dataService.DataGroupService/Query", "/dataService.DataGroupService/Get",
        "/dataService.DataGroupService/Delete", "/dataService.DataGroupService/Update",
        "/dataService.DataGroupService/Replace", "/dataService.DataGroupService/Create",
        "/dataService.DataGroupService/CreateMany", "/dataService.DataGroupService/DeleteMany",
        "/dataService.DataInterfaceService/Query", "/dataService.DataInterfaceService/Get",
        "/dataService.DataInterfaceService/Delete", "/dataService.DataInterfaceService/Update",
        "/dataService.DataInterfaceService/Replace", "/dataService.DataInterfaceService/Create",
        "/dataService.DataInterfaceService/CreateMany", "/dataService.DataInterfaceService/DeleteMany",
        "/dataService.DataService/Proxy"}},
      {"engine/engine.proto",
       {"/engine.EngineService/Run", "/engine.EngineService/Resume", "/engine.EngineService/Fail",
        "/engine.PluginService/HealthCheck", "/engine.PluginService/Register"}},
      {"flow/flow.proto",
       {"/flow.FlowTaskService/Create", "/flow.FlowTaskService/Get", "/flow.FlowTaskService/Query",
        "/flow.FlowTaskService/BatchCreate", "/flow.FlowService/Query", "/flow.FlowService/Get",
        "/flow.FlowService/Update", "/flow.FlowService/BatchCreate", "/flow.FlowTriggerRecordService/Create"}},
      {"report/report.proto",
       {"/report.ReportService/Query", "/report.ReportService/Get", "/report.ReportService/Create",
        "/report.ReportService/BatchCreate", "/report.ReportCopyService/Query",
        "/report.ReportCopyService/BatchCreate"}},
      {"warning/warning.proto",
       {"/warning.WarnService/Query", "/warning.WarnService/Get", "/warning.WarnService/Create",
        "/warning.WarnService/BatchCreate", "/warning.RuleService/Query", "/warning.RuleService/BatchCreate"}},
  };
  // Comparing the sizes catches a file that was added to one of the two lists and forgotten in the
  // other.
  EXPECT_EQ(linked.size(), want.size());
  for (const auto& [file, methods] : want) {
    const auto* fd = pool->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    std::vector<std::string> got;
    for (int s = 0; s < fd->service_count(); ++s) {
      const auto* sd = fd->service(s);
      // full_name already holds the package, so driver.DriverService and HealthCheck become
      // /driver.DriverService/HealthCheck, the path a gRPC client sends.
      for (int m = 0; m < sd->method_count(); ++m) got.push_back("/" + sd->full_name() + "/" + sd->method(m)->name());
    }
    EXPECT_EQ(got, methods) << file;
  }

  // Streaming kinds of the methods that are not unary.
  struct Kind {
    const char* method;
    bool client_streaming;
    bool server_streaming;
  };
  // Upload streams from the client alone and Download from the server alone, so mixing up the two
  // flags would show. Event has both flags false and stands for a plain request and reply.
  const std::vector<Kind> kinds = {
      {"driver.DriverService.RunStream", true, true}, {"driver.DriverService.Event", false, false},
      {"core.BackupService.Upload", true, false},     {"core.BackupService.Download", false, true},
      {"engine.PluginService.Register", true, true},
  };
  for (const auto& k : kinds) {
    const auto* md = pool->FindMethodByName(k.method);
    ASSERT_NE(md, nullptr) << k.method;
    EXPECT_EQ(md->client_streaming(), k.client_streaming) << k.method;
    EXPECT_EQ(md->server_streaming(), k.server_streaming) << k.method;
  }

  // Imports and JSON names.
  EXPECT_EQ(pool->FindFileByName("engine/engine.proto")->dependency(0)->name(), "google/protobuf/empty.proto");
  EXPECT_EQ(pool->FindFileByName("driver/driver.proto")->dependency(0)->name(), "api/api.proto");
  // The default JSON name drops an underscore and capitalises the letter after it, which turns
  // http_code into httpCode. serialNo and expiresAt have no underscore and stay as they are.
  EXPECT_EQ(dataService::ProxyResponse::descriptor()->FindFieldByName("http_code")->json_name(), "httpCode");
  EXPECT_EQ(driver::RunRequest::descriptor()->FindFieldByName("serialNo")->json_name(), "serialNo");
  EXPECT_EQ(api::TokenResponse::descriptor()->FindFieldByName("expiresAt")->json_name(), "expiresAt");
  // Both packages declare a message of this name. A pool holds one descriptor per type, so
  // different pointers mean the two names lead to separate types.
  EXPECT_NE(pool->FindMessageTypeByName("core.GetRequestName"), pool->FindMessageTypeByName("api.GetRequestName"));
}

}  // namespace

// The audit log entry: API shape sent to the platform's log service and stored row (table "log").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/entitys/column.h"
#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty. This service fills type, message, table (its id), tableData or tableDatas, user
// (its id), remoteAddr, data, signatures and authorizers.
struct LogSchema {
  std::string ID;
  std::string RemoteAddr;
  std::string Time;
  std::string Message;
  // An object in this shape, while the stored row accepts any JSON value under the same key; the
  // same goes for OldData.
  Object Data;
  Object OldData;
  // TableSchema is only forward-declared at this point. The Ptr member is declared on the
  // incomplete type, and the includes at the end of the header complete it for whoever uses the
  // entry.
  Ptr<TableSchema> Table;
  Ptr<UserSchema> User;
  // Its key is "userops", all in lower case, unlike "confirmUser"; keep that spelling when
  // building or reading this JSON by hand.
  Ptr<UserSchema> UserOps;
  Object TableData;              // the record concerned; its "id" identifies it
  List<json::Value> TableDatas;  // the records of a batch, each identified by its "id"
  // Held by value inside the optional, so its type must already be complete from the includes at
  // the top, unlike the Ptr members. The entitys:: prefix keeps the type apart from the member of
  // the same name.
  std::optional<entitys::DataSetting> DataSetting;
  Ptr<FlowSchema> Flow;
  Ptr<RoleSchema> Role;
  Ptr<UserSchema> ConfirmUser;
  Ptr<WarningSchema> Warning;
  Ptr<DashboardSchema> Dashboard;
  Ptr<EventSchema> Event;
  Ptr<EventHandlerSchema> EventHandler;
  Ptr<ReportSchema> Report;
  Ptr<SystemVariableSchema> SystemVariable;
  std::string Type;
  std::string Diff;
  std::string NeedPermission;
  std::string ExtName;
  std::string UserName;
  List<std::string> DepartmentIds;
  // std::vector may be declared on an incomplete element type, but DeptSchema must be complete
  // before any member of the vector is used; dept.h at the end of the header sees to that. The
  // list goes under the singular key "department".
  std::vector<DeptSchema> Department;
  Object Ext;
  Object Extra;
  // The member is singular while its key is "signatures". The stored row uses the same key but
  // holds JSON text there instead of a value.
  json::Value Signature;  // any JSON value; null when absent
  List<std::string> Authorizers;

  // No entry here names a column: this shape is described for JSON alone, and the columns are set
  // in Log::Fields().
  static constexpr auto Fields() {
    using T = LogSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("RemoteAddr", "remoteAddr", &T::RemoteAddr, kOmit),
        json::Field("Time", "time", &T::Time, kOmit), json::Field("Message", "message", &T::Message, kOmit),
        json::Field("Data", "data", &T::Data, kOmit), json::Field("OldData", "oldData", &T::OldData, kOmit),
        json::Field("Table", "table", &T::Table, kOmit), json::Field("User", "user", &T::User, kOmit),
        json::Field("UserOps", "userops", &T::UserOps, kOmit),
        json::Field("TableData", "tableData", &T::TableData, kOmit),
        json::Field("TableDatas", "tableDatas", &T::TableDatas, kOmit),
        json::Field("DataSetting", "dataSetting", &T::DataSetting, kOmit), json::Field("Flow", "flow", &T::Flow, kOmit),
        json::Field("Role", "role", &T::Role, kOmit), json::Field("ConfirmUser", "confirmUser", &T::ConfirmUser, kOmit),
        json::Field("Warning", "warning", &T::Warning, kOmit),
        json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit), json::Field("Event", "event", &T::Event, kOmit),
        json::Field("EventHandler", "eventHandler", &T::EventHandler, kOmit),
        json::Field("Report", "report", &T::Report, kOmit),
        json::Field("SystemVariable", "systemVariable", &T::SystemVariable, kOmit),
        json::Field("Type", "type", &T::Type, kOmit), json::Field("Diff", "diff", &T::Diff, kOmit),
        json::Field("NeedPermission", "needPermission", &T::NeedPermission, kOmit),
        json::Field("ExtName", "extName", &T::ExtName, kOmit), json::Field("UserName", "userName", &T::UserName, kOmit),
        json::Field("DepartmentIds", "departmentIds", &T::DepartmentIds, kOmit),
        json::Field("Department", "department", &T::Department, kOmit), json::Field("Ext", "ext", &T::Ext, kOmit),
        json::Field("Extra", "extra", &T::Extra, kOmit), json::Field("Signature", "signatures", &T::Signature, kOmit),
        json::Field("Authorizers", "authorizers", &T::Authorizers, kOmit));
  }
};

// The stored entry; nested records are id columns next to the loaded record. Keys are left out when empty.
struct Log {
  std::string ID;
  std::string RemoteAddr;
  std::optional<json::TimePoint> Time;
  std::optional<std::string> Message;
  // Kept as a JSON value in a jsonb column, as is OldData, while Ext, Extra and Signature below
  // hold JSON already written out as text, which must be parsed before its parts can be read.
  json::Value Data;     // null when absent
  json::Value OldData;  // null when absent
  // From here on a reference takes two members. With UserID "u1", the id is written under the key
  // "userID" and belongs to the column "user"; the loaded record sits in User under the key "user"
  // and names no column. So "user" means an id in a query but a record in JSON.
  std::string UserID;
  // Needs the entitys:: prefix because the member reuses the type's name; the same holds for the
  // other loaded records. StripSecrets follows such a pointer when it is set and skips it when it
  // is null.
  Ptr<entitys::User> User;
  std::string UserOpsID;
  Ptr<entitys::User> UserOps;
  std::string TableID;
  Ptr<entitys::Table> Table;
  // Belongs to the column "tableData". Its tag sets no size, unlike the reference ids around it,
  // which are tagged size:24.
  std::string TableDataID;
  Object TableData;
  // Only the ids are kept here, where LogSchema holds whole records: a batch with the ids "a" and
  // "b" becomes the text ["a","b"].
  std::optional<std::string> TableDatas;   // JSON list of record id texts
  // Its entry names no column, and the text has to be parsed to give the DataSetting that
  // LogSchema holds directly.
  std::optional<std::string> DataSetting;  // JSON of a DataSetting
  std::string FlowID;
  Ptr<entitys::Flow> Flow;
  std::string RoleID;
  Ptr<entitys::Role> Role;
  std::string ConfirmUserID;
  Ptr<entitys::User> ConfirmUser;
  std::string WarningID;
  Ptr<entitys::Warning> Warning;
  std::string DashboardID;
  Ptr<entitys::Dashboard> Dashboard;
  std::string EventID;
  Ptr<entitys::Event> Event;
  std::string EventHandlerID;
  Ptr<entitys::EventHandler> EventHandler;
  std::string ReportID;
  Ptr<entitys::Report> Report;
  std::string SystemVariableID;
  Ptr<entitys::SystemVariable> SystemVariable;
  // Neither this list nor Department names a column in Fields(), so the two are described for JSON
  // only.
  List<std::string> DepartmentIds;
  std::vector<Dept> Department;
  std::optional<std::string> Ext;  // JSON text
  std::optional<std::string> ExtName;
  std::optional<std::string> UserName;
  std::string Type;
  std::optional<std::string> Diff;
  std::optional<std::string> NeedPermission;
  std::optional<std::string> Extra;        // JSON text
  std::optional<std::string> Signature;    // JSON text
  std::optional<std::string> Authorizers;  // JSON list of text

  static constexpr auto Fields() {
    using T = Log;
    // An entry with a fifth argument describes a column; one without it names only a JSON key.
    // Index names tie entries together: idx_user_time stands on time and user, idx_type_time on
    // time and type, so a rename has to be made on both entries of the pair. Each reference id
    // names its column without the ID suffix, as when "flowID" goes with the column "flow".
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:日志唯一标识"),
        json::Field("RemoteAddr", "remoteAddr", &T::RemoteAddr, kOmit, "column:remoteAddr;not null;comment:访问地址"),
        json::Field("Time", "time", &T::Time, kOmit,
                    "column:time;not null;autoCreateTime;index:idx_time,sort:desc;index:idx_user_time,sort:desc;"
                    "index:idx_type_time,sort:desc;comment:日志创建时间"),
        json::Field("Message", "message", &T::Message, kOmit, "column:message;comment:操作信息"),
        json::Field("Data", "data", &T::Data, kOmit, "column:data;type:jsonb;comment:操作数据"),
        json::Field("OldData", "oldData", &T::OldData, kOmit, "column:oldData;type:jsonb;comment:原有操作数据"),
        json::Field("UserID", "userID", &T::UserID, kOmit,
                    "column:user;size:24;index:idx_user;index:idx_user_time;comment:用户ID"),
        json::Field("User", "user", &T::User, kOmit),
        json::Field("UserOpsID", "useropsID", &T::UserOpsID, kOmit, "column:userops;size:24;index;comment:操作用户ID"),
        json::Field("UserOps", "userops", &T::UserOps, kOmit),
        json::Field("TableID", "tableID", &T::TableID, kOmit, "column:table;size:24;index;comment:工作表ID"),
        json::Field("Table", "table", &T::Table, kOmit),
        json::Field("TableDataID", "tableDataID", &T::TableDataID, kOmit,
                    "column:tableData;index;comment:工作表记录ID"),
        json::Field("TableData", "tableData", &T::TableData, kOmit),
        json::Field("TableDatas", "tableDatas", &T::TableDatas, kOmit, "column:tableDatas;comment:批量工作表记录ID"),
        json::Field("DataSetting", "dataSetting", &T::DataSetting, kOmit),
        json::Field("FlowID", "flowID", &T::FlowID, kOmit, "column:flow;size:24;index;comment:流程ID"),
        json::Field("Flow", "flow", &T::Flow, kOmit),
        json::Field("RoleID", "roleID", &T::RoleID, kOmit, "column:role;size:24;index;comment:角色ID"),
        json::Field("Role", "role", &T::Role, kOmit),
        json::Field("ConfirmUserID", "confirmUserID", &T::ConfirmUserID, kOmit,
                    "column:confirmUser;size:24;index;comment:确认者ID"),
        json::Field("ConfirmUser", "confirmUser", &T::ConfirmUser, kOmit),
        json::Field("WarningID", "warningID", &T::WarningID, kOmit, "column:warning;size:24;index;comment:报警ID"),
        json::Field("Warning", "warning", &T::Warning, kOmit),
        json::Field("DashboardID", "dashboardID", &T::DashboardID, kOmit,
                    "column:dashboard;size:24;index;comment:画面ID"),
        json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit),
        json::Field("EventID", "eventID", &T::EventID, kOmit, "column:event;size:24;index;comment:事件ID"),
        json::Field("Event", "event", &T::Event, kOmit),
        json::Field("EventHandlerID", "eventHandlerID", &T::EventHandlerID, kOmit,
                    "column:eventHandler;size:24;index;comment:事件handle的ID"),
        json::Field("EventHandler", "eventHandler", &T::EventHandler, kOmit),
        json::Field("ReportID", "reportID", &T::ReportID, kOmit, "column:report;size:24;index;comment:报表ID"),
        json::Field("Report", "report", &T::Report, kOmit),
        json::Field("SystemVariableID", "systemVariableID", &T::SystemVariableID, kOmit,
                    "column:systemVariable;size:24;index;comment:系统变量ID"),
        json::Field("SystemVariable", "systemVariable", &T::SystemVariable, kOmit),
        json::Field("DepartmentIds", "departmentIds", &T::DepartmentIds, kOmit),
        json::Field("Department", "department", &T::Department, kOmit),
        json::Field("Ext", "ext", &T::Ext, kOmit, "column:ext;comment:工作表记录对象"),
        json::Field("ExtName", "extName", &T::ExtName, kOmit, "column:extName;comment:工作表表名"),
        json::Field("UserName", "userName", &T::UserName, kOmit, "column:userName;comment:操作用户名"),
        json::Field("Type", "type", &T::Type, kOmit,
                    "column:type;not null;index:idx_type;index:idx_type_time;comment:日志类型"),
        json::Field("Diff", "diff", &T::Diff, kOmit, "column:diff;comment:日志语义化"),
        json::Field("NeedPermission", "needPermission", &T::NeedPermission, kOmit,
                    "column:needPermission;comment:查看需要的权限"),
        json::Field("Extra", "extra", &T::Extra, kOmit, "column:extra;comment:额外属性"),
        json::Field("Signature", "signatures", &T::Signature, kOmit, "column:signatures;comment:电子签名配置"),
        json::Field("Authorizers", "authorizers", &T::Authorizers, kOmit, "column:authorizers;comment:授权"));
  }
};

}  // namespace dms::entitys

// The codecs are only declared at this point, so UserSchema, DeptSchema and the other nested kinds
// may still be incomplete. The includes that follow supply them; log.cpp, which compiles the codec
// bodies, gets them all through this header.
DMS_JSON_EXTERN(dms::entitys::LogSchema);
DMS_JSON_EXTERN(dms::entitys::Log);

#include "service/entitys/dashboard.h"
#include "service/entitys/dept.h"
#include "service/entitys/event.h"
#include "service/entitys/event_handler.h"
#include "service/entitys/flow.h"
#include "service/entitys/report.h"
#include "service/entitys/role.h"
#include "service/entitys/system_variable.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/entitys/warning.h"

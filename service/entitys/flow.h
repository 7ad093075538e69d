// The flow definition: API shape read from the platform's data service and stored row (table "flow").
#pragma once

#include <optional>
#include <string>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty. A flow runs only when its status is "published".
struct FlowSchema {
  std::string ID;
  std::string Name;
  // Once this member is declared, the bare name Flow inside the struct means the member; the
  // stored row type has to be written entitys::Flow here.
  Object Flow;      // graph configuration
  Object Settings;  // trigger settings: "table", "tableData" and "event" name what starts the flow
  std::string Type;
  // Unset is kept apart from an explicit false, for this flag and the two below, so check that a
  // value is present before reading it.
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  std::optional<bool> Invalid;
  // The four times are text in this shape and json::TimePoint in the stored row, so copying
  // between the two needs a parse or format step.
  std::string CreateTime;
  std::string ModifyTime;
  std::string StartTime;
  std::string EndTime;
  Object Extra;
  List<json::Value> PublishFlow;
  std::string Status;

  // Ties each member to its JSON key through a pointer to member, not to an object, so one
  // constant table serves every instance. A member added above needs an entry here too.
  static constexpr auto Fields() {
    using T = FlowSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("Flow", "flow", &T::Flow, kOmit), json::Field("Settings", "settings", &T::Settings, kOmit),
        json::Field("Type", "type", &T::Type, kOmit), json::Field("Disable", "disable", &T::Disable, kOmit),
        json::Field("IsDelete", "isDelete", &T::IsDelete, kOmit), json::Field("Invalid", "invalid", &T::Invalid, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
        json::Field("ModifyTime", "modifyTime", &T::ModifyTime, kOmit),
        json::Field("StartTime", "startTime", &T::StartTime, kOmit),
        json::Field("EndTime", "endTime", &T::EndTime, kOmit), json::Field("Extra", "extra", &T::Extra, kOmit),
        json::Field("PublishFlow", "publishFlow", &T::PublishFlow, kOmit),
        json::Field("Status", "status", &T::Status, kOmit));
  }
};

// The stored flow; keys are left out when empty.
struct Flow {
  std::string ID;
  std::string Name;
  // Has the struct's own name, which C++ allows only while the struct declares no constructor;
  // adding one to Flow stops the build.
  std::optional<std::string> Flow;      // JSON text
  std::optional<std::string> Settings;  // JSON text
  std::optional<std::string> Type;
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  std::optional<bool> Invalid;
  std::optional<json::TimePoint> CreateTime;
  std::optional<json::TimePoint> ModifyTime;
  std::optional<json::TimePoint> StartTime;
  std::optional<json::TimePoint> EndTime;
  std::optional<std::string> Extra;        // JSON text
  std::optional<std::string> PublishFlow;  // JSON text
  std::optional<std::string> Status;

  // The alias must be written entitys::Flow, since a bare Flow would find the data member of that
  // name instead of the struct.
  static constexpr auto Fields() {
    using T = entitys::Flow;
    // The last argument holds column settings separated by semicolons, and each column here has
    // the same name as its JSON key. Of the not null columns, only createTime belongs to an
    // optional member; it is also tagged autoCreateTime.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;size:30;comment:流程唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;size:100;not null;unique;comment:流程名称"),
        json::Field("Flow", "flow", &T::Flow, kOmit, "column:flow;comment:流程图形配置"),
        json::Field("Settings", "settings", &T::Settings, kOmit, "column:settings;comment:流程配置"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;comment:流程类型"),
        json::Field("Disable", "disable", &T::Disable, kOmit, "column:disable;comment:是否禁用"),
        json::Field("IsDelete", "isDelete", &T::IsDelete, kOmit, "column:isDelete;comment:是否删除"),
        json::Field("Invalid", "invalid", &T::Invalid, kOmit, "column:invalid;comment:是否失效"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:创建时间"),
        json::Field("ModifyTime", "modifyTime", &T::ModifyTime, kOmit,
                    "column:modifyTime;autoUpdateTime;comment:修改时间"),
        json::Field("StartTime", "startTime", &T::StartTime, kOmit, "column:startTime;comment:开始时间"),
        json::Field("EndTime", "endTime", &T::EndTime, kOmit, "column:endTime;comment:结束时间"),
        json::Field("Extra", "extra", &T::Extra, kOmit, "column:extra;comment:额外属性"),
        json::Field("PublishFlow", "publishFlow", &T::PublishFlow, kOmit, "column:publishFlow;comment:发布流程"),
        json::Field("Status", "status", &T::Status, kOmit, "column:status;comment:发布状态"));
  }
};

}  // namespace dms::entitys

// The flow refers to no other record kind, so no entity header has to follow at the end.
DMS_JSON_EXTERN(dms::entitys::FlowSchema);
DMS_JSON_EXTERN(dms::entitys::Flow);

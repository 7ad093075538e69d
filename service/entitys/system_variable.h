// The system variable: API shape read from the platform's data service and cached per project, and stored row
// (table "system_variable"). The stored value is a text whose form follows the type ("date", "array", "number",
// "object", "string" or "boolean").
#pragma once

#include <optional>
#include <string>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty.
struct SystemVariableSchema {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Uid;
  json::Value Value;  // of the kind that Type names; null when absent
  std::string CreateTime;
  Ptr<CatalogSchema> Catalog;

  static constexpr auto Fields() {
    using T = SystemVariableSchema;
    return std::make_tuple(json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
                           json::Field("Type", "type", &T::Type, kOmit), json::Field("Uid", "uid", &T::Uid, kOmit),
                           json::Field("Value", "value", &T::Value, kOmit),
                           json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
                           json::Field("Catalog", "catalog", &T::Catalog, kOmit));
  }
};

// The stored variable; keys are left out when empty.
struct SystemVariable {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Uid;
  std::string Value;
  std::optional<json::TimePoint> CreateTime;
  std::string CatalogID;
  Ptr<entitys::Catalog> Catalog;

  static constexpr auto Fields() {
    using T = entitys::SystemVariable;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:系统变量唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;comment:系统变量名称"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;not null;comment:系统变量类型"),
        json::Field("Uid", "uid", &T::Uid, kOmit, "column:uid;not null;unique;comment:系统变量编号"),
        json::Field("Value", "value", &T::Value, kOmit, "column:value;type:text;not null;comment:值"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:创建时间"),
        json::Field("CatalogID", "catalogID", &T::CatalogID, kOmit, "column:catalog;size:24;index;comment:目录ID"),
        json::Field("Catalog", "catalog", &T::Catalog, kOmit));
  }
};

}  // namespace dms::entitys

DMS_JSON_EXTERN(dms::entitys::SystemVariableSchema);
DMS_JSON_EXTERN(dms::entitys::SystemVariable);

#include "service/entitys/catalog.h"

// Records shared by the platform's table definitions, users, departments and logs: the column descriptor, the data
// interface setting and the record-selection setting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// One column of a table. Every key is always written; a non-empty Format marks a time column.
struct ExcelColNameTypeExt {
  std::string Name;
  std::string DataType;
  std::string FieldType;
  bool Required = false;
  std::string RelateTo;
  std::string DbType;
  std::string Format;
  std::string Layout;
  std::string RelateName;
  std::string SpecialObj;
  bool Unique = false;
  bool IsForeign = false;
  std::string RelateField;
  std::optional<std::vector<std::string>> Enum1;  // absent is written as null
  std::optional<std::vector<std::string>> Enum_title1;

  bool operator==(const ExcelColNameTypeExt&) const = default;

  static constexpr auto Fields() {
    using T = ExcelColNameTypeExt;
    return std::make_tuple(
        json::Field("Name", "name", &T::Name), json::Field("DataType", "type", &T::DataType),
        json::Field("FieldType", "fieldType", &T::FieldType), json::Field("Required", "required", &T::Required),
        json::Field("RelateTo", "relateTo", &T::RelateTo), json::Field("DbType", "dbType", &T::DbType),
        json::Field("Format", "format", &T::Format), json::Field("Layout", "layout", &T::Layout),
        json::Field("RelateName", "relateName", &T::RelateName),
        json::Field("SpecialObj", "specialObj", &T::SpecialObj), json::Field("Unique", "unique", &T::Unique),
        json::Field("IsForeign", "isForeign", &T::IsForeign),
        json::Field("RelateField", "relateField", &T::RelateField), json::Field("Enum1", "enum1", &T::Enum1),
        json::Field("Enum_title1", "enum_title1", &T::Enum_title1));
  }
};

// The data interface configured for each data operation of a table.
struct DataServiceOp {
  std::string Create;
  std::string CreateMany;
  std::string Delete;
  std::string DeleteMany;
  std::string Update;
  std::string UpdateMany;
  std::string Replace;
  std::string Get;
  std::string GetMany;
  std::string Count;

  static constexpr auto Fields() {
    using T = DataServiceOp;
    return std::make_tuple(
        json::Field("Create", "create", &T::Create), json::Field("CreateMany", "createMany", &T::CreateMany),
        json::Field("Delete", "delete", &T::Delete), json::Field("DeleteMany", "deleteMany", &T::DeleteMany),
        json::Field("Update", "update", &T::Update), json::Field("UpdateMany", "updateMany", &T::UpdateMany),
        json::Field("Replace", "replace", &T::Replace), json::Field("Get", "get", &T::Get),
        json::Field("GetMany", "getMany", &T::GetMany), json::Field("Count", "count", &T::Count));
  }
};

// A reference to a table.
struct GeneralTable {
  std::string ID;
  std::string Title;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("ID", "id", &GeneralTable::ID),
                           json::Field("Title", "title", &GeneralTable::Title));
  }
};

// A reference to a record; the id may be of any JSON type.
struct GeneralIDNameInterface {
  json::Value ID;
  std::string Name;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("ID", "id", &GeneralIDNameInterface::ID, json::kOmitEmpty),
                           json::Field("Name", "name", &GeneralIDNameInterface::Name, json::kOmitEmpty));
  }
};

// A selection of table records granted to a user, a department or a log entry.
struct DataSetting {
  GeneralTable Table;
  std::string SelectType;
  std::vector<GeneralIDNameInterface> SelectRecord;
  json::Value Query;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Table", "table", &DataSetting::Table),
                           json::Field("SelectType", "selectType", &DataSetting::SelectType),
                           json::Field("SelectRecord", "selectRecord", &DataSetting::SelectRecord),
                           json::Field("Query", "query", &DataSetting::Query));
  }
};

}  // namespace dms::entitys

DMS_JSON_EXTERN(dms::entitys::ExcelColNameTypeExt);
DMS_JSON_EXTERN(dms::entitys::DataServiceOp);
DMS_JSON_EXTERN(dms::entitys::GeneralTable);
DMS_JSON_EXTERN(dms::entitys::GeneralIDNameInterface);
DMS_JSON_EXTERN(dms::entitys::DataSetting);

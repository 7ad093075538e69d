// The column map of a table: one descriptor per property of the table definition's schema, filed by column key.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/interfaces/interfaces.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace dms::flow {

struct ExcelColNameTypeExt {
  std::string Name;
  std::string DataType;
  std::string FieldType;
  bool Required = false;
  std::string RelateTo;
  std::string DbType;
  std::string Format;  // not empty: the filter walk treats the column's values as times
  std::string Layout;
  std::string RelateName;
  std::string SpecialObj;
  bool Unique = false;
  bool IsForeign = false;
  std::string RelateField;
  std::vector<std::string> Enum1;
  std::vector<std::string> Enum_title1;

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

using ColumnMap = std::map<std::string, ExcelColNameTypeExt>;

// Reads the definition through the table cache and describes its schema's properties.
Result<ColumnMap> getTableSchemaColsNameMap(const Context& ctx, redisdb::Client& cli,
                                            interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                            const std::string& tableID);

// The map of one definition's "schema" object (anything else gives an empty map).
ColumnMap colsNameMapOfSchema(const json::Value& schema);

}  // namespace dms::flow

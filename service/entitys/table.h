// The table (worksheet) definition: API shape read from the platform and carried in this service's records, and
// stored row (table "table").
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

// All keys are left out when empty. The "properties" object of Schema holds one definition per property.
struct TableSchema {
  std::string ID;
  std::string Title;
  // Being an Object, it refuses lists and plain values on decoding. Integers inside may come back
  // as doubles, since the decoder passes the tree through WithDoubles.
  Object Schema;
  Object Permission;
  // The ids alone, with absent and [] kept apart in memory; the records themselves are in
  // Dashboard, and nothing in this struct keeps the two in step.
  List<std::string> DashboardIds;
  // Despite the singular name this is a list. DashboardSchema is completed by the include at the
  // foot, and a vector member may be declared before that.
  std::vector<DashboardSchema> Dashboard;
  std::string CreateTime;
  // Owned and copied deeply, so each copy of a table definition carries its own copy of the
  // creator record, including any password text still in it.
  Ptr<UserSchema> Creator;
  // A list of texts here, but one JSON text in the stored row, so ["a","b"] is held there as a
  // single string.
  List<std::string> Function;
  Ptr<CatalogSchema> Catalog;
  Object DefaultProperties;
  // Optional, so position 0 differs from no position. As a double it can take fractions: 1.5 falls
  // between 1 and 2 without renumbering either.
  std::optional<double> Order;
  std::string ShowField;
  std::string Icon;
  Object Draft;
  // Held by value, unlike the Ptr members, so DataServiceOp must be fully defined by the headers
  // included above; a forward declaration would not do.
  std::optional<DataServiceOp> DataSource;

  static constexpr auto Fields() {
    using T = TableSchema;
    // Without an entry in this tuple a member has no JSON key. The three-letter type alias T keeps
    // the member pointers short and must name this struct.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Title", "title", &T::Title, kOmit),
        json::Field("Schema", "schema", &T::Schema, kOmit),
        json::Field("Permission", "permission", &T::Permission, kOmit),
        json::Field("DashboardIds", "dashboardIds", &T::DashboardIds, kOmit),
        json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
        json::Field("Creator", "creator", &T::Creator, kOmit), json::Field("Function", "function", &T::Function, kOmit),
        json::Field("Catalog", "catalog", &T::Catalog, kOmit),
        json::Field("DefaultProperties", "defaultProperties", &T::DefaultProperties, kOmit),
        json::Field("Order", "order", &T::Order, kOmit), json::Field("ShowField", "showField", &T::ShowField, kOmit),
        json::Field("Icon", "icon", &T::Icon, kOmit), json::Field("Draft", "draft", &T::Draft, kOmit),
        json::Field("DataSource", "dataSource", &T::DataSource, kOmit));
  }
};

// The stored table definition; all keys are left out when empty.
struct Table {
  std::string ID;
  std::string Title;
  // The optional separates an unset document from the text "{}". As a non-empty string, "{}" is
  // not the same as unset here, whereas an Object treats both states as empty.
  std::optional<std::string> Schema;      // JSON text
  std::optional<std::string> Permission;  // JSON text
  // Has no column text below, so it is part of the JSON of the row but is not described as a
  // column of the table.
  List<std::string> DashboardIds;
  std::vector<entitys::Dashboard> Dashboard;
  std::optional<json::TimePoint> CreateTime;
  // The stored reference, in the column "creator". Creator below holds the full record and uses
  // the JSON key "creator", so the same word means an id in the database and a record in JSON.
  std::string CreatorID;
  Ptr<entitys::User> Creator;
  std::optional<std::string> Function;  // JSON list of text
  // Follows the same split as the creator: the id goes under the column "catalog" and the JSON key
  // "catalogID".
  std::string CatalogID;
  Ptr<entitys::Catalog> Catalog;
  std::optional<std::string> DefaultProperties;  // JSON text
  std::optional<double> Order;
  std::optional<std::string> ShowField;
  std::optional<std::string> Icon;
  std::optional<std::string> Draft;       // JSON text
  // Text here, while TableSchema holds the parsed DataServiceOp by value.
  std::optional<std::string> DataSource;  // JSON of a DataServiceOp

  static constexpr auto Fields() {
    using T = entitys::Table;
    // DashboardIds, Dashboard, Creator and Catalog carry no column text, as they are not plain
    // columns of this row. When a column is added, give its text here and keep the name after
    // "column:" equal to the one in the database.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:工作表唯一标识"),
        json::Field("Title", "title", &T::Title, kOmit, "column:title;not null;comment:工作表标题"),
        json::Field("Schema", "schema", &T::Schema, kOmit, "column:schema;comment:字段配置"),
        json::Field("Permission", "permission", &T::Permission, kOmit, "column:permission;comment:权限配置"),
        json::Field("DashboardIds", "dashboardIds", &T::DashboardIds, kOmit),
        json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:创建时间"),
        json::Field("CreatorID", "creatorID", &T::CreatorID, kOmit, "column:creator;size:24;index;comment:创建者ID"),
        json::Field("Creator", "creator", &T::Creator, kOmit),
        json::Field("Function", "function", &T::Function, kOmit, "column:function;comment:功能"),
        json::Field("CatalogID", "catalogID", &T::CatalogID, kOmit, "column:catalog;size:24;index;comment:目录ID"),
        json::Field("Catalog", "catalog", &T::Catalog, kOmit),
        json::Field("DefaultProperties", "defaultProperties", &T::DefaultProperties, kOmit,
                    "column:defaultProperties;comment:内置字段配置"),
        json::Field("Order", "order", &T::Order, kOmit, "column:order;comment:排序"),
        json::Field("ShowField", "showField", &T::ShowField, kOmit, "column:showField;comment:显示字段"),
        json::Field("Icon", "icon", &T::Icon, kOmit, "column:icon;comment:图标"),
        json::Field("Draft", "draft", &T::Draft, kOmit, "column:draft;comment:draft"),
        json::Field("DataSource", "dataSource", &T::DataSource, kOmit, "column:dataSource;comment:数据接口配置"));
  }
};

}  // namespace dms::entitys

// The catalog, dashboard and user headers follow below because their records are needed complete
// by the time a table is created or copied, but not for the declarations above.
DMS_JSON_EXTERN(dms::entitys::TableSchema);
DMS_JSON_EXTERN(dms::entitys::Table);

#include "service/entitys/catalog.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/user.h"

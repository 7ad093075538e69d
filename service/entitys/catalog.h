// The catalog that groups tables, reports, dashboards and system variables: API shape and stored row (table
// "catalog"). Catalog names are not unique.
#pragma once

#include <optional>
#include <string>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty.
struct CatalogSchema {
  std::string ID;
  std::string Name;
  std::string Type;
  Ptr<UserSchema> User;
  std::string ParentID;
  json::Value Parent;  // the parent as loaded: an object with at least "id"
  std::optional<double> Order;
  std::string CreateTime;
  Ptr<SiteSchema> Site;

  static constexpr auto Fields() {
    using T = CatalogSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("Type", "type", &T::Type, kOmit), json::Field("User", "user", &T::User, kOmit),
        json::Field("ParentID", "parentId", &T::ParentID, kOmit), json::Field("Parent", "parent", &T::Parent, kOmit),
        json::Field("Order", "order", &T::Order, kOmit), json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
        json::Field("Site", "site", &T::Site, kOmit));
  }
};

// The stored catalog; keys are left out when empty.
struct Catalog {
  std::string ID;
  std::string Name;
  std::optional<std::string> Type;
  std::string UserID;
  Ptr<entitys::User> User;
  std::string Parent;     // id of the parent catalog
  json::Value ParentObj;  // the parent as loaded
  std::optional<double> Order;
  std::optional<json::TimePoint> CreateTime;
  std::string SiteID;
  Ptr<entitys::Site> Site;

  static constexpr auto Fields() {
    using T = entitys::Catalog;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:目录唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;comment:目录名称"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;comment:类型"),
        json::Field("UserID", "userID", &T::UserID, kOmit, "column:user;size:24;index;comment:用户ID"),
        json::Field("User", "user", &T::User, kOmit),
        json::Field("Parent", "parent", &T::Parent, kOmit, "column:parent;comment:父级部门"),
        json::Field("ParentObj", "parentObj", &T::ParentObj, kOmit),
        json::Field("Order", "order", &T::Order, kOmit, "column:order;comment:排序"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:创建时间"),
        json::Field("SiteID", "siteID", &T::SiteID, kOmit, "column:site;size:24;index;comment:站点ID"),
        json::Field("Site", "site", &T::Site, kOmit));
  }
};

}  // namespace dms::entitys

DMS_JSON_EXTERN(dms::entitys::CatalogSchema);
DMS_JSON_EXTERN(dms::entitys::Catalog);

#include "service/entitys/site.h"
#include "service/entitys/user.h"

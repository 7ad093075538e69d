// The dashboard: API shape and stored row (table "dashboard").
#pragma once

#include <optional>
#include <string>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty.
struct DashboardSchema {
  std::string ID;
  std::string Name;
  std::string Cover;
  std::string NeedPermission;
  std::string Remark;
  std::string DraftStatus;
  std::string Draft;
  json::Value Data;  // any JSON value (a text when it comes from a stored dashboard); null when absent
  std::string DashboardModel;
  // Optional, so that a flag that was not given stays distinct from one given as false; a plain
  // bool would merge the two. The same holds for the other optional flags in both structs.
  std::optional<bool> Focus;
  std::optional<bool> IsDelete;
  std::optional<bool> NotShowCode;
  // Times are texts in this shape and json::TimePoint values in the stored one, so they need
  // converting between the two.
  std::string CreateTime;
  std::string ModifyTime;
  // The headers of the related kinds are included at the end, after both structs, so these types
  // may still be incomplete here. Keep them behind Ptr; a direct member would need the full
  // definition at this point.
  Ptr<SiteSchema> Site;
  Ptr<UserSchema> User;
  Object TableData;  // the record it shows; its "id" identifies it
  Ptr<TableSchema> Table;
  Ptr<CatalogSchema> Catalog;
  // An object here but a JSON text in Dashboard, so moving it between the shapes takes an encoding
  // or decoding step.
  Object Settings;
  std::optional<bool> AutoSave;
  // Optional, unlike the other texts in this struct, so an empty style can be told apart from no
  // style at all.
  std::optional<std::string> ApplyStyle;
  std::string Resource;

  // Describes the struct as a tuple of descriptors, each tying a member name and a JSON key to a
  // pointer to the member. A new member needs its own entry here, since nothing else in the struct
  // gives it a key. Keys do not always follow the member's spelling: AutoSave uses "autosave", in
  // lower case.
  static constexpr auto Fields() {
    using T = DashboardSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("Cover", "cover", &T::Cover, kOmit),
        json::Field("NeedPermission", "needPermission", &T::NeedPermission, kOmit),
        json::Field("Remark", "remark", &T::Remark, kOmit),
        json::Field("DraftStatus", "draftStatus", &T::DraftStatus, kOmit),
        json::Field("Draft", "draft", &T::Draft, kOmit), json::Field("Data", "data", &T::Data, kOmit),
        json::Field("DashboardModel", "dashboardModel", &T::DashboardModel, kOmit),
        json::Field("Focus", "focus", &T::Focus, kOmit), json::Field("IsDelete", "isDelete", &T::IsDelete, kOmit),
        json::Field("NotShowCode", "notShowCode", &T::NotShowCode, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
        json::Field("ModifyTime", "modifyTime", &T::ModifyTime, kOmit), json::Field("Site", "site", &T::Site, kOmit),
        json::Field("User", "user", &T::User, kOmit), json::Field("TableData", "tableData", &T::TableData, kOmit),
        json::Field("Table", "table", &T::Table, kOmit), json::Field("Catalog", "catalog", &T::Catalog, kOmit),
        json::Field("Settings", "settings", &T::Settings, kOmit),
        json::Field("AutoSave", "autosave", &T::AutoSave, kOmit),
        json::Field("ApplyStyle", "applyStyle", &T::ApplyStyle, kOmit),
        json::Field("Resource", "resource", &T::Resource, kOmit));
  }
};

// The stored dashboard; keys are left out when empty.
struct Dashboard {
  std::string ID;
  std::string Name;
  std::optional<std::string> Cover;
  std::optional<std::string> NeedPermission;
  std::optional<std::string> Remark;
  std::optional<std::string> DraftStatus;
  std::optional<std::string> Draft;
  // Always a text in this form, while the API's Data may be any JSON value.
  std::optional<std::string> Data;
  std::optional<std::string> DashboardModel;
  std::optional<bool> Focus;
  std::optional<bool> IsDelete;
  std::optional<bool> NotShowCode;
  std::optional<json::TimePoint> CreateTime;
  std::optional<json::TimePoint> ModifyTime;
  // A relation takes two members: the id, which has a column, and the loaded object, which has
  // none. SiteID maps to the column "site" but to the JSON key "siteID", and the JSON key "site"
  // belongs to the object. The same word thus means the id in the table and the object in JSON.
  std::string SiteID;
  // The entitys:: prefix is needed because the member has the same name as its type; an
  // unqualified Site would change its meaning inside the struct.
  Ptr<entitys::Site> Site;
  std::string UserID;
  Ptr<entitys::User> User;
  std::string TableID;
  Ptr<entitys::Table> Table;
  // Indexed like the other relation ids, but its column text sets no size of 24.
  std::string TableDataID;
  Object TableData;
  std::string CatalogID;
  Ptr<entitys::Catalog> Catalog;
  std::optional<std::string> Settings;  // JSON text
  std::optional<bool> AutoSave;
  std::optional<std::string> ApplyStyle;
  std::optional<std::string> Resource;

  // Same layout as in DashboardSchema, with a fifth argument that holds the column text: name,
  // constraints, index and comment. The entries without it are the loaded objects Site, User,
  // Table, TableData and Catalog. The JSON key and the column name are given separately, so
  // renaming one does not rename the other.
  static constexpr auto Fields() {
    using T = entitys::Dashboard;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:画面标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;comment:画面名称"),
        json::Field("Cover", "cover", &T::Cover, kOmit, "column:cover;comment:画面图标"),
        json::Field("NeedPermission", "needPermission", &T::NeedPermission, kOmit,
                    "column:needPermission;comment:需要的权限"),
        json::Field("Remark", "remark", &T::Remark, kOmit, "column:remark;comment:备注"),
        json::Field("DraftStatus", "draftStatus", &T::DraftStatus, kOmit, "column:draftStatus;comment:画面草稿状态"),
        json::Field("Draft", "draft", &T::Draft, kOmit, "column:draft;comment:画面草稿内容"),
        json::Field("Data", "data", &T::Data, kOmit, "column:data;comment:画面数据"),
        json::Field("DashboardModel", "dashboardModel", &T::DashboardModel, kOmit,
                    "column:dashboardModel;comment:dashboardModel"),
        json::Field("Focus", "focus", &T::Focus, kOmit, "column:focus;comment:关注"),
        json::Field("IsDelete", "isDelete", &T::IsDelete, kOmit, "column:isDelete;comment:回收"),
        json::Field("NotShowCode", "notShowCode", &T::NotShowCode, kOmit, "column:notShowCode;comment:不显示验证码"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:创建时间"),
        json::Field("ModifyTime", "modifyTime", &T::ModifyTime, kOmit,
                    "column:modifyTime;autoUpdateTime;comment:修改时间"),
        json::Field("SiteID", "siteID", &T::SiteID, kOmit, "column:site;size:24;index;comment:站点ID"),
        json::Field("Site", "site", &T::Site, kOmit),
        json::Field("UserID", "userID", &T::UserID, kOmit, "column:user;size:24;index;comment:用户ID"),
        json::Field("User", "user", &T::User, kOmit),
        json::Field("TableID", "tableID", &T::TableID, kOmit, "column:table;size:24;index;comment:工作表ID"),
        json::Field("Table", "table", &T::Table, kOmit),
        json::Field("TableDataID", "tableDataID", &T::TableDataID, kOmit,
                    "column:tableData;index;comment:工作表记录ID"),
        json::Field("TableData", "tableData", &T::TableData, kOmit),
        json::Field("CatalogID", "catalogID", &T::CatalogID, kOmit, "column:catalog;size:24;index;comment:目录ID"),
        json::Field("Catalog", "catalog", &T::Catalog, kOmit),
        json::Field("Settings", "settings", &T::Settings, kOmit, "column:settings;comment:自定义内容"),
        json::Field("AutoSave", "autosave", &T::AutoSave, kOmit, "column:autosave;comment:字段保存"),
        json::Field("ApplyStyle", "applyStyle", &T::ApplyStyle, kOmit, "column:applyStyle;comment:应用样式"),
        json::Field("Resource", "resource", &T::Resource, kOmit, "column:resource;comment:资源"));
  }
};

}  // namespace dms::entitys

// Each type declared here needs its matching DMS_JSON_INSTANTIATE line in dashboard.cpp, or its
// users would have a declaration with no definition to link against.
DMS_JSON_EXTERN(dms::entitys::DashboardSchema);
DMS_JSON_EXTERN(dms::entitys::Dashboard);

#include "service/entitys/catalog.h"
#include "service/entitys/site.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"

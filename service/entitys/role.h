// The role of a project: API shape and stored row (table "role").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty.
struct RoleSchema {
  std::string ID;
  std::string Name;
  std::string Description;
  List<std::string> UserIds;
  // The key is "users" while the member is User. UserSchema is still incomplete here, which
  // std::vector allows in a declaration; user.h at the end of the header completes it before use.
  std::vector<UserSchema> User;
  List<std::string> Permission;
  std::string CreateTime;
  // A free-form object rather than a pointer to a DashboardSchema, so this header does not need
  // the dashboard kind.
  Object Dashboard;
  std::optional<bool> Disabled;
  List<json::Value> Mainmenu;

  static constexpr auto Fields() {
    using T = RoleSchema;
    return std::make_tuple(json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
                           json::Field("Description", "description", &T::Description, kOmit),
                           json::Field("UserIds", "userIds", &T::UserIds, kOmit),
                           json::Field("User", "users", &T::User, kOmit),
                           json::Field("Permission", "permission", &T::Permission, kOmit),
                           json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
                           json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit),
                           json::Field("Disabled", "disabled", &T::Disabled, kOmit),
                           json::Field("Mainmenu", "mainmenu", &T::Mainmenu, kOmit));
  }
};

// The stored role; keys are left out when empty.
struct Role {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  // This list and User have entries without column settings, so the role's own columns do not
  // record its members; whoever needs them has to fill both in separately.
  List<std::string> UserIds;
  // StripSecrets visits these elements one by one, so stripping a role also strips the users
  // loaded into it.
  std::vector<entitys::User> User;
  // A list in RoleSchema but one text here: the permissions "a" and "b" become ["a","b"]. Unset
  // differs from a list that was written out empty, which is the text [].
  std::optional<std::string> Permission;  // JSON list of text
  std::optional<json::TimePoint> CreateTime;
  std::optional<std::string> Dashboard;  // JSON text
  std::optional<bool> Disabled;
  std::optional<std::string> Mainmenu;  // JSON text

  static constexpr auto Fields() {
    using T = Role;
    // The not null columns are id, name and createTime. Name is also unique, so two roles in the
    // table cannot share one.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:角色唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;unique;comment:角色名称"),
        json::Field("Description", "description", &T::Description, kOmit, "column:description;comment:角色描述"),
        json::Field("UserIds", "userIds", &T::UserIds, kOmit), json::Field("User", "users", &T::User, kOmit),
        json::Field("Permission", "permission", &T::Permission, kOmit, "column:permission;comment:角色管理的权限"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:创建时间"),
        json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit, "column:dashboard;comment:画面id"),
        json::Field("Disabled", "disabled", &T::Disabled, kOmit, "column:disabled;comment:是否禁用"),
        json::Field("Mainmenu", "mainmenu", &T::Mainmenu, kOmit, "column:mainmenu;comment:主页菜单配置"));
  }
};

}  // namespace dms::entitys

DMS_JSON_EXTERN(dms::entitys::RoleSchema);
DMS_JSON_EXTERN(dms::entitys::Role);

#include "service/entitys/user.h"

// The department of a project: API shape and stored row (table "dept").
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

// Keys are left out when empty.
struct DeptSchema {
  std::string ID;
  std::string Name;
  std::string FullName;
  // Qualified because the member shares its type's name. It is a list here and one JSON text in
  // Dept.
  List<entitys::DataSetting> DataSetting;
  List<std::string> UserIds;
  // Since C++17 a vector member may be declared with an incomplete element type, but UserSchema
  // must be complete before the vector is used; the include of user.h at the end provides that.
  // The JSON key is "users", though the member is User.
  std::vector<UserSchema> User;
  // The two shapes name the parent differently. Here ParentID holds the id and Parent the object;
  // in Dept, Parent holds the id and ParentObj the object. The key "parent" thus carries an object
  // in the API and an id in the stored form, so do not copy these members by name.
  std::string ParentID;
  json::Value Parent;  // the parent as loaded: an object with at least "id"
  std::string CreateTime;
  std::string ModifyTime;

  static constexpr auto Fields() {
    using T = DeptSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("FullName", "fullName", &T::FullName, kOmit),
        json::Field("DataSetting", "dataSetting", &T::DataSetting, kOmit),
        json::Field("UserIds", "userIds", &T::UserIds, kOmit), json::Field("User", "users", &T::User, kOmit),
        json::Field("ParentID", "parentId", &T::ParentID, kOmit), json::Field("Parent", "parent", &T::Parent, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
        json::Field("ModifyTime", "modifyTime", &T::ModifyTime, kOmit));
  }
};

// The stored department; keys are left out when empty.
struct Dept {
  std::string ID;
  std::string Name;
  std::optional<std::string> FullName;
  std::optional<std::string> DataSetting;  // JSON list of DataSetting
  // Has a JSON key but no column text, as do User and ParentObj, so the department's own columns
  // do not describe its users.
  List<std::string> UserIds;
  std::vector<entitys::User> User;
  std::string Parent;     // id of the parent department
  json::Value ParentObj;  // the parent as loaded
  std::optional<json::TimePoint> CreateTime;
  std::optional<json::TimePoint> ModifyTime;

  static constexpr auto Fields() {
    using T = Dept;
    // The column text marks the name as unique, so two departments cannot share one even under
    // different parents.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:部门唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;unique;comment:部门名称"),
        json::Field("FullName", "fullName", &T::FullName, kOmit, "column:fullName;comment:部门全名"),
        json::Field("DataSetting", "dataSetting", &T::DataSetting, kOmit, "column:dataSetting;comment:工作表记录配置"),
        json::Field("UserIds", "userIds", &T::UserIds, kOmit), json::Field("User", "users", &T::User, kOmit),
        json::Field("Parent", "parent", &T::Parent, kOmit, "column:parent;comment:父级部门"),
        json::Field("ParentObj", "parentObj", &T::ParentObj, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:创建时间"),
        json::Field("ModifyTime", "modifyTime", &T::ModifyTime, kOmit,
                    "column:modifyTime;autoUpdateTime;comment:修改时间"));
  }
};

}  // namespace dms::entitys

// Keep these two lines in step with the DMS_JSON_INSTANTIATE lines in dept.cpp.
DMS_JSON_EXTERN(dms::entitys::DeptSchema);
DMS_JSON_EXTERN(dms::entitys::Dept);

#include "service/entitys/user.h"

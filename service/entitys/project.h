// The project: API shape and stored row (table "project" of the project-management database). A project's id names
// its database or schema in the relational store.
#pragma once

#include <optional>
#include <string>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Keys are left out when empty; the same keys serve when a project is decoded from a generic map.
struct ProjectSchema {
  std::string ID;
  std::string Name;
  Ptr<SpmUserSchema> User;  // the owner, often only its id
  std::optional<std::string> Industry;
  std::optional<bool> Status;
  std::optional<std::string> Remarks;
  std::optional<std::string> BgColor;
  std::optional<std::string> ProjectType;
  std::optional<std::string> PlanId;
  std::string CreateTime;
  std::optional<bool> Default;
  std::string Url;
  List<std::string> Collections;

  static constexpr auto Fields() {
    using T = ProjectSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("User", "user", &T::User, kOmit), json::Field("Industry", "industry", &T::Industry, kOmit),
        json::Field("Status", "status", &T::Status, kOmit), json::Field("Remarks", "remarks", &T::Remarks, kOmit),
        json::Field("BgColor", "bgColor", &T::BgColor, kOmit),
        json::Field("ProjectType", "projectType", &T::ProjectType, kOmit),
        json::Field("PlanId", "planId", &T::PlanId, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
        json::Field("Default", "default", &T::Default, kOmit), json::Field("Url", "url", &T::Url, kOmit),
        json::Field("Collections", "collections", &T::Collections, kOmit));
  }
};

// The stored project; the owner is its id under the key "user". Keys are left out when empty.
struct Project {
  std::string ID;
  std::string Name;
  std::string UserID;
  std::optional<std::string> Industry;
  std::optional<std::string> Remarks;
  std::optional<json::TimePoint> CreateTime;
  std::optional<bool> Default;
  std::optional<bool> Status;
  std::optional<std::string> BgColor;
  std::optional<std::string> ProjectType;
  std::optional<std::string> PlanId;

  static constexpr auto Fields() {
    using T = Project;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;size:24;comment:项目唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;size:100;not null;unique;comment:项目名称"),
        json::Field("UserID", "user", &T::UserID, kOmit, "column:user;size:24;not null;comment:用户标识"),
        json::Field("Industry", "industry", &T::Industry, kOmit, "column:industry;comment:行业"),
        json::Field("Remarks", "remarks", &T::Remarks, kOmit, "column:remarks;comment:备注"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:模型创建时间"),
        json::Field("Default", "default", &T::Default, kOmit, "column:default;comment:状态"),
        json::Field("Status", "status", &T::Status, kOmit, "column:status;comment:状态"),
        json::Field("BgColor", "bgColor", &T::BgColor, kOmit, "column:bgColor"),
        json::Field("ProjectType", "projectType", &T::ProjectType, kOmit, "column:projectType"),
        json::Field("PlanId", "planId", &T::PlanId, kOmit, "column:planId;comment:方案id"));
  }
};

}  // namespace dms::entitys

DMS_JSON_EXTERN(dms::entitys::ProjectSchema);
DMS_JSON_EXTERN(dms::entitys::Project);

#include "service/entitys/spm_user.h"

// The operator account of project management, the owner of projects: API shape and stored row (table "user" of the
// project-management database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// The account type code.
using UserType = int64_t;

// Keys are left out when empty.
struct SpmUserSchema {
  std::string ID;
  std::string Name;
  // Once cleared this is an empty text, so kOmit drops the key from the output altogether.
  std::string Password;
  // Exists in this shape alone; the stored row has no column for it. ClearSecrets empties it
  // together with Password.
  std::string Password1;
  std::string AK;
  std::string SK;
  // Optional, so a type code of 0 stays distinct from no code at all.
  std::optional<UserType> Type;
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  std::string CreateTime;
  std::optional<bool> Status;
  // A real list here but JSON text in the stored row: the entries 1 and 2 correspond to the text
  // "[1,2]" there.
  List<int64_t> Privileges;
  // ProjectSchema may still be incomplete at this line, which std::vector allows for a member
  // declaration; project.h at the foot supplies the definition. A vector has no absent state, so a
  // missing list and [] are the same here.
  std::vector<ProjectSchema> Projects;

  // Clears the passwords and the API credential of this account (and of the accounts its projects hold).
  void StripSecrets();
  // Empties Password, Password1, AK and SK of this record and does not descend into Projects; use
  // StripSecrets for the nested accounts. A new secret field has to be added to its body as well.
  void ClearSecrets();

  static constexpr auto Fields() {
    using T = SpmUserSchema;
    // Each entry ties a member to its JSON key and flags. There is no column text, as this shape
    // is not the stored one; a member without an entry here would not be known to the codec.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("Password", "password", &T::Password, kOmit),
        json::Field("Password1", "password1", &T::Password1, kOmit), json::Field("AK", "ak", &T::AK, kOmit),
        json::Field("SK", "sk", &T::SK, kOmit), json::Field("Type", "type", &T::Type, kOmit),
        json::Field("Industry", "industry", &T::Industry, kOmit),
        json::Field("Telephone", "telephone", &T::Telephone, kOmit),
        json::Field("Company", "company", &T::Company, kOmit), json::Field("Remarks", "remarks", &T::Remarks, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
        json::Field("Status", "status", &T::Status, kOmit),
        json::Field("Privileges", "privileges", &T::Privileges, kOmit),
        json::Field("Projects", "projects", &T::Projects, kOmit));
  }
};

// The stored account; keys are left out when empty.
struct SpmUser {
  std::string ID;
  std::string Name;
  // The column is limited to size 50 and marked not null, so the text stored here has to fit that
  // length.
  std::string Password;
  // This column and the one for SK are marked not null, which is why both are plain strings and
  // not optionals.
  std::string AK;
  std::string SK;
  std::optional<UserType> Type;
  std::optional<std::string> Industry;
  std::optional<std::string> Telephone;
  std::optional<std::string> Company;
  std::optional<std::string> Remarks;
  std::optional<std::string> Privileges;  // JSON list of integers
  // Marked autoCreateTime in the column text; SpmUserSchema carries the same moment as text.
  std::optional<json::TimePoint> CreateTime;
  std::optional<bool> Status;

  // The row has no nested records, so the secrets concerned are the ones ClearSecrets empties.
  void StripSecrets();
  void ClearSecrets();

  static constexpr auto Fields() {
    using T = SpmUser;
    // The fifth argument describes the column: id and name are both marked unique, so two accounts
    // cannot share a name. Projects and Password1 of the API shape have no counterpart here.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;size:24;comment:用户唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;size:100;not null;unique;comment:用户名称"),
        json::Field("Password", "password", &T::Password, kOmit, "column:password;size:50;not null;comment:用户密码"),
        json::Field("AK", "ak", &T::AK, kOmit, "column:ak;not null;comment:ak"),
        json::Field("SK", "sk", &T::SK, kOmit, "column:sk;not null;comment:sk"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;type:int;comment:用户类型"),
        json::Field("Industry", "industry", &T::Industry, kOmit, "column:industry;comment:行业"),
        json::Field("Telephone", "telephone", &T::Telephone, kOmit, "column:telephone;comment:电话"),
        json::Field("Company", "company", &T::Company, kOmit, "column:company;comment:公司"),
        json::Field("Remarks", "remarks", &T::Remarks, kOmit, "column:remarks;comment:备注"),
        json::Field("Privileges", "privileges", &T::Privileges, kOmit, "column:privileges;comment:权限"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:模型创建时间"),
        json::Field("Status", "status", &T::Status, kOmit, "column:status;comment:状态"));
  }
};

}  // namespace dms::entitys

// These stand after the namespace closes, as they name the types in full, and before project.h,
// which completes the type that Projects holds.
DMS_JSON_EXTERN(dms::entitys::SpmUserSchema);
DMS_JSON_EXTERN(dms::entitys::SpmUser);

#include "service/entitys/project.h"

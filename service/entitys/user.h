// The user of a project: the API shape read from the platform, cached and embedded in this service's records, and
// the stored row (table "user" of the project's database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/entitys/column.h"
#include "service/entitys/forward.h"
#include "service/entitys/types.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entitys {

// Password expiry setting; both keys are always written.
struct PwdExpireConfig {
  // The defaults matter because both keys are written: an untouched config comes out as
  // {"hasPwdExpire":false,"pwdExpire":0}.
  bool HasPwdExpire = false;
  int64_t PwdExpire = 0;

  static constexpr auto Fields() {
    using T = PwdExpireConfig;
    // No kOmit here, so false and 0 reach the reader as real values instead of vanishing from the
    // JSON.
    return std::make_tuple(json::Field("HasPwdExpire", "hasPwdExpire", &T::HasPwdExpire),
                           json::Field("PwdExpire", "pwdExpire", &T::PwdExpire));
  }
};

// Keys are left out when empty, except the three password-change keys.
struct UserSchema {
  std::string ID;
  std::string Name;
  // Carries kOmit, unlike the three fields that follow, so after ClearSecrets its key disappears
  // from the output.
  std::string Password;
  // This and the next two belong to a password change and have no counterpart in the stored User,
  // so a conversion to the row has nowhere to put them.
  std::string OldPassword;
  std::string NewPassword;
  std::string Password2;
  // Unset, false and true are three different states in memory; test that a value is present
  // before reading it.
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  // Holds ids, while Roles holds the records. Decoding replaces the whole list, and null makes it
  // absent instead of [].
  List<std::string> RolesIds;
  // RoleSchema is completed by role.h at the foot. Roles can hold users in turn, which is why
  // clearing this record's own passwords is not enough before it is sent out.
  std::vector<RoleSchema> Roles;
  List<std::string> DepartmentIds;
  // A list in spite of the singular name, matching the JSON key "department". Like the roles, a
  // department can bring further users with it.
  std::vector<DeptSchema> Department;
  // The parsed form of what User keeps as JSON text in its own TableSetting.
  List<GeneralTable> TableSetting;
  List<DataSetting> TableDataSetting;
  std::string Email;
  std::string Type;
  std::string OpenID;
  std::string OpenName;
  std::string NickName;
  std::string DDUserID;
  std::string Phone;
  List<std::string> Permission;
  // Text in this shape, a time point in the stored row. According to the column comment it is the
  // moment a shared dashboard times out.
  std::string TimeoutTimeUse;
  std::string CreateTime;
  std::optional<bool> AdminAccess;
  // A document in this shape and JSON text in the row. An absent one and {} are both left out of
  // the output.
  Object PageSetting;
  Object Extra;
  std::string Industry;
  std::string Remark;
  std::optional<bool> OnlyNode;
  // A length of validity in seconds, going by the column comment, so 3600 stands for one hour.
  // Unset is distinct from 0.
  std::optional<int64_t> ExpireUse;
  // Also in seconds; the column comment calls it the old length of validity, so do not confuse it
  // with ExpireUse.
  std::optional<int64_t> Expires;
  // A free JSON object and not a dashboard record, unlike the field of the same name in
  // SiteSchema. A bare id given as text would be refused with a type error.
  Object Dashboard;
  // An object that configures where the validity period starts, not a time as the name may
  // suggest; it therefore has no time point in the stored row either.
  Object StartTime;
  // A negative flag: per the column comment, true means that alarm data of child departments is
  // not shown.
  std::optional<bool> NoChildDept;
  std::optional<bool> Disabled;
  std::optional<bool> Binddingtalk;
  List<json::Value> Mainmenu;
  std::string ShareUserType;
  // The JSON key here is "warningfilter", all in lower case, whereas the stored User writes
  // "warningFilter". JSON of one shape cannot be read as the other without minding this key.
  List<json::Value> WarningFilter;
  // The expected moment of an idle timeout, as text; User holds it as a time point. The Admin
  // variant below is kept separately, so setting one leaves the other as it is.
  std::string NoOpTimeouttime;
  std::string NoOpTimeouttimeAdmin;
  // The expected moment at which a password change is forced, according to the column comment. The
  // settings for the interval are in PwdExpireConfig.
  std::string PwdTimeouttime;
  // The entitys:: prefix is needed because the member has the same name as its type. It is held by
  // value, so the struct has to be defined above. When unset the whole key is left out; when set,
  // both inner keys are written.
  std::optional<entitys::PwdExpireConfig> PwdExpireConfig;
  // The expected end of a freeze after failed logins, as text here and as a time point in the row.
  std::string ErrorLoginTimeouttime;
  std::string ErrorLoginTimeouttimeAdmin;
  // Accepts an object or null, while the stored Custom is a general JSON value. A list put into an
  // Object through its constructor would end up absent.
  Object Custom;
  Object Settings;
  std::optional<bool> Bindwechatee;
  // The account id that goes with the Bindwechatee flag. The spelling of both names is part of the
  // JSON keys and the column names, so a rename changes the stored and exchanged format.
  std::string Wechateeuserid;
  Object TableFieldsSetting;
  Object TableSizeSetting;
  // Text here, unlike the boolean Status of SpmUser.
  std::string Status;
  std::optional<bool> IsFirstLogin;

  // Clears the passwords of this user and of every user it holds (through its roles and departments), before the
  // record is cached or sent out. The password-change keys stay in the output, as empty texts.
  void StripSecrets();
  // This record's own secrets only.
  void ClearSecrets();

  static constexpr auto Fields() {
    using T = UserSchema;
    // The first argument repeats the member name and the second is the key on the wire. The keys
    // follow no single style ("old_password", "openid", "dduserid", "warningfilter"), so copy them
    // exactly and do not derive them from the member name. OldPassword, NewPassword and Password2
    // are given without kOmit, which keeps their keys in the output even when the texts are empty.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("Password", "password", &T::Password, kOmit),
        json::Field("OldPassword", "old_password", &T::OldPassword),
        json::Field("NewPassword", "new_password", &T::NewPassword),
        json::Field("Password2", "password2", &T::Password2), json::Field("IsSuper", "isSuper", &T::IsSuper, kOmit),
        json::Field("IsShare", "isShare", &T::IsShare, kOmit), json::Field("RolesIds", "rolesIds", &T::RolesIds, kOmit),
        json::Field("Roles", "roles", &T::Roles, kOmit),
        json::Field("DepartmentIds", "departmentIds", &T::DepartmentIds, kOmit),
        json::Field("Department", "department", &T::Department, kOmit),
        json::Field("TableSetting", "tableSetting", &T::TableSetting, kOmit),
        json::Field("TableDataSetting", "tableDataSetting", &T::TableDataSetting, kOmit),
        json::Field("Email", "email", &T::Email, kOmit), json::Field("Type", "type", &T::Type, kOmit),
        json::Field("OpenID", "openid", &T::OpenID, kOmit), json::Field("OpenName", "openName", &T::OpenName, kOmit),
        json::Field("NickName", "nickName", &T::NickName, kOmit),
        json::Field("DDUserID", "dduserid", &T::DDUserID, kOmit), json::Field("Phone", "phone", &T::Phone, kOmit),
        json::Field("Permission", "permission", &T::Permission, kOmit),
        json::Field("TimeoutTimeUse", "timeoutTimeUse", &T::TimeoutTimeUse, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit),
        json::Field("AdminAccess", "adminAccess", &T::AdminAccess, kOmit),
        json::Field("PageSetting", "pageSetting", &T::PageSetting, kOmit),
        json::Field("Extra", "extra", &T::Extra, kOmit), json::Field("Industry", "industry", &T::Industry, kOmit),
        json::Field("Remark", "remark", &T::Remark, kOmit), json::Field("OnlyNode", "onlyNode", &T::OnlyNode, kOmit),
        json::Field("ExpireUse", "expireUse", &T::ExpireUse, kOmit),
        json::Field("Expires", "expires", &T::Expires, kOmit),
        json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit),
        json::Field("StartTime", "startTime", &T::StartTime, kOmit),
        json::Field("NoChildDept", "noChildDept", &T::NoChildDept, kOmit),
        json::Field("Disabled", "disabled", &T::Disabled, kOmit),
        json::Field("Binddingtalk", "binddingtalk", &T::Binddingtalk, kOmit),
        json::Field("Mainmenu", "mainmenu", &T::Mainmenu, kOmit),
        json::Field("ShareUserType", "shareUserType", &T::ShareUserType, kOmit),
        json::Field("WarningFilter", "warningfilter", &T::WarningFilter, kOmit),
        json::Field("NoOpTimeouttime", "noOpTimeouttime", &T::NoOpTimeouttime, kOmit),
        json::Field("NoOpTimeouttimeAdmin", "noOpTimeouttimeAdmin", &T::NoOpTimeouttimeAdmin, kOmit),
        json::Field("PwdTimeouttime", "pwdTimeouttime", &T::PwdTimeouttime, kOmit),
        json::Field("PwdExpireConfig", "pwdExpireConfig", &T::PwdExpireConfig, kOmit),
        json::Field("ErrorLoginTimeouttime", "errorLoginTimeouttime", &T::ErrorLoginTimeouttime, kOmit),
        json::Field("ErrorLoginTimeouttimeAdmin", "errorLoginTimeouttimeAdmin", &T::ErrorLoginTimeouttimeAdmin, kOmit),
        json::Field("Custom", "custom", &T::Custom, kOmit), json::Field("Settings", "settings", &T::Settings, kOmit),
        json::Field("Bindwechatee", "bindwechatee", &T::Bindwechatee, kOmit),
        json::Field("Wechateeuserid", "wechateeuserid", &T::Wechateeuserid, kOmit),
        json::Field("TableFieldsSetting", "tableFieldsSetting", &T::TableFieldsSetting, kOmit),
        json::Field("TableSizeSetting", "tableSizeSetting", &T::TableSizeSetting, kOmit),
        json::Field("Status", "status", &T::Status, kOmit),
        json::Field("IsFirstLogin", "isFirstLogin", &T::IsFirstLogin, kOmit));
  }
};

// The stored user. All keys are left out when empty; JSON documents are held as JSON text.
struct User {
  std::string ID;
  std::string Name;
  // Marked not null in its column. ClearSecrets leaves an empty text here, so a stripped record
  // should not be written back as the user's row: it no longer has the password.
  std::string Password;
  std::optional<bool> IsSuper;
  std::optional<bool> IsShare;
  // No column text is given for the ids, the roles or the departments, so these links are not
  // described as columns of the user row.
  List<std::string> RolesIds;
  // Role records are held by value in the vector, so copying a user copies them all, with the
  // users they may hold.
  std::vector<Role> Roles;
  List<std::string> DepartmentIds;
  std::vector<Dept> Department;
  std::optional<std::string> TableSetting;      // JSON list of GeneralTable
  std::optional<std::string> TableDataSetting;  // JSON list of DataSetting
  std::optional<std::string> Email;
  std::optional<std::string> Type;
  std::optional<std::string> OpenID;
  std::optional<std::string> OpenName;
  std::optional<std::string> NickName;
  std::optional<std::string> DDUserID;
  std::optional<std::string> Phone;
  std::optional<std::string> Industry;
  std::optional<std::string> Permission;  // JSON list of text
  // The column is marked autoCreateTime and not null, while the member is optional and may be
  // unset in memory.
  std::optional<json::TimePoint> CreateTime;
  // JSON text of the Object of the same name in UserSchema. Unset means no document, and "{}"
  // means an empty one.
  std::optional<std::string> Extra;
  std::optional<std::string> Remark;
  std::optional<bool> OnlyNode;
  std::optional<int64_t> ExpireUse;
  std::optional<int64_t> Expires;
  // Text here, where UserSchema has an Object; the column comment describes it as a dashboard id.
  std::optional<std::string> Dashboard;
  std::optional<std::string> StartTime;
  std::optional<bool> NoChildDept;
  std::optional<bool> Disabled;
  std::optional<bool> Binddingtalk;
  std::optional<bool> AdminAccess;
  std::optional<std::string> PageSetting;
  std::optional<std::string> Mainmenu;
  std::optional<std::string> ShareUserType;
  // Time points in this row are texts in UserSchema, so a conversion has to handle both the unset
  // case and a text that does not parse.
  std::optional<json::TimePoint> TimeoutTimeUse;
  std::optional<std::string> WarningFilter;
  // Separate from the Admin field that follows, with its own column, so each of the two timeouts
  // can be unset on its own.
  std::optional<json::TimePoint> NoOpTimeouttime;
  std::optional<json::TimePoint> NoOpTimeouttimeAdmin;
  std::optional<json::TimePoint> PwdTimeouttime;
  std::optional<std::string> PwdExpireConfig;  // JSON of a PwdExpireConfig
  std::optional<json::TimePoint> ErrorLoginTimeouttime;
  std::optional<json::TimePoint> ErrorLoginTimeouttimeAdmin;
  // Kept as a JSON value and not as text, to match the jsonb type of its column. The other
  // documents of this row are stored as text, so a conversion must not serialise this one to a
  // string first.
  json::Value Custom;  // null when absent
  std::optional<std::string> Settings;
  std::optional<bool> Bindwechatee;
  std::optional<std::string> Wechateeuserid;
  std::optional<std::string> TableFieldsSetting;
  std::optional<std::string> TableSizeSetting;
  std::optional<std::string> Status;
  std::optional<bool> IsFirstLogin;

  // As UserSchema::StripSecrets: the password of this user and of the users it holds is cleared.
  void StripSecrets();
  // Password is the one secret text this row declares; a new one would have to be cleared here as
  // well to be covered by StripSecrets.
  void ClearSecrets();

  static constexpr auto Fields() {
    using T = User;
    // Fields with column text map to the user table; RolesIds, Roles, DepartmentIds and Department
    // have none. Name is marked unique in addition to the id, so a duplicate user name conflicts
    // with the column rule. All entries use kOmit, so an unset value gives no key in the JSON, and
    // a reader cannot tell it from an empty text.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:用户唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;unique;comment:用户名称"),
        json::Field("Password", "password", &T::Password, kOmit, "column:password;not null;comment:用户密码"),
        json::Field("IsSuper", "isSuper", &T::IsSuper, kOmit,
                    "column:isSuper;comment:判断用户是否是超级管理员的标志位"),
        json::Field("IsShare", "isShare", &T::IsShare, kOmit, "column:isShare;comment:判断用户是否是分享用户"),
        json::Field("RolesIds", "rolesIds", &T::RolesIds, kOmit), json::Field("Roles", "roles", &T::Roles, kOmit),
        json::Field("DepartmentIds", "departmentIds", &T::DepartmentIds, kOmit),
        json::Field("Department", "department", &T::Department, kOmit),
        json::Field("TableSetting", "tableSetting", &T::TableSetting, kOmit, "column:tableSetting;comment:管理表"),
        json::Field("TableDataSetting", "tableDataSetting", &T::TableDataSetting, kOmit,
                    "column:tableDataSetting;comment:管理表记录"),
        json::Field("Email", "email", &T::Email, kOmit, "column:email;comment:用户邮箱"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;comment:类型"),
        json::Field("OpenID", "openid", &T::OpenID, kOmit, "column:openid;comment:用户openid"),
        json::Field("OpenName", "openName", &T::OpenName, kOmit, "column:openName;comment:用户微信名称"),
        json::Field("NickName", "nickName", &T::NickName, kOmit, "column:nickName;comment:用户微信昵称"),
        json::Field("DDUserID", "dduserid", &T::DDUserID, kOmit, "column:dduserid;comment:钉钉用户ID"),
        json::Field("Phone", "phone", &T::Phone, kOmit, "column:phone;comment:电话信息"),
        json::Field("Industry", "industry", &T::Industry, kOmit, "column:industry;comment:行业配置"),
        json::Field("Permission", "permission", &T::Permission, kOmit, "column:permission;comment:用户权限"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:用户创建时间"),
        json::Field("Extra", "extra", &T::Extra, kOmit, "column:extra;comment:额外属性"),
        json::Field("Remark", "remark", &T::Remark, kOmit, "column:remark;comment:备注"),
        json::Field("OnlyNode", "onlyNode", &T::OnlyNode, kOmit, "column:onlyNode;comment:仅管理个人资产"),
        json::Field("ExpireUse", "expireUse", &T::ExpireUse, kOmit, "column:expireUse;comment:有效时长(秒)"),
        json::Field("Expires", "expires", &T::Expires, kOmit, "column:expires;comment:旧有效时长(秒)"),
        json::Field("Dashboard", "dashboard", &T::Dashboard, kOmit, "column:dashboard;comment:画面id"),
        json::Field("StartTime", "startTime", &T::StartTime, kOmit, "column:startTime;comment:有效期起始时间配置"),
        json::Field("NoChildDept", "noChildDept", &T::NoChildDept, kOmit,
                    "column:noChildDept;comment:不查看子部门报警数据"),
        json::Field("Disabled", "disabled", &T::Disabled, kOmit, "column:disabled;comment:禁用"),
        json::Field("Binddingtalk", "binddingtalk", &T::Binddingtalk, kOmit, "column:binddingtalk;comment:绑定钉钉"),
        json::Field("AdminAccess", "adminAccess", &T::AdminAccess, kOmit, "column:adminAccess;comment:adminAccess"),
        json::Field("PageSetting", "pageSetting", &T::PageSetting, kOmit, "column:pageSetting;comment:页配置"),
        json::Field("Mainmenu", "mainmenu", &T::Mainmenu, kOmit, "column:mainmenu;comment:主页菜单配置"),
        json::Field("ShareUserType", "shareUserType", &T::ShareUserType, kOmit,
                    "column:shareUserType;comment:分享画面类型"),
        json::Field("TimeoutTimeUse", "timeoutTimeUse", &T::TimeoutTimeUse, kOmit,
                    "column:timeoutTimeUse;comment:分享画面超时时间"),
        json::Field("WarningFilter", "warningFilter", &T::WarningFilter, kOmit,
                    "column:warningFilter;comment:报警分组配置"),
        json::Field("NoOpTimeouttime", "noOpTimeouttime", &T::NoOpTimeouttime, kOmit,
                    "column:noOpTimeouttime;comment:不操作预期超时时间"),
        json::Field("NoOpTimeouttimeAdmin", "noOpTimeouttimeAdmin", &T::NoOpTimeouttimeAdmin, kOmit,
                    "column:noOpTimeouttimeAdmin;comment:不操作预期超时时间(中台)"),
        json::Field("PwdTimeouttime", "pwdTimeouttime", &T::PwdTimeouttime, kOmit,
                    "column:pwdTimeouttime;comment:强制修改密码预期超时时间"),
        json::Field("PwdExpireConfig", "pwdExpireConfig", &T::PwdExpireConfig, kOmit,
                    "column:pwdExpireConfig;comment:强制修改密码时长配置"),
        json::Field("ErrorLoginTimeouttime", "errorLoginTimeouttime", &T::ErrorLoginTimeouttime, kOmit,
                    "column:errorLoginTimeouttime;comment:冻结预期超时时间"),
        json::Field("ErrorLoginTimeouttimeAdmin", "errorLoginTimeouttimeAdmin", &T::ErrorLoginTimeouttimeAdmin, kOmit,
                    "column:errorLoginTimeouttimeAdmin;comment:冻结预期超时时间(中台)"),
        json::Field("Custom", "custom", &T::Custom, kOmit, "column:custom;type:jsonb;comment:custom"),
        json::Field("Settings", "settings", &T::Settings, kOmit, "column:settings;comment:配置"),
        json::Field("Bindwechatee", "bindwechatee", &T::Bindwechatee, kOmit,
                    "column:bindwechatee;comment:绑定企业微信"),
        json::Field("Wechateeuserid", "wechateeuserid", &T::Wechateeuserid, kOmit,
                    "column:wechateeuserid;comment:企业微信用户ID"),
        json::Field("TableFieldsSetting", "tableFieldsSetting", &T::TableFieldsSetting, kOmit,
                    "column:tableFieldsSetting;comment:tableFieldsSetting"),
        json::Field("TableSizeSetting", "tableSizeSetting", &T::TableSizeSetting, kOmit,
                    "column:tableSizeSetting;comment:tableSizeSetting"),
        json::Field("Status", "status", &T::Status, kOmit, "column:status;comment:状态"),
        json::Field("IsFirstLogin", "isFirstLogin", &T::IsFirstLogin, kOmit,
                    "column:isFirstLogin;comment:是否初次登录"));
  }
};

}  // namespace dms::entitys

// PwdExpireConfig is listed too because it is encoded on its own, as the JSON text kept in User,
// besides being nested in UserSchema.
DMS_JSON_EXTERN(dms::entitys::PwdExpireConfig);
DMS_JSON_EXTERN(dms::entitys::UserSchema);
// The department and role headers come after this point, since their records and the user refer to
// one another. Moving those includes to the top could leave one side of the cycle without the
// definitions it needs.
DMS_JSON_EXTERN(dms::entitys::User);

#include "service/entitys/dept.h"
#include "service/entitys/role.h"

// Users, departments, roles, operator accounts and projects.
#include "service/entitys/convert.h"
#include "service/entitys/convert_rules.h"
#include "service/errors/codes.h"

namespace dms::entitys {

using namespace rules;  // NOLINT: the field rules read as a table

// Fills a local record and returns the first error it meets, so the caller gets a complete User or
// none. An empty optional string leaves its field unset, so a cleared text and one never given
// look the same. The shape's departments, roles and creation time are not read, though FromEntity
// fills them.
Result<User> ToEntity(const UserSchema& s) {
  User e;
  e.ID = s.ID;
  e.Name = s.Name;
  // The password goes this way only: FromEntity does not write s.Password.
  e.Password = s.Password;
  NonEmpty(s.Email, e.Email);
  NonEmpty(s.OpenID, e.OpenID);
  NonEmpty(s.OpenName, e.OpenName);
  NonEmpty(s.NickName, e.NickName);
  NonEmpty(s.DDUserID, e.DDUserID);
  NonEmpty(s.Wechateeuserid, e.Wechateeuserid);
  NonEmpty(s.Phone, e.Phone);
  NonEmpty(s.Type, e.Type);
  NonEmpty(s.Remark, e.Remark);
  // The text is read as wall-clock time in the local zone, with the layout guessed from the text
  // itself. Empty text is no error and leaves the field unset; text that cannot be read ends the
  // conversion.
  if (Error err = Parsed(s.TimeoutTimeUse, e.TimeoutTimeUse, "userSchema field timeoutTimeUse err, %s")) return err;
  if (Error err = Parsed(s.NoOpTimeouttime, e.NoOpTimeouttime, "userSchema field noOpTimeouttime err, %s")) {
    return err;
  }
  if (Error err =
          Parsed(s.NoOpTimeouttimeAdmin, e.NoOpTimeouttimeAdmin, "userSchema field noOpTimeouttimeAdmin err, %s")) {
    return err;
  }
  if (Error err = Parsed(s.PwdTimeouttime, e.PwdTimeouttime, "userSchema field pwdTimeouttime err, %s")) return err;
  if (Error err =
          Parsed(s.ErrorLoginTimeouttime, e.ErrorLoginTimeouttime, "userSchema field ErrorLoginTimeouttime err, %s")) {
    return err;
  }
  if (Error err = Parsed(s.ErrorLoginTimeouttimeAdmin, e.ErrorLoginTimeouttimeAdmin,
                         "userSchema field ErrorLoginTimeouttimeAdmin err, %s")) {
    return err;
  }
  NonEmpty(s.Industry, e.Industry);
  NonEmpty(s.ShareUserType, e.ShareUserType);
  if (Error err = Encoded(s.PageSetting, e.PageSetting, "userSchema field pageSetting err, %s")) return err;
  if (Error err = Encoded(s.Extra, e.Extra, "userSchema field extra err, %s")) return err;
  if (Error err = Encoded(s.Dashboard, e.Dashboard, "userSchema field dashboard err, %s")) return err;
  if (Error err = Encoded(s.StartTime, e.StartTime, "userSchema field startTime err, %s")) return err;
  if (Error err = Encoded(s.Mainmenu, e.Mainmenu, "userSchema field mainmenu err, %s")) return err;
  // The last argument applies the entries rule: a present container that is empty leaves the field
  // unset, where the calls around it would store its JSON text.
  if (Error err = Encoded(s.Permission, e.Permission, "userSchema field permission err, %s", true)) return err;
  if (Error err = Encoded(s.WarningFilter, e.WarningFilter, "userSchema field warningFilter err, %s")) return err;
  NonEmpty(s.Status, e.Status);
  e.IsFirstLogin = s.IsFirstLogin;
  e.IsSuper = s.IsSuper;
  e.IsShare = s.IsShare;
  e.OnlyNode = s.OnlyNode;
  e.NoChildDept = s.NoChildDept;
  e.Disabled = s.Disabled;
  e.Binddingtalk = s.Binddingtalk;
  e.Bindwechatee = s.Bindwechatee;
  e.AdminAccess = s.AdminAccess;
  if (Error err = Encoded(s.PwdExpireConfig, e.PwdExpireConfig, "userSchema field pwdExpireConfig err, %s")) {
    return err;
  }
  if (Error err = Encoded(s.TableSetting, e.TableSetting, "userSchema field TableSetting err, %s")) return err;
  if (Error err = Encoded(s.TableDataSetting, e.TableDataSetting, "userSchema field TableDataSetting err, %s")) {
    return err;
  }
  e.Expires = s.Expires;
  e.ExpireUse = s.ExpireUse;
  // Custom is kept as a JSON tree, not as text. It is marshalled all the same, as a check that it
  // can be written, and that text is then dropped.
  if (Error err = EncodedTree(s.Custom, e.Custom, "userSchema field Custom err, %s")) return err;
  // These three report the codec's error as it is.
  if (Error err = Encoded(s.Settings, e.Settings, "")) return err;
  if (Error err = Encoded(s.TableFieldsSetting, e.TableFieldsSetting, "")) return err;
  if (Error err = Encoded(s.TableSizeSetting, e.TableSizeSetting, "")) return err;
  return e;
}

// Writes straight into s, so an error leaves it partly filled and the caller should drop it. A
// field absent from the record keeps what s held before, which matters if a shape is reused. A
// null record returns the error "user is nil".
Error FromEntity(UserSchema& s, const User* e) {
  if (e == nullptr) return Missing("user");
  s.ID = e->ID;
  s.Name = e->Name;
  // Must come before the decode further down, which dereferences this optional. It also means a
  // record without a stored config yields the default one, not an absent one.
  s.PwdExpireConfig = entitys::PwdExpireConfig{};
  WhenPresent(e->Email, s.Email);
  WhenPresent(e->OpenID, s.OpenID);
  WhenPresent(e->OpenName, s.OpenName);
  WhenPresent(e->NickName, s.NickName);
  WhenPresent(e->DDUserID, s.DDUserID);
  WhenPresent(e->Wechateeuserid, s.Wechateeuserid);
  WhenPresent(e->Phone, s.Phone);
  WhenPresent(e->Type, s.Type);
  WhenPresent(e->Industry, s.Industry);
  WhenPresent(e->ShareUserType, s.ShareUserType);
  WhenPresent(e->Remark, s.Remark);
  AsText(e->TimeoutTimeUse, s.TimeoutTimeUse);
  AsText(e->CreateTime, s.CreateTime);
  AsText(e->NoOpTimeouttime, s.NoOpTimeouttime);
  AsText(e->NoOpTimeouttimeAdmin, s.NoOpTimeouttimeAdmin);
  AsText(e->PwdTimeouttime, s.PwdTimeouttime);
  AsText(e->ErrorLoginTimeouttime, s.ErrorLoginTimeouttime);
  AsText(e->ErrorLoginTimeouttimeAdmin, s.ErrorLoginTimeouttimeAdmin);
  // Each of these decodes into a fresh value and moves it over on success, so a failing field
  // keeps its old content. A stored empty text counts as an error here; only an absent one is
  // skipped.
  if (Error err = Decoded(e->PageSetting, s.PageSetting, "user field pageSetting err, %s")) return err;
  if (Error err = Decoded(e->Extra, s.Extra, "user field extra err, %s")) return err;
  if (Error err = Decoded(e->Dashboard, s.Dashboard, "user field dashboard err, %s")) return err;
  if (Error err = Decoded(e->StartTime, s.StartTime, "user field startTime err, %s")) return err;
  if (Error err = Decoded(e->Mainmenu, s.Mainmenu, "user field mainmenu err, %s")) return err;
  if (Error err = Decoded(e->Permission, s.Permission, "user field permission err, %s")) return err;
  if (Error err = Decoded(e->WarningFilter, s.WarningFilter, "user field warningFilter err, %s")) return err;
  WhenPresent(e->Status, s.Status);
  s.IsFirstLogin = e->IsFirstLogin;
  s.IsSuper = e->IsSuper;
  s.IsShare = e->IsShare;
  s.OnlyNode = e->OnlyNode;
  s.NoChildDept = e->NoChildDept;
  s.Disabled = e->Disabled;
  s.Binddingtalk = e->Binddingtalk;
  s.Bindwechatee = e->Bindwechatee;
  s.AdminAccess = e->AdminAccess;
  // The trailing true also skips a stored empty text, which the decodes above would report as an
  // error.
  if (Error err = Decoded(e->TableSetting, s.TableSetting, "user field TableSetting err, %s", true)) return err;
  if (Error err = Decoded(e->TableDataSetting, s.TableDataSetting, "user field TableDataSetting err, %s", true)) {
    return err;
  }
  // The ids are copied only together with the records: if Department is empty, DepartmentIds in
  // the shape stays as it was, whatever the record's id list holds. Each Dept runs through its own
  // FromEntity, which converts its loaded users in turn, so the depth depends on how much was
  // loaded. The index in the message counts from 0.
  if (Error err = ListOf(e->Department, s.Department, e->DepartmentIds, s.DepartmentIds,
                         "user field department index [%d] err, %s")) {
    return err;
  }
  if (Error err = ListOf(e->Roles, s.Roles, e->RolesIds, s.RolesIds, "user field roles index [%d] err, %s")) {
    return err;
  }
  if (Error err = Decoded(e->PwdExpireConfig, *s.PwdExpireConfig, "user field pwdExpireConfig err, %s")) return err;
  s.ExpireUse = e->ExpireUse;
  s.Expires = e->Expires;
  if (Error err = DecodedTree(e->Custom, s.Custom, "user field Custom err, %s")) return err;
  // Set first so that a record without settings ends with an empty object here, and not with what
  // s held before. The table size and field settings below follow the same rule.
  s.Settings = Object::Empty();
  if (Error err = Decoded(e->Settings, s.Settings, "user field settings err, %s")) return err;
  s.TableSizeSetting = Object::Empty();
  if (Error err = Decoded(e->TableSizeSetting, s.TableSizeSetting, "user field TableSizeSetting err, %s")) return err;
  s.TableFieldsSetting = Object::Empty();
  if (Error err = Decoded(e->TableFieldsSetting, s.TableFieldsSetting, "user field TableFieldsSetting err, %s")) {
    return err;
  }
  return nullptr;
}

Result<Dept> ToEntity(const DeptSchema& s) {
  Dept e;
  e.ID = s.ID;
  e.Name = s.Name;
  NonEmpty(s.FullName, e.FullName);
  // A parent counts only as an object with a string id: {"id":"d1","name":"Ops"} gives Parent "d1"
  // and keeps the whole object in ParentObj, while {"id":7} leaves both unset. No error is raised
  // for the second case.
  if (s.Parent.is_object()) {
    if (auto it = s.Parent.find("id"); it != s.Parent.end() && it->is_string()) {
      e.Parent = it->get<std::string>();
      e.ParentObj = s.Parent;
    }
  }
  if (Error err = Encoded(s.DataSetting, e.DataSetting, "deptSchema field dataSetting err, %s")) return err;
  return e;
}

Error FromEntity(DeptSchema& s, const Dept* e) {
  if (e == nullptr) return Missing("dept");
  s.ID = e->ID;
  s.Name = e->Name;
  WhenPresent(e->FullName, s.FullName);
  // ParentID depends on ParentObj, not on Parent: a record with a parent id but a null ParentObj
  // leaves both shape fields alone.
  if (!e->ParentObj.is_null()) {
    s.Parent = e->ParentObj;
    s.ParentID = e->Parent;
  }
  if (Error err = Decoded(e->DataSetting, s.DataSetting, "dept field dataSetting err, %s")) return err;
  if (Error err = ListOf(e->User, s.User, e->UserIds, s.UserIds, "dept field user index [%d] err, %s")) return err;
  AsText(e->CreateTime, s.CreateTime);
  AsText(e->ModifyTime, s.ModifyTime);
  return nullptr;
}

Result<Role> ToEntity(const RoleSchema& s) {
  Role e;
  e.ID = s.ID;
  e.Name = s.Name;
  NonEmpty(s.Description, e.Description);
  if (Error err = Encoded(s.Permission, e.Permission, "roleSchema field permission err, %s")) return err;
  if (Error err = Encoded(s.Dashboard, e.Dashboard, "roleSchema field dashboard err, %s")) return err;
  e.Disabled = s.Disabled;
  if (Error err = Encoded(s.Mainmenu, e.Mainmenu, "roleSchema field mainmenu err, %s")) return err;
  return e;
}

Error FromEntity(RoleSchema& s, const Role* e) {
  if (e == nullptr) return Missing("role");
  s.ID = e->ID;
  s.Name = e->Name;
  if (Error err = Decoded(e->Permission, s.Permission, "role field permission err, %s")) return err;
  WhenPresent(e->Description, s.Description);
  if (Error err = Decoded(e->Dashboard, s.Dashboard, "role field dashboard err, %s")) return err;
  s.Disabled = e->Disabled;
  AsText(e->CreateTime, s.CreateTime);
  if (Error err = ListOf(e->User, s.User, e->UserIds, s.UserIds, "role field user index [%d] err, %s")) return err;
  if (Error err = Decoded(e->Mainmenu, s.Mainmenu, "role field mainmenu err, %s")) return err;
  return nullptr;
}

namespace {
// Operator accounts and projects answer with the platform's error values.
using errors::codes::kProjectField;
using errors::codes::kProjectNil;
using errors::codes::kSpmUserField;
using errors::codes::kSpmUserNil;

// Gives operator account and project errors one form: status 400, the field at fault, the caller's
// code and an empty data part around the cause.
Error FieldError(Error cause, const char* field, int64_t code) {
  return errors::WrapResponseWithFieldText(std::move(cause), 400, field, code, errors::EmptyData(), "");
}
}  // namespace

Result<SpmUser> ToEntity(const SpmUserSchema& s) {
  SpmUser e;
  e.ID = s.ID;
  e.Name = s.Name;
  e.Password = s.Password;
  e.AK = s.AK;
  e.SK = s.SK;
  e.Type = s.Type;
  e.Industry = s.Industry;
  e.Telephone = s.Telephone;
  e.Company = s.Company;
  e.Remarks = s.Remarks;
  e.Status = s.Status;
  // Empty text comes back as an empty optional, not as an error, hence the two checks.
  auto t = ParseIn(s.CreateTime, timex::Location::Local());
  if (t.err) return FieldError(t.err, "createTime", kSpmUserField);
  if (t.value()) e.CreateTime = t.value();
  if (s.Privileges.present()) {
    auto text = json::Marshal(s.Privileges);
    if (text.err) return FieldError(text.err, "privileges", kSpmUserField);
    e.Privileges = std::move(text.value());
  }
  return e;
}

Error FromEntity(SpmUserSchema& s, const SpmUser* e) {
  if (e == nullptr) return errors::New400Response(kSpmUserNil, "用户对象为空");
  s.ID = e->ID;
  s.Name = e->Name;
  s.AK = e->AK;
  s.SK = e->SK;
  s.Type = e->Type;
  s.Industry = e->Industry;
  s.Telephone = e->Telephone;
  s.Company = e->Company;
  s.Remarks = e->Remarks;
  AsText(e->CreateTime, s.CreateTime);
  s.Status = e->Status;
  // Decoded into a local list first, so text that does not parse leaves s.Privileges as it was.
  if (e->Privileges) {
    List<int64_t> v;
    if (Error err = json::Unmarshal(*e->Privileges, v)) return FieldError(err, "privileges", kSpmUserField);
    s.Privileges = std::move(v);
  }
  return nullptr;
}

Result<Project> ToEntity(const ProjectSchema& s) {
  Project e;
  e.ID = s.ID;
  e.Name = s.Name;
  e.Industry = s.Industry;
  e.Remarks = s.Remarks;
  e.Status = s.Status;
  e.Default = s.Default;
  e.BgColor = s.BgColor;
  e.ProjectType = s.ProjectType;
  e.PlanId = s.PlanId;
  auto t = ParseIn(s.CreateTime, timex::Location::Local());
  if (t.err) return FieldError(t.err, "createTime", kProjectField);
  if (t.value()) e.CreateTime = t.value();
  // Only the owner's id is stored; an owner shape with an empty id counts as no owner.
  if (s.User && !s.User->ID.empty()) e.UserID = s.User->ID;
  return e;
}

Error FromEntity(ProjectSchema& s, const Project* e) {
  if (e == nullptr) return errors::New400Response(kProjectNil, "项目对象为空");
  s.ID = e->ID;
  s.Name = e->Name;
  s.Industry = e->Industry;
  s.Remarks = e->Remarks;
  s.Default = e->Default;
  s.BgColor = e->BgColor;
  s.ProjectType = e->ProjectType;
  s.PlanId = e->PlanId;
  AsText(e->CreateTime, s.CreateTime);
  s.Status = e->Status;
  // The owner shape carries nothing but the id, and is set even when UserID is empty. ToEntity
  // ignores an empty id, so such a project still converts back without an owner.
  SpmUserSchema owner;
  owner.ID = e->UserID;
  s.User = std::move(owner);
  return nullptr;
}

}  // namespace dms::entitys

// Flows, audit log entries, alarms and reports.
#include <chrono>
#include <string>
#include <vector>

#include "service/entitys/convert.h"
#include "service/entitys/convert_rules.h"

namespace dms::entitys {

using namespace rules;  // NOLINT: the field rules read as a table

// Builds the stored flow in a local entity and returns it only at the end. The first helper that
// reports an error ends the function at once, so the caller gets either a complete Flow or that
// error, not a half-filled one. Plain members are copied straight across; structured members,
// times and texts that may be empty go through the helpers.
Result<Flow> ToEntity(const FlowSchema& s) {
  Flow e;
  e.ID = s.ID;
  e.Name = s.Name;
  if (Error err = Encoded(s.Flow, e.Flow, "flowSchema field flow err, %s")) return err;
  if (Error err = Encoded(s.Settings, e.Settings, "flowSchema field settings err, %s", true)) return err;
  NonEmpty(s.Type, e.Type);
  e.Disable = s.Disable;
  e.IsDelete = s.IsDelete;
  e.Invalid = s.Invalid;
  if (Error err = Parsed(s.CreateTime, e.CreateTime, "flowSchema field createTime err, %s")) return err;
  if (Error err = Parsed(s.ModifyTime, e.ModifyTime, "flowSchema field modifyTime err, %s")) return err;
  if (Error err = Parsed(s.StartTime, e.StartTime, "flowSchema field startTime err, %s")) return err;
  if (Error err = Parsed(s.EndTime, e.EndTime, "flowSchema field endTime err, %s")) return err;
  if (Error err = Encoded(s.Extra, e.Extra, "flowSchema field extra err, %s")) return err;
  if (Error err = Encoded(s.PublishFlow, e.PublishFlow, "flowSchema field publishFlow err, %s")) return err;
  NonEmpty(s.Status, e.Status);
  return e;
}

// Fills s in place, in the order of the lines below, so an error return leaves the fields before
// the failing one already overwritten. Use s only when the result is null. A null e is reported
// through Missing before anything in s is touched.
Error FromEntity(FlowSchema& s, const Flow* e) {
  if (e == nullptr) return Missing("flow");
  s.ID = e->ID;
  s.Name = e->Name;
  if (Error err = Decoded(e->Flow, s.Flow, "flow field flow err, %s")) return err;
  if (Error err = Decoded(e->Settings, s.Settings, "flow field settings err, %s")) return err;
  WhenPresent(e->Type, s.Type);
  s.Disable = e->Disable;
  s.IsDelete = e->IsDelete;
  s.Invalid = e->Invalid;
  AsText(e->CreateTime, s.CreateTime);
  AsText(e->ModifyTime, s.ModifyTime);
  AsText(e->StartTime, s.StartTime);
  AsText(e->EndTime, s.EndTime);
  // Must come after s.Invalid has been copied from the row, or that copy would undo it. Example:
  // an end at 10:00:05.900 with the clock at 10:00:05.950 compares 5 < 5, which is false, so the
  // flow stays as stored; from 10:00:06.000 on it is 5 < 6 and the flow is marked invalid. A flow
  // without an end time keeps the stored flag.
  if (e->EndTime) {
    using std::chrono::floor;
    using std::chrono::seconds;
    // Whole seconds on both sides: an end within the current second has not passed yet.
    if (floor<seconds>(e->EndTime->time_since_epoch()) < floor<seconds>(timex::Now().time_since_epoch())) {
      // Changes the API object alone: e is const, so the stored flag keeps its value and expiry is
      // worked out again at each conversion. The flag is raised here but not lowered, so a flow
      // stored as invalid stays invalid even when its end still lies ahead.
      s.Invalid = true;
    }
  }
  if (Error err = Decoded(e->Extra, s.Extra, "flow field extra err, %s")) return err;
  if (Error err = Decoded(e->PublishFlow, s.PublishFlow, "flow field publishFlow err, %s")) return err;
  WhenPresent(e->Status, s.Status);
  return nullptr;
}

// Flattens a log entry for storage. The related objects go through Ref into id members such as
// UserID and FlowID, while the entity's own relation objects, such as e.User, are not set here.
Result<Log> ToEntity(const LogSchema& s) {
  Log e;
  e.ID = s.ID;
  e.RemoteAddr = s.RemoteAddr;
  // The text names a UTC wall-clock time.
  auto t = ParseIn(s.Time, timex::Location::UTC());
  if (t.err) return t.err;
  // The value is itself empty when the text gave no time, and e.Time then keeps its default. The
  // error has to be ruled out first, as done just above, before the value is read.
  if (t.value()) e.Time = t.value();
  NonEmpty(s.Message, e.Message);
  e.Type = s.Type;
  NonEmpty(s.Diff, e.Diff);
  NonEmpty(s.NeedPermission, e.NeedPermission);
  NonEmpty(s.ExtName, e.ExtName);
  NonEmpty(s.UserName, e.UserName);
  if (Error err = EncodedTree(s.Data, e.Data, "logSchema field data err, %s")) return err;
  if (Error err = EncodedTree(s.OldData, e.OldData, "logSchema field oldData err, %s")) return err;
  if (Error err = Encoded(s.Extra, e.Extra, "logSchema field extra err, %s", true)) return err;
  if (Error err = Encoded(s.Signature, e.Signature, "logSchema field signature err, %s")) return err;
  if (Error err = Encoded(s.Ext, e.Ext, "logSchema field ext err, %s")) return err;
  Ref(s.User, e.UserID);
  Ref(s.UserOps, e.UserOpsID);
  Ref(s.Flow, e.FlowID);
  Ref(s.Role, e.RoleID);
  Ref(s.ConfirmUser, e.ConfirmUserID);
  Ref(s.Warning, e.WarningID);
  Ref(s.Dashboard, e.DashboardID);
  Ref(s.Table, e.TableID);
  Ref(s.Event, e.EventID);
  Ref(s.EventHandler, e.EventHandlerID);
  Ref(s.Report, e.ReportID);
  Ref(s.SystemVariable, e.SystemVariableID);
  for (size_t i = 0; i < s.Department.size(); ++i) {
    auto d = ToEntity(s.Department[i]);
    // The index counts from zero, so a failure in the third department is reported as index [2].
    // One department that cannot be converted fails the whole log entry.
    if (d.err) return FailAt("logSchema field department index [%d] err, %s", i, d.err);
    e.Department.push_back(std::move(d.value()));
  }
  // Tests presence, not length; if the list is not present, the entity keeps its default.
  if (s.DepartmentIds.present()) e.DepartmentIds = s.DepartmentIds;
  // Keeps what RecordId makes of the record, not the record itself: e.TableData is not filled in
  // this direction.
  e.TableDataID = RecordId(s.TableData);
  // Stores the batch as a JSON list of ids, not of whole records. For
  // [{"id":"a"},{"name":"x"},5,{"id":null}] just the first entry passes the checks below, so one
  // id is written. An empty batch leaves e.TableDatas unset, while a batch in which no record has
  // an id still marshals the empty id list.
  if (!s.TableDatas.empty()) {
    std::vector<std::string> ids;
    for (const auto& rec : s.TableDatas) {
      if (!rec.is_object()) continue;
      auto it = rec.find("id");
      // The end test must come first, because the iterator may be dereferenced only when the key
      // was found. A null id counts as no id. Such records are skipped without an error, so the
      // stored list can be shorter than the batch.
      if (it == rec.end() || it->is_null()) continue;
      ids.push_back(toString(*it));
    }
    auto text = json::Marshal(ids);
    if (text.err) return Fail("logSchema field TableDatas err, %s", text.err);
    e.TableDatas = std::move(text.value());
  }
  if (Error err = Encoded(s.DataSetting, e.DataSetting, "logSchema field dataSetting err, %s")) return err;
  if (Error err = Encoded(s.Authorizers, e.Authorizers, "logSchema field Authorizers err, %s")) return err;
  return e;
}

namespace {
// The stored batch holds record id texts; each becomes a record object identified by that id.
Error DecodeTableDatas(const std::optional<std::string>& in, List<json::Value>& out) {
  // A row without a batch is a success, and out keeps what it held.
  if (!in) return nullptr;
  // Parsing goes into a local list, so a malformed text returns an error with out unchanged.
  List<json::Value> list;
  if (Error err = json::Unmarshal(*in, list)) return Fail("log field TableDatas err, %s", err);
  for (auto& rec : list) {
    // Turns a bare id back into the record form: ["a","b"] becomes [{"id":"a"},{"id":"b"}].
    // Elements that are already objects pass unchanged. Other members of the logged records do not
    // come back, since ToEntity stored the ids alone.
    if (!rec.is_object()) rec = json::Value{{"id", rec}};
  }
  out = std::move(list);
  return nullptr;
}
}  // namespace

// Like the flow conversion, this writes into s as it goes, so a later failure leaves s partly
// filled. Departments are appended without clearing the list, so pass an s whose Department is
// empty unless the old entries are meant to stay in front.
Error FromEntity(LogSchema& s, const Log* e) {
  if (e == nullptr) return Missing("log");
  s.ID = e->ID;
  s.RemoteAddr = e->RemoteAddr;
  s.Type = e->Type;
  // Creates the object that the decode near the end writes to through *s.DataSetting; if s arrived
  // without one, that dereference would have no target. It also replaces any setting that s held
  // before.
  s.DataSetting = entitys::DataSetting{};
  WhenPresent(e->Message, s.Message);
  WhenPresent(e->Diff, s.Diff);
  WhenPresent(e->NeedPermission, s.NeedPermission);
  WhenPresent(e->ExtName, s.ExtName);
  WhenPresent(e->UserName, s.UserName);
  if (Error err = DecodedTree(e->Data, s.Data, "log field data err, %s")) return err;
  if (Error err = DecodedTree(e->OldData, s.OldData, "log field oldData err, %s")) return err;
  if (Error err = Decoded(e->Extra, s.Extra, "log field extra err, %s")) return err;
  if (Error err = Decoded(e->Signature, s.Signature, "log field signature err, %s")) return err;
  if (Error err = Nested(e->User, s.User, "log field user err, %s")) return err;
  // If the user was not loaded with the row but its id is known, the API object still gets a user
  // that carries just that id, so the reference is not lost. A loaded user takes precedence, and
  // with neither a user nor an id nothing is added.
  if (!e->User && !e->UserID.empty()) {
    UserSchema u;
    u.ID = e->UserID;
    s.User = std::move(u);
  }
  if (Error err = Nested(e->UserOps, s.UserOps, "log field UserOps err, %s")) return err;
  // Same fallback as for User. The other relations have none here: they are passed to Nested
  // alone, and id members such as FlowID and RoleID are not read in this function.
  if (!e->UserOps && !e->UserOpsID.empty()) {
    UserSchema u;
    u.ID = e->UserOpsID;
    s.UserOps = std::move(u);
  }
  if (Error err = Nested(e->Flow, s.Flow, "log field flow err, %s")) return err;
  if (Error err = Nested(e->Role, s.Role, "log field Role err, %s")) return err;
  if (Error err = Decoded(e->Ext, s.Ext, "log field ext err, %s")) return err;
  if (Error err = Nested(e->ConfirmUser, s.ConfirmUser, "log field confirmUser err, %s")) return err;
  if (Error err = Nested(e->Warning, s.Warning, "log field warning err, %s")) return err;
  if (Error err = Nested(e->Dashboard, s.Dashboard, "log field dashboard err, %s")) return err;
  if (Error err = Nested(e->Table, s.Table, "log field table err, %s")) return err;
  if (Error err = Nested(e->Event, s.Event, "log field event err, %s")) return err;
  if (Error err = Nested(e->EventHandler, s.EventHandler, "log field eventHandler err, %s")) return err;
  if (Error err = Nested(e->Report, s.Report, "log field report err, %s")) return err;
  if (Error err = Nested(e->SystemVariable, s.SystemVariable, "log field SystemVariable err, %s")) return err;
  AsText(e->Time, s.Time);
  if (e->DepartmentIds.present()) s.DepartmentIds = e->DepartmentIds;
  for (size_t i = 0; i < e->Department.size(); ++i) {
    // A fresh object for each round, since it is moved into the list when the round ends. The
    // address passed on is that of an existing element, so it is never null.
    DeptSchema d;
    if (Error err = FromEntity(d, &e->Department[i])) return FailAt("log field department index [%d] err, %s", i, err);
    s.Department.push_back(std::move(d));
  }
  // Copied as it is, unlike in warnings and reports, where the record goes through Decoded.
  if (e->TableData.present()) s.TableData = e->TableData;
  if (Error err = DecodeTableDatas(e->TableDatas, s.TableDatas)) return err;
  if (Error err = Decoded(e->DataSetting, *s.DataSetting, "log field dataSetting err, %s")) return err;
  // The result of this last step is the result of the function; null means that the earlier steps
  // succeeded as well.
  return Decoded(e->Authorizers, s.Authorizers, "log field Authorizers err, %s");
}

Result<Warning> ToEntity(const WarningSchema& s) {
  Warning e;
  e.ID = s.ID;
  NonEmpty(s.Level, e.Level);
  NonEmpty(s.Uid, e.Uid);
  // A text type is stored as it is, without JSON quotes; another non-null value is stored as its
  // JSON text. So "fire" is kept as fire, and a list of "a" and "b" as ["a","b"]. A null type
  // leaves e.Type unset.
  if (s.Type.is_string()) {
    e.Type = s.Type.get<std::string>();
  } else if (!s.Type.is_null()) {
    auto text = json::Marshal(s.Type);
    if (text.err) return errors::New(errors::Sprintf("序列化报警类型失败:%s", text.err.Text()));
    e.Type = std::move(text.value());
  }
  NonEmpty(s.Status, e.Status);
  NonEmpty(s.Processed, e.Processed);
  NonEmpty(s.Desc, e.Desc);
  NonEmpty(s.Remark, e.Remark);
  NonEmpty(s.Audio, e.Audio);
  NonEmpty(s.Ruleid, e.Ruleid);
  if (Error err = Parsed(s.RecoveryTime, e.RecoveryTime, "warningSchema field recoveryTime err, %s")) return err;
  if (Error err = Parsed(s.ConfirmTime, e.ConfirmTime, "warningSchema field confirmTime err, %s")) return err;
  if (Error err = Parsed(s.HandleTime, e.HandleTime, "warningSchema field handleTime err, %s")) return err;
  e.Interval = s.Interval;
  e.Handle = s.Handle;
  e.Alert = s.Alert;
  if (Error err = Encoded(s.Other, e.Other, "warningSchema field other err, %s")) return err;
  if (Error err = Encoded(s.WarnTag, e.WarnTag, "warningSchema field warnTag err, %s")) return err;
  if (Error err = Encoded(s.TimesOfPlay, e.TimesOfPlay, "warningSchema field timesOfPlay err, %s")) return err;
  // A failure here is reported under the name fields, so search for that rather than for FieldData
  // when tracing the message.
  if (Error err = Encoded(s.FieldData, e.FieldData, "warningSchema field fields err, %s")) return err;
  if (Error err = Encoded(s.RecoveryFields, e.RecoveryFields, "warningSchema field recoveryFields err, %s")) {
    return err;
  }
  Ref(s.Table, e.TableID);
  e.TableDataID = RecordId(s.TableData);
  Ref(s.ConfirmUser, e.ConfirmUserID);
  Ref(s.HandleUser, e.HandleUserID);
  return e;
}

Error FromEntity(WarningSchema& s, const Warning* e) {
  if (e == nullptr) return Missing("warning");
  s.ID = e->ID;
  WhenPresent(e->Level, s.Level);
  WhenPresent(e->Uid, s.Uid);
  if (e->Type) {
    // The first character tells the stored forms apart: ["a","b"] is parsed back into a list,
    // while fire is returned as a plain text. A stored text that starts with '[' therefore has to
    // be a valid JSON list of strings, or the whole conversion fails. An empty text takes the
    // plain branch.
    if (!e->Type->empty() && (*e->Type)[0] == '[') {
      std::vector<std::string> types;
      if (Error err = json::Unmarshal(*e->Type, types)) {
        return errors::New(errors::Sprintf("解序列化报警类型失败:%s", err.Text()));
      }
      s.Type = types;
    } else {
      s.Type = *e->Type;
    }
  }
  WhenPresent(e->Status, s.Status);
  WhenPresent(e->Processed, s.Processed);
  WhenPresent(e->Desc, s.Desc);
  WhenPresent(e->Remark, s.Remark);
  WhenPresent(e->Audio, s.Audio);
  WhenPresent(e->Ruleid, s.Ruleid);
  // Departments and their ids are handed over together; the message has a place for the index of
  // the department that failed.
  if (Error err = ListOf(e->Department, s.Department, e->DepartmentIds, s.DepartmentIds,
                         "warning field department index [%d] err, %s")) {
    return err;
  }
  AsText(e->ConfirmTime, s.ConfirmTime);
  AsText(e->RecoveryTime, s.RecoveryTime);
  AsText(e->HandleTime, s.HandleTime);
  AsText(e->Time, s.Time);
  s.Interval = e->Interval;
  s.Alert = e->Alert;
  s.Handle = e->Handle;
  if (Error err = Decoded(e->Other, s.Other, "warning field other err, %s")) return err;
  if (Error err = Decoded(e->WarnTag, s.WarnTag, "warning field warnTag err, %s")) return err;
  if (Error err = Decoded(e->TimesOfPlay, s.TimesOfPlay, "warning field timesOfPlay err, %s")) return err;
  if (Error err = Decoded(e->FieldData, s.FieldData, "warning field fields err, %s")) return err;
  if (Error err = Decoded(e->RecoveryFields, s.RecoveryFields, "warning field recoveryFields err, %s")) return err;
  if (Error err = Nested(e->Table, s.Table, "warning field table err, %s")) return err;
  if (Error err = Decoded(e->TableData, s.TableData, "warning field tableData err, %s")) return err;
  if (Error err = Nested(e->ConfirmUser, s.ConfirmUser, "warning field confirmUser err, %s")) return err;
  return Nested(e->HandleUser, s.HandleUser, "warning field handleUser err, %s");
}

Result<Report> ToEntity(const ReportSchema& s) {
  Report e;
  e.ID = s.ID;
  // An absent name leaves e.Name at its default; the optional must not be dereferenced when empty.
  if (s.Name) e.Name = *s.Name;
  e.Type = s.Type;
  e.ReportType = s.ReportType;
  Ref(s.Creator, e.CreatorID);
  Ref(s.ModifyUser, e.ModifyUserID);
  Ref(s.ExportUser, e.ExportUserID);
  Ref(s.PrintUser, e.PrintUserID);
  e.TableDataID = RecordId(s.TableData);
  if (Error err = Parsed(s.ModifyTime, e.ModifyTime, "reportSchema field modifyTime err, %s")) return err;
  if (Error err = Parsed(s.ExportTime, e.ExportTime, "reportSchema field exportTime err, %s")) return err;
  if (Error err = Parsed(s.PrintTime, e.PrintTime, "reportSchema field printTime err, %s")) return err;
  Ref(s.Catalog, e.CatalogID);
  Ref(s.TableInfo, e.TableInfoID);
  e.Interval = s.Interval;
  e.IntervalNum = s.IntervalNum;
  e.CanEdit = s.CanEdit;
  if (Error err = Encoded(s.Table, e.Table, "reportSchema field table err, %s")) return err;
  if (Error err = Parsed(s.CreateTime, e.CreateTime, "reportSchema field createTime err, %s")) return err;
  // Copied without going through Parsed, unlike the other times here, so its format is not checked
  // at this point.
  if (s.StartTime) e.StartTime = *s.StartTime;
  if (Error err = Encoded(s.DataList, e.DataList, "reportSchema field DataList err, %s")) return err;
  return e;
}

// The relations come from the loaded objects only: CreatorID, CatalogID and the other id members
// that ToEntity fills are not read here. Load the relations before the call if the API object
// needs them.
Error FromEntity(ReportSchema& s, const Report* e) {
  if (e == nullptr) return Missing("report");
  s.ID = e->ID;
  s.Name = e->Name;
  if (Error err = Nested(e->Creator, s.Creator, "report field creator err, %s")) return err;
  if (Error err = Nested(e->ModifyUser, s.ModifyUser, "report field modifyUser err, %s")) return err;
  if (Error err = Nested(e->ExportUser, s.ExportUser, "report field exportUser err, %s")) return err;
  if (Error err = Nested(e->PrintUser, s.PrintUser, "report field printUser err, %s")) return err;
  AsText(e->ModifyTime, s.ModifyTime);
  AsText(e->ExportTime, s.ExportTime);
  AsText(e->PrintTime, s.PrintTime);
  if (Error err = Nested(e->Catalog, s.Catalog, "report field catalog err, %s")) return err;
  if (Error err = Nested(e->TableInfo, s.TableInfo, "report field tableInfo err, %s")) return err;
  if (Error err = Decoded(e->TableData, s.TableData, "report field tableData err, %s")) return err;
  s.Type = e->Type;
  s.ReportType = e->ReportType;
  s.Interval = e->Interval;
  s.IntervalNum = e->IntervalNum;
  s.CanEdit = e->CanEdit;
  AsText(e->CreateTime, s.CreateTime);
  s.StartTime = e->StartTime;
  if (Error err = Decoded(e->Table, s.Table, "report field table err, %s")) return err;
  return Decoded(e->DataList, s.DataList, "report field DataList err, %s");
}

}  // namespace dms::entitys

// The alarm: API shape and stored row (table "warning").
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

// Keys are left out when empty. The alarm's data ("fields") is held in FieldData: a record's field table is its
// static Fields().
struct WarningSchema {
  // An empty text is this shape's only sign of "absent", because a plain string has no separate
  // unset state. The stored record uses std::optional for most of the same texts, where unset and
  // empty are two different values.
  std::string ID;
  std::string Level;
  std::string Uid;
  json::Value Type;  // a text, or a list of texts; null when absent
  // The confirmation state. How far the handling has come is a separate text in Processed, so
  // setting one does not move the other.
  std::string Status;
  std::string Processed;
  std::string Desc;
  std::string Remark;
  std::string Audio;
  // Optional so that an interval of 0 can be told from no interval at all.
  std::optional<int64_t> Interval;
  std::string Ruleid;
  Ptr<TableSchema> Table;
  Object TableData;  // the asset's record; its "id" identifies it
  List<json::Value> FieldData;
  List<std::string> DepartmentIds;
  // The element type only has to be complete before the vector is used, not where it is declared,
  // which is why dept.h can be included at the end of the header.
  std::vector<DeptSchema> Department;
  // The data as it stood when the alarm recovered, held apart from FieldData so that the recovery
  // values do not replace those of the alarm itself.
  List<json::Value> RecoveryFields;
  // The times are text in this shape but json::TimePoint in the stored record, so moving between
  // the two means parsing or formatting. An empty text here corresponds to an unset optional
  // there.
  std::string Time;
  std::string RecoveryTime;
  std::string ConfirmTime;
  std::string HandleTime;
  Object Other;
  Object WarnTag;
  Object TimesOfPlay;
  // Whether the alarm needs handling, not whether it has been handled; that state is in Processed.
  // It has three states: unset, false and true, so test has_value() before reading a false as an
  // answer.
  std::optional<bool> Handle;
  std::optional<bool> Alert;
  Ptr<UserSchema> HandleUser;
  Ptr<UserSchema> ConfirmUser;

  // Each entry ties a member name and a JSON key to a member pointer, so the table needs no
  // instance and takes the value's type from the member. A member added above stays outside the
  // table until it gets an entry here.
  static constexpr auto Fields() {
    using T = WarningSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Level", "level", &T::Level, kOmit),
        json::Field("Uid", "uid", &T::Uid, kOmit), json::Field("Type", "type", &T::Type, kOmit),
        json::Field("Status", "status", &T::Status, kOmit), json::Field("Processed", "processed", &T::Processed, kOmit),
        json::Field("Desc", "desc", &T::Desc, kOmit), json::Field("Remark", "remark", &T::Remark, kOmit),
        json::Field("Audio", "audio", &T::Audio, kOmit), json::Field("Interval", "interval", &T::Interval, kOmit),
        json::Field("Ruleid", "ruleid", &T::Ruleid, kOmit), json::Field("Table", "table", &T::Table, kOmit),
        json::Field("TableData", "tableData", &T::TableData, kOmit),
        json::Field("Fields", "fields", &T::FieldData, kOmit),
        json::Field("DepartmentIds", "departmentIds", &T::DepartmentIds, kOmit),
        json::Field("Department", "department", &T::Department, kOmit),
        json::Field("RecoveryFields", "recoveryFields", &T::RecoveryFields, kOmit),
        json::Field("Time", "time", &T::Time, kOmit),
        json::Field("RecoveryTime", "recoveryTime", &T::RecoveryTime, kOmit),
        json::Field("ConfirmTime", "confirmTime", &T::ConfirmTime, kOmit),
        json::Field("HandleTime", "handleTime", &T::HandleTime, kOmit), json::Field("Other", "other", &T::Other, kOmit),
        json::Field("WarnTag", "warnTag", &T::WarnTag, kOmit),
        json::Field("TimesOfPlay", "timesOfPlay", &T::TimesOfPlay, kOmit),
        json::Field("Handle", "handle", &T::Handle, kOmit), json::Field("Alert", "alert", &T::Alert, kOmit),
        json::Field("HandleUser", "handleUser", &T::HandleUser, kOmit),
        json::Field("ConfirmUser", "confirmUser", &T::ConfirmUser, kOmit));
  }
};

// The stored alarm; a list of types is stored as its JSON text (which begins with "["). Keys are left out when
// empty.
struct Warning {
  // The primary key, and one of the few plain strings in this record: it has no unset state, only
  // an empty text.
  std::string ID;
  std::optional<std::string> Level;
  std::optional<std::string> Uid;
  // The column is declared with size 100, and for a list the brackets, quotes and commas count
  // too: ["high","low"] takes 14 characters for 7 letters of type names.
  std::optional<std::string> Type;
  std::optional<std::string> Status;
  std::optional<std::string> Processed;
  std::optional<std::string> Desc;
  std::optional<std::string> Audio;
  std::optional<int64_t> Interval;
  std::optional<std::string> Ruleid;
  std::optional<std::string> Remark;
  // Stored in the column "table", while its JSON key is "tableID". The key "table" belongs to the
  // Table member below, which has no column.
  std::string TableID;
  // The type is written with its namespace because the member has the same name; an unqualified
  // Table would change its meaning inside the class.
  Ptr<entitys::Table> Table;
  // The column "tableData" holds this ID, not the record's content. The JSON key "tableData"
  // belongs to the next member, so a column name and a JSON key that look alike lead to different
  // values here.
  std::string TableDataID;
  // Its table entry names no column, unlike the other JSON texts of this record, so a value set
  // here is not described as part of the row.
  std::optional<std::string> TableData;  // JSON text
  std::optional<std::string> FieldData;  // JSON text of the alarm's data ("fields")
  // Neither this list nor Department has a column in the table below; the row itself describes no
  // department.
  List<std::string> DepartmentIds;
  std::vector<Dept> Department;
  std::optional<std::string> RecoveryFields;  // JSON text
  // The column is not null and tagged autoCreateTime, yet the member is optional, so code that
  // reads it still has to allow for an unset value.
  std::optional<json::TimePoint> Time;
  std::optional<json::TimePoint> RecoveryTime;
  std::optional<json::TimePoint> ConfirmTime;
  std::optional<json::TimePoint> HandleTime;
  std::optional<std::string> Other;        // JSON text
  std::optional<std::string> WarnTag;      // JSON text
  std::optional<std::string> TimesOfPlay;  // JSON text
  std::optional<bool> Handle;
  std::optional<bool> Alert;
  // The user's ID is what the row keeps, in the column "handleUser"; HandleUser beside it carries
  // the user record and has no column. ConfirmUserID and ConfirmUser are paired in the same way.
  std::string HandleUserID;
  Ptr<entitys::User> HandleUser;
  std::string ConfirmUserID;
  Ptr<entitys::User> ConfirmUser;

  // The last argument of an entry, where present, describes the column, and its name can differ
  // from the JSON key. Entries without it (Table, TableData, DepartmentIds, Department,
  // HandleUser, ConfirmUser) have a JSON key only.
  static constexpr auto Fields() {
    using T = entitys::Warning;
    // Index names are repeated across entries: idx_status_processed_time stands on Status,
    // Processed and Time, with descending order on Time. Renaming or dropping such an index means
    // editing every entry that names it.
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:报警唯一标识"),
        json::Field("Level", "level", &T::Level, kOmit, "column:level;size:10;comment:报警等级"),
        json::Field("Uid", "uid", &T::Uid, kOmit, "column:uid;size:100;comment:报警资产编号"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;size:100;comment:报警类型"),
        json::Field("Status", "status", &T::Status, kOmit,
                    "column:status;size:10;index:idx_status;index:idx_status_time;index:idx_status_processed_time;"
                    "comment:报警确认状态"),
        json::Field("Processed", "processed", &T::Processed, kOmit,
                    "column:processed;size:10;index:idx_processed;index:idx_processed_time;"
                    "index:idx_status_processed_time;comment:报警处理状态"),
        json::Field("Desc", "desc", &T::Desc, kOmit, "column:desc;size:100;comment:报警描述"),
        json::Field("Audio", "audio", &T::Audio, kOmit, "column:audio;size:100;comment:报警声音"),
        json::Field("Interval", "interval", &T::Interval, kOmit, "column:interval;comment:报警间隔"),
        json::Field("Ruleid", "ruleid", &T::Ruleid, kOmit, "column:ruleid;size:100;comment:报警规则ID"),
        json::Field("Remark", "remark", &T::Remark, kOmit, "column:remark;size:100;comment:报警备注"),
        json::Field("TableID", "tableID", &T::TableID, kOmit, "column:table;size:24;not null;index;comment:工作表ID"),
        json::Field("Table", "table", &T::Table, kOmit),
        json::Field("TableDataID", "tableDataID", &T::TableDataID, kOmit,
                    "column:tableData;index;comment:工作表记录ID"),
        json::Field("TableData", "tableData", &T::TableData, kOmit),
        json::Field("Fields", "fields", &T::FieldData, kOmit, "column:fields;comment:报警数据"),
        json::Field("DepartmentIds", "departmentIds", &T::DepartmentIds, kOmit),
        json::Field("Department", "department", &T::Department, kOmit),
        json::Field("RecoveryFields", "recoveryFields", &T::RecoveryFields, kOmit,
                    "column:recoveryFields;comment:报警恢复时的数据"),
        json::Field("Time", "time", &T::Time, kOmit,
                    "column:time;not null;autoCreateTime;index:idx_status_time,sort:desc;"
                    "index:idx_processed_time,sort:desc;index:idx_status_processed_time,sort:desc;comment:创建时间"),
        json::Field("RecoveryTime", "recoveryTime", &T::RecoveryTime, kOmit,
                    "column:recoveryTime;comment:报警恢复时间"),
        json::Field("ConfirmTime", "confirmTime", &T::ConfirmTime, kOmit, "column:confirmTime;comment:报警确认时间"),
        json::Field("HandleTime", "handleTime", &T::HandleTime, kOmit, "column:handleTime;comment:报警处理时间"),
        json::Field("Other", "other", &T::Other, kOmit, "column:other;comment:其他数据"),
        json::Field("WarnTag", "warnTag", &T::WarnTag, kOmit, "column:warnTag;comment:报警数据点信息"),
        json::Field("TimesOfPlay", "timesOfPlay", &T::TimesOfPlay, kOmit, "column:timesOfPlay;comment:播放次数配置"),
        json::Field("Handle", "handle", &T::Handle, kOmit, "column:handle;comment:是否需要处理"),
        json::Field("Alert", "alert", &T::Alert, kOmit, "column:alert;comment:是否需要提醒"),
        json::Field("HandleUserID", "handleUserID", &T::HandleUserID, kOmit,
                    "column:handleUser;size:24;index;comment:处理用户ID"),
        json::Field("HandleUser", "handleUser", &T::HandleUser, kOmit),
        json::Field("ConfirmUserID", "confirmUserID", &T::ConfirmUserID, kOmit,
                    "column:confirmUser;size:24;index;comment:确认用户ID"),
        json::Field("ConfirmUser", "confirmUser", &T::ConfirmUser, kOmit));
  }
};

}  // namespace dms::entitys

// A record type added to this header needs a line here and the matching DMS_JSON_INSTANTIATE in
// warning.cpp.
DMS_JSON_EXTERN(dms::entitys::WarningSchema);
DMS_JSON_EXTERN(dms::entitys::Warning);

#include "service/entitys/dept.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"

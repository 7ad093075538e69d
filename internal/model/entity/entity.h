// The five stored driver kinds: their rows (the table definitions) and the API shapes that handlers and business
// objects work with, with the conversions between the two forms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/entity/command.h"
#include "service/entitys/table.h"
#include "service/entitys/types.h"
#include "service/entitys/user.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::entity {

// Microseconds: the time columns hold the years 0000 to 9999, past a nanosecond time point's year 2262.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;
// Used as a field's flags, it leaves the key out of the JSON when the value counts as empty. A
// reader of a row therefore sees no difference between a plain string that was never set and one
// set to empty text.
inline constexpr unsigned kOmit = json::kOmitEmpty;

// Table driver_event.
struct DriverEvent {
  // When the caller leaves this empty, TableStore::Create in model.cpp fills it with NewObjectID,
  // whose 24 characters fit the column's size:30.
  std::string ID;
  std::string Event;
  std::string Table;
  std::string TableData;
  // Optional keeps an absent value apart from a present but empty text, which a plain string such
  // as Event cannot do.
  std::optional<std::string> Data;
  std::optional<std::string> DataType;
  std::optional<TimePoint> Time;

  static std::string_view TableName() { return "driver_event"; }
  // Compares member by member, so an absent Data and a present empty Data are unequal. A member
  // added later takes part without further code.
  bool operator==(const DriverEvent&) const = default;

  // Ties each member to its JSON key, its flags and its column definition. The tuple is a list
  // apart from the members above, so a new member must be added here too, or code that walks
  // Fields() will not see it.
  static constexpr auto Fields() {
    using T = DriverEvent;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;size:30;not null;unique;comment:唯一标识"),
        json::Field("Event", "event", &T::Event, kOmit, "column:event;not null;comment:事件ID"),
        json::Field("Table", "table", &T::Table, kOmit, "column:table;not null;comment:表id"),
        json::Field("TableData", "tableData", &T::TableData, kOmit, "column:tableData;not null;comment:记录ID"),
        json::Field("Data", "data", &T::Data, kOmit, "column:data;comment:事件数据"),
        json::Field("DataType", "dataType", &T::DataType, kOmit, "column:dataType;comment:事件数据类型"),
        // Filled at insertion when the driver sent no time, so the NOT NULL column never refuses the row.
        json::Field("Time", "time", &T::Time, kOmit, "column:time;not null;autoCreateTime;comment:创建时间"));
  }
};

// Table driver_instance.
struct DriverInstance {
  // The caller may choose this id: DriverInstance::CheckID refuses a blank or taken one, and
  // Create makes one when it is empty.
  std::string ID;
  // The column is unique, so DriverInstance::CheckName looks for the name under other ids first.
  // The table's constraint still decides when two writers pick the same name at once.
  std::string Name;
  std::string GroupId;
  std::string DriverType;
  // Both the key and the column start with a capital I, while DriverInstanceSchema uses the key
  // isDriverTemplate. Keep the two spellings apart when moving data between the forms. Being
  // optional, it can tell false from not given.
  std::optional<bool> IsDriverTemplate;
  // The column's comment names three values: one for a single instance, cluster for a cluster and
  // node for a cluster node.
  std::string RunMode;
  // DriverInstance::Query gathers these ids to fetch the users. Null and empty text both mean that
  // there is no user to look up.
  std::optional<std::string> UserId;
  std::optional<bool> Disable;
  // Text in the row, an object in DriverInstanceSchema. Template and AutoReload change form in the
  // same way, so a change of type on one side has to be matched in ToEntity and FromEntity.
  std::optional<std::string> Device;
  std::optional<std::string> Template;
  std::optional<std::string> Distributed;
  std::string AutoReload;
  std::optional<TimePoint> CreateTime;

  static std::string_view TableName() { return "driver_instance"; }
  bool operator==(const DriverInstance&) const = default;

  static constexpr auto Fields() {
    using T = DriverInstance;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;not null;unique;comment:驱动实例唯一标识"),
        json::Field("Name", "name", &T::Name, kOmit, "column:name;not null;unique;comment:驱动实例名称"),
        json::Field("GroupId", "groupId", &T::GroupId, kOmit, "column:groupId;not null;comment:驱动实例组唯一标识"),
        json::Field("DriverType", "driverType", &T::DriverType, kOmit, "column:driverType;not null;comment:驱动类型"),
        json::Field("IsDriverTemplate", "IsDriverTemplate", &T::IsDriverTemplate, kOmit,
                    "column:IsDriverTemplate;comment:是否是驱动模板"),
        json::Field("RunMode", "runMode", &T::RunMode, kOmit,
                    "column:runMode;not null;comment:运行模式(one:单实例,cluster:集群,node:集群节点)"),
        json::Field("UserId", "userId", &T::UserId, kOmit, "column:userId;size:24;comment:用户id"),
        json::Field("Disable", "disable", &T::Disable, kOmit, "column:disable;comment:禁用状态"),
        json::Field("Device", "device", &T::Device, kOmit, "column:device;comment:设备配置"),
        json::Field("Template", "template", &T::Template, kOmit, "column:template;comment:模板配置"),
        json::Field("Distributed", "distributed", &T::Distributed, kOmit,
                    "column:distributed;not null;comment:驱动实例分布"),
        json::Field("AutoReload", "autoReload", &T::AutoReload, kOmit, "column:autoReload;comment:自动重载"),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit,
                    "column:createTime;not null;autoCreateTime;comment:驱动实例创建时间"));
  }
};

// Table driver_instruct: one command record.
struct DriverInstruct {
  std::string ID;
  std::string User;
  std::string Table;
  // The row keeps this as one text, absent when null, where DriverInstructSchema has a list of
  // objects.
  std::optional<std::string> TableData;
  std::optional<std::string> Command;
  std::optional<std::string> Tag;
  std::optional<TimePoint> Time;

  static std::string_view TableName() { return "driver_instruct"; }
  bool operator==(const DriverInstruct&) const = default;

  static constexpr auto Fields() {
    using T = DriverInstruct;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;size:30;not null;unique;comment:唯一标识"),
        json::Field("User", "user", &T::User, kOmit, "column:user;not null;comment:用户ID"),
        json::Field("Table", "table", &T::Table, kOmit, "column:table;comment:表名"),
        json::Field("TableData", "tableData", &T::TableData, kOmit, "column:tableData;comment:工作表数据ID数组"),
        json::Field("Command", "command", &T::Command, kOmit, "column:command;comment:指令数据"),
        json::Field("Tag", "tag", &T::Tag, kOmit, "column:tag;comment:数据点"),
        json::Field("Time", "time", &T::Time, kOmit,
                    "column:time;index:idx_time;not null;autoCreateTime;comment:创建时间"));
  }
};

// Table driver_instruct_relations: which serial number belongs to which command record.
struct DriverInstructRelation {
  std::string ID;
  // Holds the ID of a DriverInstruct row. CreateInstructWithRelation overwrites it with the
  // command's id, while CreateInstructLogRelation stores what the caller set. The key and the
  // column are written in lower case throughout.
  std::string InstructID;
  // Log rows carry a serial number but no command id, so the way from a log row to its command is
  // SerialNo here, then InstructID. The index serves that lookup.
  std::string SerialNo;

  static std::string_view TableName() { return "driver_instruct_relations"; }
  bool operator==(const DriverInstructRelation&) const = default;

  static constexpr auto Fields() {
    using T = DriverInstructRelation;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;size:30;not null;unique;comment:唯一标识"),
        json::Field("InstructID", "instructid", &T::InstructID, kOmit, "column:instructid;not null;comment:驱动指令id"),
        json::Field("SerialNo", "serialNo", &T::SerialNo, kOmit,
                    "column:serialNo;index:idx_serialno;not null;comment:流水号"));
  }
};

// Table driver_instruct_log. PostgreSQL index names are per schema, so this table's indexes carry the table in
// their names; the relation and command-record tables keep the short ones.
struct DriverInstructLog {
  std::string ID;
  std::string Type;
  std::string SerialNo;
  std::string Status;
  std::string Desc;
  // Left empty, the time is filled at insertion through autoCreateTime. A value set here is a
  // point in time, not the text that the API shape carries.
  std::optional<TimePoint> Time;

  static std::string_view TableName() { return "driver_instruct_log"; }
  bool operator==(const DriverInstructLog&) const = default;

  static constexpr auto Fields() {
    using T = DriverInstructLog;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit, "column:id;primaryKey;size:30;not null;unique;comment:唯一标识"),
        json::Field("Type", "type", &T::Type, kOmit, "column:type;not null;comment:类型"),
        json::Field("SerialNo", "serialNo", &T::SerialNo, kOmit,
                    "column:serialNo;index:idx_instruct_log_serialno;not null;comment:流水号"),
        json::Field("Status", "status", &T::Status, kOmit, "column:status;not null;comment:状态"),
        json::Field("Desc", "desc", &T::Desc, kOmit, "column:desc;comment:描述"),
        json::Field("Time", "time", &T::Time, kOmit,
                    "column:time;index:idx_instruct_log_time;not null;autoCreateTime;comment:创建时间"));
  }
};

// Where the row holds plain text for the table and the record, this shape holds a table object and
// a record object. Its Time is text, and the row's DataType has no member of its own here.
struct DriverEventSchema {
  std::string ID;
  std::string Event;
  entitys::Ptr<entitys::TableSchema> Table;
  entitys::Object TableData;
  json::Value Data;  // null: absent
  std::string Time;

  // No column definitions are given, because this shape is exchanged as JSON and is not a table.
  // The keys match the row's for the members that both have.
  static constexpr auto Fields() {
    using T = DriverEventSchema;
    return std::make_tuple(json::Field("ID", "id", &T::ID, kOmit), json::Field("Event", "event", &T::Event, kOmit),
                           json::Field("Table", "table", &T::Table, kOmit),
                           json::Field("TableData", "tableData", &T::TableData, kOmit),
                           json::Field("Data", "data", &T::Data, kOmit), json::Field("Time", "time", &T::Time, kOmit));
  }

  // The conversion can fail, so test err on the Result before taking value().
  [[nodiscard]] Result<DriverEvent> ToEntity() const;
  // Fills this shape from the row; an absent row is an error.
  [[nodiscard]] Error FromEntity(const DriverEvent* row);
};

// The row's UserId becomes the User object here, and its text configurations become objects. State
// and Url have no column, so a round trip through the row loses them.
struct DriverInstanceSchema {
  std::string ID;
  std::string Name;
  std::string GroupId;
  std::string DriverType;
  std::string RunMode;
  std::string State;  // never stored
  // May be null. DriverInstance::Query reads the ID of this object after FromEntity, then replaces
  // the object with the full user or drops it.
  entitys::Ptr<entitys::UserSchema> User;
  // Kept optional in both forms, so that an explicit false is not taken for a missing setting.
  std::optional<bool> Disable;
  std::optional<bool> IsDriverTemplate;
  entitys::Object Device;
  entitys::Object Template;
  std::string CreateTime;
  std::string Url;  // never stored
  entitys::Object AutoReload;
  std::string Distributed;

  static constexpr auto Fields() {
    using T = DriverInstanceSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("Name", "name", &T::Name, kOmit),
        json::Field("GroupId", "groupId", &T::GroupId, kOmit),
        json::Field("DriverType", "driverType", &T::DriverType, kOmit),
        json::Field("RunMode", "runMode", &T::RunMode, kOmit), json::Field("State", "state", &T::State, kOmit),
        json::Field("User", "user", &T::User, kOmit), json::Field("Disable", "disable", &T::Disable, kOmit),
        json::Field("IsDriverTemplate", "isDriverTemplate", &T::IsDriverTemplate, kOmit),
        json::Field("Device", "device", &T::Device, kOmit), json::Field("Template", "template", &T::Template, kOmit),
        json::Field("CreateTime", "createTime", &T::CreateTime, kOmit), json::Field("Url", "url", &T::Url, kOmit),
        json::Field("AutoReload", "autoReload", &T::AutoReload, kOmit),
        json::Field("Distributed", "distributed", &T::Distributed, kOmit));
  }

  // State and Url cannot be carried over, as DriverInstance has no members for them.
  [[nodiscard]] Result<DriverInstance> ToEntity() const;
  // Takes a reference, so there is no absent row to handle. DriverInstance::Query calls this for
  // the rows it found and gives up the whole page on the first error.
  [[nodiscard]] Error FromEntity(const DriverInstance& row);
};

// Text in all its members, with Time as the one that differs in type from the row. It stands
// before DriverInstructSchema because that type holds a vector of it.
struct DriverInstructLogSchema {
  std::string ID;
  std::string Type;
  std::string SerialNo;
  std::string Status;
  std::string Desc;
  std::string Time;

  static constexpr auto Fields() {
    using T = DriverInstructLogSchema;
    return std::make_tuple(json::Field("ID", "id", &T::ID, kOmit), json::Field("Type", "type", &T::Type, kOmit),
                           json::Field("SerialNo", "serialNo", &T::SerialNo, kOmit),
                           json::Field("Status", "status", &T::Status, kOmit),
                           json::Field("Desc", "desc", &T::Desc, kOmit), json::Field("Time", "time", &T::Time, kOmit));
  }

  // Returns the row itself rather than a Result, so there is no err to test, unlike the other
  // shapes here.
  DriverInstructLog ToEntity() const;
  // An absent row leaves the shape as it was.
  void FromEntity(const DriverInstructLog* row);
};

// Gathers what the tables keep apart: the command record together with its log entries, and
// objects in place of the user, table, command and tag texts of the row.
struct DriverInstructSchema {
  std::string ID;
  entitys::Ptr<entitys::UserSchema> User;
  entitys::Ptr<entitys::TableSchema> Table;  // always written, null when absent
  entitys::List<entitys::Object> TableData;
  // The type is written with its namespace because the member has the same name; a bare Command
  // would change its meaning inside the class, which C++ does not allow.
  entitys::Ptr<entity::Command> Command;
  entitys::Ptr<entity::WriteTag> Tag;
  // The command row has no column for these, so whoever needs them must load the log rows
  // separately. An empty list is left out of the JSON.
  std::vector<DriverInstructLogSchema> Logs;
  std::string Time;

  static constexpr auto Fields() {
    using T = DriverInstructSchema;
    return std::make_tuple(
        json::Field("ID", "id", &T::ID, kOmit), json::Field("User", "user", &T::User, kOmit),
        json::Field("Table", "table", &T::Table), json::Field("TableData", "tableData", &T::TableData, kOmit),
        json::Field("Command", "command", &T::Command, kOmit), json::Field("Tag", "tag", &T::Tag, kOmit),
        json::Field("Logs", "logs", &T::Logs, kOmit), json::Field("Time", "time", &T::Time, kOmit));
  }

  // Logs has no place in the returned row, so storing the result does not store the log entries.
  [[nodiscard]] Result<DriverInstruct> ToEntity() const;
  [[nodiscard]] Error FromEntity(const DriverInstruct* row);
};

// RFC 3339 text of a stored time in the local zone.
std::string TimeText(TimePoint t);
inline std::string TimeText(std::chrono::system_clock::time_point t) {
  return TimeText(std::chrono::time_point_cast<TimePoint::duration>(t));
}

}  // namespace dms::entity

namespace dms::json {

// A row's stored time has its JSON form as the RFC 3339 text it is answered with, over the columns' whole range.
template <>
struct Codec<entity::TimePoint> {
  // Goes through TimeText, so a row and an API shape filled by the same function show a time in
  // the same way, in the local zone.
  static Error Encode(Writer& w, const entity::TimePoint& v) {
    w.String(entity::TimeText(v));
    return nullptr;
  }
  // Reports text it cannot take through the returned Error, so v is to be used after a null error.
  static Error Decode(const Value& j, entity::TimePoint& v);
  // A time that is present is written even with kOmit, including a count of zero, which is
  // 1970-01-01 00:00:00 UTC. Absence is expressed by the optional around it, not by a special
  // time.
  static bool IsEmpty(const entity::TimePoint&) { return false; }
};

}  // namespace dms::json

/*
 * Converts driver events, driver instances, instructions and instruction logs between a schema
 * form, with JSON values and times as text, and a row form, with parsed times and nested documents
 * as JSON text. ToEntity builds a fresh row from the schema object; FromEntity fills the schema
 * object from a row. The small parsers and encoders at the top serve both directions, and their
 * errors are mostly wrapped with a code and the name of the field that failed. The conversions
 * share no state, so their order does not matter.
 */
#include "internal/model/entity/entity.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/codes/codes.h"
#include "service/util/timex/micro.h"
#include "service/util/timex/timex.h"

namespace dms::entity {
namespace {

Error Coded(int64_t code, std::string field, std::string msg) {
  return errors::NewResponseWithFieldText(400, std::move(field), code, errors::EmptyData(), std::move(msg));
}

Result<TimePoint> ParseTime(const std::string& text) { return timex::ParseLocalTimeMicros(text); }

// The shortest decimal text that reads back as the same double.
std::string ShortestText(double v) {
  // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so
  // 64 is ample. A whole number loses its point: 3.0 becomes "3", and only the kind stored beside
  // it tells it from an integer.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

Error SyntaxError(std::string_view fn, const std::string& text) {
  return errors::New(std::string(fn) + ": parsing \"" + text + "\": invalid syntax");
}

Result<json::Value> ParseInt(const std::string& text) {
  std::string_view s = text;
  // std::from_chars takes no leading plus, so one is dropped here: "+5" reads as 5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Refuses "", "+", "++5" and a lone "-" before any digits are read.
  if (s.empty() || s.front() == '+' || (s.front() == '-' && s.size() == 1)) return SyntaxError("strconv.Atoi", text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the general check below, which would otherwise report 9223372036854775808, one
  // past the int64 maximum, as a syntax error.
  if (ec == std::errc::result_out_of_range) {
    return errors::New("strconv.Atoi: parsing \"" + text + "\": value out of range");
  }
  // from_chars stops at the first character it cannot use and still reports success, so "12a" is
  // caught only by comparing the end pointer.
  if (ec != std::errc() || end != s.data() + s.size()) return SyntaxError("strconv.Atoi", text);
  return json::Value(v);
}

Result<json::Value> ParseBool(const std::string& text) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return json::Value(true);
  }
  for (const char* f : kFalse) {
    if (text == f) return json::Value(false);
  }
  return SyntaxError("strconv.ParseBool", text);
}

Result<json::Value> ParseFloat(const std::string& text, bool single) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", which JSON has no number for; the finite check refuses
  // them. A number too large for a double, such as "1e999", gets the same syntax error.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return SyntaxError("strconv.ParseFloat", text);
  }
  // Rounds to single precision and widens again, so "0.1" gives about 0.10000000149, the value a
  // float holds.
  if (single) v = static_cast<double>(static_cast<float>(v));
  return json::Value(v);
}

Result<json::Value> ParseJson(const std::string& text, bool want_array) {
  json::Value v;
  if (Error err = json::Unmarshal(text, v)) return err;
  // A JSON null is neither an array nor an object, so it is refused in both modes, unlike in
  // DecodeObject.
  if (want_array ? !v.is_array() : !v.is_object()) {
    return errors::New(std::string("json: cannot unmarshal into value of type ") +
                       (want_array ? "[]interface {}" : "map[string]interface {}"));
  }
  return v;
}

// Encodes a document kept in a text column; an absent one stays absent.
Result<std::optional<std::string>> DocText(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = json::Marshal(v);
  if (text.err) return text.err;
  return std::optional<std::string>(std::move(text.value()));
}

Error DecodeObject(const std::string& text, entitys::Object& out) {
  json::Value v;
  if (Error err = json::Unmarshal(text, v)) return err;
  // Null passes as well as an object. `out` is assigned only after this check, so a failed decode
  // leaves it as it was.
  if (!v.is_null() && !v.is_object())
    return errors::New("json: cannot unmarshal into value of type map[string]interface {}");
  out = entitys::Object(std::move(v));
  return nullptr;
}

}  // namespace

std::string TimeText(TimePoint t) { return timex::FormatRFC3339(t); }

// The first field that fails to convert ends the call with its error, and no row is returned.
Result<DriverEvent> DriverEventSchema::ToEntity() const {
  DriverEvent row;
  if (!ID.empty()) row.ID = ID;
  row.Event = Event;
  if (!Time.empty()) {
    auto t = ParseTime(Time);
    if (t.err) return codes::Wrap(t.err, codes::kEventConvert, "time");
    row.Time = t.value();
  }
  // Only the record's id goes into the row; other keys of the object are dropped. An id that is
  // missing or not a string, such as {"id": 7}, is refused.
  if (TableData.present()) {
    const json::Value& id = TableData.at("id");
    if (!id.is_string()) return Coded(codes::kEventTableDataId, "tableData", "参数中id不存在或非字符串格式");
    row.TableData = id.get<std::string>();
  }
  if (Table && !Table->ID.empty()) row.Table = Table->ID;

  std::string data, kind;
  switch (Data.type()) {
    case json::Value::value_t::string:
      data = Data.get<std::string>();
      kind = "string";
      break;
    case json::Value::value_t::array:
    case json::Value::value_t::object: {
      auto text = json::Marshal(Data);
      if (!text.err) data = std::move(text.value());
      kind = Data.is_array() ? "array" : "object";
      break;
    }
    case json::Value::value_t::number_float:
      data = ShortestText(Data.get<double>());
      kind = "float64";
      break;
    case json::Value::value_t::boolean:
      data = Data.get<bool>() ? "true" : "false";
      kind = "bool";
      break;
    case json::Value::value_t::number_integer:
      data = std::to_string(Data.get<int64_t>());
      kind = "int";
      break;
    default:  // absent, unsigned and anything else: no data
      break;
  }
  // Text and kind are set together or not at all, since FromEntity needs both to rebuild the
  // value. An empty string value therefore stores neither.
  if (!data.empty() && !kind.empty()) {
    row.Data = std::move(data);
    row.DataType = std::move(kind);
  }
  return row;
}

// Fields the row lacks keep what this object already held, so pass a fresh one to get the row's
// content alone.
Error DriverEventSchema::FromEntity(const DriverEvent* row) {
  if (row == nullptr) return Coded(codes::kEventEmpty, "", "数据为空");
  ID = row->ID;
  Event = row->Event;
  if (row->Time) Time = TimeText(*row->Time);
  if (!row->Table.empty()) {
    entitys::TableSchema t;
    t.ID = row->Table;
    Table = std::move(t);
  }
  if (!row->TableData.empty()) {
    TableData = entitys::Object(json::Value{{"id", row->TableData}});
  }
  // The stored kind picks the parser: "42" comes back as a number under "int" but as text under
  // "string".
  if (row->DataType && row->Data) {
    const std::string& kind = *row->DataType;
    const std::string& text = *row->Data;
    Result<json::Value> v;
    if (kind == "int") {
      v = ParseInt(text);
    } else if (kind == "bool") {
      v = ParseBool(text);
    } else if (kind == "array") {
      v = ParseJson(text, true);
    } else if (kind == "object") {
      v = ParseJson(text, false);
    } else if (kind == "string") {
      // Taken as it stands, without JSON decoding, because ToEntity stores strings unquoted.
      v = json::Value(text);
    } else if (kind == "float32") {
      // ToEntity writes only "float64" for fractions, yet rows with this kind can still be read.
      v = ParseFloat(text, true);
    } else if (kind == "float64") {
      v = ParseFloat(text, false);
    } else {
      return Coded(codes::kEventDataType, "tableData", "");
    }
    if (v.err) return codes::Wrap(v.err, codes::kEventConvert, "tableData");
    Data = std::move(v.value());
  }
  return nullptr;
}

Result<DriverInstance> DriverInstanceSchema::ToEntity() const {
  DriverInstance row;
  if (!ID.empty()) row.ID = ID;
  if (!Name.empty()) row.Name = Name;
  if (!GroupId.empty()) row.GroupId = GroupId;
  if (!DriverType.empty()) row.DriverType = DriverType;
  if (!RunMode.empty()) row.RunMode = RunMode;
  // A present user is copied even with an empty ID, whereas an event's table with an empty ID
  // counts as absent.
  if (User) row.UserId = User->ID;
  // An absent distribution is stored as "" so that the NOT NULL column accepts the row.
  row.Distributed = Distributed;
  row.Disable = Disable;
  row.IsDriverTemplate = IsDriverTemplate;
  {
    auto t = DocText(Device.value());
    if (t.err) return codes::Wrap(t.err, codes::kInstanceConvert, "device");
    row.Device = std::move(t.value());
  }
  {
    auto t = DocText(Template.value());
    if (t.err) return codes::Wrap(t.err, codes::kInstanceConvert, "template");
    row.Template = std::move(t.value());
  }
  if (!CreateTime.empty()) {
    auto t = ParseTime(CreateTime);
    if (t.err) return codes::Wrap(t.err, codes::kInstanceConvert, "createTime");
    row.CreateTime = t.value();
  }
  {
    auto t = DocText(AutoReload.value());
    if (t.err) return codes::Wrap(t.err, codes::kInstanceConvert, "autoReload");
    // This column is plain text rather than optional, so a null document leaves the row's default,
    // and FromEntity takes "" as absent.
    if (t.value()) row.AutoReload = std::move(*t.value());
  }
  return row;
}

// On an error the object stays partly filled: the plain fields and the documents decoded before
// the failing one are already written.
Error DriverInstanceSchema::FromEntity(const DriverInstance& row) {
  ID = row.ID;
  Name = row.Name;
  GroupId = row.GroupId;
  DriverType = row.DriverType;
  RunMode = row.RunMode;
  if (row.Disable) Disable = row.Disable;
  if (row.IsDriverTemplate) IsDriverTemplate = row.IsDriverTemplate;
  if (row.Distributed) Distributed = *row.Distributed;
  if (row.Device) {
    if (Error err = DecodeObject(*row.Device, Device)) return codes::Wrap(err, codes::kInstanceConvert, "device");
  }
  if (row.Template) {
    if (Error err = DecodeObject(*row.Template, Template)) return codes::Wrap(err, codes::kInstanceConvert, "template");
  }
  if (!row.AutoReload.empty()) {
    if (Error err = DecodeObject(row.AutoReload, AutoReload))
      return codes::Wrap(err, codes::kInstanceConvert, "autoReload");
  }
  if (row.UserId) {
    entitys::UserSchema u;
    u.ID = *row.UserId;
    User = std::move(u);
  }
  if (row.CreateTime) CreateTime = TimeText(*row.CreateTime);
  return nullptr;
}

Result<DriverInstruct> DriverInstructSchema::ToEntity() const {
  DriverInstruct row;
  if (!ID.empty()) row.ID = ID;
  if (!Time.empty()) {
    auto t = ParseTime(Time);
    if (t.err) return codes::Wrap(t.err, codes::kInstructConvert, "time");
    row.Time = t.value();
  }
  if (User) row.User = User->ID;
  if (Table) row.Table = Table->ID;
  if (Command) {
    auto t = json::Marshal(*Command);
    if (t.err) return codes::Wrap(t.err, codes::kInstructConvert, "command");
    row.Command = std::move(t.value());
  }
  if (Tag) {
    auto t = json::Marshal(*Tag);
    if (t.err) return codes::Wrap(t.err, codes::kInstructConvert, "tag");
    row.Tag = std::move(t.value());
  }
  // Flattens the records to a JSON array of their ids: [{"id":"a"},{"id":"b"}] is stored as
  // ["a","b"]. One bad id refuses the whole instruction.
  if (TableData.present()) {
    std::vector<std::string> ids;
    for (const entitys::Object& m : TableData) {
      const json::Value& id = m.at("id");
      if (!id.is_string()) return Coded(codes::kInstructTableDataId, "tableData", "字段不存在或非字符串格式");
      ids.push_back(id.get<std::string>());
    }
    auto t = json::Marshal(ids);
    if (t.err) return codes::Wrap(t.err, codes::kInstructConvert, "tableData");
    row.TableData = std::move(t.value());
  }
  return row;
}

Error DriverInstructSchema::FromEntity(const DriverInstruct* row) {
  if (row == nullptr) return Coded(codes::kInstructRowEmpty, "", "数据为空");
  ID = row->ID;
  if (row->Time) Time = TimeText(*row->Time);
  if (!row->User.empty()) {
    entitys::UserSchema u;
    u.ID = row->User;
    User = std::move(u);
  }
  if (!row->Table.empty()) {
    entitys::TableSchema t;
    t.ID = row->Table;
    Table = std::move(t);
  }
  if (row->Command) {
    // Decoded into a local first, so that text which fails to decode leaves Command untouched.
    entity::Command c;
    if (Error err = json::Unmarshal(*row->Command, c)) return codes::Wrap(err, codes::kInstructConvert, "command");
    Command = std::move(c);
  }
  if (row->Tag) {
    entity::WriteTag t;
    if (Error err = json::Unmarshal(*row->Tag, t)) return codes::Wrap(err, codes::kInstructConvert, "tag");
    Tag = std::move(t);
  }
  if (row->TableData) {
    std::vector<std::string> ids;
    if (Error err = json::Unmarshal(*row->TableData, ids))
      return codes::Wrap(err, codes::kInstructConvert, "tableData");
    std::vector<entitys::Object> maps;
    // Rebuilds one {"id": ...} object per stored id, in the stored order; whatever else the
    // records held was not kept.
    for (auto& id : ids) maps.emplace_back(json::Value{{"id", std::move(id)}});
    TableData = entitys::List<entitys::Object>(std::move(maps));
  }
  return nullptr;
}

DriverInstructLog DriverInstructLogSchema::ToEntity() const {
  DriverInstructLog row;
  row.ID = ID;
  row.Type = Type;
  row.SerialNo = SerialNo;
  row.Status = Status;
  row.Desc = Desc;
  if (!Time.empty()) {
    auto t = ParseTime(Time);
    // With no error to return, a time that does not parse is dropped and the row goes out without
    // one.
    if (!t.err) row.Time = t.value();
  }
  return row;
}

void DriverInstructLogSchema::FromEntity(const DriverInstructLog* row) {
  // A null row changes nothing and is not reported, unlike in the event and instruction
  // conversions.
  if (row == nullptr) return;
  ID = row->ID;
  Type = row->Type;
  SerialNo = row->SerialNo;
  Status = row->Status;
  Desc = row->Desc;
  if (row->Time) Time = TimeText(*row->Time);
}

}  // namespace dms::entity

namespace dms::json {

// Takes JSON strings only, so null is a type error too. `v` is written only on success.
Error Codec<entity::TimePoint>::Decode(const Value& j, entity::TimePoint& v) {
  if (!j.is_string()) return entitys::detail::TypeError(j, "time");
  Result<entity::TimePoint> t = timex::ParseLocalTimeMicros(j.get<std::string>());
  if (t.err) return t.err;
  v = t.value();
  return nullptr;
}

}  // namespace dms::json

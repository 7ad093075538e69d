// Answer bodies shared by the REST handlers.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::schema {

// The error body of an answer whose error names no field.
struct ErrorItem {
  int64_t Code = 0;
  std::string Message;
  std::string Field;
  std::string Detail;

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Code", "code", &ErrorItem::Code), json::Field("Message", "message", &ErrorItem::Message),
        json::Field("Field", "field", &ErrorItem::Field), json::Field("Detail", "detail", &ErrorItem::Detail));
  }
};

// A status word whose text form is the word itself.
class StatusText {
 public:
  StatusText() = default;
  StatusText(std::string s) : s_(std::move(s)) {}  // NOLINT: a text is a status
  const std::string& String() const { return s_; }
  bool operator==(const StatusText&) const = default;

 private:
  std::string s_;
};

inline const StatusText kOKStatus{"OK"};

struct StatusResult {
  StatusText Status;
  static constexpr auto Fields() { return std::make_tuple(json::Field("Status", "status", &StatusResult::Status)); }
};

struct InsertedIDResult {
  std::string InsertedID;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("InsertedID", "InsertedID", &InsertedIDResult::InsertedID));
  }
};

struct IDResult {
  std::string ID;
  static constexpr auto Fields() { return std::make_tuple(json::Field("ID", "id", &IDResult::ID)); }
};

}  // namespace dms::schema

namespace dms::json {
template <>
struct Codec<schema::StatusText> {
  static Error Encode(Writer& w, const schema::StatusText& v) {
    w.String(v.String());
    return nullptr;
  }
  static Error Decode(const Value& j, schema::StatusText& v) {
    if (!j.is_string()) return errors::Plain("json: cannot unmarshal into StatusText");
    v = schema::StatusText(j.get<std::string>());
    return nullptr;
  }
  static bool IsEmpty(const schema::StatusText& v) { return v.String().empty(); }
};
}  // namespace dms::json

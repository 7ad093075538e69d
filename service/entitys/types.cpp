/*
 * Keeps a wrapped JSON value either null or an object, and decodes into that form. Null becomes
 * absent, an object replaces the old value, and other kinds return a type error that leaves the
 * target unchanged.
 */
#include "service/entitys/types.h"

#include <fmt/format.h>

namespace dms::entitys {

Object::Object(json::Value v) {
  if (v.is_object()) v_ = std::move(v);
}

json::Value& Object::mutable_value() {
  if (v_.is_null()) v_ = json::Value::object();
  return v_;
}

const json::Value& Object::at(std::string_view key) const {
  // Static, so the returned reference stays valid after the call; a lookup of a missing key
  // inserts nothing.
  static const json::Value null;
  if (!v_.is_object()) return null;
  auto it = v_.find(key);
  return it == v_.end() ? null : *it;
}

namespace detail {

Error TypeError(const json::Value& j, std::string_view type) {
  std::string kind;
  if (j.is_boolean()) {
    kind = "bool";
  } else if (j.is_number()) {
    // Numbers include their text, so 5 gives "number 5".
    kind = "number " + j.dump();
  } else if (j.is_string()) {
    kind = "string";
  } else if (j.is_array()) {
    kind = "array";
  } else {
    kind = "object";
  }
  return errors::Plain(fmt::format("json: cannot unmarshal {} into value of type {}", kind, type));
}

}  // namespace detail

}  // namespace dms::entitys

namespace dms::json {

Error Codec<entitys::Object>::Decode(const Value& j, entitys::Object& v) {
  if (j.is_null()) {
    v.reset();
    return nullptr;
  }
  if (!j.is_object()) return entitys::detail::TypeError(j, "map[string]value");
  v = entitys::Object(json::detail::WithDoubles(j));
  return nullptr;
}

}  // namespace dms::json

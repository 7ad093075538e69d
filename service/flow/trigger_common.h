// Pieces the two triggers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/entitys/flow.h"
#include "service/json/json.h"
#include "service/util/timex/timex.h"

namespace dms::flow::detail {

// Whole seconds since the epoch, rounded down.
inline int64_t unixSeconds(timex::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The member `key` of an object when it is of the wanted kind, else nullptr.
inline const json::Value* objectAt(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}
inline const std::string* textAt(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The published node list as the flow configuration: null when absent.
inline json::Value publishedConfig(const entitys::FlowSchema& f) {
  if (!f.PublishFlow.present()) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& n : f.PublishFlow.items()) list.push_back(n);
  return list;
}

inline json::Value recordRef(const json::Value& id, const std::string& tableName) {
  json::Value r = json::Value::object();
  r["id"] = id;
  r["_tableName"] = tableName;
  return r;
}

}  // namespace dms::flow::detail

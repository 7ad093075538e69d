// Pieces the two triggers share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/entitys/flow.h"
#include "service/interfaces/interfaces.h"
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

// Why a flow does not start now, for the trigger's own log line.
enum class Skip {
  kUnreleased,        // status is not "published"
  kInvalid,           // marked invalid
  kDisabled,          // disabled
  kUnpublished,       // no published node list
  kRecycled,          // in the recycle bin
  kBadStart,          // start time unreadable (detail: the parse error)
  kNotStarted,        // before its start time
  kBadEnd,            // end time unreadable (detail: the parse error)
  kEnded,             // at or past its end time: it is marked invalid next
  kInvalidateFailed,  // marking it invalid failed (detail: the error); follows kEnded
};
using SkipNote = std::function<void(Skip, std::string_view detail)>;

// Whether flow `f` may start now: released, valid, enabled, published, not recycled and inside its time range. A
// flow past its end is marked invalid in the data service. Every refusal is told to `note`.
bool Eligible(const Context& ctx, interfaces::DataAquisitionClient& dataClient, const std::string& project,
              const entitys::FlowSchema& f, const SkipNote& note);

}  // namespace dms::flow::detail

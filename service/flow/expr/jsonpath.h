// Dotted paths into a JSON document: keys separated by ".", each matched exactly as written (the first member of
// that name wins; "#" and "#$" are ordinary characters), a run of digits selecting an element of an array. The
// found value comes back in three forms: native, text and its JSON type.
#pragma once

#include <string>
#include <string_view>

#include "service/json/json.h"

namespace dms::flow::expr {

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

struct PathResult {
  bool exists = false;
  json::Value value;  // native: objects map, arrays list, numbers double, null nothing
  // The text of a string; the number or boolean as written; empty for null; an object's or array's JSON text
  // exactly as written in the document.
  std::string text;
  JsonType type = JsonType::kNull;
};

// An empty path, a malformed document or a path through a non-container finds nothing.
PathResult Lookup(std::string_view doc, std::string_view path);

}  // namespace dms::flow::expr

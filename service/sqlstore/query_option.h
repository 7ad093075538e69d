// The query record of every list request and store query. Maps keep their entries in document order (or in the
// order a program put them in), which is the order of select lists, ORDER BY terms, groups and conditions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::sqlstore {

struct QueryOption {
  std::optional<int64_t> Limit;     // absent: no limit; 0 is a real limit
  std::optional<int64_t> Skip;      // used only together with Limit
  json::Value Sort;                 // column -> 1 ascending, -1 descending
  json::Value Filter;               // the filter document
  std::optional<bool> WithCount;    // also count the matching rows
  json::Value Project;              // the columns to return, by key
  json::Value GroupBy;              // group definitions by alias
  json::Value GroupFields;          // aggregate definitions by alias
  std::optional<bool> WithoutBody;  // only count
  std::optional<bool> WithTags;     // carried, never read
  json::Value Distinct;             // carried, never read
  // The list operation's working copy of Project; never part of the JSON form.
  json::Value project;
};

// Whether a map value (null, or an object) holds entries.
inline bool HasEntries(const json::Value& m) { return m.is_object() && !m.empty(); }

// Select expressions that grouping puts into the projection are marked by their value, so the page step writes
// their keys as they stand.
json::Value ExpressionMark();
bool IsExpressionMark(const json::Value& v);
// Adds `expr` to the projection (created when absent) as a select expression.
void AddSelectExpression(json::Value& project, const std::string& expr);

}  // namespace dms::sqlstore

namespace dms::json {

// Keys in the order of the record; absent optionals and absent or empty maps are left out; `project` is never
// written. limit, skip and the sort values must be JSON integers.
template <>
struct Codec<sqlstore::QueryOption> {
  static Error Encode(Writer& w, const sqlstore::QueryOption& o);
  static Error Decode(const Value& j, sqlstore::QueryOption& o);
};

}  // namespace dms::json

// Filter documents as WHERE conditions. Keys become quoted identifiers and values bound parameters; no text of the
// document is ever written into the statement as it stands.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/entitys/column.h"
#include "service/json/json.h"
#include "service/sqlstore/db/sql.h"
#include "service/sqlstore/query_option.h"

namespace dms::sqlstore {

class Store;

// The column descriptions of a table described by the platform (column name to descriptor).
using ColumnMap = std::map<std::string, entitys::ExcelColNameTypeExt>;

// Entries that produced no condition because their value had the wrong type (an `$in` over a text, an empty
// `$regex`, a group that is neither list nor map ...). Reads select more rows for them; writes refuse them.
struct FilterReport {
  std::vector<std::string> dropped;  // "key" or "key.$op"
};

// The default text form of a value: texts as they are, integers in decimal, doubles in the shortest form that
// reads back the same with an exponent below 1e-4 and from 1e6 on ("1e+06", "1e-05", "2.5"), true/false, "<nil>"
// for null, times as "YYYY-MM-DD HH:MM:SS" local time, lists and maps as JSON.
std::string DefaultText(const json::Value& v);
// As DefaultText, but whole doubles below 1e21 in plain decimal ("1000000"), as JSON documents store them.
std::string JsonText(const json::Value& v);

// Whether the value is a time value (see db::TimeValue).
bool IsTimeValue(const json::Value& v);
// A filter value as a bound parameter: time values as times, lists and maps as their JSON text.
db::Param FilterParam(const json::Value& v);

// Converts relative times (fourteen time-field names only), then adds the condition of every filter entry.
void queryFilter(const Store& s, db::Query& stmt, QueryOption* option, FilterReport* report = nullptr);
// Converts relative times of the table's time columns first, then runs queryFilter.
void queryFilterTable(const Store& s, db::Query& stmt, QueryOption* option, const ColumnMap& columns,
                      FilterReport* report = nullptr);

// The condition of one entry: `column` is the column it speaks of, `key` the entry's key.
void Operator(const Store& s, db::Cond& where, std::string_view column, std::string_view key, const json::Value& value,
              FilterReport* report = nullptr);
// `$or` and `$and` groups.
void Or(const Store& s, db::Cond& where, const json::Value& value, FilterReport* report = nullptr);
void Where(const Store& s, db::Cond& where, const json::Value& value, FilterReport* report = nullptr);

// The SQL that reads a JSON value at a dotted name (column.path.to.value); a name without a point as it stands.
std::string JsonFilter(db::Dialect d, std::string_view name);

}  // namespace dms::sqlstore

// Value-to-text helpers, and the conversion of relative time values in store filters into start/end ranges.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/json/json.h"
#include "service/util/reltime/reltime.h"
#include "service/util/timex/micro.h"

namespace dms::formatx {

using Time = reltime::Time;

// ---- Value-to-text --------------------------------------------------------------------------------------------

// Built-in scalars by their exact type: signed and unsigned integers of 8 to 64 bits in decimal; float and double
// widened to double, in the shortest plain decimal that reads back the same ("NaN", "+Inf", "-Inf" for the special
// values); bool as "true"/"false"; std::string, std::string_view and const char* as they are. An untyped
// json::Value held in the std::any goes by its dynamic type. Every other type (enums, named wrappers, pointers,
// containers, records, time points) and an empty std::any give the empty text.
std::string InterfaceTypeToString(const std::any& t);
// An untyped value: numbers, booleans and texts as above; null, arrays, objects and binaries give "".
std::string InterfaceTypeToString(const json::Value& t);

// Each element through InterfaceTypeToString, in order; an element whose text is empty is dropped unless the
// element itself is the empty text.
std::vector<std::string> InterfaceListToStringList(const std::vector<std::any>& params);
// The elements of an array value (anything else counts as an empty list).
std::vector<std::string> InterfaceListToStringList(const json::Value& params);

// ---- Time values in filter documents ----------------------------------------------------------------------------
//
// A filter document is a json::Value. Texts stay texts; a time value is a binary json::Value with the subtype
// kTimeValueSubtype holding the instant's seconds since the Unix epoch (8 bytes) and its nanoseconds within that
// second (4 bytes), big-endian: any instant of the time columns' years 0000 to 9999, and more. It is neither a
// text, a number nor a map, so no filter walk ever reads it as one. The store binds it as a time
// (GetTimeValueMicros), compared through the column's "YYYY-MM-DD HH:MM:SS" local form.

inline constexpr std::uint8_t kTimeValueSubtype = 0x74;

json::Value TimeValue(Time t);
json::Value TimeValue(timex::MicroTime t);
// The instant of a time value; nullopt for any other value. As a nanosecond time point it is clamped to that
// type's years 1677 to 2262; the microsecond form is exact over the columns' range.
std::optional<Time> GetTimeValue(const json::Value& v);
std::optional<timex::MicroTime> GetTimeValueMicros(const json::Value& v);

// ---- Relative time values ---------------------------------------------------------------------------------------

// kTime: ends and timestamps become time values, and "now" expressions are not recognised.
// kText: ends and timestamps become "YYYY-MM-DD HH:MM:SS" local texts, except the fixed words' ends, which are
// time values in both forms.
enum class Form { kTime, kText };

// Converts one text with the reference instant `now`. nullopt: the text stays as it is (a count that is not a
// signed 64-bit integer, logged as "时间周期转数字失败:%s", or a text that is no timestamp). Otherwise the value to
// store in its place: a range map {"$gte": start, "$lt": end} (two nulls when the unit is not recognised), null
// (the empty text, and "now" expressions of an unusable shape), or a single time value or text (a timestamp).
std::optional<json::Value> FormatDynamicTimeValue(std::string_view value, Time now, Form form);

// Converts every text entry of one operator map in place, in the time form; other entries, and a value that is
// not a map, stay as they are. No key is added or removed.
void FormatDynamicTimeLoopMap(json::Value& m, Time now);
void FormatDynamicTimeLoopMap(json::Value& m);  // reads the clock once

// The column descriptions of one table as the filter walk sees them: the `Format` of the column named `name`, or
// nullopt when the table has no such column. An empty function is an empty column map.
using ColumnFormatLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// A map from column name to a column description with a text member `Format` (the table's column map).
template <class M>
concept ColumnMap = requires(const M& m, const std::string& k) {
  { m.find(k)->second.Format } -> std::convertible_to<std::string_view>;
  m.end();
};

// Rewrites the relative time values and timestamp texts of the filter's time columns and time fields in place:
// the top-level keys, the maps of a top-level "$or" list and the maps of "$and" lists inside those. Every value
// of one call is converted against the one `now`. A key the column map holds is a time column when its `Format`
// is not empty (and is never converted when it is empty); any other key is converted only when it is one of the
// fixed time-field names ("createTime", "updateTime", ...). Values are replaced in place; no key is added or
// removed and no list is changed. Count errors are logged; nothing is reported to the caller.
void FormatDynamicTimeRangeMap(json::Value& filterMap, const ColumnFormatLookup& excelColNameTypeExtMap, Time now);
void FormatDynamicTimeRangeMap(json::Value& filterMap, const ColumnFormatLookup& excelColNameTypeExtMap);
void FormatDynamicTimeRangeMap(json::Value& filterMap);  // an empty column map

template <ColumnMap M>
ColumnFormatLookup ColumnFormats(const M& excelColNameTypeExtMap) {
  return [&excelColNameTypeExtMap](std::string_view name) -> std::optional<std::string_view> {
    auto it = excelColNameTypeExtMap.find(std::string(name));
    if (it == excelColNameTypeExtMap.end()) return std::nullopt;
    return std::string_view(it->second.Format);
  };
}
template <ColumnMap M>
void FormatDynamicTimeRangeMap(json::Value& filterMap, const M& excelColNameTypeExtMap, Time now) {
  FormatDynamicTimeRangeMap(filterMap, ColumnFormats(excelColNameTypeExtMap), now);
}
template <ColumnMap M>
void FormatDynamicTimeRangeMap(json::Value& filterMap, const M& excelColNameTypeExtMap) {
  FormatDynamicTimeRangeMap(filterMap, ColumnFormats(excelColNameTypeExtMap));
}

}  // namespace dms::formatx

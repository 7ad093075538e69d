// Values bound to statements, and time values carried inside untyped JSON trees (query filters).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::sqlstore::db {

// Microseconds, the columns' precision, over their whole range of years (0000 to 9999).
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// One bound parameter. Times are sent as local "YYYY-MM-DD HH:MM:SS[.ffffff]" text, as the columns' time form.
using Param = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Time>;

// The current time at the columns' precision.
inline Time Now() { return std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now()); }

// Local time text "YYYY-MM-DD HH:MM:SS", with ".ffffff" when the time has a fraction and `fraction` is set.
std::string FormatTime(Time t, bool fraction = true);
// RFC 3339 in local time with the zone offset ("2006-01-02T15:04:05.123+08:00"), as times go out in JSON.
std::string FormatRFC3339(Time t);
// Reads the database's time text (date, date and time, optional fraction, optional zone offset or "Z"). Without a
// zone the text is local time.
std::optional<Time> ParseTime(std::string_view text);

// Time values inside a json::Value: the one encoding of the relative-time converter (formatx), so that filters,
// converted filters and encoded query options all read the same times.
json::Value TimeValue(Time t);
bool IsTime(const json::Value& v);
std::optional<Time> GetTime(const json::Value& v);

// The JSON text of a value as JSON columns store it: the program's codec (plain decimals, keys in stored order), so
// that what the store writes compares with the codec's texts. Values the codec cannot write (NaN, binaries) fall
// back to the library's dump.
std::string JsonColumnText(const json::Value& v);

// An untyped value as a parameter: objects and lists go as their JSON text.
Param ParamFromJson(const json::Value& v);

// A double as parameter text: whole numbers in plain decimal ("10000000000000000", not "1e+16", which integer
// columns refuse), others in the shortest form that reads back the same.
std::string DoubleParamText(double d);

// A PostgreSQL array literal of the values ("{\"a\",\"b\",NULL}"), sent as one parameter in place of a list.
std::string PostgresArrayText(const std::vector<Param>& list);

// The parameter as the statement log and tests show it, and as the PostgreSQL connection sends it (SQL NULL is
// sent apart, never as this text).
std::string ParamText(const Param& p);

}  // namespace dms::sqlstore::db

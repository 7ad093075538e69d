// The conversion of one relative time text of a flow's record filter: the fixed words, the counted and current
// forms with "前", "后" and "当前", the "now" expressions and literal timestamps.
#pragma once

#include <optional>
#include <string_view>

#include "service/json/json.h"
#include "service/util/reltime/reltime.h"

namespace dms::flow {

// Converts one text with the walk's reference instant `now`. The outcome is the value to store in its place:
// a range map {"$gte": start, "$lt": end} of two "YYYY-MM-DD HH:MM:SS" local texts (two empty texts when the
// form names no recognised unit), or a text (the time text of a timestamp, or "" for the empty text and for
// "now" expressions of an unusable shape). nullopt: the value stays unchanged (a text that is no timestamp, or a
// count that is not a signed 64-bit integer, logged as "流程(%s)时间周期转数字失败:%s" with flowID for the
// Chinese forms and as "时间周期转数字失败:%s" for the "now" expressions). Never writes a null.
std::optional<json::Value> formatDynamicTimeValue(std::string_view value, reltime::Time now, std::string_view flowID);

}  // namespace dms::flow

/*
 * Turns the reading that reltime::ReadValue makes of one text into the JSON to store. The parsing
 * is left to ReadValue; the switch maps each kind to a range map, a text or nullopt, and logs a
 * count that failed to convert.
 */
#include "service/flow/reltime_value.h"

#include <string>

#include "service/logger/logger.h"

namespace dms::flow {
namespace {

// The range is half-open: `start` belongs to it and `end` does not, so adjoining ranges share no
// instant.
json::Value rangeMap(std::string start, std::string end) {
  json::Value m = json::Value::object();
  m["$gte"] = std::move(start);
  m["$lt"] = std::move(end);
  return m;
}

}  // namespace

std::optional<json::Value> formatDynamicTimeValue(std::string_view value, reltime::Time now, std::string_view flowID) {
  using Kind = reltime::Reading::Kind;
  const reltime::Reading r = reltime::ReadValue(value, now, true);
  switch (r.kind) {
    case Kind::kFixedWord:
    case Kind::kRange:
      return rangeMap(reltime::TimeText(r.range.start), reltime::TimeText(r.range.end));
    case Kind::kUnknownUnit:
      return rangeMap("", "");
    case Kind::kEmpty:
    case Kind::kMalformed:
      return json::Value("");
    case Kind::kCountError:
      if (r.nowExpression) {
        logger::Errorf("时间周期转数字失败:%s", r.countError);
      } else {
        logger::Errorf("流程(%s)时间周期转数字失败:%s", std::string(flowID), r.countError);
      }
      return std::nullopt;
    case Kind::kLiteral:
      return json::Value(r.literalText);
    case Kind::kNotTime:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace dms::flow

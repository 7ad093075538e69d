#include <array>

#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace dms::formatx {
namespace {

using Kind = reltime::Reading::Kind;

constexpr std::array<std::string_view, 14> kTimeFields = {
    "time",       "endTime",    "startTime",   "printTime",   "createTime",  "exportTime",  "handleTime",
    "modifyTime", "updateTime", "confirmTime", "connectTime", "processTime", "timeoutTime", "createTime_default"};

bool isTimeField(std::string_view key) {
  for (auto f : kTimeFields)
    if (f == key) return true;
  return false;
}

json::Value rangeMap(json::Value start, json::Value end) {
  json::Value m = json::Value::object();
  m["$gte"] = std::move(start);
  m["$lt"] = std::move(end);
  return m;
}

json::Value point(Time t, bool asTimeValue) { return asTimeValue ? TimeValue(t) : json::Value(reltime::TimeText(t)); }

void convertEntry(json::Value& v, Time now, Form form) {
  // Copy the outcome out before overwriting the text it was read from.
  if (auto out = FormatDynamicTimeValue(v.get_ref<const std::string&>(), now, form)) v = std::move(*out);
}

enum class KeyKind { kNone, kColumn, kField };

KeyKind keyKind(const std::string& key, const ColumnFormatLookup& columns) {
  if (columns) {
    if (auto format = columns(key)) return format->empty() ? KeyKind::kNone : KeyKind::kColumn;
  }
  return isTimeField(key) ? KeyKind::kField : KeyKind::kNone;
}

// One key of a map at level 1, 2 or 3. An operator map is converted entry by entry in the text form for a time
// column at levels 1 and 2 and for a time field at level 3; otherwise it goes through the time form.
void handleKey(const std::string& key, json::Value& value, int level, const ColumnFormatLookup& columns, Time now) {
  const KeyKind kind = keyKind(key, columns);
  if (kind == KeyKind::kNone) return;
  if (value.is_string()) {
    convertEntry(value, now, Form::kText);
  } else if (value.is_object()) {
    const bool inWalk = (kind == KeyKind::kColumn) == (level < 3);
    if (!inWalk) {
      FormatDynamicTimeLoopMap(value, now);
      return;
    }
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it->is_string()) convertEntry(*it, now, Form::kText);
  }
}

}  // namespace

std::optional<json::Value> FormatDynamicTimeValue(std::string_view value, Time now, Form form) {
  const bool text = form == Form::kText;
  const reltime::Reading r = reltime::ReadValue(value, now, text);
  switch (r.kind) {
    case Kind::kFixedWord:
      return rangeMap(TimeValue(r.range.start), TimeValue(r.range.end));
    case Kind::kRange:
      return rangeMap(point(r.range.start, !text), point(r.range.end, !text));
    case Kind::kUnknownUnit:
      return rangeMap(nullptr, nullptr);
    case Kind::kEmpty:
    case Kind::kMalformed:
      return json::Value(nullptr);
    case Kind::kCountError:
      logger::Errorf("时间周期转数字失败:%s", r.countError);
      return std::nullopt;
    case Kind::kLiteral:
      if (text) return json::Value(r.literalText);
      // The literal's own reading is clamped to a nanosecond time point's years; read it again to the
      // microsecond, exact for every four-digit year.
      if (auto exact = timex::ParseLocalTimeMicros(value); !exact.err) return TimeValue(exact.value());
      return TimeValue(r.literal);
    case Kind::kNotTime:
      return std::nullopt;
  }
  return std::nullopt;
}

void FormatDynamicTimeLoopMap(json::Value& m, Time now) {
  if (!m.is_object()) return;
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it->is_string()) convertEntry(*it, now, Form::kTime);
}

void FormatDynamicTimeLoopMap(json::Value& m) { FormatDynamicTimeLoopMap(m, timex::Now()); }

void FormatDynamicTimeRangeMap(json::Value& filterMap, const ColumnFormatLookup& excelColNameTypeExtMap, Time now) {
  if (!filterMap.is_object()) return;
  const auto& columns = excelColNameTypeExtMap;
  // Only existing values are replaced, so the iterators of the map being walked stay valid.
  for (auto it = filterMap.begin(); it != filterMap.end(); ++it) {
    handleKey(it.key(), it.value(), 1, columns, now);
    if (it.key() != "$or" || !it->is_array()) continue;
    for (auto& element : *it) {
      if (!element.is_object()) continue;
      for (auto jt = element.begin(); jt != element.end(); ++jt) {
        if (jt.key() != "$and") {
          handleKey(jt.key(), jt.value(), 2, columns, now);
          continue;
        }
        if (!jt->is_array()) continue;
        for (auto& inner : *jt) {
          if (!inner.is_object()) continue;
          for (auto kt = inner.begin(); kt != inner.end(); ++kt) handleKey(kt.key(), kt.value(), 3, columns, now);
        }
      }
    }
  }
}

void FormatDynamicTimeRangeMap(json::Value& filterMap, const ColumnFormatLookup& excelColNameTypeExtMap) {
  FormatDynamicTimeRangeMap(filterMap, excelColNameTypeExtMap, timex::Now());
}

void FormatDynamicTimeRangeMap(json::Value& filterMap) { FormatDynamicTimeRangeMap(filterMap, nullptr, timex::Now()); }

}  // namespace dms::formatx

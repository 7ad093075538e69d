// Feeds arbitrary bytes to both relative-time converters, as single values and inside filter documents.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "service/flow/reltime_value.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "service/util/reltime/reltime.h"

namespace {

struct Column {
  std::string Format;
};

// A range read with a positive count (or none: the current unit, a fixed word) never ends before it starts. With
// a count of zero a from-now range runs from now to now's whole second, so it may end by that fraction early.
void CheckOrdered(std::string_view text, dms::reltime::Time now, bool withNow) {
  using dms::reltime::Reading;
  const Reading r = dms::reltime::ReadValue(text, now, withNow);
  if (r.kind != Reading::Kind::kRange && r.kind != Reading::Kind::kFixedWord) return;
  const bool counted = r.kind == Reading::Kind::kRange && r.mode != dms::reltime::Mode::kCurrent;
  if (counted && r.count < 0) return;
  const auto earliest =
      counted && r.count == 0 ? std::chrono::floor<std::chrono::seconds>(r.range.start) : r.range.start;
  if (r.range.end < earliest) {
    std::fprintf(stderr, "range ends before it starts: \"%.*s\" (now expressions %s)\n", static_cast<int>(text.size()),
                 text.data(), withNow ? "on" : "off");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dms;
  // Count errors are expected here; writing them would only slow the run down.
  logger::SetLevel(1);
  if (size == 0) return 0;
  // The first byte moves the reference instant over about 350 years around 2024, so calendar edges get hit.
  const auto now = dms::timex::Date(2024, 5, 15, 10, 20, 30, 400000000) +
                   std::chrono::hours(24) * (static_cast<int64_t>(data[0]) - 128) * 500 +
                   std::chrono::seconds(data[0] * 3607);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  CheckOrdered(text, now, true);
  CheckOrdered(text, now, false);
  (void)formatx::FormatDynamicTimeValue(text, now, formatx::Form::kText);
  (void)formatx::FormatDynamicTimeValue(text, now, formatx::Form::kTime);
  (void)flow::formatDynamicTimeValue(text, now, "fuzz");

  const std::string value(text);
  json::Value filter = {
      {"createTime", value},
      {"x", {{"$gte", value}, {"$lt", 5}}},
      {"$or", json::Value::array(
                  {{{"time", {{"$eq", value}}},
                    {"$and", json::Value::array({{{"x", {{"$ne", value}}}, {"endTime", {{"$gte", value}}}}})}}})}};
  const std::map<std::string, Column> columns{{"x", {"date"}}};
  formatx::FormatDynamicTimeRangeMap(filter, columns, now);
  formatx::FormatDynamicTimeRangeMap(filter, std::map<std::string, Column>{}, now);

  // The input itself as a filter document, when it is one.
  json::Value doc = json::Value::parse(text, nullptr, false);
  if (doc.is_object()) {
    formatx::FormatDynamicTimeRangeMap(doc, columns, now);
    formatx::FormatDynamicTimeRangeMap(doc, std::map<std::string, Column>{}, now);
  }
  return 0;
}

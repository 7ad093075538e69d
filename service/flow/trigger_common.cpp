/*
 * Decides whether a flow may start now. Eligible tests the state flags first and the time window
 * last, and stops at the first test that fails, passing the reason to `note`.
 */
#include "service/flow/trigger_common.h"

#include "service/logger/logger.h"

namespace dms::flow::detail {

bool Eligible(const Context& ctx, interfaces::DataAquisitionClient& dataClient, const std::string& project,
              const entitys::FlowSchema& f, const SkipNote& note) {
  auto skip = [&](Skip why, std::string_view detail = {}) {
    note(why, detail);
    return false;
  };
  if (f.Status != "published") return skip(Skip::kUnreleased);
  // An unset flag counts as false.
  if (f.Invalid.value_or(false)) return skip(Skip::kInvalid);
  if (f.Disable.value_or(false)) return skip(Skip::kDisabled);
  if (f.PublishFlow.empty()) return skip(Skip::kUnpublished);
  if (f.IsDelete.value_or(false)) return skip(Skip::kRecycled);
  // Both bounds are tested against this one reading. With a window from 10:00:00 to 11:00:00, a
  // flow may start at 10:00:00 but no longer at 11:00:00.
  const int64_t now = unixSeconds(timex::Now());
  if (!f.StartTime.empty()) {
    auto start = timex::ParseLocalTime(f.StartTime);
    if (start.err) return skip(Skip::kBadStart, start.err.Text());
    if (now < unixSeconds(start.value())) return skip(Skip::kNotStarted);
  }
  if (!f.EndTime.empty()) {
    auto end = timex::ParseLocalTime(f.EndTime);
    if (end.err) return skip(Skip::kBadEnd, end.err.Text());
    if (now >= unixSeconds(end.value())) {
      // Calls `note` directly because a second note may follow: a failed update is reported too,
      // and the answer stays false either way.
      note(Skip::kEnded, {});
      json::Value result;
      if (Error err =
              dataClient.Update(ctx, "flow", project, f.ID, json::Value::object({{"invalid", true}}), &result)) {
        note(Skip::kInvalidateFailed, err.Text());
      }
      return false;
    }
  }
  return true;
}

}  // namespace dms::flow::detail

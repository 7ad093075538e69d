/*
 * Starts the flows of a project that wait for a given driver event. The event's ids are checked
 * first, then the project's flows of this type and the event's record are read through the caches,
 * and a failure up to there ends the whole call. After that each flow is judged by itself: whether
 * it may start now, whether its settings name the event's record or table, and whether they name
 * the event. A flow that passes is started with a payload built from the event; one that does not
 * is passed over and the loop goes on.
 */
#include "service/cache/flow/flow.h"
#include "service/cache/table_data/table_data.h"
#include "service/flow/trigger.h"
#include "service/flow/trigger_common.h"
#include "service/logger/logger.h"

namespace dms::flow {
namespace {

using detail::objectAt;
using detail::textAt;

// Up to 10^12 the time is seconds, above it milliseconds; no time is now. Worked out in seconds, so that no time
// wraps round; one outside the years 0000 to 9999 counts as none.
std::string eventTimeText(const std::optional<int64_t>& t) {
  if (t) {
    // 1700000000 is taken as seconds as it stands, while 1700000000000 is above the bound and
    // becomes 1700000000.
    const int64_t secs = *t <= 1000000000000LL ? *t : *t / 1000;
    if (timex::InTextRange(secs)) return timex::FormatDateTimeAt(secs);
    logger::Warnf("驱动事件时间 %d 超出0000至9999年,按未给出时间处理", *t);
  }
  return timex::FormatDateTime(timex::Now());
}

// The driver-event trigger's lines for a flow that does not start.
void noteEventSkip(detail::Skip why, const std::string& project, const std::string& id, std::string_view detail) {
  using detail::Skip;
  switch (why) {
    case Skip::kUnreleased:
      return logger::Warnf("流程(%s)未发版", id);
    case Skip::kInvalid:
      return logger::Infof("项目[%s]流程[%s]已经失效", project, id);
    case Skip::kDisabled:
      return logger::Infof("项目[%s]流程[%s]已经被禁用", project, id);
    case Skip::kUnpublished:
      return logger::Infof("流程[%s]未发布", id);
    case Skip::kRecycled:
      return logger::Warnf("流程(%s)已经被回收", id);
    case Skip::kBadStart:
      return logger::Errorf("开始时间范围字段值格式错误:%s", detail);
    case Skip::kNotStarted:
      return logger::Debugf("流程[%s]的定时任务开始时间未到,不执行", id);
    case Skip::kBadEnd:
      return logger::Errorf("时间范围字段值格式错误:%s", detail);
    case Skip::kEnded:
      return logger::Debugf("流程[%s]的定时任务结束时间已到，不执行", id);
    case Skip::kInvalidateFailed:
      return logger::Errorf("失效流程[%s]失败:%s", id, detail);
  }
}

}  // namespace

Error Triggers::TriggerExecDriverEvent(const Context& ctx, const std::string& project,
                                       const entitys::DriverEvent& event) const {
  redisdb::Client& cli = cli_;
  interfaces::DataAquisitionClient& dataClient = data_;
  if (event.Table.empty()) return errors::Plain("表id为空");
  if (event.ID.empty()) return errors::Plain("设备id为空");
  if (event.EventID.empty()) return errors::Plain("事件id为空");

  auto flows = cache::flow::GetByType(ctx, caches_->FlowTypes, dataClient, project, "驱动事件", opts_.QueryTimeout);
  if (flows.err) return errors::Plain(errors::Sprintf("获取驱动事件流程失败: %s", flows.err.Text()));

  // Only that the record can be read matters here.
  auto record = cache::table_data::Get(ctx, caches_->Records, cli, dataClient, project, event.Table, event.ID);
  // An unreadable record ends the call for the flows that match by table alone too.
  if (record.err) {
    return errors::Plain(errors::Sprintf("获取当前表[%s]资产[%s]失败:%s", event.Table, event.ID, record.err.Text()));
  }

  Error first;  // the first flow whose own settings ended its test
  for (const auto& f : *flows.value()) {
    // An ended flow that cannot be marked invalid reaches this callback twice, first with kEnded
    // and then with kInvalidateFailed.
    if (!detail::Eligible(ctx, dataClient, project, f, [&](detail::Skip why, std::string_view detail) {
          noteEventSkip(why, project, f.ID, detail);
        })) {
      continue;
    }
    logger::Debugf("开始分析流程");

    const json::Value& settings = f.Settings.value();
    bool matches;
    // A tableData object decides alone: if its id is missing or differs from the event's record,
    // the flow does not match, even when its table setting names the event's table. The table is
    // looked at only without such an object.
    if (const json::Value* rec = objectAt(settings, "tableData")) {
      const std::string* id = textAt(*rec, "id");
      matches = id != nullptr && *id == event.ID;
    } else {
      const json::Value* table = objectAt(settings, "table");
      const std::string* id = table != nullptr ? textAt(*table, "id") : nullptr;
      matches = id != nullptr && *id == event.Table;
    }
    if (!matches) {
      logger::Infof("非事件触发资产或模型");
      continue;
    }

    std::string when = eventTimeText(event.UnixTime);

    const json::Value* ev = objectAt(settings, "event");
    // Settings without an event object are passed over without an error, unlike an event whose id
    // is not text.
    if (ev == nullptr) continue;
    const std::string* eventID = textAt(*ev, "id");
    if (eventID == nullptr) {
      // One misconfigured flow must not keep the project's other flows from starting.
      logger::Errorf("节点配置中事件id格式错误");
      if (!first) first = errors::Plain("节点配置中事件id格式错误");
      continue;
    }
    if (*eventID != event.EventID) continue;

    json::Value payload = json::Value::object();
    payload["time"] = when;
    payload["#$table"] = detail::recordRef(event.Table, "table");
    payload["#$tableData"] = detail::recordRef(event.ID, event.Table);
    payload[event.EventID] = event.Data;

    if (Error err = StartFlow(ctx, engine_, times_, detail::publishedConfig(f), project, "driverEvent", f.ID, "", "",
                              payload, settings)) {
      // A failed start is only logged; the returned error speaks of settings alone, and the
      // remaining flows still get their turn.
      logger::Errorf("流程[%s]推进到下一阶段失败:%s", f.ID, err.Text());
    }
  }
  return first;
}

}  // namespace dms::flow

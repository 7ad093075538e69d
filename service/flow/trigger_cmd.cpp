#include <functional>
#include <set>

#include "service/cache/flow/flow.h"
#include "service/cache/table_data/table_data.h"
#include "service/flow/column_map.h"
#include "service/flow/filter_walk.h"
#include "service/flow/trigger.h"
#include "service/flow/trigger_common.h"
#include "service/logger/logger.h"
#include "service/util/formatx/formatx.h"

namespace dms::flow {
namespace {

using detail::objectAt;
using detail::textAt;

Error checkData(const json::Value& data) {
  auto has = [&](const char* k) { return data.is_object() && data.contains(k) && !data.at(k).is_null(); };
  if (!has("tableDataId")) return errors::Plain("数据消息中tableDataId字段不存在或类型错误");
  if (textAt(data, "tableId") == nullptr) return errors::Plain("数据消息中tableId字段不存在或类型错误");
  const json::Value* command = objectAt(data, "command");
  if (command == nullptr) return errors::Plain("数据消息中command字段不存在或类型错误");
  if (textAt(*command, "name") == nullptr) return errors::Plain("数据消息中command对象中name字段不存在或类型错误");
  if (textAt(data, "cmdStatus") == nullptr) return errors::Plain("数据消息中cmdStatus字段不存在或类型错误");
  return nullptr;
}

// The department ids of the record: the list under a column related to departments.
std::vector<std::string> departments(const json::Value& record, const ColumnMap& cols) {
  if (!record.is_object()) return {};
  for (const auto& [key, value] : record.items()) {
    auto it = cols.find(key);
    if (it == cols.end() || (it->second.RelateTo != "dept" && it->second.RelateField != "dept")) continue;
    if (value.is_array()) return formatx::InterfaceListToStringList(value);
    return {};
  }
  return {};
}

// Whether a list of records holds one whose "id" equals `id` in JSON type and value.
bool holdsID(const json::Value& list, const json::Value& id) {
  if (!list.is_array()) return false;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    // A text never equals a number; integers and doubles compare as the one JSON number type.
    auto it = e.find("id");
    if (it != e.end() && *it == id) return true;
  }
  return false;
}

// The command trigger's lines for a flow that does not start.
void noteCmdSkip(detail::Skip why, const std::string& id, std::string_view detail) {
  using detail::Skip;
  switch (why) {
    case Skip::kUnreleased:
      return logger::Warnf("流程(%s)未发版", id);
    case Skip::kInvalid:
      return logger::Warnf("流程(%s)已经失效", id);
    case Skip::kDisabled:
      return logger::Warnf("流程(%s)已经被禁用", id);
    case Skip::kUnpublished:
      return logger::Warnf("流程(%s)未发布", id);
    case Skip::kRecycled:
      return logger::Warnf("流程(%s)已经被回收", id);
    case Skip::kBadStart:
      return logger::Errorf("开始时间范围字段值格式错误:%s", detail);
    case Skip::kNotStarted:
      return logger::Debugf("流程(%s)的定时任务开始时间未到，不执行", id);
    case Skip::kBadEnd:
      return logger::Errorf("时间范围字段值格式错误:%s", detail);
    case Skip::kEnded:
      return logger::Debugf("流程(%s)的定时任务结束时间已到，不执行", id);
    case Skip::kInvalidateFailed:
      return logger::Errorf("失效流程(%s)失败:%s", id, detail);
  }
}

// Whether the flow's record choice holds the record: a query range, chosen records, or, without a choice, every
// record of the table. A choice that cannot be tested is reported through `broken` and holds none. The range's
// filter is formatted in `settings`, which the flow starts with.
bool choiceHolds(const Context& ctx, interfaces::DataAquisitionClient& dataClient, const std::string& project,
                 const std::string& tableID, const json::Value& recordID, const ColumnMap& cols,
                 const std::string& flowID, json::Value& settings, const std::function<void(Error)>& broken) {
  const std::string* selectType = textAt(settings, "selectType");
  if (selectType != nullptr && *selectType == "范围定义") {
    auto q = settings.find("query");
    if (q == settings.end() || !q->is_object()) return false;
    FormatTableDataFilterInMap(*q, cols, flowID);
    json::Value found;
    if (Error err = dataClient.QueryData(ctx, project, tableID, *q, &found)) {
      broken(err);
      return false;
    }
    return holdsID(found, recordID);
  }
  if (selectType != nullptr && *selectType == "记录选择") {
    auto sel = settings.find("selectRecord");
    if (sel == settings.end() || !sel->is_array()) return false;
    if (sel->empty()) {
      broken(errors::Plain("记录选择长度为0"));
      return false;
    }
    return holdsID(*sel, recordID);
  }
  return true;
}

// Whether the flow's settings list the command by name.
bool namesCommand(const json::Value& settings, const std::string& cmdName) {
  auto commands = settings.find("command");
  if (commands == settings.end() || !commands->is_array()) return false;
  for (const auto& c : *commands) {
    const std::string* n = textAt(c, "name");
    if (n != nullptr && *n == cmdName) return true;
  }
  return false;
}

// What a command flow starts with: the time, the table, the record's departments, the record and the command name.
json::Value cmdPayload(const std::string& tableID, const json::Value& recordID, const std::vector<std::string>& depts,
                       const std::string& cmdName) {
  json::Value deptRefs = json::Value::object();
  for (const auto& d : depts) deptRefs[d] = detail::recordRef(d, "dept");
  json::Value payload = json::Value::object();
  payload["time"] = timex::FormatDateTime(timex::Now());
  payload["#$table"] = detail::recordRef(tableID, "table");
  payload["#$department"] = std::move(deptRefs);
  payload["#$tableData"] = detail::recordRef(recordID, tableID);
  payload["cmdName"] = cmdName;
  return payload;
}

}  // namespace

Error Triggers::TriggerExecCmdFlow(const Context& ctx, const std::string& project, const TriggerType& triggerType,
                                   const std::string& userID, const json::Value& data) const {
  redisdb::Client& cli = cli_;
  interfaces::DataAquisitionClient& dataClient = data_;
  if (Error err = checkData(data)) return err;
  const json::Value& recordID = data.at("tableDataId");
  const std::string& tableID = *textAt(data, "tableId");
  const std::string& cmdName = *textAt(data.at("command"), "name");
  const std::string& cmdStatus = *textAt(data, "cmdStatus");

  auto flows = cache::flow::GetByType(ctx, caches_->FlowTypes, dataClient, project, "指令事件", opts_.QueryTimeout);
  if (flows.err) return errors::Plain(errors::Sprintf("获取执行指令流程失败: %s", flows.err.Text()));

  auto record = cache::table_data::Get(ctx, caches_->Records, cli, dataClient, project, tableID, recordID);
  if (record.err) {
    return errors::Plain(errors::Sprintf("获取当前模型(%s)的资产(%s)失败:%s", tableID,
                                         formatx::InterfaceTypeToString(recordID), record.err.Text()));
  }

  auto cols = getTableSchemaColsNameMap(ctx, caches_->Tables, cli, dataClient, project, tableID);
  if (cols.err) {
    std::string msg = errors::Sprintf("工作表(%s)中解析工作表字段失败:%s", tableID, cols.err.Text());
    logger::Errorf("%s", msg);
    return errors::Plain(msg);
  }

  std::vector<std::string> depts = departments(*record.value(), cols.value());

  Error first;  // the first flow whose own settings ended its test
  auto broken = [&](Error err) {
    logger::Errorf("%s", err.Text());
    if (!first) first = std::move(err);
  };

  for (const auto& f : *flows.value()) {
    if (!detail::Eligible(ctx, dataClient, project, f,
                          [&](detail::Skip why, std::string_view detail) { noteCmdSkip(why, f.ID, detail); })) {
      continue;
    }
    logger::Debugf("开始分析流程");

    // The definition is shared through the flow cache: every change below is made on this copy.
    json::Value settings = f.Settings.value();

    const json::Value* table = objectAt(settings, "table");
    const std::string* settingsTable = table != nullptr ? textAt(*table, "id") : nullptr;
    if (settingsTable == nullptr || *settingsTable != tableID) continue;

    if (!choiceHolds(ctx, dataClient, project, tableID, recordID, cols.value(), f.ID, settings, broken)) continue;

    const std::string* status = textAt(settings, "cmdStatus");
    if (status == nullptr || *status != cmdStatus) continue;
    if (!namesCommand(settings, cmdName)) continue;

    json::Value payload = cmdPayload(tableID, recordID, depts, cmdName);

    if (Error err = StartFlow(ctx, engine_, times_, detail::publishedConfig(f), project, "command", f.ID, triggerType,
                              userID, payload, settings)) {
      logger::Errorf("流程(%s)推进到下一阶段失败:%s", f.ID, err.Text());
    } else {
      logger::Debugf("流程(%s)推进到下一阶段成功", f.ID);
    }
  }
  return first;
}

}  // namespace dms::flow

/*
 * Serialises a flow's configuration and start element, gathers the run variables and hands them to
 * the engine. Each step that fails ends the start with its error, so the engine is called only
 * once everything is ready.
 */
#include "service/flow/start_flow.h"

#include <chrono>

namespace dms::flow {

std::string startTimestampText(int64_t nanos) {
  json::TimePoint t{std::chrono::duration_cast<json::TimePoint::duration>(std::chrono::nanoseconds(nanos))};
  auto text = json::Marshal(t);
  // Marshal gives the time as a quoted JSON string; the two quotes are cut off. A text too short
  // to hold both gives "".
  if (text.err || text.value().size() < 2) return {};
  return text.value().substr(1, text.value().size() - 2);
}

Error StartFlow(const Context& ctx, FlowEngine& engine, uu_time::UniqueTime& times, const json::Value& flowConfig,
                const std::string& project, const std::string& flowType, const std::string& flowID,
                const TriggerType& triggerType, const std::string& userID, json::Value& payload,
                const json::Value& settings) {
  if (flowConfig.is_null()) return errors::Plain("流程配置为空");
  auto config = json::Marshal(flowConfig);
  if (config.err) return errors::Plain(errors::Sprintf("流程配置序列化错误,%s", config.err.Text()));
  auto settingsText = json::Marshal(settings);
  if (settingsText.err) return settingsText.err;
  // The trip through JSON text gives the element settings that share nothing with the caller's.
  json::Value copy;
  if (Error err = json::Unmarshal(settingsText.value(), copy)) return err;

  // A failure before this point takes no stamp and leaves `payload` untouched.
  std::string startTimestamp = startTimestampText(times.GetTime());

  // A payload of any other type is replaced, and what it held is lost.
  if (!payload.is_object()) payload = json::Value::object();
  payload["__triggerType__"] = triggerType;
  payload["__user__"] = userID;

  json::Value variables = json::Value::object();
  variables["#project"] = project;
  variables["#startTimestamp"] = startTimestamp;
  // Copies the payload, so the two marks must be set before this line.
  variables[flowID] = payload;

  auto element = json::Marshal(Element{flowID, flowType, std::move(copy)});
  if (element.err) return element.err;

  auto run = engine.Run(ctx, project, config.value(), element.value(), variables);
  if (run.err) return errors::Plain(errors::Sprintf("流程触发失败:%s", run.err.Text()));
  return nullptr;
}

}  // namespace dms::flow

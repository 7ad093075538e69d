// The start of one flow run on the platform's flow engine, and who caused it.
#pragma once

#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/engine/uu_time/uu_time.h"
#include "service/json/json.h"

namespace dms::flow {

// Who caused the command whose status change starts flows: the REST header "Request-Type" ("user" when absent or
// empty), "service" for the platform RPCs, "" for driver events.
using TriggerType = std::string;
inline constexpr const char* kTriggerUser = "user";
inline constexpr const char* kTriggerService = "service";

// The start element sent to the engine.
struct Element {
  std::string Id;
  std::string Type;    // "command" or "driverEvent"
  json::Value Config;  // a private copy of the flow's settings

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Id", "id", &Element::Id), json::Field("Type", "type", &Element::Type),
                           json::Field("Config", "_config", &Element::Config));
  }
};

struct RunResponse {
  std::string Job;
};

// The flow engine's start call as the flow start needs it (the platform API client provides it).
class FlowEngine {
 public:
  virtual ~FlowEngine() = default;
  // `config` is the flow configuration's JSON text, `element` the start element's JSON, `variables` an object.
  virtual Result<RunResponse> Run(const Context& ctx, const std::string& project, const std::string& config,
                                  const std::string& element, const json::Value& variables) = 0;
};

// Starts one run of a flow, stamped by `times`. `payload` (an object) gets "__triggerType__" and "__user__" and is
// filed in the run variables under the flow id; `settings` is copied, never changed. Logs nothing.
[[nodiscard]] Error StartFlow(const Context& ctx, FlowEngine& engine, uu_time::UniqueTime& times,
                              const json::Value& flowConfig, const std::string& project, const std::string& flowType,
                              const std::string& flowID, const TriggerType& triggerType, const std::string& userID,
                              json::Value& payload, const json::Value& settings);

// The RFC 3339 text of a start timestamp (nanoseconds since the epoch) in local time: the fraction without
// trailing zeros, none when zero, "Z" for UTC.
std::string startTimestampText(int64_t nanos);

}  // namespace dms::flow

// The flow triggers: a command's status change and a driver's event start the project's matching flows.
#pragma once

#include <string>

#include "service/context/context.h"
#include "service/entitys/driver_event.h"
#include "service/errors/errors.h"
#include "service/flow/start_flow.h"
#include "service/interfaces/interfaces.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace dms::flow {

// Starts the "指令事件" flows that this status change of this command on this record triggers. `data` holds
// "tableDataId", "tableId", "command" (an object with "name") and "cmdStatus". A flow whose own settings are
// broken is logged and skipped; the first such error is returned after every other flow was looked at.
[[nodiscard]] Error TriggerExecCmdFlow(const Context& ctx, redisdb::Client& cli,
                                       interfaces::DataAquisitionClient& dataClient, FlowEngine& engine,
                                       const std::string& project, const TriggerType& triggerType,
                                       const std::string& userID, const json::Value& data);

// Starts the "驱动事件" flows that name the event's record (else its table) and its event id. Same error rule.
[[nodiscard]] Error TriggerExecDriverEvent(const Context& ctx, redisdb::Client& cli,
                                           interfaces::DataAquisitionClient& dataClient, FlowEngine& engine,
                                           const std::string& project, const entitys::DriverEvent& event);

}  // namespace dms::flow

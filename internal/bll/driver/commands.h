// The command road as its callers (the REST handlers and the platform-facing RPCs) see it.
#pragma once

#include <string>

#include "internal/model/entity/command.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/start_flow.h"
#include "service/json/json.h"

namespace dms::bll {

class Commands {
 public:
  virtual ~Commands() = default;
  // Runs the command on one record with up to retry+1 tries; the driver's result of the last try.
  [[nodiscard]] virtual Result<json::Value> Run(const Context& ctx, const flow::TriggerType& triggerType,
                                                const std::string& clientIp, const std::string& projectId,
                                                const std::string& userId, const entity::Command& cmd) = 0;
  // Writes one data point of one record; the driver's result.
  [[nodiscard]] virtual Result<json::Value> WriteTag(const Context& ctx, const flow::TriggerType& triggerType,
                                                     const std::string& clientIp, const std::string& projectId,
                                                     const std::string& userId, const entity::WriteTag& tag) = 0;
  // Starts a batch; its id.
  [[nodiscard]] virtual Result<std::string> BatchRun(const Context& ctx, const flow::TriggerType& triggerType,
                                                     const std::string& clientIp, const std::string& userId,
                                                     const std::string& projectId,
                                                     const entity::BatchRunConfig& cfg) = 0;
  // A copy of the batch's log (an object); only the project that started the batch sees it.
  [[nodiscard]] virtual Result<json::Value> GetBatchRunLog(const Context& ctx, const std::string& projectId,
                                                           const std::string& batchId) = 0;
};

}  // namespace dms::bll

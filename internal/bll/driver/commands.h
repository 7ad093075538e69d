// The command road as its callers (the REST handlers and the platform-facing RPCs) see it. Each operation returns at
// once and calls `done` exactly once with its outcome, from whichever thread finishes it; no thread waits for a
// driver meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include "internal/bll/driver/done.h"
#include "internal/model/entity/command.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/start_flow.h"
#include "service/json/json.h"

namespace dms::bll {

// The retry count a command may ask for: 0 to 100; beyond, a 400 naming "retry" ("retry不能小于0",
// "retry不能大于100").
inline constexpr int64_t kMaxRetry = 100;
Error CheckRetry(int64_t retry);

// Who asks for a command: what starts its flows, where the request came from (empty for the platform's calls), the
// user its rows and entries name, and the project it runs in.
struct Caller {
  flow::TriggerType TriggerType;
  std::string ClientIp;
  std::string UserId;
  std::string ProjectId;
};

class Commands {
 public:
  virtual ~Commands() = default;
  // Runs the command on one record with up to retry+1 tries; the driver's result of the last try.
  virtual void Run(const Context& ctx, const Caller& caller, const entity::Command& cmd, Done<json::Value> done) = 0;
  // Writes one data point of one record; the driver's result.
  virtual void WriteTag(const Context& ctx, const Caller& caller, const entity::WriteTag& tag,
                        Done<json::Value> done) = 0;
  // Starts a batch; its id ("all": once it has run).
  virtual void BatchRun(const Context& ctx, const Caller& caller, const entity::BatchRunConfig& cfg,
                        Done<std::string> done) = 0;
  // A copy of the batch's log (an object); only the project that started the batch sees it.
  [[nodiscard]] virtual Result<json::Value> GetBatchRunLog(const Context& ctx, const std::string& projectId,
                                                           const std::string& batchId) = 0;
  // The service stops: batches end their waits, and no command or batch starts another try.
  virtual void Stop() {}
};

}  // namespace dms::bll

// The flow triggers: a command's status change and a driver's event start the project's matching flows.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/cache/flow/flow.h"
#include "service/cache/update.h"
#include "service/context/context.h"
#include "service/entitys/driver_event.h"
#include "service/errors/errors.h"
#include "service/exec/exec.h"
#include "service/flow/engine/uu_time/uu_time.h"
#include "service/flow/start_flow.h"
#include "service/interfaces/interfaces.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace dms::flow {

struct TriggerOptions {
  // Bounds the flow-type read made for a caller without a deadline (the service's time-out).
  std::chrono::seconds QueryTimeout{60};
  // The queue whose thread sweeps the triggers' caches (it outlives them); none: each cache sweeps on a thread of
  // its own.
  exec::TimerQueue* SweepTimers = nullptr;
};

// What the triggers keep in memory for 60 seconds an entry: the flow definitions of each project and type, the
// table definitions and the table records; each swept every 10 minutes.
struct TriggerCaches {
  explicit TriggerCaches(exec::TimerQueue* sweepTimers)
      : FlowTypes(cache::SweptEvery10Minutes("cache-flowtype", sweepTimers)),
        Tables(cache::SweptEvery10Minutes("cache-table", sweepTimers)),
        Records(cache::SweptEvery10Minutes("cache-tabledata", sweepTimers)) {}
  cache::flow::TypeCache FlowTypes;
  cache::EntryCache Tables;
  cache::EntryCache Records;
};

// The flow triggers over the borrowed caches' Redis, the data facade, the flow engine and the start stamps, all
// made at start-up and kept until shutdown.
class Triggers {
 public:
  Triggers(redisdb::Client& cli, interfaces::DataAquisitionClient& dataClient, FlowEngine& engine,
           uu_time::UniqueTime& times, TriggerOptions opts = {})
      : cli_(cli),
        data_(dataClient),
        engine_(engine),
        times_(times),
        opts_(opts),
        caches_(std::make_unique<TriggerCaches>(opts.SweepTimers)) {}
  Triggers(const Triggers&) = delete;
  Triggers& operator=(const Triggers&) = delete;

  // Starts the "指令事件" flows that this status change of this command on this record triggers. `data` holds
  // "tableDataId", "tableId", "command" (an object with "name") and "cmdStatus". A flow whose own settings are
  // broken is logged and skipped; the first such error is returned after every other flow was looked at.
  [[nodiscard]] Error TriggerExecCmdFlow(const Context& ctx, const std::string& project, const TriggerType& triggerType,
                                         const std::string& userID, const json::Value& data) const;

  // Starts the "驱动事件" flows that name the event's record (else its table) and its event id. Same error rule.
  [[nodiscard]] Error TriggerExecDriverEvent(const Context& ctx, const std::string& project,
                                             const entitys::DriverEvent& event) const;

  // The caches the triggers read through.
  TriggerCaches& Caches() const { return *caches_; }

 private:
  redisdb::Client& cli_;
  interfaces::DataAquisitionClient& data_;
  FlowEngine& engine_;
  uu_time::UniqueTime& times_;
  const TriggerOptions opts_;
  const std::unique_ptr<TriggerCaches> caches_;
};

}  // namespace dms::flow

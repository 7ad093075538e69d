// The driver events' flow trigger and task pool over the flow start, the platform API client and a worker pool.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/engine_methods.h"
#include "internal/bll/ports.h"
#include "service/exec/exec.h"
#include "service/flow/trigger.h"
#include "service/interfaces/interfaces.h"
#include "service/logger/logger.h"
#include "service/redisdb/redisdb.h"

namespace dms::bll {

class ClientFlowEngine : public flow::FlowEngine {
 public:
  explicit ClientFlowEngine(apiclient::Client& c) : c_(c) {}
  Result<flow::RunResponse> Run(const Context& ctx, const std::string& project, const std::string& config,
                                const std::string& element, const json::Value& variables) override {
    auto r = apiclient::Run(c_, ctx, project, config, element, variables);
    if (r.err) return r.err;
    return flow::RunResponse{r.value() ? r.value()->job() : std::string()};
  }

 private:
  apiclient::Client& c_;
};

class FlowEventTrigger : public EventTrigger {
 public:
  FlowEventTrigger(redisdb::Client& redis, std::shared_ptr<interfaces::DataAquisitionClient> data,
                   flow::FlowEngine& engine)
      : redis_(redis), data_(std::move(data)), engine_(engine) {}
  Error TriggerExecDriverEvent(const Context& ctx, const std::string& project,
                               const entitys::DriverEvent& event) override {
    return flow::TriggerExecDriverEvent(ctx, redis_, *data_, engine_, project, event);
  }

 private:
  redisdb::Client& redis_;
  std::shared_ptr<interfaces::DataAquisitionClient> data_;
  flow::FlowEngine& engine_;
};

// A task the full pool refuses is dropped and logged: the event is stored already, only its flows are lost.
class PoolTaskRunner : public TaskRunner {
 public:
  explicit PoolTaskRunner(exec::WorkerPool& pool) : pool_(pool) {}
  void Go(std::function<void()> task) override {
    if (!pool_.TrySubmit(std::move(task))) logger::Errorf("驱动事件流程任务队列已满，任务丢弃");
  }

 private:
  exec::WorkerPool& pool_;
};

}  // namespace dms::bll

// The driver events' flow trigger over the flow start and the platform API client.
#pragma once

#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/engine_methods.h"
#include "internal/bll/ports.h"
#include "service/flow/trigger.h"
#include "service/interfaces/interfaces.h"
#include "service/redisdb/redisdb.h"

namespace dms::internal::wire {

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

class FlowEventTrigger : public bll::EventTrigger {
 public:
  FlowEventTrigger(redisdb::Client& redis, interfaces::DataAquisitionClient& data, flow::FlowEngine& engine)
      : redis_(redis), data_(data), engine_(engine) {}
  Error TriggerExecDriverEvent(const Context& ctx, const std::string& project,
                               const entitys::DriverEvent& event) override {
    return flow::TriggerExecDriverEvent(ctx, redis_, data_, engine_, project, event);
  }

 private:
  redisdb::Client& redis_;
  interfaces::DataAquisitionClient& data_;
  flow::FlowEngine& engine_;
};

}  // namespace dms::internal::wire

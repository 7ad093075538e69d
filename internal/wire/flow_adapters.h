// The driver events' flow trigger over the flow start and the platform API client.
#pragma once

#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/engine_methods.h"
#include "internal/bll/ports.h"
#include "service/flow/trigger.h"

namespace dms::internal::wire {

// Joins the flow triggers to their surroundings: one class starts flows through the API client,
// the other passes driver events in. The wiring builds flow::Triggers over the engine and the
// event trigger over those triggers, so each must outlive the next.
class ClientFlowEngine : public flow::FlowEngine {
 public:
  explicit ClientFlowEngine(apiclient::Client& c) : c_(c) {}
  Result<flow::RunResponse> Run(const Context& ctx, const std::string& project, const std::string& config,
                                const std::string& element, const json::Value& variables) override {
    auto r = apiclient::Run(c_, ctx, project, config, element, variables);
    if (r.err) return r.err;
    // A null response without an error still counts as success and gives an empty job text, so the
    // pointer is tested before job() is read.
    return flow::RunResponse{r.value() ? r.value()->job() : std::string()};
  }

 private:
  apiclient::Client& c_;
};

class FlowEventTrigger : public bll::EventTrigger {
 public:
  explicit FlowEventTrigger(const flow::Triggers& triggers) : triggers_(triggers) {}
  Error TriggerExecDriverEvent(const Context& ctx, const std::string& project,
                               const entitys::DriverEvent& event) override {
    return triggers_.TriggerExecDriverEvent(ctx, project, event);
  }

 private:
  const flow::Triggers& triggers_;
};

}  // namespace dms::internal::wire

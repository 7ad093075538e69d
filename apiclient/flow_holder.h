// The connection holder of the flow service and the stubs it builds on each connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/flow/flow.h"
#include "apiclient/holder.h"
#include "service/errors/errors.h"

namespace dms::apiclient::flow {
// One set exists per registered instance, and its three stubs share that instance's channel.
struct Stubs {
  std::unique_ptr<FlowTaskServiceClient> FlowTaskServiceClient_;
  std::unique_ptr<FlowServiceClient> FlowServiceClient_;
  std::unique_ptr<FlowTriggerRecordServiceClient> FlowTriggerRecordServiceClient_;
  // A stub added to the record must be built here too: get treats a null one as an error and
  // returns no handle.
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    FlowTaskServiceClient_ = NewFlowTaskServiceClient(cc);
    FlowServiceClient_ = NewFlowServiceClient(cc);
    FlowTriggerRecordServiceClient_ = NewFlowTriggerRecordServiceClient(cc);
  }
};
// The three getters share one Holder, so whichever is called first dials for the others, and Close
// affects them all.
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "flow";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "flow grpc client conn, %s", std::move(cfg), std::move(registry), std::move(opts)) {}
  // An instance is picked on each call of the getter, so two handles taken in a row may lead to
  // different instances.
  [[nodiscard]] Result<conn::Stub<FlowTaskServiceClient>> GetFlowTaskServiceClient() {
    return get(&Stubs::FlowTaskServiceClient_, pb::FlowTaskService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<FlowServiceClient>> GetFlowServiceClient() {
    return get(&Stubs::FlowServiceClient_, pb::FlowService::service_full_name());
  }
  // The service name labels the pick and the filter's log, while the member pointer chooses the
  // stub; both must refer to the same service.
  [[nodiscard]] Result<conn::Stub<FlowTriggerRecordServiceClient>> GetFlowTriggerRecordServiceClient() {
    return get(&Stubs::FlowTriggerRecordServiceClient_, pb::FlowTriggerRecordService::service_full_name());
  }
};
}  // namespace dms::apiclient::flow

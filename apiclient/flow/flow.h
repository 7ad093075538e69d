// The flow service: its messages and client stubs (package flow). A stub holds only its connection, may be shared
// by any number of threads, and adds nothing to a call: the caller sets metadata and deadline on the
// grpc::ClientContext.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "flow/flow.grpc.pb.h"
#include "flow/flow.pb.h"

namespace dms::apiclient::flow {

// The generated messages under a name that the enclosing namespace does not shadow.
namespace pb = ::flow;

using FlowTaskServiceClient = pb::FlowTaskService::StubInterface;
using FlowServiceClient = pb::FlowService::StubInterface;
using FlowTriggerRecordServiceClient = pb::FlowTriggerRecordService::StubInterface;

inline std::unique_ptr<FlowTaskServiceClient> NewFlowTaskServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::FlowTaskService::NewStub(conn);
}
inline std::unique_ptr<FlowServiceClient> NewFlowServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::FlowService::NewStub(conn);
}
inline std::unique_ptr<FlowTriggerRecordServiceClient> NewFlowTriggerRecordServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::FlowTriggerRecordService::NewStub(conn);
}

}  // namespace dms::apiclient::flow

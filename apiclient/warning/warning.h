// The warning service: its messages and client stubs (package warning). A stub holds only its connection, may be shared
// by any number of threads, and adds nothing to a call: the caller sets metadata and deadline on the
// grpc::ClientContext.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "warning/warning.grpc.pb.h"
#include "warning/warning.pb.h"

namespace dms::apiclient::warning {

// The generated messages under a name that the enclosing namespace does not shadow.
namespace pb = ::warning;

using WarnServiceClient = pb::WarnService::StubInterface;
using RuleServiceClient = pb::RuleService::StubInterface;

inline std::unique_ptr<WarnServiceClient> NewWarnServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::WarnService::NewStub(conn);
}
inline std::unique_ptr<RuleServiceClient> NewRuleServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::RuleService::NewStub(conn);
}

}  // namespace dms::apiclient::warning

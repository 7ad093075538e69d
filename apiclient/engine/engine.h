// The flow engine: its messages and client stubs (package engine). A stub holds only its connection, may be shared
// by any number of threads, and adds nothing to a call: the caller sets metadata and deadline on the
// grpc::ClientContext.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "engine/engine.grpc.pb.h"
#include "engine/engine.pb.h"

namespace dms::apiclient::engine {

// The generated messages under a name that the enclosing namespace does not shadow.
namespace pb = ::engine;

using EngineServiceClient = pb::EngineService::StubInterface;
using PluginServiceClient = pb::PluginService::StubInterface;

inline std::unique_ptr<EngineServiceClient> NewEngineServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::EngineService::NewStub(conn);
}
inline std::unique_ptr<PluginServiceClient> NewPluginServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::PluginService::NewStub(conn);
}

}  // namespace dms::apiclient::engine

// One gRPC server of the stand-in: a generic callback service that answers every method of the protocol files
// from the shared State, decoding requests and building replies through the generated descriptors.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "tools/fake-platform/state.h"

namespace dms::fakeplatform {

// The instance a server answers as: written into every journal line it makes.
struct InstanceInfo {
  std::string name;
  std::string id;
};

class GenericService final : public grpc::CallbackGenericService {
 public:
  GenericService(State& state, InstanceInfo instance) : state_(state), instance_(std::move(instance)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  State& state_;
  const InstanceInfo instance_;
};

// Makes sure every protocol file is linked in and registered, so the descriptor pool knows every method.
void LinkProtocolFiles();

}  // namespace dms::fakeplatform

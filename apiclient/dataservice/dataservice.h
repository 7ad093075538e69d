// The data service: its messages and client stubs (package dataService). A stub holds only its connection, may be
// shared by any number of threads, and adds nothing to a call: the caller sets metadata and deadline on the
// grpc::ClientContext.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "dataService/ds.grpc.pb.h"
#include "dataService/ds.pb.h"

namespace dms::apiclient::dataservice {

// The generated messages under a name that the enclosing namespace does not shadow.
namespace pb = ::dataService;

using DataGroupServiceClient = pb::DataGroupService::StubInterface;
using DataInterfaceServiceClient = pb::DataInterfaceService::StubInterface;
using DataServiceClient = pb::DataService::StubInterface;

inline std::unique_ptr<DataGroupServiceClient> NewDataGroupServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::DataGroupService::NewStub(conn);
}
inline std::unique_ptr<DataInterfaceServiceClient> NewDataInterfaceServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::DataInterfaceService::NewStub(conn);
}
inline std::unique_ptr<DataServiceClient> NewDataServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::DataService::NewStub(conn);
}

}  // namespace dms::apiclient::dataservice

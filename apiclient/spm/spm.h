// The project-management service: its messages and client stubs (package spm). A stub holds only its connection, may be
// shared by any number of threads, and adds nothing to a call: the caller sets metadata and deadline on the
// grpc::ClientContext.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "spm/spm.grpc.pb.h"
#include "spm/spm.pb.h"

namespace dms::apiclient::spm {

// The generated messages under a name that the enclosing namespace does not shadow.
namespace pb = ::spm;

using UserServiceClient = pb::UserService::StubInterface;
using ProjectServiceClient = pb::ProjectService::StubInterface;
using SettingServiceClient = pb::SettingService::StubInterface;

inline std::unique_ptr<UserServiceClient> NewUserServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::UserService::NewStub(conn);
}
inline std::unique_ptr<ProjectServiceClient> NewProjectServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::ProjectService::NewStub(conn);
}
inline std::unique_ptr<SettingServiceClient> NewSettingServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::SettingService::NewStub(conn);
}

}  // namespace dms::apiclient::spm

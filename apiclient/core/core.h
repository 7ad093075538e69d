// The core service: its messages and client stubs (package core). A stub holds only its connection, may be shared
// by any number of threads, and adds nothing to a call: the caller sets metadata and deadline on the
// grpc::ClientContext.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "core/core.grpc.pb.h"
#include "core/core.pb.h"

namespace dms::apiclient::core {

// The generated messages under a name that the enclosing namespace does not shadow.
namespace pb = ::core;

using AppServiceClient = pb::AppService::StubInterface;
using LogServiceClient = pb::LogService::StubInterface;
using UserServiceClient = pb::UserService::StubInterface;
using TableSchemaServiceClient = pb::TableSchemaService::StubInterface;
using TableDataServiceClient = pb::TableDataService::StubInterface;
using TableRecordServiceClient = pb::TableRecordService::StubInterface;
using MessageServiceClient = pb::MessageService::StubInterface;
using DataQueryServiceClient = pb::DataQueryService::StubInterface;
using RoleServiceClient = pb::RoleService::StubInterface;
using CatalogServiceClient = pb::CatalogService::StubInterface;
using DeptServiceClient = pb::DeptService::StubInterface;
using SettingServiceClient = pb::SettingService::StubInterface;
using SystemVariableServiceClient = pb::SystemVariableService::StubInterface;
using BackupServiceClient = pb::BackupService::StubInterface;

// NewStub makes the concrete generated stub; it is handed out as its StubInterface, whose virtual
// destructor lets the unique_ptr free it. The stub shares ownership of the channel, so the caller
// may drop its own pointer. The other functions here work the same way for their services.
inline std::unique_ptr<AppServiceClient> NewAppServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::AppService::NewStub(conn);
}
inline std::unique_ptr<LogServiceClient> NewLogServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::LogService::NewStub(conn);
}
inline std::unique_ptr<UserServiceClient> NewUserServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::UserService::NewStub(conn);
}
// GetTableSchema starts its shared read on this stub's async() side, which StubInterface offers
// next to the blocking methods.
inline std::unique_ptr<TableSchemaServiceClient> NewTableSchemaServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::TableSchemaService::NewStub(conn);
}
// QueryTableDataByTableId also uses the async() side; the other table data calls block.
inline std::unique_ptr<TableDataServiceClient> NewTableDataServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::TableDataService::NewStub(conn);
}
// The table record calls built on this stub all use its blocking methods.
inline std::unique_ptr<TableRecordServiceClient> NewTableRecordServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::TableRecordService::NewStub(conn);
}
inline std::unique_ptr<MessageServiceClient> NewMessageServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::MessageService::NewStub(conn);
}
// PostLatest and PostQuery send their input as the body of a create request here, GetQuery as a
// query request.
inline std::unique_ptr<DataQueryServiceClient> NewDataQueryServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::DataQueryService::NewStub(conn);
}
// AdminRoleCheck goes out on this stub with the end user's token in place of the service's own.
inline std::unique_ptr<RoleServiceClient> NewRoleServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::RoleService::NewStub(conn);
}
inline std::unique_ptr<CatalogServiceClient> NewCatalogServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::CatalogService::NewStub(conn);
}
inline std::unique_ptr<DeptServiceClient> NewDeptServiceClient(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::DeptService::NewStub(conn);
}
inline std::unique_ptr<SettingServiceClient> NewSettingServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::SettingService::NewStub(conn);
}
inline std::unique_ptr<SystemVariableServiceClient> NewSystemVariableServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::SystemVariableService::NewStub(conn);
}
// Upload and Download are streams on this stub. A stream needs the channel until it has finished,
// so the conn::Stub handle that keeps the instance must stay that long.
inline std::unique_ptr<BackupServiceClient> NewBackupServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::BackupService::NewStub(conn);
}

}  // namespace dms::apiclient::core

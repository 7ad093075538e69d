// The connection holder of the core service and the stubs it builds on each connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/core/core.h"
#include "apiclient/holder.h"
#include "apiclient/shared_reads.h"
#include "service/errors/errors.h"

namespace dms::apiclient::core {
// The stubs of one instance, all on that instance's channel. They are null until Build has run.
// Client's getters pick one by pointer to member.
struct Stubs {
  std::unique_ptr<AppServiceClient> AppServiceClient_;
  std::unique_ptr<UserServiceClient> UserServiceClient_;
  std::unique_ptr<LogServiceClient> LogServiceClient_;
  std::unique_ptr<TableSchemaServiceClient> TableSchemaServiceClient_;
  std::unique_ptr<TableRecordServiceClient> TableRecordServiceClient_;
  std::unique_ptr<TableDataServiceClient> TableDataServiceClient_;
  std::unique_ptr<MessageServiceClient> MessageServiceClient_;
  std::unique_ptr<DataQueryServiceClient> DataQueryServiceClient_;
  std::unique_ptr<RoleServiceClient> RoleServiceClient_;
  std::unique_ptr<CatalogServiceClient> CatalogServiceClient_;
  std::unique_ptr<DeptServiceClient> DeptServiceClient_;
  std::unique_ptr<SettingServiceClient> SettingServiceClient_;
  std::unique_ptr<SystemVariableServiceClient> SystemVariableServiceClient_;
  std::unique_ptr<BackupServiceClient> BackupServiceClient_;
  // Fills every member from the same channel, and the stubs share ownership of it. A service added
  // to Stubs needs a line here too: without it the member stays null, and a handle with a null
  // stub fails in Prepare as if no instance had been picked.
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    AppServiceClient_ = NewAppServiceClient(cc);
    UserServiceClient_ = NewUserServiceClient(cc);
    LogServiceClient_ = NewLogServiceClient(cc);
    TableSchemaServiceClient_ = NewTableSchemaServiceClient(cc);
    TableRecordServiceClient_ = NewTableRecordServiceClient(cc);
    TableDataServiceClient_ = NewTableDataServiceClient(cc);
    MessageServiceClient_ = NewMessageServiceClient(cc);
    DataQueryServiceClient_ = NewDataQueryServiceClient(cc);
    RoleServiceClient_ = NewRoleServiceClient(cc);
    CatalogServiceClient_ = NewCatalogServiceClient(cc);
    DeptServiceClient_ = NewDeptServiceClient(cc);
    SettingServiceClient_ = NewSettingServiceClient(cc);
    SystemVariableServiceClient_ = NewSystemVariableServiceClient(cc);
    BackupServiceClient_ = NewBackupServiceClient(cc);
  }
};
// Joins the core service's name, the connection handling of Holder and the shared reads. A caller
// asks a getter for a handle, makes one call on it and lets it go; taking a new handle for the
// next call is what spreads calls over the instances.
class Client final : public Holder<Stubs> {
 public:
  // A string_view constant, copied into the std::string that Holder takes.
  static constexpr std::string_view kName = "core";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "core grpc client cc, %s", std::move(cfg), std::move(registry), std::move(opts)) {}
  // The reads of this service that identical callers at once share.
  SharedReads& Reads() { return reads_; }
  // A getter passes the member that holds the stub and the service's full name, which goes with
  // the handle. The member's type has to fit the return type, but the name is plain text that the
  // compiler does not check against it. The handle keeps the name as a string_view, so it must be
  // static text, as service_full_name() gives.
  [[nodiscard]] Result<conn::Stub<AppServiceClient>> GetAppServiceClient() {
    return get(&Stubs::AppServiceClient_, pb::AppService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<UserServiceClient>> GetUserServiceClient() {
    return get(&Stubs::UserServiceClient_, pb::UserService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<LogServiceClient>> GetLogServiceClient() {
    return get(&Stubs::LogServiceClient_, pb::LogService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<TableSchemaServiceClient>> GetTableSchemaServiceClient() {
    return get(&Stubs::TableSchemaServiceClient_, pb::TableSchemaService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<TableRecordServiceClient>> GetTableRecordServiceClient() {
    return get(&Stubs::TableRecordServiceClient_, pb::TableRecordService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<TableDataServiceClient>> GetTableDataServiceClient() {
    return get(&Stubs::TableDataServiceClient_, pb::TableDataService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<MessageServiceClient>> GetMessageServiceClient() {
    return get(&Stubs::MessageServiceClient_, pb::MessageService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<DataQueryServiceClient>> GetDataQueryServiceClient() {
    return get(&Stubs::DataQueryServiceClient_, pb::DataQueryService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<RoleServiceClient>> GetRoleServiceClient() {
    return get(&Stubs::RoleServiceClient_, pb::RoleService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<CatalogServiceClient>> GetCatalogServiceClient() {
    return get(&Stubs::CatalogServiceClient_, pb::CatalogService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<DeptServiceClient>> GetDeptServiceClient() {
    return get(&Stubs::DeptServiceClient_, pb::DeptService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<SettingServiceClient>> GetSettingServiceClient() {
    return get(&Stubs::SettingServiceClient_, pb::SettingService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<SystemVariableServiceClient>> GetSystemVariableServiceClient() {
    return get(&Stubs::SystemVariableServiceClient_, pb::SystemVariableService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<BackupServiceClient>> GetBackupServiceClient() {
    return get(&Stubs::BackupServiceClient_, pb::BackupService::service_full_name());
  }

 private:
  // C++ destroys a member of the derived class before the base class, so this order needs no
  // destructor of its own. If the connection went first, calls still running would lose what they
  // use.
  SharedReads reads_;  // goes before the connection: it waits for its calls
};
}  // namespace dms::apiclient::core

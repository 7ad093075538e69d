// The eight connection holders, one per platform service, and the client that owns them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apiclient/auth/auth.h"
#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/core/core.h"
#include "apiclient/dataservice/dataservice.h"
#include "apiclient/driver/server.h"
#include "apiclient/engine/engine.h"
#include "apiclient/flow/flow.h"
#include "apiclient/holder.h"
#include "apiclient/report/report.h"
#include "apiclient/shared_reads.h"
#include "apiclient/spm/spm.h"
#include "apiclient/warning/warning.h"
#include "service/context/context.h"
#include "service/etcd/client.h"

namespace dms::apiclient::spm {
struct Stubs {
  std::unique_ptr<ProjectServiceClient> ProjectServiceClient_;
  std::unique_ptr<UserServiceClient> UserServiceClient_;
  std::unique_ptr<SettingServiceClient> SettingServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    ProjectServiceClient_ = NewProjectServiceClient(cc);
    UserServiceClient_ = NewUserServiceClient(cc);
    SettingServiceClient_ = NewSettingServiceClient(cc);
  }
};
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "spm";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "", std::move(cfg), std::move(registry), std::move(opts)) {}
  [[nodiscard]] Result<conn::Stub<ProjectServiceClient>> GetProjectServiceClient() {
    return get(&Stubs::ProjectServiceClient_, pb::ProjectService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<UserServiceClient>> GetUserServiceClient() {
    return get(&Stubs::UserServiceClient_, pb::UserService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<SettingServiceClient>> GetSettingServiceClient() {
    return get(&Stubs::SettingServiceClient_, pb::SettingService::service_full_name());
  }
};
}  // namespace dms::apiclient::spm

namespace dms::apiclient::core {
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
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "core";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "core grpc client cc, %s", std::move(cfg), std::move(registry), std::move(opts)) {}
  // The reads of this service that identical callers at once share.
  SharedReads& Reads() { return reads_; }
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
  SharedReads reads_;  // goes before the connection: it waits for its calls
};
}  // namespace dms::apiclient::core

namespace dms::apiclient::flow {
struct Stubs {
  std::unique_ptr<FlowTaskServiceClient> FlowTaskServiceClient_;
  std::unique_ptr<FlowServiceClient> FlowServiceClient_;
  std::unique_ptr<FlowTriggerRecordServiceClient> FlowTriggerRecordServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    FlowTaskServiceClient_ = NewFlowTaskServiceClient(cc);
    FlowServiceClient_ = NewFlowServiceClient(cc);
    FlowTriggerRecordServiceClient_ = NewFlowTriggerRecordServiceClient(cc);
  }
};
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "flow";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "flow grpc client conn, %s", std::move(cfg), std::move(registry), std::move(opts)) {}
  [[nodiscard]] Result<conn::Stub<FlowTaskServiceClient>> GetFlowTaskServiceClient() {
    return get(&Stubs::FlowTaskServiceClient_, pb::FlowTaskService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<FlowServiceClient>> GetFlowServiceClient() {
    return get(&Stubs::FlowServiceClient_, pb::FlowService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<FlowTriggerRecordServiceClient>> GetFlowTriggerRecordServiceClient() {
    return get(&Stubs::FlowTriggerRecordServiceClient_, pb::FlowTriggerRecordService::service_full_name());
  }
};
}  // namespace dms::apiclient::flow

namespace dms::apiclient::warning {
struct Stubs {
  std::unique_ptr<WarnServiceClient> WarnServiceClient_;
  std::unique_ptr<RuleServiceClient> RuleServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    WarnServiceClient_ = NewWarnServiceClient(cc);
    RuleServiceClient_ = NewRuleServiceClient(cc);
  }
};
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "warning";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "", std::move(cfg), std::move(registry), std::move(opts)) {}
  [[nodiscard]] Result<conn::Stub<WarnServiceClient>> GetWarnServiceClient() {
    return get(&Stubs::WarnServiceClient_, pb::WarnService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<RuleServiceClient>> GetRuleServiceClient() {
    return get(&Stubs::RuleServiceClient_, pb::RuleService::service_full_name());
  }
};
}  // namespace dms::apiclient::warning

namespace dms::apiclient::driver {
struct Stubs {
  std::unique_ptr<DriverServiceClient> DriverServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) { DriverServiceClient_ = NewDriverServiceClient(cc); }
};
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "driver";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "driver grpc client cc, %s", std::move(cfg), std::move(registry), std::move(opts)) {}
  [[nodiscard]] Result<conn::Stub<DriverServiceClient>> GetDriverServiceClient() {
    return get(&Stubs::DriverServiceClient_, pb::DriverService::service_full_name());
  }
};
}  // namespace dms::apiclient::driver

namespace dms::apiclient::dataservice {
struct Stubs {
  std::unique_ptr<DataServiceClient> DataServiceClient_;
  std::unique_ptr<DataGroupServiceClient> DataGroupServiceClient_;
  std::unique_ptr<DataInterfaceServiceClient> DataInterfaceServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    DataServiceClient_ = NewDataServiceClient(cc);
    DataGroupServiceClient_ = NewDataGroupServiceClient(cc);
    DataInterfaceServiceClient_ = NewDataInterfaceServiceClient(cc);
  }
};
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "data-service";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "data-service grpc client conn, %s", std::move(cfg), std::move(registry),
               std::move(opts)) {}
  [[nodiscard]] Result<conn::Stub<DataServiceClient>> GetDataServiceClient() {
    return get(&Stubs::DataServiceClient_, pb::DataService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<DataGroupServiceClient>> GetDataGroupServiceClient() {
    return get(&Stubs::DataGroupServiceClient_, pb::DataGroupService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<DataInterfaceServiceClient>> GetDataInterfaceServiceClient() {
    return get(&Stubs::DataInterfaceServiceClient_, pb::DataInterfaceService::service_full_name());
  }
};
}  // namespace dms::apiclient::dataservice

namespace dms::apiclient::engine {
struct Stubs {
  std::unique_ptr<EngineServiceClient> DataServiceClient_;
  std::unique_ptr<PluginServiceClient> PluginServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    DataServiceClient_ = NewEngineServiceClient(cc);
    PluginServiceClient_ = NewPluginServiceClient(cc);
  }
};
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "flow-engine";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "flow-engine grpc client cc, %s", std::move(cfg), std::move(registry),
               std::move(opts)) {}
  [[nodiscard]] Result<conn::Stub<EngineServiceClient>> GetDataServiceClient() {
    return get(&Stubs::DataServiceClient_, pb::EngineService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<PluginServiceClient>> GetPluginServiceClient() {
    return get(&Stubs::PluginServiceClient_, pb::PluginService::service_full_name());
  }
};
}  // namespace dms::apiclient::engine

namespace dms::apiclient::report {
struct Stubs {
  std::unique_ptr<ReportServiceClient> ReportServiceClient_;
  std::unique_ptr<ReportCopyServiceClient> ReportCopyServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    ReportServiceClient_ = NewReportServiceClient(cc);
    ReportCopyServiceClient_ = NewReportCopyServiceClient(cc);
  }
};
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "report";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "report grpc client cc, %s", std::move(cfg), std::move(registry), std::move(opts)) {}
  [[nodiscard]] Result<conn::Stub<ReportServiceClient>> GetReportServiceClient() {
    return get(&Stubs::ReportServiceClient_, pb::ReportService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<ReportCopyServiceClient>> GetReportCopyServiceClient() {
    return get(&Stubs::ReportCopyServiceClient_, pb::ReportCopyService::service_full_name());
  }
};
}  // namespace dms::apiclient::report

namespace dms::apiclient {

using Config = config::Config;

// Destroying the client closes the eight connections in construction order.
struct Client {
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  std::shared_ptr<spm::Client> SpmClient;
  std::shared_ptr<core::Client> CoreClient;
  std::shared_ptr<flow::Client> FlowClient;
  std::shared_ptr<warning::Client> WarningClient;
  std::shared_ptr<driver::Client> DriverClient;
  std::shared_ptr<dataservice::Client> DataServiceClient;
  std::shared_ptr<engine::Client> FlowEngineClient;
  std::shared_ptr<report::Client> ReportClient;
  // The token source, owned here and found by the connections' credential at each call.
  std::shared_ptr<auth::Client> authClient;
};

struct Options {
  auth::Client::Now now;  // the token source's clock; the system clock when empty
};

// Builds the eight holders in order, each dialled once; the dial waits for etcd, never for an instance. A failed
// construction closes the holders it made and returns no client. Borrows `etcd`, which must outlive the client.
Result<std::unique_ptr<Client>> NewClient(etcd::Client& etcd, Config cfg, Options opts = {});

}  // namespace dms::apiclient

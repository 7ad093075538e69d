// DriverService for the driver processes: heartbeats, events, command logs, record updates and the six streams
// through which the service asks each connected instance and the instance answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "apiclient/driver/server.h"
#include "internal/bll/driver/commands.h"
#include "internal/bll/driver/driver.h"
#include "internal/bll/fair_shares.h"
#include "internal/bll/task_runner.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/model/entity/command.h"
#include "internal/model/registry/registry.h"
#include "service/auth/auth.h"
#include "service/context/context.h"
#include "service/entitys/driver_event.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::internal::provider {

namespace pb = ::driver;
using apiclient::driver::DriverService_BatchRunStreamServer;
using apiclient::driver::DriverService_DebugStreamServer;
using apiclient::driver::DriverService_RunStreamServer;
using apiclient::driver::DriverService_SchemaStreamServer;
using apiclient::driver::DriverService_StartStreamServer;
using apiclient::driver::DriverService_WriteTagStreamServer;

// What the provider needs of the instance rows: driver type and group of (project, instance id), or nullopt.
struct InstanceRow {
  std::string DriverType;
  std::string GroupId;
};
class InstanceReader {
 public:
  virtual ~InstanceReader() = default;
  [[nodiscard]] virtual Result<std::optional<InstanceRow>> GetInstance(const Context& ctx, const std::string& projectId,
                                                                       const std::string& id) = 0;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // Stores the event; its flows may run after the call has returned.
  [[nodiscard]] virtual Error Handler(const Context& ctx, const std::string& projectId,
                                      const entitys::DriverEvent& event) = 0;
};

class CommandLogHandler {
 public:
  virtual ~CommandLogHandler() = default;
  [[nodiscard]] virtual Error Handler(const Context& ctx, const std::string& projectId, const entity::Log& log) = 0;
};

class TableDataUpdater {
 public:
  virtual ~TableDataUpdater() = default;
  // The platform's answer to the update.
  [[nodiscard]] virtual Result<json::Value> UpdateTableData(const Context& ctx, const std::string& projectId,
                                                            const entity::DriverTableData& update) = 0;
};

class GroupReloader {
 public:
  virtual ~GroupReloader() = default;
  // Reloads the group of the start stream of `serviceId` in the background ("grpc" origin), after the stream
  // attached or, with `left`, ended; `done` gets the outcome.
  virtual void ReloadInBackground(const std::string& projectId, const std::string& groupId,
                                  const std::string& serviceId, bool left, std::function<void(Error)> done) = 0;
};

// Background reloads through the driver object.
class DriverReloader : public GroupReloader {
 public:
  explicit DriverReloader(bll::Driver& d) : d_(d) {}
  void ReloadInBackground(const std::string& projectId, const std::string& groupId, const std::string& serviceId,
                          bool left, std::function<void(Error)> done) override {
    d_.ReloadInBackground(projectId, groupId, std::move(done), serviceId, left);
  }

 private:
  bll::Driver& d_;
};

// The instances that serve a table, as the group reloads distributed it.
class TableRoutes {
 public:
  virtual ~TableRoutes() = default;
  virtual std::vector<std::string> Servers(const std::string& projectId, const std::string& tableId) const = 0;
};

class DriverRoutes : public TableRoutes {
 public:
  explicit DriverRoutes(const bll::Driver& d) : d_(d) {}
  std::vector<std::string> Servers(const std::string& projectId, const std::string& tableId) const override {
    return d_.Servers(projectId, tableId);
  }

 private:
  const bll::Driver& d_;
};

class RowReads;
class PeerHosts;

struct Deps {
  model::DriverService* Service = nullptr;  // the registry
  model::DriverError* Errors = nullptr;     // the heartbeat queue
  EventHandler* Events = nullptr;
  CommandLogHandler* CommandLogs = nullptr;
  TableDataUpdater* TableData = nullptr;
  GroupReloader* Reloader = nullptr;
  // The shared row reads of stream set-up; the streams need them.
  RowReads* Rows = nullptr;
  // The routes that events and record updates must name a table of; none: no table is served.
  TableRoutes* Routes = nullptr;
  // The hosts of the attached streams (the wiring's); none: the provider keeps its own, for tests.
  PeerHosts* Hosts = nullptr;
  // The driver data calls' shares per project and per host, and the runner of their work: a call waits for both
  // shares within its deadline without a thread and is refused with RESOURCE_EXHAUSTED only when a queue is full.
  // None: each call runs on the server's thread that took it.
  bll::FairShares* CallProjects = nullptr;
  bll::FairShares* CallHosts = nullptr;
  bll::TaskRunner* Calls = nullptr;
};

class DriverProvider : public apiclient::driver::UnimplementedDriverServiceServer {
 public:
  // The platform-facing command calls check the caller's token with `auth` and run on `commands`; both outlive the
  // provider.
  DriverProvider(Deps d, auth::Auther& auth, bll::Commands& commands);
  ~DriverProvider() override;

  // A stream's set-up waits for its row read without holding a thread.
  bool StreamSetUpNeverBlocks() const override { return true; }

  Error HealthCheck(const Context& ctx, const pb::HealthCheckRequest& req, pb::HealthCheckResponse* reply) override;
  Error Event(const Context& ctx, const pb::Request& req, pb::Response* reply) override;
  Error CommandLog(const Context& ctx, const pb::Request& req, pb::Response* reply) override;
  Error UpdateTableData(const Context& ctx, const pb::Request& req, pb::Response* reply) override;
  // The same under the project's and the host's shares (Deps::Calls).
  void EventAsync(const Context& ctx, const pb::Request& req, pb::Response* reply,
                  std::function<void(Error)> done) override;
  void CommandLogAsync(const Context& ctx, const pb::Request& req, pb::Response* reply,
                       std::function<void(Error)> done) override;
  void UpdateTableDataAsync(const Context& ctx, const pb::Request& req, pb::Response* reply,
                            std::function<void(Error)> done) override;

  // The platform's services run a command on one record, or start a batch, as trigger type "service". The calls
  // hold no thread while the driver works; the forms without `done` wait on the calling thread.
  void ChangeCommandAsync(const Context& ctx, const ::api::UpdateRequest& req, ::api::Response* reply,
                          std::function<void(Error)> done) override;
  void BatchCommandAsync(const Context& ctx, const ::api::CreateRequest& req, ::api::Response* reply,
                         std::function<void(Error)> done) override;
  Error ChangeCommand(const Context& ctx, const ::api::UpdateRequest& req, ::api::Response* reply) override;
  Error BatchCommand(const Context& ctx, const ::api::CreateRequest& req, ::api::Response* reply) override;

  Error SchemaStream(const std::shared_ptr<DriverService_SchemaStreamServer>& s) override;
  Error StartStream(const std::shared_ptr<DriverService_StartStreamServer>& s) override;
  Error RunStream(const std::shared_ptr<DriverService_RunStreamServer>& s) override;
  Error WriteTagStream(const std::shared_ptr<DriverService_WriteTagStreamServer>& s) override;
  Error BatchRunStream(const std::shared_ptr<DriverService_BatchRunStreamServer>& s) override;
  Error DebugStream(const std::shared_ptr<DriverService_DebugStreamServer>& s) override;

 private:
  // The caller's user and project as the host's token check left them in the call's metadata.
  struct Caller {
    std::string UserId;
    std::string ProjectId;
  };
  Result<Caller> caller(const Context& ctx);

  template <model::StreamKind K>
  Error serve(const model::StreamPtr<K>& s);
  // The rest of a stream's set-up once its row has been read; `host` is the stream's peer host.
  template <model::StreamKind K>
  Error attach(const model::StreamPtr<K>& s, const metadata::MetaData& meta, const std::string& host,
               const Result<std::optional<InstanceRow>>& row);

  // The driver data calls carry no credential: PERMISSION_DENIED unless the calling host holds, or held a short
  // while ago, a stream of a registered instance of the project (and, with a table, of the instance the table is
  // routed to).
  Error checkProjectHost(const std::string& host, const std::string& projectId) const;
  Error checkTableHost(const std::string& host, const std::string& projectId, const std::string& tableId) const;
  // Runs `call` on Deps::Calls once the calling host's share and the project's are taken; `done` gets its error.
  void underShares(const Context& ctx, const std::string& projectId, std::function<Error()> call,
                   std::function<void(Error)> done);

  Deps d_;
  auth::Auther& auth_;
  bll::Commands& commands_;
  std::unique_ptr<PeerHosts> own_hosts_;  // when Deps brought none
};

}  // namespace dms::internal::provider

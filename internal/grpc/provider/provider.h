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
#include "internal/bll/fair_shares.h"
#include "internal/bll/task_runner.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/provider/ports.h"
#include "internal/grpc/provider/stream_handle.h"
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
  // The driver data calls' places, in a fair order by project and within a project by host, and the runner of
  // their work: a call waits for its place within its deadline without a thread and is refused with
  // RESOURCE_EXHAUSTED only when its project's queue is full. None: each call runs on the server's thread that took
  // it.
  bll::FairShares* CallProjects = nullptr;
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
  Error serve(const std::shared_ptr<ServerStreamOf<K>>& s);
  // The rest of a stream's set-up once its row has been read; `host` is the stream's peer host.
  template <model::StreamKind K>
  Error attach(const std::shared_ptr<ServerStreamOf<K>>& s, const metadata::MetaData& meta, const std::string& host,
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

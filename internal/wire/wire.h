// The service's initialiser and wiring: configuration, start line, logger, the long-lived objects in their fixed
// order, the two token middlewares, and the host's application set-up.
//
// Ownership follows creation: each object is a member declared after everything it uses, so the language
// destroys the objects newest first, at shutdown as after a failed start, and the later ones borrow the earlier.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/app/run.h"
#include "service/auth/auth.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/etcd/client.h"
#include "service/redisdb/redisdb.h"

// Declared only: the servers' and the store's headers (gRPC, Beast, the SQL layer) stay out of this header's
// includers.
namespace dms::httpx {
class IRouter;
}  // namespace dms::httpx
namespace dms::app {
class GrpcIRouter;
}  // namespace dms::app
namespace dms::sqlstore {
class Client;
}  // namespace dms::sqlstore
namespace dms::cron {
class Cron;
}  // namespace dms::cron
namespace dms::logger {
class Logger;
}  // namespace dms::logger
namespace dms::apiclient {
class Client;
}  // namespace dms::apiclient
namespace dms::apiclient::driver {
class DriverServiceServer;
}  // namespace dms::apiclient::driver
namespace dms::cron {
class CustomCron;
}  // namespace dms::cron
namespace dms::model {
class DriverInstance;
class DriverInstruct;
class DriverInstructLog;
class DriverEvent;
}  // namespace dms::model
namespace dms::interfaces {
class DataAquisitionClient;
}  // namespace dms::interfaces
namespace dms::bll {
class InstanceQuerier;
class TableQuerier;
class Driver;
class Scheduler;
class AutoReloadJobs;
class Commands;
class CommandRoad;
class CommandPlatform;
class CommandRecords;
class CommandFlows;
class ParamScripts;
class DriverLink;
class Platform;
class Operation;
class DriverInstanceBase;
class DriverInstance;
class AnswerBudget;
class DriverInstruct;
class DriverInstructLog;
class DriverEvent;
class EventTrigger;
}  // namespace dms::bll
namespace dms::fair {
class Congestion;
class FairShares;
}  // namespace dms::fair
namespace dms::internal::provider {
class InstanceReader;
class EventHandler;
class CommandLogHandler;
class TableDataUpdater;
class GroupReloader;
class TableRoutes;
class RowReads;
class PeerHosts;
}  // namespace dms::internal::provider

namespace dms::api {
class Driver;
class DriverInstance;
class DriverInstruct;
class DriverInstructLog;
class DriverEvent;
}  // namespace dms::api
namespace dms::flow {
class Triggers;
}  // namespace dms::flow
namespace dms::flow::uu_time {
class UniqueTime;
}  // namespace dms::flow::uu_time
namespace dms::internal::wire {
class ClientFlowEngine;
class Executor;
class Pool;
}  // namespace dms::internal::wire

namespace dms::internal {

struct options {
  std::string ConfigFile;
  std::string Version;
};
using Option = std::function<void(options&)>;

inline Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}
inline Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

// The methods of DriverService that the driver processes call without a token.
const std::vector<std::string>& DriverFacingMethods();

// Opens the Redis client on `App.Redis`.
Result<std::unique_ptr<redisdb::Client>> InitRedisDB();
// Makes the platform API client on `App.API`, discovering the platform's services through `client`; it does not
// wait for any of them.
Result<std::unique_ptr<apiclient::Client>> InitAPIClient(etcd::Client& client);
// Opens the SQL client on `App.Orm`.
Result<std::unique_ptr<sqlstore::Client>> InitDB();

// Logs one line when destroyed, once armed. Declared just before the member it speaks for, it speaks right after
// that member has been released, so the log shows the clean-up order.
class ReleaseNote {
 public:
  explicit ReleaseNote(const char* line) : line_(line) {}
  ~ReleaseNote();
  ReleaseNote(const ReleaseNote&) = delete;
  ReleaseNote& operator=(const ReleaseNote&) = delete;
  void Arm() { armed_ = true; }

 private:
  const char* line_;
  bool armed_ = false;
};

// How the wiring makes its resources. An empty maker takes the real constructor on the loaded configuration;
// tests put their own in.
struct Makers {
  std::function<Result<std::unique_ptr<redisdb::Client>>()> RedisDB;
  std::function<Result<std::unique_ptr<etcd::Client>>(const Context&)> Etcd;
  std::function<Result<std::unique_ptr<cron::Cron>>()> Cron;
  std::function<Result<std::unique_ptr<apiclient::Client>>(etcd::Client&)> APIClient;
  std::function<Result<std::unique_ptr<sqlstore::Client>>()> DB;
};

// The long-lived objects of the service, owned here and lent to whoever uses them.
class Injector {
 public:
  Injector();
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  const auth::AutherPtr& Auth() const { return auth_; }
  // Used for the service registration.
  etcd::Client& Client() const { return *etcd_; }
  redisdb::Client& RedisDB() const { return *redis_; }
  cron::Cron& Scheduler() const { return *cron_; }
  sqlstore::Client& DB() const { return *db_; }
  bll::Driver& Driver() const { return *driver_; }
  // The one data facade, shared by the driver-event and the command flow triggers.
  interfaces::DataAquisitionClient& DataFacade() const { return *data_facade_; }
  // The command road, for the command, write-tag and batch handlers and RPCs.
  bll::Commands* Commands() const;
  // The first step of a stop: every request waiting for a driver ends now (its caller gets the error its rows
  // record), no command or batch starts another try, and no driver stream is taken any more.
  void EndDriverWaits();
  httpx::IRouter& HttpRouter() const { return *http_router_; }
  app::GrpcIRouter& GrpcRouter() const { return *grpc_router_; }

 private:
  friend class Wiring;

  // In order of creation; destroyed in reverse (SQL client, API client, scheduler, etcd, Redis), each resource
  // followed by its note.
  // The timers, the pools' maker and the script runner; released last, once nothing arms or runs on them.
  std::unique_ptr<wire::Executor> executor_;
  ReleaseNote redis_closed_{"clean-up: Redis client closed"};
  std::unique_ptr<redisdb::Client> redis_;
  // Shared with the servers' token middlewares; borrows the Redis client for its blacklist.
  auth::AutherPtr auth_;
  ReleaseNote etcd_closed_{"clean-up: etcd client closed"};
  std::unique_ptr<etcd::Client> etcd_;
  ReleaseNote cron_stopped_{"clean-up: scheduler stopped"};
  std::unique_ptr<cron::Cron> cron_;  // started at once; the automatic-reload jobs are added later
  ReleaseNote api_client_closed_{"clean-up: API client closed"};
  std::unique_ptr<apiclient::Client> api_client_;  // discovers the platform's services through etcd_
  ReleaseNote db_closed_{"clean-up: SQL client closed"};
  std::unique_ptr<sqlstore::Client> db_;
  // The platform reads, the stores and the business objects over them.
  std::unique_ptr<bll::Platform> platform_;  // borrows api_client_
  std::unique_ptr<model::DriverInstance> instance_store_;
  std::unique_ptr<model::DriverInstruct> instruct_store_;
  std::unique_ptr<model::DriverInstructLog> instruct_log_store_;
  std::unique_ptr<model::DriverEvent> event_store_;
  std::unique_ptr<bll::Operation> operation_;
  std::unique_ptr<bll::DriverInstanceBase> instance_base_;
  std::unique_ptr<bll::AnswerBudget> answer_budget_;  // the list answers'; outlives the lists
  std::unique_ptr<bll::DriverInstruct> instruct_bll_;
  std::unique_ptr<bll::DriverInstructLog> instruct_log_bll_;
  std::unique_ptr<interfaces::DataAquisitionClient> data_facade_;  // borrows api_client_
  // The flow start, the triggers, and the driver events' pool; the pool's queued flows run out before the trigger
  // and the engine they use go.
  std::unique_ptr<wire::ClientFlowEngine> flow_engine_;
  std::unique_ptr<flow::uu_time::UniqueTime> start_times_;
  std::unique_ptr<flow::Triggers> flow_triggers_;
  std::unique_ptr<bll::EventTrigger> event_trigger_;
  std::unique_ptr<wire::Pool> event_pool_;
  std::unique_ptr<bll::DriverEvent> event_bll_;
  // The connected-drivers side. The driver object's queued reloads use the automatic-reload jobs, whose cron jobs
  // use the driver object: the destructor stops the scheduler, then releases the driver object, before the jobs.
  std::unique_ptr<bll::InstanceQuerier> instance_querier_;
  std::unique_ptr<bll::TableQuerier> table_querier_;
  // The driver object's background reloads; the destructor lets the queued ones run out before the driver object
  // goes.
  std::unique_ptr<wire::Pool> reload_pool_;
  std::unique_ptr<cron::CustomCron> custom_cron_;
  std::unique_ptr<bll::Scheduler> reload_scheduler_;
  std::unique_ptr<bll::AutoReloadJobs> auto_reload_;  // its jobs reload through the driver object they were armed for
  std::unique_ptr<bll::Driver> driver_;
  // The command road and its ports; released before the driver object, whose streams it uses.
  std::unique_ptr<bll::CommandPlatform> command_platform_;
  std::unique_ptr<bll::CommandRecords> command_records_;
  std::unique_ptr<bll::CommandFlows> command_flows_;
  std::unique_ptr<bll::ParamScripts> param_scripts_;  // on the executor's script runner
  std::unique_ptr<bll::DriverLink> driver_link_;
  // The road's steps after a driver answered; the road goes only once those it handed out have run.
  std::unique_ptr<wire::Pool> command_pool_;
  // Each project's share of the road's steps.
  // What the command road's and the driver calls' latency-following wholes tell each other.
  std::shared_ptr<fair::Congestion> share_congestion_;
  std::unique_ptr<fair::FairShares> command_shares_;
  std::unique_ptr<bll::CommandRoad> commands_;
  std::unique_ptr<bll::DriverInstance> instance_bll_;
  // The REST handlers' operation-backend exchanges; the destructor lets the queued ones run out, answering their
  // requests, before the handlers go.
  std::unique_ptr<wire::Pool> backend_pool_;
  // The REST handlers and their router.
  std::unique_ptr<api::Driver> driver_api_;
  std::unique_ptr<api::DriverInstance> instance_api_;
  std::unique_ptr<api::DriverInstruct> instruct_api_;
  std::unique_ptr<api::DriverInstructLog> instruct_log_api_;
  std::unique_ptr<api::DriverEvent> event_api_;
  std::unique_ptr<httpx::IRouter> http_router_;
  std::unique_ptr<provider::InstanceReader> instance_reader_;
  // The streams' row reads and their pool; the destructor lets the queued reads run out, answering the streams,
  // before DriverService goes.
  std::unique_ptr<wire::Pool> row_read_pool_;
  std::unique_ptr<provider::RowReads> row_reads_;
  std::unique_ptr<provider::EventHandler> event_handler_;
  std::unique_ptr<provider::CommandLogHandler> command_log_handler_;
  std::unique_ptr<provider::TableDataUpdater> table_data_;
  // The driver calls' places by project, and the pool they run on.
  std::unique_ptr<fair::FairShares> call_project_shares_;
  std::unique_ptr<wire::Pool> call_pool_;
  std::unique_ptr<provider::GroupReloader> reloader_;
  std::unique_ptr<provider::TableRoutes> routes_;
  // The hosts of the attached streams, which the driver calls' host checks read.
  std::unique_ptr<provider::PeerHosts> peer_hosts_;
  std::unique_ptr<apiclient::driver::DriverServiceServer> provider_;
  std::unique_ptr<app::GrpcIRouter> grpc_router_;
};

// Builds the objects from the loaded configuration. When one cannot be made, those made before it are released,
// newest first, and only the error is returned.
Result<std::unique_ptr<Injector>> BuildInjector(const Context& ctx, const Makers& makers = {});

// The started service. Destroying it stops the application (deregistration, servers), then releases the wiring
// newest first, then the logger; each step is logged.
class Service final : public app::Running {
 public:
  Service(std::unique_ptr<logger::Logger> log, std::unique_ptr<Injector> injector,
          std::unique_ptr<app::Running> application);
  ~Service() override;

 private:
  // In order of creation; destroyed in reverse.
  std::unique_ptr<logger::Logger> logger_;
  std::unique_ptr<Injector> injector_;
  std::unique_ptr<app::Running> app_;  // borrows the injector's routers, token service and etcd client
};

// The initialiser: loads the configuration, logs the start line, builds the logger, the wiring and the
// application, and returns them as one service.
Result<std::unique_ptr<app::Running>> Init(const Context& ctx, const std::vector<Option>& opts);

}  // namespace dms::internal

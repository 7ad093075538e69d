#include "internal/wire/wire.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "apiclient/client.h"
#include "apiclient/driver/server.h"
#include "internal/api/driver.h"
#include "internal/api/records.h"
#include "internal/bll/driver/auto_reload.h"
#include "internal/bll/driver/command.h"
#include "internal/bll/driver/driver.h"
#include "internal/bll/driver/requests.h"
#include "internal/bll/fair_shares.h"
#include "internal/bll/operation.h"
#include "internal/config/config.h"
#include "internal/config/start_warnings.h"
#include "internal/grpc/provider/peer_hosts.h"
#include "internal/grpc/provider/provider.h"
#include "internal/grpc/provider/row_reads.h"
#include "internal/model/model/model.h"
#include "internal/router/router.h"
#include "internal/swagger/swagger.h"
#include "internal/wire/adapters.h"
#include "internal/wire/command_adapters.h"
#include "internal/wire/driver_adapters.h"
#include "internal/wire/executor.h"
#include "internal/wire/flow_adapters.h"
#include "internal/wire/provider_adapters.h"
#include "service/app/app.h"
#include "service/auth/auther.h"
#include "service/config/decode.h"
#include "service/cron/cron.h"
#include "service/cron/custom_cron.h"
#include "service/exec/exec.h"
#include "service/flow/engine/uu_time/uu_time.h"
#include "service/grpc/middleware/middleware.h"
#include "service/grpc/server.h"
#include "service/interfaces/client/client.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/middleware/middleware.h"
#include "service/sqlstore/store.h"

namespace dms::internal {

using config::C;

namespace {
// A trim is due: one at a time, at most one a second.
std::atomic<bool> trimArmed{false};

// The command road's places over every project (steps before the send, and the end actions, run in one), shared
// in a fair order: a project alone takes them all. Commands of one project waiting for a place before the busy
// answer.
constexpr std::size_t kDefaultCommandShare = 64;
constexpr std::size_t kDefaultCommandQueue = 1024;
// The driver calls' places over every project in the same order (each call is a platform read and a store write
// of a few milliseconds), and those of one project waiting before RESOURCE_EXHAUSTED. Their work runs on a pool of
// DriverService's own threads ("dms-grpc-drv") that grows to the places. More in flight only queues on the cores
// and in the database, where the commands of other projects would wait behind a flood of events.
constexpr std::size_t kDefaultDriverCallShare = 32;
constexpr std::size_t kDefaultDriverCallQueue = 2048;

// A configured bound, or its default when the setting is 0 or less.
std::size_t orDefault(int64_t configured, std::size_t fallback) {
  return configured > 0 ? static_cast<std::size_t>(configured) : fallback;
}

// The shares of `total` places: unless fixed, the whole follows its work's latency, down to a floor of about one
// place per core, which keeps the cores busy while nothing queues on them. The wholes sharing `congestion` shrink
// together when the work of any of them queues: a flood of one kind slows the other kind's work before its own.
// With `paidGrowth` the whole grows only while more places end more work per second.
bll::FairSharesOptions sharesOf(std::size_t total, std::size_t queue, std::shared_ptr<fair::Congestion> congestion,
                                bool paidGrowth = false) {
  bll::FairSharesOptions o{.Total = total, .Queue = queue};
  if (!C.Service.FixedShares) {
    o.Adaptive = bll::AdaptiveLimitOptions{
        .Floor = orDefault(C.Service.ShareFloor, std::max<std::size_t>(4, exec::Cores())), .PaidGrowth = paidGrowth};
    o.Congestion = std::move(congestion);
  }
  return o;
}
}  // namespace

const std::vector<std::string>& DriverFacingMethods() {
  static const std::vector<std::string> methods = {
      "/driver.DriverService/HealthCheck",    "/driver.DriverService/Event",
      "/driver.DriverService/CommandLog",     "/driver.DriverService/UpdateTableData",
      "/driver.DriverService/SchemaStream",   "/driver.DriverService/StartStream",
      "/driver.DriverService/RunStream",      "/driver.DriverService/WriteTagStream",
      "/driver.DriverService/BatchRunStream", "/driver.DriverService/DebugStream",
  };
  return methods;
}

Result<std::unique_ptr<redisdb::Client>> InitRedisDB() { return redisdb::NewRedisDB(C.App.Redis); }

Result<std::unique_ptr<apiclient::Client>> InitAPIClient(etcd::Client& client) {
  apiclient::Config cfg;
  if (C.App.API.is_object()) {
    if (Error err = dms::config::Decode(C.App.API, cfg)) return err;
  }
  return apiclient::NewClient(client, cfg);
}

Result<std::unique_ptr<sqlstore::Client>> InitDB() {
  sqlstore::DBConfig cfg;
  // The section is kept as loaded (texts); the settings decoder applies the loader's typing rules.
  if (C.App.Orm.is_object()) {
    if (Error err = dms::config::Decode(C.App.Orm, cfg)) return err;
  }
  return sqlstore::NewDB(cfg);
}

ReleaseNote::~ReleaseNote() {
  if (armed_) logger::Infof("%s", line_);
}

Injector::Injector() = default;

bll::Commands* Injector::Commands() const { return commands_.get(); }

void Injector::EndDriverWaits() {
  if (commands_) commands_->Stop();
  if (driver_) driver_->Service.CloseAll();
}

Injector::~Injector() {
  grpc_router_.reset();
  if (row_read_pool_) row_read_pool_->Stop();
  // The driver calls still queued run out (their callers are answered) while DriverService is there.
  if (call_pool_) call_pool_->Stop();
  provider_.reset();
  http_router_.reset();
  if (backend_pool_) backend_pool_->Stop();
  // No automatic reload starts or runs on past this point; then the driver object's queued reloads run out while
  // the jobs they re-arm are still there.
  if (cron_) {
    const Context stopped = cron_->Stop();
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    (void)stopped.Wait(lock, cv, [] { return false; });
  }
  commands_.reset();
  if (reload_pool_) reload_pool_->Stop();
  driver_.reset();
}

// Builds the injector's members area by area, in their order of creation; a failed step leaves the members made
// before it for the injector's release.
class Wiring {
 public:
  // The execution layer and the outside resources: Redis, the token service, etcd, the scheduler, the platform API
  // client and the SQL client.
  static Error frame(Injector& inj, const Context& ctx, const Makers& makers) {
    inj.executor_ = std::make_unique<wire::Executor>();
    auto redis = makers.RedisDB ? makers.RedisDB() : InitRedisDB();
    if (redis.err) return redis.err;
    inj.redis_ = std::move(redis.value());
    inj.redis_closed_.Arm();

    auth::JWTAuth jwt;
    if (C.App.JWTAuth.is_object()) {
      if (Error err = dms::config::Decode(C.App.JWTAuth, jwt)) return err;
    }
    inj.auth_ = auth::auther::NewAuth(inj.redis_.get(), jwt);

    auto etcdClient = makers.Etcd ? makers.Etcd(ctx) : etcd::New(ctx, C.App.Etcd);
    if (etcdClient.err) return etcdClient.err;
    inj.etcd_ = std::move(etcdClient.value());
    inj.etcd_closed_.Arm();

    auto scheduler = makers.Cron ? makers.Cron() : cron::InitCron();
    if (scheduler.err) return scheduler.err;
    inj.cron_ = std::move(scheduler.value());
    inj.cron_stopped_.Arm();

    auto apiClient = makers.APIClient ? makers.APIClient(*inj.etcd_) : InitAPIClient(*inj.etcd_);
    if (apiClient.err) return apiClient.err;
    inj.api_client_ = std::move(apiClient.value());
    inj.api_client_closed_.Arm();

    auto db = makers.DB ? makers.DB() : InitDB();
    if (db.err) return db.err;
    inj.db_ = std::move(db.value());
    inj.db_closed_.Arm();
    return nullptr;
  }

  // The platform reads, the stores and the business objects over them; the clients they borrow are made before.
  static void stores(Injector& inj) {
    wire::Executor& executor = *inj.executor_;
    inj.platform_ = wire::PlatformOf(*inj.api_client_);
    inj.instance_store_ = std::make_unique<model::DriverInstance>(*inj.db_, inj.redis_.get(), inj.platform_.get());
    inj.instruct_store_ = std::make_unique<model::DriverInstruct>(*inj.db_, inj.redis_.get());
    inj.instruct_log_store_ = std::make_unique<model::DriverInstructLog>(*inj.db_, inj.redis_.get());
    inj.event_store_ = std::make_unique<model::DriverEvent>(*inj.db_, inj.redis_.get());
    // The switches and the backend's settings are read at each use.
    inj.operation_ = std::make_unique<bll::Operation>([] { return C.Operation; });
    inj.instance_base_ =
        std::make_unique<bll::DriverInstanceBase>(*inj.instance_store_, *inj.platform_, *inj.operation_);
    // What a large list answer freed goes back to the system a second after it went (so that its text has been
    // written too): the allocator keeps freed pages in the arena of the thread that built it. The trim waits for
    // nothing, and runs at most once a second.
    inj.answer_budget_ = std::make_unique<bll::AnswerBudget>(bll::AnswerBudget::kDefaultLimit, [&executor] {
      if (trimArmed.exchange(true)) return;
      const bll::Timer::Id id = executor.Timers().After(std::chrono::seconds(1), [] {
        malloc_trim(0);
        trimArmed.store(false);
      });
      if (id == 0) trimArmed.store(false);
    });
    inj.instruct_bll_ = std::make_unique<bll::DriverInstruct>(*inj.instruct_store_, *inj.instruct_log_store_,
                                                              *inj.platform_, inj.answer_budget_.get());
    inj.instruct_log_bll_ = std::make_unique<bll::DriverInstructLog>(
        *inj.instruct_log_store_, [] { return C.Service.CloseDriverInstruct; }, inj.answer_budget_.get());
  }

  // The data facade, the flow start and triggers, and the driver events whose flows they run.
  static Error platform(Injector& inj) {
    wire::Executor& executor = *inj.executor_;
    inj.data_facade_ = interfaces::NewDataAquisitionClient(*inj.api_client_);
    inj.flow_engine_ = std::make_unique<wire::ClientFlowEngine>(*inj.api_client_);
    auto times = flow::uu_time::UniqueTime::New();
    if (times.err) return times.err;
    inj.start_times_ = std::move(times.value());
    inj.flow_triggers_ =
        std::make_unique<flow::Triggers>(*inj.redis_, *inj.data_facade_, *inj.flow_engine_, *inj.start_times_,
                                         flow::TriggerOptions{.QueryTimeout = std::chrono::seconds(C.Service.Timeout),
                                                              .SweepTimers = &executor.Queue()});
    inj.event_trigger_ = std::make_unique<wire::FlowEventTrigger>(*inj.flow_triggers_);
    // A reported event's flows run on the event pool, after the call that reported it.
    inj.event_pool_ = executor.NewPool({.Name = exec::kDriverEventThread,
                                        .MaxThreads = exec::kDefaultEventThreads,
                                        .Queue = exec::kDefaultEventQueue,
                                        .Refused = "驱动事件流程任务池已停止,流程未触发"});
    inj.event_bll_ = std::make_unique<bll::DriverEvent>(*inj.event_store_, *inj.platform_, inj.event_trigger_.get(),
                                                        &inj.event_pool_->Runner(), inj.answer_budget_.get());
    return nullptr;
  }

  // The connected drivers: the driver object and its automatic reloads on the scheduler.
  static void drivers(Injector& inj, const bll::DriverOptions& driverOpts) {
    wire::Executor& executor = *inj.executor_;
    inj.instance_querier_ = std::make_unique<wire::BaseInstanceQuerier>(*inj.instance_base_);
    inj.table_querier_ = std::make_unique<wire::PlatformTableQuerier>(*inj.api_client_);
    // A reload's reads and pushes run here, and no reload holds its thread while the group's instances answer; the
    // pool grows to a reconnect storm's groups and never refuses one, since at most one reload per group waits.
    inj.reload_pool_ = executor.NewPool({.Name = exec::kReloadThread,
                                         .MaxThreads = exec::kDefaultReloadThreads,
                                         .Queue = exec::kNeverRefused,
                                         .Refused = "驱动重载任务池已停止,重载未执行"});
    inj.custom_cron_ = std::make_unique<cron::CustomCron>(*inj.cron_);
    inj.reload_scheduler_ = std::make_unique<bll::CronScheduler>(*inj.custom_cron_);
    inj.auto_reload_ =
        std::make_unique<bll::AutoReloadJobs>(*inj.instance_querier_, *inj.reload_scheduler_, driverOpts.ReloadTimeout);
    inj.driver_ = std::make_unique<bll::Driver>(*inj.instance_querier_, *inj.table_querier_, inj.auto_reload_.get(),
                                                inj.reload_pool_->Runner(), driverOpts);
  }

  // The command road, before the REST handlers and DriverService that take it: the switches are read at each use; a
  // batch try waits for its driver at most Service.Timeout, and no wait holds a thread: the road's pool runs only the
  // short blocking steps after a driver answered.
  static Error commandRoad(Injector& inj, const bll::DriverOptions& driverOpts) {
    inj.share_congestion_ = std::make_shared<fair::Congestion>();
    wire::Executor& executor = *inj.executor_;
    inj.command_platform_ = std::make_unique<wire::ClientCommandPlatform>(*inj.api_client_);
    inj.command_records_ = std::make_unique<wire::BllCommandRecords>(*inj.instruct_bll_, *inj.instruct_log_bll_);
    inj.command_flows_ = std::make_unique<wire::FlowCommandTrigger>(*inj.flow_triggers_);
    // Parameter scripts run on the executor's script runner, bounded like the service's other calls.
    jsrun::Options jsOpts;
    if (C.Service.Timeout > 0) jsOpts.timeout = std::chrono::seconds(C.Service.Timeout);
    if (C.Service.ScriptThreads > 0) jsOpts.engine.threads = static_cast<size_t>(C.Service.ScriptThreads);
    if (C.Service.ScriptExpiry > 0) jsOpts.expiry = std::chrono::seconds(C.Service.ScriptExpiry);
    if (C.Service.ScriptEngines > 0) jsOpts.max_engines = static_cast<size_t>(C.Service.ScriptEngines);
    if (C.Service.ScriptEnginesMB > 0) jsOpts.max_engine_bytes = static_cast<size_t>(C.Service.ScriptEnginesMB) << 20;
    // A result is refused before it is copied when it could not be sent anyway.
    jsOpts.engine.result_limit_bytes = driverOpts.SendLimit;
    if (Error err = executor.StartScripts(std::move(jsOpts))) return err;
    inj.param_scripts_ = std::make_unique<wire::JsParamScripts>(executor.Scripts());
    inj.driver_link_ = std::make_unique<wire::DriverStreamLink>(*inj.driver_);
    bll::CommandOptions commandOpts;
    commandOpts.Flags = [] { return bll::CommandFlags{C.Service.CloseDriverInstruct, C.Service.CloseLogWithService}; };
    commandOpts.BatchTryTimeout = driverOpts.ReloadTimeout;
    if (C.App.Server.HTTP.MaxBodyElements > 0)
      commandOpts.QueryElements = static_cast<size_t>(C.App.Server.HTTP.MaxBodyElements);
    if (C.App.Server.HTTP.MaxBodyDepth > 0) {
      commandOpts.QueryDepth =
          static_cast<int>(std::min<int64_t>(C.App.Server.HTTP.MaxBodyDepth, json::Limits::kMaxDepth));
    }
    inj.command_pool_ = executor.NewPool({.Name = exec::kCommandThread,
                                          .MinThreads = exec::kDefaultCommandThreads,
                                          .MaxThreads = exec::kDefaultMaxCommandThreads,
                                          .Queue = exec::kNeverRefused,
                                          .Refused = "指令任务池已停止,任务未执行"});
    inj.command_shares_ = std::make_unique<bll::FairShares>(
        sharesOf(orDefault(C.Service.CommandShare, kDefaultCommandShare),
                 orDefault(C.Service.CommandQueue, kDefaultCommandQueue), inj.share_congestion_));
    commandOpts.Shares = inj.command_shares_.get();
    commandOpts.Timers = &executor.Timers();
    inj.commands_ = std::make_unique<bll::CommandRoad>(*inj.command_platform_, *inj.command_records_,
                                                       *inj.command_flows_, *inj.param_scripts_, *inj.driver_link_,
                                                       inj.command_pool_->Runner(), std::move(commandOpts));
    return nullptr;
  }

  // The REST handlers and their router.
  static void http(Injector& inj) {
    wire::Executor& executor = *inj.executor_;
    inj.instance_bll_ = std::make_unique<bll::DriverInstance>(*inj.instance_base_);
    // Each exchange holds one of its threads, up to a minute; no HTTP worker waits for it.
    inj.backend_pool_ = executor.NewPool({.Name = exec::kBackendThread,
                                          .MinThreads = exec::kDefaultBackendThreads,
                                          .MaxThreads = exec::kDefaultMaxBackendThreads,
                                          .Queue = exec::kDefaultWorkQueue,
                                          .Refused = "运维服务任务池已停止,请求未执行"});
    inj.driver_api_ = std::make_unique<api::Driver>(inj.auth_, *inj.operation_, *inj.driver_, *inj.commands_,
                                                    &inj.backend_pool_->Runner());
    inj.instance_api_ =
        std::make_unique<api::DriverInstance>(inj.auth_, *inj.instance_bll_, &inj.backend_pool_->Runner());
    inj.instruct_api_ = std::make_unique<api::DriverInstruct>(*inj.instruct_bll_);
    inj.instruct_log_api_ = std::make_unique<api::DriverInstructLog>(*inj.instruct_log_bll_);
    inj.event_api_ = std::make_unique<api::DriverEvent>(*inj.event_bll_);
    auto httpRouter = std::make_unique<router::Router>();
    httpRouter->DriverAPI = inj.driver_api_.get();
    httpRouter->DriverInstanceAPI = inj.instance_api_.get();
    httpRouter->DriverInstructAPI = inj.instruct_api_.get();
    httpRouter->DriverInstructLogAPI = inj.instruct_log_api_.get();
    httpRouter->DriveEventAPI = inj.event_api_.get();
    inj.http_router_ = std::move(httpRouter);
  }

  // DriverService, its ports and pools, and the gRPC router.
  static void grpc(Injector& inj) {
    wire::Executor& executor = *inj.executor_;
    inj.instance_reader_ = std::make_unique<wire::StoreInstanceReader>(*inj.instance_store_);
    inj.row_read_pool_ = executor.NewPool({.Name = exec::kRowReadThread,
                                           .MaxThreads = exec::kDefaultRowReadThreads,
                                           .Queue = exec::kDefaultRowReadQueue,
                                           .Refused = "实例读取任务池已停止,读取未执行"});
    inj.row_reads_ = std::make_unique<provider::RowReads>(*inj.instance_reader_, inj.row_read_pool_->Runner());
    inj.event_handler_ = std::make_unique<wire::BllEventHandler>(*inj.event_bll_);
    inj.command_log_handler_ = std::make_unique<wire::BllCommandLogHandler>(*inj.instruct_log_bll_);
    inj.table_data_ = std::make_unique<wire::PlatformTableDataUpdater>(*inj.api_client_);
    inj.reloader_ = std::make_unique<wire::DriverReloader>(*inj.driver_);
    inj.routes_ = std::make_unique<wire::DriverRoutes>(*inj.driver_);
    provider::Deps deps;
    deps.Service = &inj.driver_->Service;
    deps.Errors = &inj.driver_->Errors;
    deps.Rows = inj.row_reads_.get();
    deps.Events = inj.event_handler_.get();
    deps.CommandLogs = inj.command_log_handler_.get();
    deps.TableData = inj.table_data_.get();
    // The driver calls in flight are shared in a fair order by project, and within a project by host; their work runs
    // on a pool of its own that grows to the places, so no call waits on DriverService's threads. Its places grow
    // only while they end more calls: where a call's work waits on this machine's cores and database, more places
    // make every project's calls and commands wait longer for the same work.
    const std::size_t callPlaces = orDefault(C.Service.DriverCallShare, kDefaultDriverCallShare);
    inj.call_project_shares_ = std::make_unique<bll::FairShares>(sharesOf(
        callPlaces, orDefault(C.Service.DriverCallQueue, kDefaultDriverCallQueue), inj.share_congestion_, true));
    inj.call_pool_ = executor.NewPool({.Name = exec::kDriverServiceThread,
                                       .MaxThreads = callPlaces,
                                       .Queue = exec::kNeverRefused,
                                       .Refused = "驱动调用任务池已停止,调用未执行"});
    deps.CallProjects = inj.call_project_shares_.get();
    deps.Calls = &inj.call_pool_->Runner();
    deps.Reloader = inj.reloader_.get();
    deps.Routes = inj.routes_.get();
    inj.peer_hosts_ = std::make_unique<provider::PeerHosts>();
    deps.Hosts = inj.peer_hosts_.get();
    inj.provider_ = std::make_unique<provider::DriverProvider>(deps, *inj.auth_, *inj.commands_);
    inj.grpc_router_ = std::make_unique<router::GrpcRouter>(*inj.provider_);
  }
};

namespace {
// The driver object's settings, which the command road's batches share.
bll::DriverOptions driverOptions() {
  bll::DriverOptions driverOpts;
  if (C.Service.Timeout > 0) driverOpts.ReloadTimeout = std::chrono::seconds(C.Service.Timeout);
  // A request the transport would refuse (and end the instance's stream with) is refused before it is sent.
  driverOpts.SendLimit = static_cast<size_t>(grpcserver::MaxMessageBytes(C.App.Server.GRPC.Limit));
  return driverOpts;
}
}  // namespace

Result<std::unique_ptr<Injector>> BuildInjector(const Context& ctx, const Makers& makers) {
  // A failure returns early: the injector goes, and with it what was made so far, newest first.
  auto inj = std::make_unique<Injector>();
  if (Error err = Wiring::frame(*inj, ctx, makers)) return err;
  Wiring::stores(*inj);
  if (Error err = Wiring::platform(*inj)) return err;
  const bll::DriverOptions driverOpts = driverOptions();
  Wiring::drivers(*inj, driverOpts);
  if (Error err = Wiring::commandRoad(*inj, driverOpts)) return err;
  Wiring::http(*inj);
  Wiring::grpc(*inj);
  return inj;
}

Service::Service(std::unique_ptr<logger::Logger> log, std::unique_ptr<Injector> injector,
                 std::unique_ptr<app::Running> application)
    : logger_(std::move(log)), injector_(std::move(injector)), app_(std::move(application)) {}

Service::~Service() {
  // Every wait for a driver ends first, so that its caller is answered, with the error its rows hold, while the
  // servers still serve; then the servers stop, answering what is under way within their grace period.
  if (injector_) injector_->EndDriverWaits();
  app_.reset();
  logger::Infof("clean-up: application stopped");
  injector_.reset();
  logger::Infof("clean-up: logger released");
  logger_.reset();
}

Result<std::unique_ptr<app::Running>> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);

  config::MustLoad(ctx, o.ConfigFile);
  config::PrintWithJSON();
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", C.App.RunMode, o.Version,
                                 static_cast<int>(::getpid()));

  auto log = logger::NewLogger(C.App.Log);
  if (log.err) return log.err;
  for (const std::string& warning : config::StartWarnings(C)) logger::WithContext(ctx).Warnf("%s", warning);

  auto built = BuildInjector(ctx);
  if (built.err) return built.err;
  Injector& inj = *built.value();

  httpx::Handler httpToken = middleware::TokenMiddleware(inj.Auth(), C.App.Root.UserName);
  const std::vector<grpcserver::middleware::SkipperFunc> grpcSkippers = {
      grpcserver::middleware::AllowOperationSkipper(DriverFacingMethods())};
  grpcserver::middleware::Middleware grpcToken =
      grpcserver::middleware::TokenMiddleware(inj.Auth(), C.App.Root.UserName, grpcSkippers);
  // The token check's blacklist lookup is asked as a call arrives, so that no pool thread waits for it.
  grpcserver::UnaryPrefetch grpcTokenLookup = grpcserver::middleware::TokenPrefetch(inj.Auth(), grpcSkippers);

  auto application =
      app::InitApp(&inj.Client(), C.App, app::Http{&inj.HttpRouter(), {httpToken}, swagger::Doc(o.Version)},
                   app::Grpc{&inj.GrpcRouter(), {grpcToken}, std::move(grpcTokenLookup)});
  if (application.err) return application.err;

  return std::unique_ptr<app::Running>(
      std::make_unique<Service>(std::move(log.value()), std::move(built.value()), std::move(application.value())));
}

}  // namespace dms::internal

#include "internal/wire/wire.h"

#include <unistd.h>

#include "apiclient/client.h"
#include "apiclient/driver/server.h"
#include "internal/api/driver.h"
#include "internal/api/records.h"
#include "internal/bll/adapters.h"
#include "internal/bll/operation.h"
#include "internal/config/config.h"
#include "internal/router/router.h"
#include "internal/swagger/swagger.h"
#include "service/app/app.h"
#include "service/auth/auther.h"
#include "service/config/decode.h"
#include "service/cron/cron.h"
#include "service/cron/custom_cron.h"
#include "service/grpc/middleware/middleware.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/middleware/middleware.h"
#include "service/sqlstore/store.h"

namespace dms::internal {

using config::C;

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

RedisResult InitRedisDB() {
  auto [client, cleanup, err] = redisdb::NewRedisDB(C.App.Redis);
  if (err) return {nullptr, nullptr, err};
  return {client, cleanup, nullptr};
}

DBResult InitDB() {
  sqlstore::DBConfig cfg;
  // The section is kept as loaded (texts); the settings decoder applies the loader's typing rules.
  if (C.App.Orm.is_object()) {
    if (Error err = dms::config::Decode(C.App.Orm, cfg)) return {nullptr, nullptr, err};
  }
  auto [client, cleanup, err] = sqlstore::NewDB(cfg);
  if (err) return {nullptr, nullptr, err};
  return {client, cleanup, nullptr};
}

InjectorResult BuildInjector(const Context& ctx) {
  std::vector<CleanupFunc> made;  // in order of creation
  auto fail = [&made](Error err) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (*it)();
    return InjectorResult{{}, nullptr, std::move(err)};
  };

  auto redis = InitRedisDB();
  if (redis.err) return fail(redis.err);
  made.push_back(redis.cleanup);

  auth::JWTAuth jwt;
  if (C.App.JWTAuth.is_object()) {
    if (Error err = dms::config::Decode(C.App.JWTAuth, jwt)) return fail(err);
  }
  auth::AutherPtr auther = auth::auther::NewAuth(redis.client, jwt);

  auto etcdConn = etcd::New(ctx, C.App.Etcd);
  if (etcdConn.err) return fail(etcdConn.err);
  made.push_back(etcdConn.cleanup);

  auto [scheduler, cronCleanup, cronErr] = cron::InitCron();
  if (cronErr) return fail(cronErr);
  made.push_back(cronCleanup);

  apiclient::Config apiCfg;
  if (C.App.API.is_object()) {
    if (Error err = dms::config::Decode(C.App.API, apiCfg)) return fail(err);
  }
  auto apiClient = apiclient::NewClient(etcdConn.client, apiCfg);
  if (apiClient.err) return fail(apiClient.err);
  made.push_back(apiClient.cleanup);

  auto db = InitDB();
  if (db.err) return fail(db.err);
  made.push_back(db.cleanup);

  auto platform = bll::PlatformOf(apiClient.client);
  auto instanceStore = std::make_shared<model::DriverInstance>(db.client, redis.client, platform);
  auto operation = std::make_shared<bll::Operation>();
  auto instanceBase =
      std::make_shared<bll::DriverInstanceBase>(bll::InstanceStoreOf(instanceStore), platform, operation);
  auto instructLogStore = bll::InstructLogStoreOf(std::make_shared<model::DriverInstructLog>(db.client, redis.client));
  auto instructBll = std::make_shared<bll::DriverInstruct>(
      bll::InstructStoreOf(std::make_shared<model::DriverInstruct>(db.client, redis.client)), instructLogStore,
      platform);
  auto instructLogBll = std::make_shared<bll::DriverInstructLog>(instructLogStore);
  // The event flows and their task pool join with the driver-facing calls.
  auto eventBll = std::make_shared<bll::DriverEvent>(
      bll::EventStoreOf(std::make_shared<model::DriverEvent>(db.client, redis.client)), platform, nullptr, nullptr);
  auto httpRouter = std::make_shared<router::Router>();
  httpRouter->DriverAPI = std::make_shared<api::Driver>(auther, operation);
  httpRouter->DriverInstanceAPI =
      std::make_shared<api::DriverInstance>(auther, std::make_shared<bll::DriverInstance>(instanceBase));
  httpRouter->DriverInstructAPI = std::make_shared<api::DriverInstruct>(instructBll);
  httpRouter->DriverInstructLogAPI = std::make_shared<api::DriverInstructLog>(instructLogBll);
  httpRouter->DriveEventAPI = std::make_shared<api::DriverEvent>(eventBll);

  // The stores, business objects and handlers join here; until then DriverService answers "not implemented".
  auto provider = std::make_shared<apiclient::driver::UnimplementedDriverServiceServer>();
  Injector inj;
  inj.Auth = auther;
  inj.Client = etcdConn.client;
  inj.HttpRouter = httpRouter;
  inj.GrpcRouter = std::make_shared<router::GrpcRouter>(provider);

  // The scheduler and the store stay alive through the clean-up that owns them.
  auto keep = std::make_shared<std::tuple<std::shared_ptr<cron::Cron>, sqlstore::ClientPtr, redisdb::ClientPtr,
                                          std::shared_ptr<apiclient::Client>>>(scheduler, db.client, redis.client,
                                                                               apiClient.client);
  CleanupFunc cleanup = [made, keep]() mutable {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (*it)();
    keep.reset();
  };
  return {std::move(inj), std::move(cleanup), nullptr};
}

std::pair<CleanupFunc, Error> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);

  config::MustLoad(ctx, o.ConfigFile);
  config::PrintWithJSON();
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", C.App.RunMode, o.Version,
                                 static_cast<int>(::getpid()));

  auto [loggerCleanup, logErr] = logger::NewLogger(C.App.Log);
  if (logErr) return {nullptr, logErr};

  auto built = BuildInjector(ctx);
  if (built.err) return {nullptr, built.err};
  Injector& inj = built.injector;

  httpx::Handler httpToken = middleware::TokenMiddleware(inj.Auth, C.App.Root.UserName);
  grpcserver::middleware::Middleware grpcToken = grpcserver::middleware::TokenMiddleware(
      inj.Auth, C.App.Root.UserName, {grpcserver::middleware::AllowOperationSkipper(DriverFacingMethods())});

  auto [stopApp, appErr] = app::InitApp(inj.Client, C.App, app::Http{inj.HttpRouter, {httpToken}, swagger::Doc()},
                                        app::Grpc{inj.GrpcRouter, {grpcToken}});
  if (appErr) {
    built.cleanup();
    return {nullptr, appErr};
  }

  CleanupFunc wiringCleanup = built.cleanup;
  CleanupFunc logCleanup = loggerCleanup;
  // The routers live as long as the process: the servers hold their services.
  auto routers = std::make_shared<Injector>(inj);
  return {[stopApp, wiringCleanup, logCleanup, routers] {
            stopApp();
            wiringCleanup();
            if (logCleanup) logCleanup();
          },
          nullptr};
}

}  // namespace dms::internal

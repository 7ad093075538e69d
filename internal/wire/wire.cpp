#include "internal/wire/wire.h"

#include <unistd.h>

#include "apiclient/driver/server.h"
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

Result<std::unique_ptr<redisdb::Client>> InitRedisDB() { return redisdb::NewRedisDB(C.App.Redis); }

Result<std::unique_ptr<sqlstore::Client>> InitDB() {
  sqlstore::DBConfig cfg;
  // The section is kept as loaded (texts); the settings decoder applies the loader's typing rules.
  if (C.App.Orm.is_object()) {
    if (Error err = dms::config::Decode(C.App.Orm, cfg)) return err;
  }
  return sqlstore::NewDB(cfg);
}

Injector::Injector() = default;
Injector::~Injector() = default;

Result<std::unique_ptr<Injector>> BuildInjector(const Context& ctx, const Makers& makers) {
  // A failure returns early: the injector goes, and with it what was made so far, newest first.
  auto inj = std::make_unique<Injector>();

  auto redis = makers.RedisDB ? makers.RedisDB() : InitRedisDB();
  if (redis.err) return redis.err;
  inj->redis_ = std::move(redis.value);

  auth::JWTAuth jwt;
  if (C.App.JWTAuth.is_object()) {
    if (Error err = dms::config::Decode(C.App.JWTAuth, jwt)) return err;
  }
  inj->auth_ = auth::auther::NewAuth(inj->redis_.get(), jwt);

  auto etcdClient = makers.Etcd ? makers.Etcd(ctx) : etcd::New(ctx, C.App.Etcd);
  if (etcdClient.err) return etcdClient.err;
  inj->etcd_ = std::move(etcdClient.value);

  auto scheduler = makers.Cron ? makers.Cron() : cron::InitCron();
  if (scheduler.err) return scheduler.err;
  inj->cron_ = std::move(scheduler.value);

  auto db = makers.DB ? makers.DB() : InitDB();
  if (db.err) return db.err;
  inj->db_ = std::move(db.value);

  // Until the stores, business objects and handlers join, DriverService answers "not implemented".
  inj->http_router_ = std::make_unique<router::Router>();
  inj->provider_ = std::make_unique<apiclient::driver::UnimplementedDriverServiceServer>();
  inj->grpc_router_ = std::make_unique<router::GrpcRouter>(*inj->provider_);
  return inj;
}

Service::Service(std::unique_ptr<logger::Logger> log, std::unique_ptr<Injector> injector,
                 std::unique_ptr<app::Running> application)
    : logger_(std::move(log)), injector_(std::move(injector)), app_(std::move(application)) {}

Service::~Service() = default;

Result<std::unique_ptr<app::Running>> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);

  config::MustLoad(ctx, o.ConfigFile);
  config::PrintWithJSON();
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", C.App.RunMode, o.Version,
                                 static_cast<int>(::getpid()));

  auto log = logger::NewLogger(C.App.Log);
  if (log.err) return log.err;

  auto built = BuildInjector(ctx);
  if (built.err) return built.err;
  Injector& inj = *built.value;

  httpx::Handler httpToken = middleware::TokenMiddleware(inj.Auth(), C.App.Root.UserName);
  grpcserver::middleware::Middleware grpcToken = grpcserver::middleware::TokenMiddleware(
      inj.Auth(), C.App.Root.UserName, {grpcserver::middleware::AllowOperationSkipper(DriverFacingMethods())});

  auto application = app::InitApp(&inj.Client(), C.App, app::Http{&inj.HttpRouter(), {httpToken}, swagger::Doc()},
                                  app::Grpc{&inj.GrpcRouter(), {grpcToken}});
  if (application.err) return application.err;

  return std::unique_ptr<app::Running>(
      std::make_unique<Service>(std::move(log.value), std::move(built.value), std::move(application.value)));
}

}  // namespace dms::internal

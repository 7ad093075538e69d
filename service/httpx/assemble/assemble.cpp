/*
 * Builds the HTTP server from the configuration: an Engine with its fixed answers, the middleware
 * chain and the service's routes, then the options and the Server over it. The order of
 * registration decides what a route passes through, so the profiling and description routes come
 * before the middlewares and the service's routes after them. NewPprofEngine makes a smaller
 * engine with the same 405 and 404 answers. Nothing here starts serving.
 */
#include "service/httpx/assemble/assemble.h"

#include <filesystem>

#include "service/httpx/httpx.h"
#include "service/httpx/pprof.h"
#include "service/httpx/swagger.h"
#include "service/middleware/middleware.h"

namespace dms::httpx {

namespace {

void installAnswers(Engine& e) {
  e.NoMethod({Inline([](Ctx& c) { ResError(c, errors::ErrMethodNotAllow); })});
  e.HandleMethodNotAllowed = true;
  e.NoRoute({middleware::NoRouteHandler()});
}

}  // namespace

Result<HttpServer> BuildServer(const config::Config& cfg, IRouter& router, const HandlersChain& middlewares,
                               const BuildOptions& opts) {
  if (Error e = SetMode(cfg.RunMode)) return Result<HttpServer>(e);
  auto engine = std::make_shared<Engine>();
  installAnswers(*engine);
  const std::string prefix = router.Prefixes();

  // Registered before any middleware: these run without trace, token check or compression.
  if (cfg.Pprof.Enable) RegisterPprof(*engine, prefix);
  if (cfg.Swagger) RegisterSwagger(*engine, prefix, SwaggerOptions{opts.swagger_ui_dir, opts.swagger_doc});

  engine->Use(middleware::TraceMiddleware({middleware::SkipOutsidePrefix(prefix)}));
  // Placed near the front, so that localisation, CORS, the service's middlewares and its routes
  // run inside it.
  engine->Use(middleware::RecoveryMiddleware());
  std::error_code ec;
  // A missing directory turns localisation off; one that exists but fails to load ends the build
  // with its error.
  if (!cfg.LocaleDir.empty() && std::filesystem::is_directory(cfg.LocaleDir, ec)) {
    auto i18n = middleware::I18nLocalize(cfg.LocaleDir);
    if (i18n.err) return Result<HttpServer>(i18n.err);
    engine->Use(i18n.value());
  }
  if (cfg.CORS.Enable) {
    auto cors =
        middleware::Cors(middleware::CorsOptions{cfg.CORS.AllowOrigins, cfg.CORS.AllowMethods, cfg.CORS.AllowHeaders,
                                                 cfg.CORS.AllowCredentials, cfg.CORS.MaxAge});
    if (cors.err) return Result<HttpServer>(cors.err);
    engine->Use(cors.value());
  }
  engine->Use(middlewares);
  if (cfg.GZIP.Enable) {
    engine->Use(middleware::Gzip(middleware::GzipOptions{cfg.GZIP.ExcludedExtentions, cfg.GZIP.ExcludedPaths}));
  }
  // The frame does not examine the result: a service whose routes cannot be added reports that itself.
  (void)router.Register(*engine);

  ServerOptions so;
  so.host = cfg.Server.HTTP.Host;
  so.port = static_cast<uint16_t>(cfg.Server.HTTP.Port);
  so.Timeout = std::chrono::seconds(cfg.Server.HTTP.Timeout > 0 ? cfg.Server.HTTP.Timeout : 0);
  const auto& h = cfg.Server.HTTP;
  // Settings of 0 or less keep the defaults of ServerOptions.
  if (h.MaxConnections > 0) so.max_connections = static_cast<size_t>(h.MaxConnections);
  // The setting is in mebibytes: 8 becomes 8388608 bytes.
  if (h.MaxBodyBuffer > 0) so.body_buffer_limit = static_cast<uint64_t>(h.MaxBodyBuffer) << 20;
  if (h.HeadTimeout > 0) so.head_timeout = std::chrono::seconds(h.HeadTimeout);
  if (h.IdleTimeout > 0) so.idle_timeout = std::chrono::seconds(h.IdleTimeout);
  if (h.BodyTimeout > 0) so.body_timeout = std::chrono::seconds(h.BodyTimeout);
  // The setting is in kibibytes: 2 becomes 2048 bytes.
  if (h.MinBodyRate > 0) so.min_body_rate = static_cast<uint64_t>(h.MinBodyRate) << 10;
  if (h.MaxConnectionsPerAddress > 0) so.max_connections_per_address = static_cast<size_t>(h.MaxConnectionsPerAddress);
  if (h.MaxBodyElements > 0) so.body_limits.elements = static_cast<size_t>(h.MaxBodyElements);
  // Cut to kMaxDepth before the value is narrowed to int, so a huge setting cannot wrap.
  if (h.MaxBodyDepth > 0)
    so.body_limits.depth = static_cast<int>(std::min<int64_t>(h.MaxBodyDepth, json::Limits::kMaxDepth));
  // The configuration wins over the service's BuildOptions.
  so.workers = h.Workers > 0 ? static_cast<size_t>(h.Workers) : opts.workers;
  so.max_workers = h.MaxWorkers > 0 ? static_cast<size_t>(h.MaxWorkers) : opts.max_workers;
  so.io_threads = opts.io_threads;
  HttpServer out;
  out.engine = engine;
  // The server shares ownership of the engine, which therefore lives as long as either holder.
  out.server = std::make_unique<Server>(so, std::shared_ptr<const Engine>(engine));
  return Result<HttpServer>(std::move(out));
}

std::shared_ptr<Engine> NewPprofEngine(const std::string& prefix) {
  auto engine = std::make_shared<Engine>();
  installAnswers(*engine);
  RegisterPprof(*engine, prefix);
  // Added after the routes, so the profiling routes run outside recovery, as they do in
  // BuildServer.
  engine->Use(middleware::RecoveryMiddleware());
  return engine;
}

}  // namespace dms::httpx

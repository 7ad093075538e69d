// The service's HTTP server built from the framework record: the router engine with the frame's middleware
// chain, the service's routes, the profiling and API-description routes, served on the configured address.
#pragma once

#include <memory>
#include <string>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/httpx/engine.h"
#include "service/httpx/server.h"

namespace dms::httpx {

// What a service hands the frame to be served over HTTP.
class IRouter {
 public:
  virtual ~IRouter() = default;
  // The route prefix ("/driver"): the profiling and description routes go under it, and only paths under it get
  // a trace id.
  virtual std::string Prefixes() = 0;
  // Adds the service's routes. The frame does not examine the result.
  virtual Error Register(Engine& engine) = 0;
};

struct BuildOptions {
  std::string swagger_ui_dir;                         // empty: looked up beside the binary
  std::string swagger_doc;                            // empty: the placeholder description
  size_t workers = exec::kDefaultHttpWorkers;         // when Server.HTTP.Workers is not set
  size_t max_workers = exec::kDefaultMaxHttpWorkers;  // when Server.HTTP.MaxWorkers is not set
  size_t io_threads = 0;
};

struct HttpServer {
  std::shared_ptr<Engine> engine;
  ServerPtr server;
};

// Builds the engine in this order: run mode, 405 and 404 answers, profiling routes (only with Pprof.Enable),
// the description viewer (with Swagger), trace (paths under the prefix), recovery, localisation (when LocaleDir
// exists), CORS (when enabled), the service's middlewares, gzip (when enabled), then the service's routes.
// Fails on a rejected run mode, bad CORS settings or unreadable catalogues; the server is not started.
Result<HttpServer> BuildServer(const config::Config& cfg, IRouter& router, const HandlersChain& middlewares,
                               const BuildOptions& opts = {});

// The engine of the stand-alone profiling server: 405 and 404 answers, the profiling routes under
// "<prefix>/pprof", then recovery.
std::shared_ptr<Engine> NewPprofEngine(const std::string& prefix);

}  // namespace dms::httpx

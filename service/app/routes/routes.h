// How a service hands its routes, RPC services and middlewares to the host.
//
//   struct Router : app::IRouter {
//     std::string Prefixes() override { return "/driver"; }
//     Error Register(httpx::Engine& e) override { auto g = e.Group("/driver"); g.GET(...); return nullptr; }
//   };
//   struct GrpcRouter : app::GrpcIRouter {
//     Error Register(grpcserver::Server& s) override {
//       s.Own(RegisterDriverServiceServer(s.Builder(), &provider, {.interceptor = s.UnaryInterceptor()}));
//       return nullptr;
//     }
//   };
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/grpc/interceptor/interceptor.h"
#include "service/httpx/assemble/assemble.h"
#include "service/httpx/context.h"

namespace dms::grpcserver {
class Server;
}  // namespace dms::grpcserver

namespace dms::app {

// The service's REST side: `Prefixes` and `Register` on the HTTP router engine.
using IRouter = httpx::IRouter;

// The service's RPC side.
class GrpcIRouter {
 public:
  virtual ~GrpcIRouter() = default;
  // Registers the service's RPC services on the server being built. The host does not examine the result.
  virtual Error Register(grpcserver::Server& server) = 0;
};

// A unary RPC middleware: sees the decoded request and the call's method and decides the answer, usually by
// calling `handler` (the rest of the chain).
using GrpcMiddleware = grpcserver::UnaryServerInterceptor;

// The HTTP part: no router, no HTTP server. The middlewares run after the host's own and before the routes.
struct Http {
  IRouter* Router = nullptr;  // borrowed; it outlives the servers
  std::vector<httpx::Handler> Middlewares;
  std::string SwaggerDoc;  // the service's API description; empty: the placeholder
};

// The gRPC part: no router, no gRPC server. The middlewares run outside the host's recovery and error conversion,
// for unary calls only.
struct Grpc {
  GrpcIRouter* Router = nullptr;  // borrowed; it outlives the servers
  std::vector<GrpcMiddleware> Middlewares;
  // Runs as a unary call arrives, before it waits for a thread (the token check's lookup); none: nothing runs.
  grpcserver::UnaryPrefetch Prefetch{};
};

}  // namespace dms::app

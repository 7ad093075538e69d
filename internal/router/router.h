// The two routers the service hands to the host: the REST routes under "/driver" and the DriverService
// registration.
#pragma once

#include <memory>
#include <string>

#include "apiclient/driver/server.h"
#include "service/app/routes/routes.h"
#include "service/grpc/server.h"
#include "service/httpx/engine.h"

namespace dms::internal::router {

class Router final : public app::IRouter {
 public:
  std::string Prefixes() override { return "/driver"; }
  Error Register(httpx::Engine& engine) override {
    RegisterAPI(engine);
    return nullptr;
  }
  // Opens the "/driver" group; the handlers come with their business objects.
  void RegisterAPI(httpx::Engine& engine) { engine.Group("/driver"); }
};

class GrpcRouter final : public app::GrpcIRouter {
 public:
  // Borrows the provider, which outlives the router.
  explicit GrpcRouter(apiclient::driver::DriverServiceServer& provider) : DriverProvider(&provider) {}
  Error Register(grpcserver::Server& server) override {
    server.Own(apiclient::driver::RegisterDriverServiceServer(server.Builder(), DriverProvider,
                                                              {.interceptor = server.UnaryInterceptor()}));
    return nullptr;
  }

  apiclient::driver::DriverServiceServer* DriverProvider;
};

}  // namespace dms::internal::router

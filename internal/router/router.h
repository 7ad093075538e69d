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
  explicit GrpcRouter(std::shared_ptr<apiclient::driver::DriverServiceServer> provider)
      : DriverProvider(std::move(provider)) {}
  Error Register(grpcserver::Server& server) override {
    server.Own(apiclient::driver::RegisterDriverServiceServer(server.Builder(), DriverProvider.get(),
                                                              {.interceptor = server.UnaryInterceptor()}));
    return nullptr;
  }

  std::shared_ptr<apiclient::driver::DriverServiceServer> DriverProvider;
};

}  // namespace dms::internal::router

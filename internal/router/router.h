// The two routers the service hands to the host: the REST routes under "/driver" and the DriverService
// registration.
#pragma once

#include <memory>
#include <string>

#include "apiclient/driver/server.h"
#include "internal/api/driver.h"
#include "internal/api/records.h"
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
  // The route table; a handler object that is not set leaves its routes out.
  void RegisterAPI(httpx::Engine& engine) {
    httpx::RouterGroup g = engine.Group("/driver");
    if (auto h = DriverAPI) {
      g.POST("/driver/command", [h](httpx::Ctx& c) { h->Run(c); });
      g.POST("/driver/batchRun", [h](httpx::Ctx& c) { h->BatchRun(c); });
      g.GET("/driver/batchRunLog/:id", [h](httpx::Ctx& c) { h->GetBatchRunLog(c); });
      g.POST("/driver/:id/tag", [h](httpx::Ctx& c) { h->WriteTag(c); });
    }
    if (auto h = DriverAPI) {
      g.GET("/driver", [h](httpx::Ctx& c) { h->Query(c); });
      g.GET("/installInfo/:id", [h](httpx::Ctx& c) { h->GetInstallInfo(c); });
      g.POST("/driver/install", [h](httpx::Ctx& c) { h->Install(c); });
    }
    family(g, "/driverInstance", DriverInstanceAPI);
    family(g, "/instruct", DriverInstructAPI);
    family(g, "/instructLog", DriverInstructLogAPI);
    family(g, "/event", DriveEventAPI);
  }

  std::shared_ptr<api::Driver> DriverAPI;
  std::shared_ptr<api::DriverInstance> DriverInstanceAPI;
  std::shared_ptr<api::DriverInstruct> DriverInstructAPI;
  std::shared_ptr<api::DriverInstructLog> DriverInstructLogAPI;
  std::shared_ptr<api::DriverEvent> DriveEventAPI;

 private:
  template <class H>
  static void family(httpx::RouterGroup& parent, std::string_view path, const std::shared_ptr<H>& h) {
    if (!h) return;
    httpx::RouterGroup g = parent.Group(path);
    g.GET("", [h](httpx::Ctx& c) { h->Query(c); });
    g.GET(":id", [h](httpx::Ctx& c) { h->Get(c); });
    g.POST("", [h](httpx::Ctx& c) { h->Create(c); });
    g.PATCH(":id", [h](httpx::Ctx& c) { h->Update(c); });
    g.PUT(":id", [h](httpx::Ctx& c) { h->Replace(c); });
    g.DELETE(":id", [h](httpx::Ctx& c) { h->Delete(c); });
  }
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

// The two routers the service hands to the host: the REST routes under "/driver" and the DriverService
// registration.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/api/driver.h"
#include "internal/api/records.h"
#include "service/app/routes/routes.h"
#include "service/httpx/engine.h"

// The RPC service is registered in router.cpp: its gRPC headers are that source's alone.
namespace dms::apiclient::driver {
class DriverServiceServer;
}  // namespace dms::apiclient::driver

namespace dms::internal::router {

class Router final : public app::IRouter {
 public:
  std::string Prefixes() override { return "/driver"; }
  Error Register(httpx::Engine& engine) override {
    RegisterAPI(engine);
    return nullptr;
  }
  // The route table: every route is registered; one whose handler object (or operation) is not there answers as
  // unrouted. A path of the table asked with a method it is not served under is answered as unrouted too (404),
  // while the frame's own routes keep the frame's 405.
  void RegisterAPI(httpx::Engine& engine);

  // The handler objects, borrowed: they outlive the router.
  api::Driver* DriverAPI = nullptr;
  api::DriverInstance* DriverInstanceAPI = nullptr;
  api::DriverInstruct* DriverInstructAPI = nullptr;
  api::DriverInstructLog* DriverInstructLogAPI = nullptr;
  api::DriverEvent* DriveEventAPI = nullptr;
};

// A handler operation, bound once to its object; a missing object or operation answers 404 "未找到请求路由".
template <class H>
using Operation = void (H::*)(httpx::Ctx&);
httpx::Handler Unrouted();
template <class H>
httpx::Handler Bind(H* h, std::type_identity_t<Operation<H>> op) {
  if (!h || !op) return Unrouted();
  return [h, op](httpx::Ctx& c) { ((*h).*op)(c); };
}

class GrpcRouter final : public app::GrpcIRouter {
 public:
  // Borrows the provider, which outlives the router.
  explicit GrpcRouter(apiclient::driver::DriverServiceServer& provider) : DriverProvider(&provider) {}
  Error Register(grpcserver::Server& server) override;

  apiclient::driver::DriverServiceServer* DriverProvider;
};

}  // namespace dms::internal::router

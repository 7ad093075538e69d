// The REST handlers of driver operations: group reloads, the connected drivers, schema and debug requests over
// their streams, and the driver packages at the operation backend (list, install progress, install).
#pragma once

#include <memory>

#include "internal/bll/driver/driver.h"
#include "internal/bll/operation.h"
#include "service/auth/auth.h"
#include "service/httpx/context.h"

namespace dms::api {

class Driver {
 public:
  Driver(auth::AutherPtr auth, std::shared_ptr<bll::Operation> operation)
      : Auth(std::move(auth)), Operation(std::move(operation)) {}

  void Query(httpx::Ctx& c);
  void GetInstallInfo(httpx::Ctx& c);
  // Runs under a context of its own: the install goes on when the caller goes away.
  void Install(httpx::Ctx& c);

  // The connected drivers (DriverBll).
  void Reload(httpx::Ctx& c);
  void FindDrivers(httpx::Ctx& c);
  // Answers the driver's text as it is, not as JSON.
  void Schema(httpx::Ctx& c);
  void Debug(httpx::Ctx& c);

  auth::AutherPtr Auth;
  std::shared_ptr<bll::Operation> Operation;
  bll::Driver* DriverBll = nullptr;  // borrowed; set by the wiring before the routes are served
};

}  // namespace dms::api

// The REST handlers of the driver packages at the operation backend: the package list, install progress and
// install.
#pragma once

#include <memory>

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

  auth::AutherPtr Auth;
  std::shared_ptr<bll::Operation> Operation;
};

}  // namespace dms::api

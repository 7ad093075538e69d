// The REST handlers of driver operations: the command road (commands, batches, data-point writes) and the driver
// packages at the operation backend (the package list, install progress and install).
#pragma once

#include <memory>

#include "internal/bll/driver/commands.h"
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

  // The command road: a command on one record, batches and their logs, data-point writes. The trigger type is
  // the header "Request-Type" as given ("user" when absent or empty).
  void Run(httpx::Ctx& c);
  void BatchRun(httpx::Ctx& c);
  // Only the project that started the batch sees its log.
  void GetBatchRunLog(httpx::Ctx& c);
  void WriteTag(httpx::Ctx& c);

  auth::AutherPtr Auth;
  std::shared_ptr<bll::Operation> Operation;
  // Set by the wiring and outlives the handlers; until then the command routes answer an error.
  bll::Commands* Commands = nullptr;
};

}  // namespace dms::api

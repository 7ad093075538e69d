// The REST handlers of driver operations: group reloads, the connected drivers, schema and debug requests over
// their streams, the command road (commands, batches, data-point writes) and the driver packages at the
// operation backend (list, install progress, install).
#pragma once

#include <memory>

#include "internal/bll/driver/done.h"
#include "service/auth/auth.h"
#include "service/httpx/context.h"

// The handlers hold the business objects through these interfaces; their headers are the sources' own.
namespace dms::bll {
class Commands;
class DriverCalls;
class DriverPackages;
class TaskRunner;
}  // namespace dms::bll

namespace dms::api {

// The answer of a handler that waits without holding its thread: AnswerLater suspends the pass and returns the
// callback that writes `r` (JSON, or the error body) and resumes it.
template <class T>
void Answer(httpx::Ctx& c, const Result<T>& r);
template <class T>
bll::Done<T> AnswerLater(httpx::Ctx& c);

class Driver {
 public:
  // The operation backend's packages, the driver object, the command road and the backend's pool are borrowed and
  // outlive the handlers. The backend's exchanges run on `backend` with the pass suspended (here when it is null).
  Driver(auth::AutherPtr auth, bll::DriverPackages& packages, bll::DriverCalls& drivers, bll::Commands& commands,
         bll::TaskRunner* backend = nullptr)
      : auth_(std::move(auth)), packages_(packages), drivers_(drivers), commands_(commands), backend_(backend) {}

  void Query(httpx::Ctx& c);
  void GetInstallInfo(httpx::Ctx& c);
  // Runs under a context of its own: the install goes on when the caller goes away.
  void Install(httpx::Ctx& c);

  // The connected drivers.
  void Reload(httpx::Ctx& c);
  void FindDrivers(httpx::Ctx& c);
  // Answers the driver's text as it is, not as JSON.
  void Schema(httpx::Ctx& c);
  void Debug(httpx::Ctx& c);
  // The driver waits of Reload, Schema, Debug and the command road hold no thread: the pass is suspended until the
  // drivers answer, the request's context ends or the instance's stream goes. A reload waiting for its group's turn
  // holds none either.

  // The command road: a command on one record, batches and their logs, data-point writes. The trigger type is
  // the header "Request-Type" as given ("user" when absent or empty).
  void Run(httpx::Ctx& c);
  void BatchRun(httpx::Ctx& c);
  // Only the project that started the batch sees its log.
  void GetBatchRunLog(httpx::Ctx& c);
  void WriteTag(httpx::Ctx& c);

 private:
  const auth::AutherPtr auth_;
  bll::DriverPackages& packages_;
  bll::DriverCalls& drivers_;
  bll::Commands& commands_;
  bll::TaskRunner* const backend_;
};

}  // namespace dms::api

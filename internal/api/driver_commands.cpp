// The command road's handlers of api::Driver (commands, batches and their logs, data-point writes) and the answers
// of the handlers that wait without holding their thread.
#include <exception>
#include <string>
#include <utility>

#include "internal/api/caller.h"
#include "internal/api/driver.h"
#include "internal/bll/driver/commands.h"
#include "service/httpx/httpx.h"
#include "service/logger/logger.h"

namespace dms::api {
namespace {

flow::TriggerType triggerType(const httpx::Ctx& c) {
  std::string t = c.Header("Request-Type");
  return t.empty() ? flow::TriggerType("user") : t;
}

// The body, then the project and the token's user, in that order; with the request's trigger type and address,
// who asks the road.
template <class T>
Result<bll::Caller> bind(httpx::Ctx& c, auth::Auther& auther, T& body) {
  bll::Caller caller;
  caller.TriggerType = triggerType(c);
  if (Error err = httpx::ParseJSON(c, body)) return err;
  caller.ProjectId = httpx::GetProjectID(c);
  Result<std::string> user = UserOf(c, auther);
  if (user.err) return user.err;
  caller.UserId = std::move(user.value());
  caller.ClientIp = httpx::ClientIP(c);
  return caller;
}

}  // namespace

template <class T>
void Answer(httpx::Ctx& c, const Result<T>& r) {
  try {
    if (r.err) return httpx::ResError(c, r.err);
    httpx::ResJSON(c, 200, r.value());
  } catch (const std::exception& e) {
    // Written later than the recovery middleware can see: answered as it would.
    logger::WithContext(c.RequestContext()).Errorf("[panic]: %s", e.what());
    httpx::ResError(c, errors::ErrInternalServer);
  }
}
template void Answer(httpx::Ctx& c, const Result<json::Value>& r);
template void Answer(httpx::Ctx& c, const Result<std::string>& r);

template <class T>
bll::Done<T> AnswerLater(httpx::Ctx& c) {
  return [&c, resume = c.Suspend()](Result<T> r) {
    Answer(c, r);
    resume();
  };
}
template bll::Done<json::Value> AnswerLater(httpx::Ctx& c);
template bll::Done<std::string> AnswerLater(httpx::Ctx& c);

void Driver::Run(httpx::Ctx& c) {
  entity::Command cmd;
  Result<bll::Caller> caller = bind(c, *auth_, cmd);
  if (caller.err) return httpx::ResError(c, caller.err);
  commands_.Run(c.RequestContext(), caller.value(), cmd, AnswerLater<json::Value>(c));
}

void Driver::BatchRun(httpx::Ctx& c) {
  entity::BatchRunConfig cfg;
  Result<bll::Caller> caller = bind(c, *auth_, cfg);
  if (caller.err) return httpx::ResError(c, caller.err);
  // Refused here, before the road: the road refuses a batch after its table check and with the batch's audit entry.
  if (Error err = bll::CheckRetry(cfg.Command.Retry)) return httpx::ResError(c, err);
  commands_.BatchRun(c.RequestContext(), caller.value(), cfg, AnswerLater<std::string>(c));
}

void Driver::GetBatchRunLog(httpx::Ctx& c) {
  Result<json::Value> log = commands_.GetBatchRunLog(c.RequestContext(), httpx::GetProjectID(c), c.Param("id"));
  if (log.err) return httpx::ResError(c, log.err);
  httpx::ResJSON(c, 200, log.value());
}

void Driver::WriteTag(httpx::Ctx& c) {
  entity::WriteTag tag;
  Result<bll::Caller> caller = bind(c, *auth_, tag);
  if (caller.err) return httpx::ResError(c, caller.err);
  commands_.WriteTag(c.RequestContext(), caller.value(), tag, AnswerLater<json::Value>(c));
}

}  // namespace dms::api

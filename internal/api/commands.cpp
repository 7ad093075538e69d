/*
 * Answers the command requests: single commands, batches, batch logs and data-point writes. Each
 * handler first makes sure that Commands is set. Those with a body then take the trigger type from
 * the header and use bind for the body, project and user. The call into Commands runs on the
 * handler's own thread, and its result is written as JSON with status 200, or as an error through
 * ResError.
 */
#include <string>

#include "internal/api/driver.h"
#include "service/httpx/httpx.h"

namespace dms::api {
namespace {

const Error ErrNotWired = errors::Plain("指令服务未启动");

flow::TriggerType triggerType(const httpx::Ctx& c) {
  std::string t = c.Header("Request-Type");
  // An absent or empty header counts as "user"; other text goes on as given.
  return t.empty() ? flow::TriggerType("user") : t;
}

// A negative retry count would make no try at all and answer null as if the command had run.
Error checkRetry(const entity::Command& cmd) {
  // Zero passes; -1 is answered with 400 and names the field "retry".
  if (cmd.Retry >= 0) return nullptr;
  return errors::NewResponseWithFieldText(400, "retry", 400, errors::EmptyData(), "retry不能小于0");
}

// The body, then the project and the token's user, in that order.
template <class T>
Result<std::string> bind(httpx::Ctx& c, auth::Auther& auther, T& body, std::string& project) {
  // A body that does not parse is answered before the token is looked at. `project` is filled even
  // when the token is then refused, so callers test the result first.
  if (Error err = httpx::ParseJSON(c, body)) return err;
  project = httpx::GetProjectID(c);
  Result<auth::UserClaims> claims = auther.ParseUserID(c.RequestContext(), httpx::GetToken(c));
  if (claims.err) return claims.err;
  return std::move(claims.value().UserID);
}

}  // namespace

void Driver::Run(httpx::Ctx& c) {
  if (Commands == nullptr) return httpx::ResError(c, ErrNotWired);
  const flow::TriggerType trigger = triggerType(c);
  entity::Command cmd;
  std::string project;
  Result<std::string> user = bind(c, *Auth, cmd, project);
  if (user.err) return httpx::ResError(c, user.err);
  // Checked before the call, so a negative count never reaches Commands.
  if (Error err = checkRetry(cmd)) return httpx::ResError(c, err);
  Result<json::Value> result =
      Commands->Run(c.RequestContext(), trigger, httpx::ClientIP(c), project, user.value(), cmd);
  if (result.err) return httpx::ResError(c, result.err);
  httpx::ResJSON(c, 200, result.value());
}

void Driver::BatchRun(httpx::Ctx& c) {
  if (Commands == nullptr) return httpx::ResError(c, ErrNotWired);
  const flow::TriggerType trigger = triggerType(c);
  entity::BatchRunConfig cfg;
  std::string project;
  Result<std::string> user = bind(c, *Auth, cfg, project);
  if (user.err) return httpx::ResError(c, user.err);
  if (Error err = checkRetry(cfg.Command)) return httpx::ResError(c, err);
  // BatchRun takes the user before the project, while Run and WriteTag take the project first.
  // Both are strings, so the compiler does not notice a swap.
  Result<std::string> id =
      Commands->BatchRun(c.RequestContext(), trigger, httpx::ClientIP(c), user.value(), project, cfg);
  if (id.err) return httpx::ResError(c, id.err);
  httpx::ResJSON(c, 200, id.value());
}

void Driver::GetBatchRunLog(httpx::Ctx& c) {
  if (Commands == nullptr) return httpx::ResError(c, ErrNotWired);
  // The project goes along with the batch id, so the lookup has both.
  Result<json::Value> log = Commands->GetBatchRunLog(c.RequestContext(), httpx::GetProjectID(c), c.Param("id"));
  if (log.err) return httpx::ResError(c, log.err);
  httpx::ResJSON(c, 200, log.value());
}

void Driver::WriteTag(httpx::Ctx& c) {
  if (Commands == nullptr) return httpx::ResError(c, ErrNotWired);
  const flow::TriggerType trigger = triggerType(c);
  entity::WriteTag tag;
  std::string project;
  Result<std::string> user = bind(c, *Auth, tag, project);
  if (user.err) return httpx::ResError(c, user.err);
  // The project comes before the user here, as in Run.
  Result<json::Value> result =
      Commands->WriteTag(c.RequestContext(), trigger, httpx::ClientIP(c), project, user.value(), tag);
  if (result.err) return httpx::ResError(c, result.err);
  httpx::ResJSON(c, 200, result.value());
}

}  // namespace dms::api

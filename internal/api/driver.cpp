#include "internal/api/driver.h"

#include "internal/api/on_pool.h"
#include "internal/bll/driver/driver_ports.h"
#include "internal/bll/ports.h"
#include "service/httpx/httpx.h"
#include "service/schema/schema.h"

namespace dms::api {

// The backend calls are bounded by their own time limit, not by the caller's request.
void Driver::Query(httpx::Ctx& c) {
  OnPool(c, backend_, [this, &c, project = httpx::GetProjectID(c)] {
    auto list = packages_.Query(Context::Background(), project);
    if (list.err) return httpx::ResError(c, list.err);
    c.SetHeader("Count", std::to_string(list.value().first));
    httpx::ResJSON(c, 200, list.value().second);
  });
}

void Driver::GetInstallInfo(httpx::Ctx& c) {
  OnPool(c, backend_, [this, &c] {
    auto info = packages_.GetInstallInfo(Context::Background(), c.Param("id"));
    if (info.err) return httpx::ResError(c, info.err);
    httpx::ResJSON(c, 200, info.value());
  });
}

void Driver::Install(httpx::Ctx& c) {
  entity::DriverInstallParam param;
  if (Error err = httpx::ParseJSON(c, param)) return httpx::ResError(c, err);
  param.ProjectId = httpx::GetProjectID(c);
  OnPool(c, backend_, [this, &c, param = std::move(param)] {
    auto id = packages_.Install(Context::Background(), param);
    if (id.err) return httpx::ResError(c, id.err);
    httpx::ResJSON(c, 200, schema::IDResult{id.value()});
  });
}

void Driver::Reload(httpx::Ctx& c) {
  const std::string project = httpx::GetProjectID(c);
  drivers_.Reload(c.RequestContext(), "", project, c.Param("id"), [&c, resume = c.Suspend()](Error err) {
    if (err) {
      httpx::ResError(c, err);
    } else {
      httpx::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
    }
    resume();
  });
}

void Driver::FindDrivers(httpx::Ctx& c) { httpx::ResJSON(c, 200, drivers_.FindDrivers(httpx::GetProjectName(c))); }

void Driver::Schema(httpx::Ctx& c) {
  const std::string project = httpx::GetProjectID(c);
  // No handler after this one writes; stopped here, on the pass's own thread.
  c.Abort();
  drivers_.Schema(c.RequestContext(), project, c.Param("id"), [&c, resume = c.Suspend()](Result<std::string> text) {
    if (text.err) {
      httpx::ResError(c, text.err);
    } else {
      c.Set(std::string(httpx::kResBodyKey), text.value());
      c.Data(200, "application/javascript; charset=UTF-8", std::move(text.value()));
    }
    resume();
  });
}

// The body is read whole before any handler runs, so there is no read failure left to answer here. It goes on as
// it came (up to the body limit), taken from the request rather than copied.
void Driver::Debug(httpx::Ctx& c) {
  std::string data = std::move(c.Req().body());
  const std::string project = httpx::GetProjectID(c);
  drivers_.Debug(c.RequestContext(), project, c.Param("id"), std::move(data), AnswerLater<json::Value>(c));
}

}  // namespace dms::api

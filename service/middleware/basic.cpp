/*
 * Small building blocks for the handler chain: skip rules, the trace id step and the answer for
 * unknown routes, none of which keeps state that changes between requests.
 */
#include "service/errors/codes.h"
#include "service/middleware/middleware.h"
#include "service/util/trace/trace.h"

namespace dms::middleware {

const Error ErrTooManyRequests = errors::NewResponse(429, errors::codes::kTooManyRequests, std::any(), "请求过于频繁");

bool SkipHandler(const httpx::Ctx& c, const std::vector<SkipperFunc>& skippers) {
  for (const auto& s : skippers) {
    // An empty std::function would throw when called, so it is passed over and counts as a no.
    if (s && s(c)) return true;
  }
  return false;
}

SkipperFunc SkipOutsidePrefix(std::string prefix) {
  return [prefix = std::move(prefix)](const httpx::Ctx& c) { return !c.Path().starts_with(prefix); };
}

httpx::Handler TraceMiddleware(std::vector<SkipperFunc> skippers) {
  return httpx::Inline([skippers = std::move(skippers)](httpx::Ctx& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    // A request past its head pass keeps the id it got there.
    std::string id = c.RequestContext().StringValue(Context::kTraceIdKey);
    // Each source is asked only while the id is still empty, so an id already in the context wins
    // over the header.
    if (id.empty()) id = c.Header("X-Request-Id");
    if (id.empty()) id = trace::NewTraceID();
    c.SetRequestContext(c.RequestContext().WithValue(std::string(Context::kTraceIdKey), id));
    c.SetHeader("X-Trace-Id", id);
    c.Next();
  });
}

httpx::Handler NoRouteHandler() {
  return httpx::Inline([](httpx::Ctx& c) {
    httpx::ResError(c, errors::NewResponse(404, errors::codes::kRouteNotFound, errors::EmptyData(), "未找到请求路由"));
  });
}

}  // namespace dms::middleware

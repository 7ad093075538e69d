#include "internal/router/router.h"

#include "apiclient/driver/server.h"
#include "internal/api/caller.h"
#include "service/errors/errors.h"
#include "service/grpc/server.h"
#include "service/httpx/httpx.h"
#include "service/middleware/middleware.h"

namespace dms::internal::router {

namespace {

template <class H>
void family(httpx::RouterGroup& parent, std::string_view path, H* h) {
  httpx::RouterGroup g = parent.Group(path);
  g.GET("", Bind(h, &H::Query));
  g.GET(":id", Bind(h, &H::Get));
  g.POST("", Bind(h, &H::Create));
  g.PATCH(":id", Bind(h, &H::Update));
  g.PUT(":id", Bind(h, &H::Replace));
  g.DELETE(":id", Bind(h, &H::Delete));
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t slash = path.find('/', pos);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

bool matchesAny(const std::vector<std::string>& patterns, std::string_view path) {
  const auto got = segments(path);
  for (const auto& pattern : patterns) {
    const auto want = segments(pattern);
    if (want.size() != got.size()) continue;
    bool same = true;
    for (size_t i = 0; i < want.size() && same; ++i) same = want[i].front() == ':' || want[i] == got[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

httpx::Handler Unrouted() { return middleware::NoRouteHandler(); }

namespace {
// The command road's routes decode their body and hand the request over to the road, which waits without a thread:
// they run on the connection's I/O thread, so that no project's burst queues another's requests behind its own
// in the worker pool. Only a request whose token no check of its own has passed asks the blacklist there and goes
// to the pool.
httpx::Handler OnLoop(httpx::Handler h) { return httpx::InlineUnless(api::UserOfMayBlock, std::move(h)); }
}  // namespace

void Router::RegisterAPI(httpx::Engine& engine) {
  const size_t before = engine.Routes().size();
  httpx::RouterGroup g = engine.Group("/driver");
  api::Driver* d = DriverAPI;
  g.POST("/driver/:id/change/config", Bind(d, &api::Driver::Reload));
  g.GET("/driver/list", Bind(d, &api::Driver::FindDrivers));
  g.POST("/driver/command", OnLoop(Bind(d, &api::Driver::Run)));
  g.POST("/driver/batchRun", OnLoop(Bind(d, &api::Driver::BatchRun)));
  g.GET("/driver/batchRunLog/:id", Bind(d, &api::Driver::GetBatchRunLog));
  g.POST("/driver/:id/tag", OnLoop(Bind(d, &api::Driver::WriteTag)));
  g.GET("/driver/:id/schema", Bind(d, &api::Driver::Schema));
  g.POST("/driver/:id/debug", Bind(d, &api::Driver::Debug));
  g.GET("/driver", Bind(d, &api::Driver::Query));
  g.GET("/installInfo/:id", Bind(d, &api::Driver::GetInstallInfo));
  g.POST("/driver/install", Bind(d, &api::Driver::Install));
  family(g, "/driverInstance", DriverInstanceAPI);
  family(g, "/instruct", DriverInstructAPI);
  family(g, "/instructLog", DriverInstructLogAPI);
  family(g, "/event", DriveEventAPI);

  std::vector<std::string> patterns;
  const auto routes = engine.Routes();
  for (size_t i = before; i < routes.size(); ++i) patterns.push_back(routes[i].Path);
  // Replaces the frame's no-method answer, which sees every path: the frame's own routes keep their 405.
  engine.NoMethod({httpx::Inline([patterns = std::move(patterns), unrouted = Unrouted()](httpx::Ctx& c) {
    if (matchesAny(patterns, c.Path())) {
      unrouted(c);
    } else {
      httpx::ResError(c, errors::ErrMethodNotAllow);
    }
  })});
}

Error GrpcRouter::Register(grpcserver::Server& server) {
  server.Own(apiclient::driver::RegisterDriverServiceServer(server.Builder(), DriverProvider,
                                                            {.interceptor = server.UnaryInterceptor(),
                                                             .workers = server.Opts().workers,
                                                             .max_workers = server.Opts().max_workers,
                                                             .prefetch = server.Prefetch()}));
  return nullptr;
}

}  // namespace dms::internal::router

// In-memory costs of one request through the engine: route lookup, the chain and a JSON answer.
#include <benchmark/benchmark.h>

#include "service/httpx/engine.h"
#include "service/httpx/httpx.h"
#include "service/middleware/middleware.h"

namespace {

using dms::httpx::Ctx;
using dms::httpx::Engine;

// The JSON body that the handlers answer with. Fields() ties each member to its key, so
// Reply{"OK", 4} carries status "OK" and count 4.
struct Reply {
  std::string Status;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::make_tuple(dms::json::Field("Status", "status", &Reply::Status),
                           dms::json::Field("Count", "count", &Reply::Count));
  }
};

// Builds a GET request; version 11 is how Beast writes HTTP/1.1. The target may carry a query
// string after the path.
dms::httpx::Request makeRequest(const char* target) {
  dms::httpx::Request req;
  req.method(boost::beast::http::verb::get);
  req.target(target);
  req.version(11);
  return req;
}

// Registers ten routes under /driver: two in each of the four groups, then two on the parent
// group. Each kind of route answers with its own Count from 1 to 4, so a body shows which kind
// served it.
void fill(Engine& e) {
  auto g = e.Group("/driver");
  for (const char* group : {"/driverInstance", "/instruct", "/instructLog", "/event"}) {
    auto sub = g.Group(group);
    sub.GET("", [](Ctx& c) { dms::httpx::ResJSON(c, 200, Reply{"OK", 1}); });
    sub.GET(":id", [](Ctx& c) { dms::httpx::ResJSON(c, 200, Reply{"OK", 2}); });
  }
  g.GET("/driver/list", [](Ctx& c) { dms::httpx::ResJSON(c, 200, Reply{"OK", 3}); });
  g.GET("/driver/:id/schema", [](Ctx& c) { dms::httpx::ResJSON(c, 200, Reply{"OK", 4}); });
}

void BM_ServeParamRoute(benchmark::State& st) {
  (void)dms::httpx::SetMode("release");
  // The engine and its routes are built once, ahead of the loop, so registration stays out of the
  // measured time.
  Engine e;
  fill(e);
  for (auto _ : st) {
    // A Ctx holds the answer of one request, so each pass needs a new one; building it and the
    // request is part of the measured time.
    Ctx c(makeRequest("/driver/driver/abc/schema"), dms::Context::Background());
    e.ServeHTTP(c);
    benchmark::DoNotOptimize(c.Res().body());
  }
}
BENCHMARK(BM_ServeParamRoute);

void BM_ServeWithTraceAndRecovery(benchmark::State& st) {
  (void)dms::httpx::SetMode("release");
  Engine e;
  e.Use(dms::middleware::TraceMiddleware({dms::middleware::SkipOutsidePrefix("/driver")}));
  e.Use(dms::middleware::RecoveryMiddleware());
  fill(e);
  for (auto _ : st) {
    // This target is meant for the :id route of the /event group, with 64a1 as the id, and its
    // path lies under the prefix given to the trace middleware.
    Ctx c(makeRequest("/driver/event/64a1?x-request-project=p1"), dms::Context::Background());
    e.ServeHTTP(c);
    benchmark::DoNotOptimize(c.Res().body());
  }
}
BENCHMARK(BM_ServeWithTraceAndRecovery);

void BM_GzipAnswer(benchmark::State& st) {
  // The body is one repeated byte, 256 or 16384 of them, which compresses far better than real
  // answers do.
  const std::string body(static_cast<size_t>(st.range(0)), 'x');
  for (auto _ : st) benchmark::DoNotOptimize(dms::middleware::GzipCompress(body, 9));
}
BENCHMARK(BM_GzipAnswer)->Arg(256)->Arg(16 << 10);

}  // namespace

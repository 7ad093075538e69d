// Pooled single commands and pipelines against DMS_TEST_REDIS (skipped when it is not set).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "service/redisdb/redisdb.h"

namespace dms::redisdb {
namespace {

using namespace std::chrono_literals;

ClientPtr client() {
  static ClientPtr cli = [] {
    const char* addr = std::getenv("DMS_TEST_REDIS");
    if (addr == nullptr || *addr == 0) return ClientPtr();
    auto [c, err] = NewRedisDB(Redis{"", {addr}, "", 16});
    return err ? ClientPtr() : ClientPtr(std::move(c));
  }();
  return cli;
}

void BM_Set(benchmark::State& state) {
  auto cli = client();
  if (!cli) return state.SkipWithError("DMS_TEST_REDIS not set");
  const std::string key = "redisdb_bench:set:" + std::to_string(state.thread_index());
  Context ctx;
  for (auto _ : state) {
    if (!cli->Set(ctx, key, "value", 0ms).ok()) return state.SkipWithError("SET failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Set)->Threads(1)->Threads(8)->UseRealTime();

void BM_Get(benchmark::State& state) {
  auto cli = client();
  if (!cli) return state.SkipWithError("DMS_TEST_REDIS not set");
  const std::string key = "redisdb_bench:get";
  Context ctx;
  (void)cli->Set(ctx, key, std::string(64, 'x'), 0ms);
  for (auto _ : state) {
    auto r = cli->Get(ctx, key);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Threads(1)->Threads(8)->UseRealTime();

// Commands per second through one pipeline of state.range(0) SETs.
void BM_Pipeline(benchmark::State& state) {
  auto cli = client();
  if (!cli) return state.SkipWithError("DMS_TEST_REDIS not set");
  Context ctx;
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto p = cli->Pipeline();
    for (int i = 0; i < n; ++i) p->Set("redisdb_bench:pipe:" + std::to_string(i), i, 0ms);
    if (p->Exec(ctx)) return state.SkipWithError("pipeline failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Pipeline)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace dms::redisdb

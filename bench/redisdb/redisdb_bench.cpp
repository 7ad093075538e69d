// Pooled single commands, pipelines and the asynchronous check against DMS_TEST_REDIS (skipped when it is not
// set).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "service/redisdb/loop.h"
#include "service/redisdb/redisdb.h"

namespace dms::redisdb {
namespace {

using namespace std::chrono_literals;

// One client for all benchmarks and their threads, made on the first call; the initialisation of a
// static local runs once even when threads race for it. Null when the address is unset or empty or
// the client cannot be made, and the callers then skip.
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
  // Each thread writes a key of its own.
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
  // All threads read this one key. Each stores the same 64 bytes before its loop, so the order of
  // those writes does not matter.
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
    // A new pipeline for each iteration, so queueing the commands is timed along with Exec. The
    // keys repeat from 0 to n-1, which keeps the number of keys left on the server at n.
    auto p = cli->Pipeline();
    for (int i = 0; i < n; ++i) p->Set("redisdb_bench:pipe:" + std::to_string(i), i, 0ms);
    if (p->Exec(ctx)) return state.SkipWithError("pipeline failed");
  }
  // An iteration counts as n commands: with Arg(100), ten iterations are 1000 items.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Pipeline)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();

// EXISTS answered per second with state.range(1) checks always in flight, each answer starting the next, as
// requests of many connections do. range(0) 0: from a thread of no loop, through the mux's thread; 1: on an I/O
// loop, over that loop's own connection.
void BM_ExistsAsync(benchmark::State& state) {
  auto cli = client();
  if (!cli) return state.SkipWithError("DMS_TEST_REDIS not set");
  const bool on_loop = state.range(0) == 1;
  const int in_flight = static_cast<int>(state.range(1));
  constexpr int kPerIteration = 1000;
  boost::asio::io_context loop(1);
  // Keeps run() from returning while the loop has nothing to do, as before the first post and
  // between iterations.
  auto work = boost::asio::make_work_guard(loop);
  std::thread runner([&] {
    // Opened on the thread that runs the loop, and held until run() returns.
    LoopScope bound(&loop);
    loop.run();
  });
  const Context ctx;
  const std::vector<std::string> keys{"redisdb_bench:exists"};
  for (auto _ : state) {
    std::atomic<int> left{kPerIteration};
    std::atomic<int> ended{0};
    std::promise<void> all;
    // One step of a chain: it claims a check from `left`, and the answer calls `next` again. With
    // 16 in flight, 1000 calls get a value above zero and start a check; 16 more find nothing left
    // and end their chains, and the last of these releases the waiting thread.
    std::function<void()> next = [&] {
      if (left.fetch_sub(1) <= 0) {
        if (ended.fetch_add(1) + 1 == in_flight) all.set_value();
        return;
      }
      // A check that is not taken would leave its chain without an end, and the wait below would
      // never return.
      if (!cli->ExistsAsync(ctx, keys, [&](Result<int64_t>) { next(); })) std::abort();
    };
    auto start = [&] {
      for (int i = 0; i < in_flight; ++i) next();
    };
    if (on_loop) {
      // Posted, so that the first checks are issued on the loop's thread.
      boost::asio::post(loop, start);
    } else {
      start();
    }
    // The callbacks hold this iteration's locals by reference, so it must wait for every chain to
    // end.
    all.get_future().wait();
  }
  work.reset();
  loop.stop();
  // The thread uses `loop`, and a std::thread must be joined before it is destroyed.
  runner.join();
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(BM_ExistsAsync)->ArgsProduct({{0, 1}, {1, 16, 64}})->UseRealTime();

}  // namespace
}  // namespace dms::redisdb

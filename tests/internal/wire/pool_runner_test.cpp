// The task runner over a worker pool.
#include "internal/wire/pool_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dms::internal::wire {
namespace {

// A task that cannot wait takes only the room free now: a full queue, room another caller holds, or a stopped pool
// refuses it at once, and a refused task gives its room back.
TEST(PoolTaskRunnerTest, TryGoTakesOnlyTheRoomFreeNow) {
  exec::WorkerPool pool("test-trygo", 1, 1);  // one task runs, one waits
  PoolTaskRunner runner(pool, "pool stopped");
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0, ran = 0;  // guarded by mu
  auto task = [&] {
    std::unique_lock<std::mutex> l(mu);
    ++started;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    ++ran;
    cv.notify_all();
  };
  auto until = [&](auto pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), pred);
  };
  ASSERT_TRUE(runner.TryGo(task));
  ASSERT_TRUE(until([&] { return started == 1; }));
  EXPECT_TRUE(runner.TryGo(task));   // waits in the queue
  EXPECT_FALSE(runner.TryGo(task));  // the queue is full
  {
    std::lock_guard<std::mutex> l(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(until([&] { return ran == 2; }));

  Result<bll::TaskSlot> held = runner.Reserve(Context::Background());
  ASSERT_FALSE(held.err) << held.err.Text();
  EXPECT_FALSE(runner.TryGo(task));  // the room is held for another task
  held.value().Release();
  pool.Stop();
  EXPECT_FALSE(runner.TryGo(task));
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(runner.Reserve(ended).err);  // the refused task left the room free
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace dms::internal::wire

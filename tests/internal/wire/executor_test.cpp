// The wiring's executor: its own timer thread, and the script runner it starts and lends.
#include "internal/wire/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace dms::internal::wire {
namespace {

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Timers run on the executor's thread, not the process's shared one; a cancelled one never runs, and those still
// pending when it goes never run: each is dropped, not kept for a later run or run on the way out.
TEST(ExecutorTest, TimersRunOnItsOwnThreadAndEndWithIt) {
  // Set by a callback that must never run; its use count tells whether a callback is still held somewhere.
  auto late = std::make_shared<std::atomic<bool>>(false);
  {
    Executor executor;
    std::mutex mu;
    std::condition_variable cv;
    std::string ranOn;    // guarded by mu
    bool marker = false;  // guarded by mu
    ASSERT_NE(executor.Timers().After(std::chrono::milliseconds(0),
                                      [&] {
                                        std::lock_guard<std::mutex> l(mu);
                                        ranOn = ThreadName();
                                        cv.notify_all();
                                      }),
              0u);
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !ranOn.empty(); }));
    EXPECT_EQ(ranOn, exec::kExecTimerThread);
    l.unlock();

    // Cancelled before it is due; a marker due after it shows when it would have run.
    const bll::Timer::Id cancelled = executor.Timers().After(std::chrono::milliseconds(50), [late] { *late = true; });
    EXPECT_TRUE(executor.Timers().Cancel(cancelled));
    EXPECT_EQ(late.use_count(), 1) << "a cancelled callback is still held";
    ASSERT_NE(executor.Timers().After(std::chrono::milliseconds(100),
                                      [&] {
                                        std::lock_guard<std::mutex> g(mu);
                                        marker = true;
                                        cv.notify_all();
                                      }),
              0u);
    l.lock();
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return marker; }));
    l.unlock();
    EXPECT_FALSE(*late) << "the cancelled callback ran";

    // Pending as the executor goes.
    ASSERT_NE(executor.Timers().After(std::chrono::hours(1), [late] { *late = true; }), 0u);
    EXPECT_EQ(late.use_count(), 2);
  }
  EXPECT_FALSE(*late) << "a pending callback ran as the executor went";
  EXPECT_EQ(late.use_count(), 1) << "a pending callback outlived the executor";
}

TEST(ExecutorTest, StartsTheScriptRunnerItLends) {
  Executor broken;
  jsrun::Options missing;
  missing.files_root = "/nonexistent-bundles";
  Error err = broken.StartScripts(missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("read ", 0), 0u) << err.Text();

  Executor executor;
  jsrun::Options o;
  o.engine.threads = 1;
  ASSERT_FALSE(executor.StartScripts(o));
  std::vector<json::Value> args{json::Value(20)};
  auto r = executor.Scripts().Run(Context::Background(), "ExecutorTest", "function handler(v){return v+1}", args);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value().value, json::Value(21));
}

}  // namespace
}  // namespace dms::internal::wire

#include "service/exec/exec.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dms::exec {
namespace {

using namespace std::chrono_literals;

std::string threadName() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

TEST(Cores, QuotaTextsOfACgroup) {
  const struct {
    const char* text;
    size_t cores;
  } cases[] = {
      {"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000", 1}, {"100000 0", 0}, {"", 0},
      {"garbage", 0},      {"12x 100000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotaCores(c.text), c.cores) << c.text;
}

TEST(Cores, APinnedThreadCountsTheCoresItMayRunOn) {
  cpu_set_t was;
  CPU_ZERO(&was);
  ASSERT_EQ(sched_getaffinity(0, sizeof(was), &was), 0);
  EXPECT_LE(Cores(), static_cast<size_t>(CPU_COUNT(&was)));
  EXPECT_GE(Cores(), 1u);
  int first = 0;
  while (!CPU_ISSET(first, &was)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const size_t pinned = Cores();
  ASSERT_EQ(sched_setaffinity(0, sizeof(was), &was), 0);
  EXPECT_EQ(pinned, 1u);
}

TEST(Thread, NamedAndJoinedByDestructor) {
  std::string name;
  bool ran = false;
  {
    Thread t("dms-test-thread-long-name", [&] {
      name = threadName();
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(name, "dms-test-thread");  // cut to Linux's 15 bytes
}

// Holds the pool's only thread until released.
struct Blocker {
  std::promise<void> started;
  std::promise<void> release;
  std::function<void()> Task() {
    return [this, go = release.get_future().share()] {
      started.set_value();
      go.wait();
    };
  }
};

TEST(WorkerPool, RefusesAndCountsWhenFull) {
  WorkerPool pool("dms-test-pool", 1, 2);
  Blocker b;
  auto started = b.started.get_future();
  ASSERT_TRUE(pool.TrySubmit(b.Task()));
  started.wait();  // the thread is busy: from here only the queue takes tasks

  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
  EXPECT_FALSE(pool.Full());
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
  EXPECT_TRUE(pool.Full());
  EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));
  EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));
  EXPECT_EQ(pool.Refused(), 2u) << "asking whether it is full refuses nothing";
  EXPECT_EQ(pool.Queued(), 2u);

  b.release.set_value();
  pool.Stop();  // runs what was queued
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(pool.Full());
  EXPECT_FALSE(pool.TrySubmit([] {}));
  EXPECT_EQ(pool.Refused(), 2u) << "a stopped pool's refusals are not queue overflows";
}

TEST(WorkerPool, GrowsForBlockedTasksUpToItsBound) {
  // Tasks that block each get a thread of their own until the bound; then the queue, then refusals.
  constexpr size_t kMax = 12;
  WorkerPool pool("dms-test-grow", 2, kMax, 1);
  EXPECT_EQ(pool.Threads(), 2u);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  for (size_t i = 0; i < kMax; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&, go] {
      {
        std::lock_guard<std::mutex> g(mu);
        ++running;
      }
      cv.notify_all();
      go.wait();
    })) << i;
  }
  {
    // Every blocked task runs at once: none waits behind another.
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return running == kMax; });
  }
  EXPECT_EQ(pool.Threads(), kMax);
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; })) << "the queue takes one";
  EXPECT_FALSE(pool.TrySubmit([&] { ++ran; })) << "beyond the bound and the queue";
  EXPECT_EQ(pool.Refused(), 1u);
  EXPECT_EQ(pool.Threads(), kMax);

  release.set_value();
  pool.Stop();
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, IdleThreadsTakeTasksBeyondTheQueueLimit) {
  // No queue at all: a task is taken only while a thread is free.
  WorkerPool pool("dms-test-pool", 2, 0);
  Blocker a, b;
  auto sa = a.started.get_future();
  auto sb = b.started.get_future();
  // A thread takes a task only once it is parked: retry until one is.
  auto ta = a.Task();
  auto tb = b.Task();
  while (!pool.TrySubmit(ta)) std::this_thread::yield();
  sa.wait();
  while (!pool.TrySubmit(tb)) std::this_thread::yield();
  sb.wait();
  const uint64_t before = pool.Refused();
  EXPECT_FALSE(pool.TrySubmit([] {}));
  EXPECT_EQ(pool.Refused(), before + 1);
  a.release.set_value();
  b.release.set_value();
}

TEST(WorkerPool, ThreadsAreNamedAndSurviveThrowingTasks) {
  WorkerPool pool("dms-test-pool", 1, 8);
  std::promise<std::string> name;
  ASSERT_TRUE(pool.TrySubmit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.TrySubmit([&] { name.set_value(threadName()); }));
  EXPECT_EQ(name.get_future().get(), "dms-test-pool");
}

TEST(TimerQueue, FiresInOrderOfTimeThenRegistration) {
  TimerQueue q("dms-test-timer");
  std::mutex mu;
  std::vector<int> order;
  std::latch done(5);
  auto record = [&](int v) {
    return [&, v] {
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(v);
      }
      done.count_down();
    };
  };
  // The queue's thread waits in a first timer while the others are registered, so all of them are due when it
  // looks again, however long the registrations take: only the queue's order decides.
  std::latch busy(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  const auto base = Clock::now() - 1s;
  q.At(base - 1s, [&busy, open] {
    busy.count_down();
    open.wait();
  });
  busy.wait();
  q.At(base + 20ms, record(4));
  q.At(base, record(1));
  q.At(base + 10ms, record(3));
  q.At(base, record(2));  // same instant: after the one registered first
  q.At(base - 1s, record(0));
  gate.set_value();
  done.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(q.Size(), 0u);
}

TEST(TimerQueue, CancelledTimerNeverRuns) {
  TimerQueue q("dms-test-timer");
  std::atomic<bool> cancelled_ran{false};
  std::promise<void> later;
  const auto at = Clock::now() + 20ms;
  auto id = q.At(at, [&] { cancelled_ran = true; });
  // Registered after, due after: once it runs, the cancelled one would have run before it.
  q.At(at + 1ms, [&] { later.set_value(); });
  EXPECT_TRUE(q.Cancel(id));
  EXPECT_FALSE(q.Cancel(id)) << "a second cancel finds nothing";
  later.get_future().wait();
  EXPECT_FALSE(cancelled_ran.load());

  std::promise<void> ran;
  auto fired = q.After(0ms, [&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_FALSE(q.Cancel(fired)) << "a timer that has run cannot be cancelled";
}

TEST(TimerQueue, StopDropsPendingAndRefusesNew) {
  std::atomic<bool> ran{false};
  std::string name;
  {
    TimerQueue q("dms-test-timer");
    std::promise<void> named;
    q.After(0ms, [&] {
      name = threadName();
      named.set_value();
    });
    named.get_future().wait();
    EXPECT_NE(q.After(1h, [&] { ran = true; }), 0u);
    EXPECT_EQ(q.Size(), 1u);
    q.Stop();
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(q.After(0ms, [&] { ran = true; }), 0u);
  }
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(name, "dms-test-timer");
}

TEST(TimerQueue, CallbackMayRegisterAndCancel) {
  TimerQueue q("dms-test-timer");
  std::promise<void> second;
  TimerQueue::TimerId victim = q.After(1h, [] {});
  q.After(0ms, [&] {
    EXPECT_TRUE(q.Cancel(victim));
    q.After(0ms, [&] { second.set_value(); });
  });
  second.get_future().wait();
  EXPECT_EQ(q.Size(), 0u);
}

TEST(WorkerPool, IdleThreadsAboveTheBaseEnd) {
  constexpr size_t kMax = 8;
  WorkerPool pool("dms-test-idle", 2, kMax, 100, 50ms);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<size_t> running{0};
  for (size_t i = 0; i < kMax; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&, go] {
      running.fetch_add(1);
      go.wait();
    }));
  }
  while (running.load() < kMax) std::this_thread::yield();
  EXPECT_EQ(pool.Threads(), kMax);
  release.set_value();
  // Back to the base once the added threads have idled; the base stays.
  for (int i = 0; i < 600 && pool.Threads() > 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.Threads(), 2u);
  // And grows again when it has to.
  std::promise<void> again;
  std::shared_future<void> go2 = again.get_future().share();
  running = 0;
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&, go2] {
      running.fetch_add(1);
      go2.wait();
    }));
  }
  while (running.load() < 4) std::this_thread::yield();
  EXPECT_EQ(pool.Threads(), 4u);
  again.set_value();
  pool.Stop();
}

// What throws at the top of a thread of this layer is reported with the thread's name, and the process goes on.
TEST(Faults, ThreadsTimersAndLoopsReportAndGoOn) {
  static std::mutex mu;
  static std::vector<std::string> seen;  // guarded by mu
  SetFaultReporter([](std::string_view thread, std::string_view what) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(std::string(thread) + ": " + std::string(what));
  });
  {
    Thread t("dms-test-throw", [] { throw std::runtime_error("thread body"); });
  }
  {
    TimerQueue q("dms-test-timer");
    std::promise<void> after;
    q.After(0ms, [] { throw std::runtime_error("timer callback"); });
    q.After(1ms, [&] { after.set_value(); });
    after.get_future().wait();
  }
  {
    WorkerPool pool("dms-test-pool", 1, 4);
    ASSERT_TRUE(pool.TrySubmit([] { throw std::runtime_error("pool task"); }));
    pool.Stop();
  }
  int runs = 0;
  {
    Thread t("dms-test-fault", [&] {
      KeepRunning([&] {
        if (++runs < 3) throw std::runtime_error("loop run");
      });
    });
  }
  EXPECT_EQ(runs, 3);
  SetFaultReporter(nullptr);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"dms-test-throw: thread body", "dms-test-timer: timer callback",
                                            "dms-test-pool: pool task", "dms-test-fault: loop run",
                                            "dms-test-fault: loop run"}));
}

}  // namespace
}  // namespace dms::exec

/*
 * Drives ExpiringCache with a clock moved by hand, so minutes pass at once and expiry can be
 * checked to the second. NoSweep leaves removal to DeleteExpired, while the sweep tests set a
 * short interval and poll ItemCount until the expired entries are gone. One test gives the cache a
 * timer queue to sweep on instead of a thread, and the last has eight threads store at the same
 * time, without the fake clock.
 */
#include "service/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace dms::cache {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A clock the test moves by hand.
struct FakeClock {
  // Shared with the functions made by Func, so Advance also moves the time of a cache already
  // built; atomic because a sweep may read it from another thread.
  std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);
  Clock::time_point base = Clock::now();
  NowFunc Func() const {
    return [o = offset, b = base] { return b + std::chrono::nanoseconds(o->load()); };
  }
  void Advance(Clock::duration d) { offset->fetch_add(std::chrono::nanoseconds(d).count()); }
};

Options NoSweep(const FakeClock& clock) {
  Options o;
  // Zero turns the sweep off, so expired entries stay counted until the test calls DeleteExpired.
  o.sweep_interval = Clock::duration::zero();
  o.now = clock.Func();
  return o;
}

TEST(ExpiringCache, EntryPastItsExpiryIsAbsentBeforeTheSweep) {
  FakeClock clock;
  ExpiringCache<int> c(NoSweep(clock));
  EXPECT_FALSE(c.Get("a"));
  c.Set("a", 1);
  ASSERT_TRUE(c.Get("a"));
  EXPECT_EQ(*c.Get("a"), 1);
  // An entry stored by plain Set lasts five minutes: found at 4:59, gone at exactly 5:00.
  clock.Advance(minutes(5) - seconds(1));
  EXPECT_TRUE(c.Get("a"));
  clock.Advance(seconds(1));
  EXPECT_FALSE(c.Get("a"));
  EXPECT_EQ(c.ItemCount(), 1u);  // still stored until swept
  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), 0u);
}

TEST(ExpiringCache, StoringAgainStartsANewExpiry) {
  FakeClock clock;
  ExpiringCache<int> c(NoSweep(clock));
  c.Set("a", 1);
  // Twelve minutes pass in steps of four, more than one lifetime in all, so the entry survives
  // only because each Set restarts it. The value goes from 1 to 4.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(minutes(4));
    auto v = c.Get("a");
    ASSERT_TRUE(v) << "use " << i;
    c.Set("a", *v + 1);
  }
  EXPECT_EQ(*c.Get("a"), 4);
  clock.Advance(minutes(5));
  EXPECT_FALSE(c.Get("a"));
}

TEST(ExpiringCache, OwnExpiriesAndEntriesThatNeverExpire) {
  FakeClock clock;
  ExpiringCache<std::string> c(NoSweep(clock));
  c.SetWithExpiry("short", "s", seconds(10));
  // Zero means no expiry at all, not an entry that expires at once.
  c.SetWithExpiry("forever", "f", Clock::duration::zero());
  c.Set("default", "d");
  clock.Advance(seconds(10));
  EXPECT_FALSE(c.Get("short"));
  EXPECT_TRUE(c.Get("default"));
  clock.Advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(c.Get("default"));
  ASSERT_TRUE(c.Get("forever"));
  c.DeleteExpired();
  EXPECT_EQ(c.ItemCount(), 1u);
}

TEST(ExpiringCache, DeleteIfOnlyRemovesTheValueAskedFor) {
  FakeClock clock;
  ExpiringCache<std::shared_ptr<int>> c(NoSweep(clock));
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  c.Set("k", second);
  EXPECT_FALSE(c.DeleteIf("k", [&](const auto& v) { return v == first; }));
  EXPECT_TRUE(c.Get("k"));
  EXPECT_TRUE(c.DeleteIf("k", [&](const auto& v) { return v == second; }));
  EXPECT_FALSE(c.Get("k"));
  EXPECT_FALSE(c.DeleteIf("missing", [](const auto&) { return true; }));
  c.Set("x", first);
  c.Delete("x");
  EXPECT_EQ(c.ItemCount(), 0u);
}

TEST(ExpiringCache, SweepThreadRemovesExpiredEntries) {
  FakeClock clock;
  Options o;
  o.sweep_interval = std::chrono::milliseconds(5);
  o.now = clock.Func();
  ExpiringCache<int> c(o);
  c.Set("old", 1);
  c.SetWithExpiry("kept", 2, std::chrono::hours(1));
  // Past the five minutes of "old" but well within the hour of "kept".
  clock.Advance(minutes(6));
  // Waits for the sweep, however long the machine takes to run it.
  while (c.ItemCount() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(c.Get("kept"));
}

// The process's threads.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ExpiringCache, SweepOnATimerQueueTakesNoThreadAndEndsWithTheCache) {
  // Declared outside the cache's block, because the cache is given a pointer to it and has to go
  // first.
  exec::TimerQueue timers("test-timers");
  FakeClock clock;
  Options o;
  o.sweep_interval = std::chrono::milliseconds(5);
  o.now = clock.Func();
  o.sweep_timers = &timers;
  // Counted after the queue is built, so a thread of its own does not show up as one taken by the
  // cache.
  const size_t threads = ThreadCount();
  {
    ExpiringCache<int> c(o);
    EXPECT_EQ(ThreadCount(), threads);
    c.Set("old", 1);
    c.SetWithExpiry("kept", 2, std::chrono::hours(1));
    clock.Advance(minutes(6));
    // Waits for the sweep (and the one after it, so the sweep arms itself again), however long the machine takes.
    while (c.ItemCount() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.Set("later", 3);
    clock.Advance(minutes(6));
    while (c.ItemCount() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(c.Get("kept"));
  }
  // Its next sweep went with it.
  EXPECT_EQ(timers.Size(), 0u);
}

TEST(ExpiringCache, ConcurrentUseKeepsEveryStore) {
  ExpiringCache<int> c(Options{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 500; ++i) {
        // Keys such as "3/17" belong to one thread, so no store overwrites another and 8 times
        // 500, or 4000, entries must remain.
        std::string k = std::to_string(t) + "/" + std::to_string(i);
        c.Set(k, i);
        if (!c.Get(k)) ADD_FAILURE() << k;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.ItemCount(), 8u * 500u);
}

}  // namespace
}  // namespace dms::cache

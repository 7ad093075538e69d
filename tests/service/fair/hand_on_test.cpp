// Work let in by a place given back at the end of a task runs next on that thread, after the task's own end and
// one piece after another, never nested; anywhere else it is queued as before.
#include "service/fair/hand_on.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/fair/shares.h"

namespace dms::fair {
namespace {

struct Road {
  FairShares shares{{.Total = 1, .Queue = 100}};
  std::vector<std::string> log;
  std::vector<std::function<void()>> queued;  // what a pool would have been handed
  int running = 0;
  int mostRunning = 0;

  // A door entry whose step, once it has its place, logs its name and gives the place back through
  // RunThenGiveBack.
  void enter(const std::string& name) {
    ASSERT_TRUE(shares.Enter(Context::Background(), "P", [this, name](Result<Share> s) {
      ASSERT_FALSE(s.err);
      auto held = std::make_shared<Share>(std::move(s.value()));
      std::function<void()> step = [this, name, held] {
        ++running;
        mostRunning = std::max(mostRunning, running);
        RunThenGiveBack([&] { log.push_back(name); }, *held, [&] { log.push_back(name + " answered"); });
        --running;
      };
      if (!TakeHere(step)) queued.push_back(std::move(step));
    }));
  }
};

TEST(HandOn, WorkLetInByAPlaceGivenBackRunsNextOnThatThreadInALoop) {
  Road r;
  r.enter("first");  // its place is free: granted on the entering thread, which is no pool's, so queued
  ASSERT_EQ(r.queued.size(), 1u);
  for (int i = 0; i < 50; ++i) r.enter("w" + std::to_string(i));
  EXPECT_EQ(r.queued.size(), 1u);
  std::function<void()> first = std::move(r.queued.front());
  r.queued.clear();
  first();
  // Every waiter ran here in turn, each after the one before had answered, in the first step's loop: one level
  // below it, however many follow.
  ASSERT_EQ(r.log.size(), 102u);
  EXPECT_EQ(r.log[0], "first");
  EXPECT_EQ(r.log[1], "first answered");
  EXPECT_EQ(r.log[2], "w0");
  EXPECT_EQ(r.log[101], "w49 answered");
  EXPECT_EQ(r.mostRunning, 2);
  EXPECT_TRUE(r.queued.empty());
  EXPECT_EQ(r.shares.TotalInFlight(), 0u);
}

TEST(HandOn, APlaceGivenBackElsewhereQueuesAsBefore) {
  Road r;
  r.enter("first");
  r.enter("second");
  ASSERT_EQ(r.queued.size(), 1u);
  std::function<void()> first = std::move(r.queued.front());
  r.queued.clear();
  // The first step's place given back outside RunThenGiveBack (a task that ends some other way).
  {
    std::function<void()> w = [] {};
    EXPECT_FALSE(TakeHere(w));
  }
  first();
  EXPECT_TRUE(r.queued.empty());
  // Within a task (not its give-back), a grant is queued: the task goes on, and the work runs beside it.
  Road inner;
  FairShares other({.Total = 1, .Queue = 1});
  Share holder;
  ASSERT_TRUE(other.Enter(Context::Background(), "Q", [&](Result<Share> s) { holder = std::move(s.value()); }));
  RunThenGiveBack([&] { inner.enter("during"); }, holder);
  EXPECT_EQ(inner.queued.size(), 1u);
  EXPECT_TRUE(inner.log.empty());
}

}  // namespace
}  // namespace dms::fair

/*
 * Checks how a context ends, by cancel, by deadline or at its owner's word, and how that end
 * reaches children, waiters and callbacks. Ends, deadlines and values pass from parent to child
 * and not back up, and the first reason stays. The tests on timers compare sizes of the
 * process-wide timer queue, so nothing else may add or drop timers while they run.
 */
#include "service/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/exec/exec.h"

namespace dms {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  auto reg = bg.OnDone([] { FAIL() << "background must not end"; });
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  // The value layer in between must not break the chain: cancelling the parent has to reach a
  // child made from parent.WithValue.
  auto [child, cancel_child] = Context::WithCancel(parent.WithValue("k", std::string("v")));
  cancel_child();
  EXPECT_EQ(child.Err(), ContextErr::kCanceled);
  EXPECT_FALSE(parent.Done());
  auto [child2, c2] = Context::WithCancel(parent);
  cancel_parent();
  EXPECT_EQ(child2.Err(), ContextErr::kCanceled);
  EXPECT_EQ(child2.ErrText(), "context canceled");
}

TEST(Context, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 50ms);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  // The predicate is never true and no one notifies cv, so only the deadline can wake this wait.
  // The result false means that the context ended first.
  bool ok = ctx.Wait(lk, cv, [] { return false; });
  EXPECT_FALSE(ok);
  EXPECT_EQ(ctx.Err(), ContextErr::kDeadlineExceeded);
  EXPECT_EQ(ctx.ErrText(), "context deadline exceeded");
  // A child of an ended context is ended at once and keeps the reason.
  auto [child, c] = Context::WithCancel(ctx);
  EXPECT_EQ(child.Err(), ContextErr::kDeadlineExceeded);
}

TEST(Context, WaitReturnsWhenPredicateTurnsTrue) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    // ready changes under the mutex that the waiter holds while it tests the predicate; otherwise
    // the notification could fall between test and sleep and be lost.
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_TRUE(ctx.Wait(lk, cv, [&] { return ready; }));
  lk.unlock();
  t.join();
}

TEST(Context, ValuesAndMetadataAreScoped) {
  Context base = Context().WithValue(std::string(Context::kTraceIdKey), std::string("t1"));
  Context md = base.WithIncomingMetadata({{"authorization", "x"}});
  EXPECT_EQ(md.StringValue(Context::kTraceIdKey), "t1");
  ASSERT_NE(md.IncomingMetadata(), nullptr);
  EXPECT_EQ(md.IncomingMetadata()->find("authorization")->second, "x");
  EXPECT_EQ(base.IncomingMetadata(), nullptr);
  EXPECT_EQ(md.OutgoingMetadata(), nullptr);
  EXPECT_EQ(md.StringValue("missing"), "");
  // The number hides the inherited t1. The lookup stops at the nearest value and does not go on to
  // an older one that is a text.
  Context other = md.WithValue(std::string(Context::kTraceIdKey), 5);
  EXPECT_EQ(other.StringValue(Context::kTraceIdKey), "");  // not a text
}

TEST(Context, ReleasedCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<int> n{0};
  {
    // The registration is released at the end of this block, which takes the callback away before
    // the cancel below.
    auto reg = ctx.OnDone([&] { n++; });
  }
  auto reg2 = ctx.OnDone([&] { n += 10; });
  cancel();
  // A second cancel does nothing; if it ran reg2's callback again, n would be 20.
  cancel();
  EXPECT_EQ(n.load(), 10);
  // Registering after the end runs at once.
  auto reg3 = ctx.OnDone([&] { n += 100; });
  EXPECT_EQ(n.load(), 110);
}

TEST(Context, ManyShortLivedDeadlinesFromManyThreads) {
  // Every cancelled context and every 1 µs deadline must end (the wait for the latter is long enough to never
  // decide the outcome and returns as soon as the deadline fires); a 10 s deadline never ends here.
  std::vector<std::thread> ts;
  std::atomic<int> ended{0}, must_end{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        const bool short_deadline = j % 3 == 0, cancelled = j % 2 == 1;
        auto [c, cancel] = Context::WithTimeout(Context(), short_deadline ? 1us : 10s);
        if (cancelled) cancel();
        if (cancelled || short_deadline) must_end++;
        // SleepFor returns true when the context has ended. With 0 ms an open context gives false
        // at once, so the 10 s deadlines cost no time.
        if (c.SleepFor(short_deadline ? 60s : 0ms)) ended++;
      }
    });
  }
  for (auto& t : ts) t.join();
  // Of the 2000 rounds per thread, 1000 have an odd j and are cancelled. The even ones with a 1 µs
  // deadline are the multiples of 6 from 0 to 1998, which makes 334.
  EXPECT_EQ(must_end.load(), 8 * (1000 + 334));
  EXPECT_EQ(ended.load(), must_end.load());
}

TEST(Context, DeadlineTimerGoesWithTheContext) {
  auto& timers = exec::TimerQueue::Shared();
  // The queue is shared, so the test compares with the size found here and does not assume an
  // empty queue.
  const size_t before = timers.Size();
  {
    auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::hours(1));
    EXPECT_EQ(timers.Size(), before + 1);
    // A child with a later deadline keeps the parent's and needs no timer of its own.
    auto [later, c2] = Context::WithTimeout(ctx, std::chrono::hours(2));
    EXPECT_EQ(timers.Size(), before + 1);
    EXPECT_EQ(later.Deadline(), ctx.Deadline());
  }
  // Neither cancel was called: letting go of the contexts is enough to remove the timer, well
  // before its hour is over.
  EXPECT_EQ(timers.Size(), before);
}

TEST(Context, ControlledDeadlineEndsWhenItsOwnerSays) {
  const auto deadline = Clock::now() + std::chrono::hours(1);
  const size_t timers = exec::TimerQueue::Shared().Size();
  // The context reports the deadline but nothing is queued to enforce it; it stays open until
  // expire or cancel is called.
  auto c = Context::WithDeadlineControl(Context(), deadline);
  EXPECT_EQ(exec::TimerQueue::Shared().Size(), timers) << "the owner's timer enforces it";
  EXPECT_EQ(c.ctx.Deadline(), deadline);
  auto [child, cancel_child] = Context::WithCancel(c.ctx.WithValue("k", 1));
  std::atomic<int> fired{0};
  auto reg = c.ctx.OnDone([&] { ++fired; });
  EXPECT_FALSE(c.ctx.Done());
  c.expire();
  EXPECT_EQ(c.ctx.Err(), ContextErr::kDeadlineExceeded);
  EXPECT_EQ(child.Err(), ContextErr::kDeadlineExceeded);
  c.cancel();  // the first reason stays
  EXPECT_EQ(c.ctx.Err(), ContextErr::kDeadlineExceeded);
  EXPECT_EQ(fired.load(), 1);

  // A deadline already past ends the context during creation, without a call to expire.
  auto past = Context::WithDeadlineControl(Context(), Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(past.ctx.Err(), ContextErr::kDeadlineExceeded);
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  // Control by an owner does not cut the tie to the parent, whose cancel still comes through with
  // its own reason.
  auto under = Context::WithDeadlineControl(parent, deadline);
  cancel_parent();
  EXPECT_EQ(under.ctx.Err(), ContextErr::kCanceled);
}

}  // namespace
}  // namespace dms

// The whole in flight that follows the latency: fed by hand with latencies and a clock of the test's, so only the
// limit's moves are checked, never a time.
#include "service/fair/adaptive_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "service/fair/shares.h"

namespace dms::fair {
namespace {

using namespace std::chrono_literals;
using Clock = AdaptiveLimit::Clock;

// A limiter with windows of 4 samples over 10 ms, fed window by window.
struct Feed {
  explicit Feed(std::size_t most, AdaptiveLimitOptions o = {.Floor = 4, .WindowSamples = 4, .WindowTime = 10ms})
      : limit(most, o, now) {}
  // One whole window: 4 samples of `latency`, with `inFlight` under way.
  void window(Clock::duration latency, std::size_t inFlight) {
    for (int i = 0; i < 4; ++i) {
      now += 3ms;
      (void)limit.Sample(latency, inFlight, now);
    }
  }
  void busyWindow(Clock::duration latency) { window(latency, limit.Limit()); }
  Clock::time_point now{};
  AdaptiveLimit limit;
};

TEST(AdaptiveLimit, GrowsWhileTheLatencyStaysNearItsUsualValueAndShrinksWhenItRises) {
  struct Case {
    const char* name;
    std::vector<std::pair<Clock::duration, bool>> windows;  // latency, whether the limit was used
    std::size_t want;
  };
  const std::vector<Case> cases = {
      // 4 → 6 → 8.4 → 11.4 → 14.7 → 18.6: each step by the limit's square root, the usual latency rising slowly.
      {"unqueued and used", {{2ms, true}, {2ms, true}, {3ms, true}, {4ms, true}, {4ms, true}}, 18},
      {"unqueued but never used: no evidence", {{2ms, false}, {2ms, false}, {2ms, false}}, 4},
      // Up to 18.6, then twice the allowed latency halves it.
      {"queued: in proportion", {{2ms, true}, {2ms, true}, {2ms, true}, {2ms, true}, {2ms, true}, {8ms, true}}, 9},
      {"far too slow: at most halved per window", {{2ms, true}, {2ms, true}, {2ms, true}, {40ms, true}}, 5},
      {"never below the floor", {{2ms, true}, {50ms, true}, {50ms, true}, {50ms, true}}, 4},
      {"never above the most", std::vector<std::pair<Clock::duration, bool>>(40, {1ms, true}), 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f(64);
    EXPECT_EQ(f.limit.Limit(), 4u);  // it starts at the floor
    for (const auto& [latency, used] : c.windows) f.window(latency, used ? f.limit.Limit() : 1);
    EXPECT_EQ(f.limit.Limit(), c.want);
  }
}

TEST(AdaptiveLimit, AWindowEndsOnlyWithEnoughSamplesAndTime) {
  AdaptiveLimit limit(64, {.Floor = 4, .WindowSamples = 4, .WindowTime = 10ms}, Clock::time_point{});
  Clock::time_point now{};
  // Many samples within the window's time: no move.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(limit.Sample(1ms, 4, now += 100us));
  EXPECT_EQ(limit.Limit(), 4u);
  EXPECT_EQ(limit.UsualLatency(), Clock::duration{0});
  // Its time over and its samples there: it ends at the next sample.
  now += 10ms;
  EXPECT_TRUE(limit.Sample(1ms, 4, now));
  EXPECT_EQ(limit.UsualLatency(), 1ms);
  // Time alone does not end one either.
  now += 1s;
  EXPECT_FALSE(limit.Sample(1ms, 6, now));
}

TEST(AdaptiveLimit, TheUsualLatencyTakesInALastingChangeButNotABurstAndFallsFaster) {
  Feed f(64);
  for (int i = 0; i < 10; ++i) f.busyWindow(2ms);
  ASSERT_EQ(f.limit.UsualLatency(), 2ms);
  ASSERT_GT(f.limit.Limit(), 40u);
  // A burst ten times slower: at most halved per window, and the usual latency hardly moves.
  for (int i = 0; i < 3; ++i) f.busyWindow(20ms);
  EXPECT_EQ(f.limit.Limit(), 5u);
  EXPECT_LT(f.limit.UsualLatency(), 3ms);
  // The machine is slower for good: once the usual latency has come up to half of it, the limit grows again.
  for (int i = 0; i < 300; ++i) f.busyWindow(20ms);
  EXPECT_GT(f.limit.UsualLatency(), 15ms);
  EXPECT_EQ(f.limit.Limit(), 64u);
  // Back to fast: the usual latency comes down within a few dozen windows, so a burst reads as one again.
  for (int i = 0; i < 30; ++i) f.busyWindow(2ms);
  EXPECT_LT(f.limit.UsualLatency(), 3ms);
  f.busyWindow(20ms);
  EXPECT_EQ(f.limit.Limit(), 32u);
}

// Paid growth: the work ends two pieces per place up to the knee every 12 ms, at an unchanged latency, so only the
// rate tells whether more places help.
TEST(AdaptiveLimit, WithPaidGrowthPlacesGrowOnlyWhileTheyEndMoreWork) {
  struct Case {
    const char* name;
    bool paid;
    std::size_t initial;  // 0: the floor
    std::size_t knee;     // places beyond it end no more work
    std::size_t least, most;
  };
  const std::vector<Case> cases = {
      {"the work waits elsewhere: every added place ends more", true, 0, 1000, 64, 64},
      {"the work waits here: places past the knee end nothing more", true, 0, 4, 4, 6},
      {"the knee in between: it stays near it", true, 0, 20, 14, 29},
      {"places held past the knee (a lucky rate) are given back", true, 48, 12, 7, 17},
      {"without the rule it grows past the knee", false, 0, 4, 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{};
    AdaptiveLimit limit(
        64, {.Floor = 4, .Initial = c.initial, .WindowSamples = 4, .WindowTime = 10ms, .PaidGrowth = c.paid}, now);
    std::size_t least = 64, most = 0;  // over the last quarter
    for (int w = 0; w < 800; ++w) {
      const std::size_t n = 2 * std::min(limit.Limit(), c.knee);
      for (std::size_t i = 0; i < n; ++i) {
        now += std::chrono::microseconds(12000) / n;
        (void)limit.Sample(2ms, limit.Limit(), now);
      }
      if (w >= 600) {
        least = std::min(least, limit.Limit());
        most = std::max(most, limit.Limit());
      }
    }
    EXPECT_GE(least, c.least);
    EXPECT_LE(most, c.most);
  }
}

// Two kinds of work on one machine: the whole of the kind whose work does not queue shrinks with the other's while
// that one reports queueing, and grows again once its last report that did is old.
TEST(AdaptiveLimit, WholesSharingCongestionShrinkTogether) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "apart");
    auto board = shared ? std::make_shared<Congestion>(1s) : nullptr;
    const AdaptiveLimitOptions o{.Floor = 4, .WindowSamples = 4, .WindowTime = 10ms};
    Clock::time_point now{};
    AdaptiveLimit calls(64, o, now, board), commands(64, o, now, board);
    // One window of each, 4 samples apiece, both at their limit.
    auto round = [&](Clock::duration callLatency, Clock::duration commandLatency) {
      for (int i = 0; i < 4; ++i) {
        now += 3ms;
        (void)calls.Sample(callLatency, calls.Limit(), now);
        (void)commands.Sample(commandLatency, commands.Limit(), now);
      }
    };
    for (int i = 0; i < 10; ++i) round(2ms, 2ms);
    ASSERT_GT(calls.Limit(), 40u);
    ASSERT_GT(commands.Limit(), 40u);
    // The commands queue; the calls' own latency stays as it was.
    for (int i = 0; i < 8; ++i) round(2ms, 20ms);
    EXPECT_EQ(commands.Limit(), 4u);
    if (!shared) {
      EXPECT_EQ(calls.Limit(), 64u);
      continue;
    }
    // Down to half the floor: the two kinds share the floor's places while one queues.
    EXPECT_EQ(calls.Limit(), 2u);
    // While the commands keep queueing, and for a while after their last window that did, the calls do not grow
    // back: one quick window between slow ones would let them.
    const std::size_t low = calls.Limit();
    for (int i = 0; i < 3; ++i) round(2ms, 20ms);
    EXPECT_LE(calls.Limit(), low);
    for (int i = 0; i < 3; ++i) round(2ms, 2ms);
    EXPECT_LE(calls.Limit(), low);
    // The last report goes stale: the calls are back at least at the floor with the next window, and grow again
    // with use.
    now += 2s;
    for (int j = 0; j < 4; ++j) (void)calls.Sample(2ms, 1, now += 3ms);
    EXPECT_GE(calls.Limit(), 4u);
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 4; ++j) (void)calls.Sample(2ms, calls.Limit(), now += 3ms);
    }
    EXPECT_GT(calls.Limit(), 2 * low);
  }
}

// Holds the places granted. At the end each place given back goes on to an entry still waiting; those are given
// back in turn, not from inside the grant (thousands of waiters would nest that deep).
struct Held {
  ~Held() {
    closing = true;
    while (!shares.empty()) std::vector<Share> last = std::move(shares);
  }
  FairShares::Granted to(std::string name) {
    return [this, name](Result<Share> s) {
      ASSERT_FALSE(s.err);
      if (!closing) order.push_back(name);
      shares.push_back(std::move(s.value()));
    };
  }
  // Gives back every place held after `latency` on the clock; the places given meanwhile are held anew.
  void round(Clock::time_point& now, Clock::duration latency) {
    std::vector<Share> done = std::move(shares);
    shares.clear();
    now += latency;
    for (Share& s : done) s.Release();
  }
  bool closing = false;
  std::vector<Share> shares;
  std::vector<std::string> order;
};

// In the fair order: the latency of each place, from its grant to its release, moves the whole; the fewest in
// flight still get the next place.
TEST(AdaptiveShares, TheWholeFollowsThePlacesLatency) {
  Clock::time_point now{};
  FairShares shares({.Total = 32,
                     .Queue = 5000,
                     .Adaptive = AdaptiveLimitOptions{.Floor = 4, .WindowSamples = 4, .WindowTime = 10ms},
                     .Now = [&now] { return now; }});
  Held h;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(shares.Enter(Context::Background(), "A", h.to("a")));
  EXPECT_EQ(shares.TotalInFlight(), 4u);
  // Places that take their usual time: the whole grows to its most.
  for (int i = 0; i < 20; ++i) h.round(now, 5ms);
  EXPECT_EQ(shares.Limit(), 32u);
  EXPECT_EQ(shares.TotalInFlight(), 32u);
  // Places ten times slower: the whole shrinks to the floor, and what is under way drains to it.
  for (int i = 0; i < 8; ++i) h.round(now, 50ms);
  EXPECT_EQ(shares.Limit(), 4u);
  EXPECT_EQ(shares.TotalInFlight(), 4u);
  // B still takes the next place given back.
  ASSERT_TRUE(shares.Enter(Context::Background(), "B", h.to("b")));
  EXPECT_EQ(h.order.back(), "a");
  Share first = std::move(h.shares.front());
  h.shares.erase(h.shares.begin());
  now += 50ms;
  first.Release();
  EXPECT_EQ(h.order.back(), "b");
  EXPECT_EQ(shares.InFlight("B"), 1u);
}

TEST(AdaptiveShares, WithoutItTheWholeIsFixed) {
  Clock::time_point now{};
  FairShares shares({.Total = 8, .Queue = 1000, .Now = [&now] { return now; }});
  Held h;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(shares.Enter(Context::Background(), "A", h.to("a")));
  for (int i = 0; i < 20; ++i) {
    h.round(now, 50ms);
    EXPECT_EQ(shares.Limit(), 8u);
    EXPECT_EQ(shares.TotalInFlight(), 8u);
  }
}

}  // namespace
}  // namespace dms::fair

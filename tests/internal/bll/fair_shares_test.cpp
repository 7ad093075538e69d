// Fair shares per key: one key's burst never takes another key's share, a full queue refuses at once, a waiter
// ends with its context, and a share given back goes to the right key. Everything runs on the test's thread.
#include "internal/bll/fair_shares.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dms::bll {
namespace {

// Entries of one test: who got a share (kept until the test gives it back), who was ended, and in which order.
struct Entries {
  // The shares given back at the end go on to the entries still waiting, which then give theirs back at once.
  ~Entries() {
    closing = true;
    std::map<std::string, Share> last = std::move(held);
  }
  bool closing = false;
  std::map<std::string, Share> held;
  std::vector<std::string> order;
  std::map<std::string, std::string> ended;  // name → error text

  FairShares::Granted to(const std::string& name) {
    return [this, name](Result<Share> s) {
      if (closing) return;
      if (s.err) {
        ended[name] = s.err.Text();
        return;
      }
      order.push_back(name);
      held[name] = std::move(s.value());
    };
  }
  bool has(const std::string& name) const { return held.count(name) != 0; }
  void giveBack(const std::string& name) { held.at(name).Release(); }
};

TEST(FairShares, OneKeysBurstNeverTakesAnotherKeysShare) {
  FairShares shares({.PerKey = 2, .Total = 4, .Queue = 100});
  Entries e;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a" + std::to_string(i))));
  EXPECT_EQ(shares.InFlight("A"), 2u);
  EXPECT_EQ(shares.Waiting("A"), 48u);
  // B's work goes through at once, beside A's queue.
  ASSERT_TRUE(shares.Enter(Context::Background(), "B", e.to("b0")));
  ASSERT_TRUE(shares.Enter(Context::Background(), "B", e.to("b1")));
  EXPECT_TRUE(e.has("b0"));
  EXPECT_TRUE(e.has("b1"));
  // A's own share going back lets A's next one in, in arrival order; B's shares stay B's.
  e.giveBack("a0");
  EXPECT_TRUE(e.has("a2"));
  EXPECT_FALSE(e.has("a3"));
  EXPECT_EQ(shares.InFlight("A"), 2u);
  EXPECT_EQ(shares.InFlight("B"), 2u);
}

TEST(FairShares, AFullQueueRefusesAtOnceAndOnlyThatKey) {
  FairShares shares({.PerKey = 1, .Total = 4, .Queue = 2});
  Entries e;
  ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a0")));
  ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a1")));
  ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a2")));
  bool called = false;
  EXPECT_FALSE(shares.Enter(Context::Background(), "A", [&](Result<Share>) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(shares.Refused(), 1u);
  EXPECT_TRUE(shares.Enter(Context::Background(), "B", e.to("b0")));
  EXPECT_TRUE(e.has("b0"));
  // Work that follows admitted work is never refused, and goes before the door's entries of its key.
  shares.Follow("A", e.to("a-next"));
  e.giveBack("a0");
  EXPECT_TRUE(e.has("a-next"));
  EXPECT_FALSE(e.has("a1"));
  e.giveBack("a-next");
  EXPECT_TRUE(e.has("a1"));
}

TEST(FairShares, AWaiterEndsAtItsContextsEnd) {
  FairShares shares({.PerKey = 1, .Total = 4, .Queue = 10});
  Entries e;
  ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a0")));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(shares.Enter(ctx, "A", e.to("a1")));
  ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a2")));
  cancel();
  EXPECT_EQ(e.ended["a1"], "context canceled");
  EXPECT_EQ(shares.Waiting("A"), 1u);
  // The share goes to the one still waiting, never to the one that left.
  e.giveBack("a0");
  EXPECT_TRUE(e.has("a2"));
  EXPECT_FALSE(e.has("a1"));

  // A context that has already ended is answered at once when it would have to wait.
  auto [gone, end] = Context::WithCancel(Context::Background());
  end();
  ASSERT_TRUE(shares.Enter(gone, "A", e.to("late")));
  EXPECT_EQ(e.ended["late"], "context canceled");
  EXPECT_EQ(shares.Waiting("A"), 0u);
}

TEST(FairShares, ReleasesWakeTheRightKey) {
  {
    // Each key's own share going back wakes that key's waiter.
    FairShares shares({.PerKey = 1, .Total = 10, .Queue = 10});
    Entries e;
    for (const char* n : {"a0", "a1"}) ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to(n)));
    for (const char* n : {"b0", "b1"}) ASSERT_TRUE(shares.Enter(Context::Background(), "B", e.to(n)));
    e.giveBack("b0");
    EXPECT_TRUE(e.has("b1"));
    EXPECT_FALSE(e.has("a1"));
    e.giveBack("a0");
    EXPECT_TRUE(e.has("a1"));
  }
  {
    // With every share of the whole taken, the one given back goes to the waiting key with the fewest in flight.
    FairShares shares({.PerKey = 2, .Total = 3, .Queue = 10});
    Entries e;
    for (const char* n : {"a0", "a1", "a2", "a3"}) ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to(n)));
    ASSERT_TRUE(shares.Enter(Context::Background(), "C", e.to("c0")));
    ASSERT_TRUE(shares.Enter(Context::Background(), "B", e.to("b0")));
    ASSERT_TRUE(shares.Enter(Context::Background(), "C", e.to("c1")));
    EXPECT_EQ(e.order, (std::vector<std::string>{"a0", "a1", "c0"}));
    e.giveBack("a0");  // A has 1, B 0, C 1: B's turn
    EXPECT_TRUE(e.has("b0"));
    e.giveBack("a1");  // A 0, B 1, C 1: A's turn
    EXPECT_TRUE(e.has("a2"));
    e.giveBack("b0");  // A 1, C 1 tie: C, since A has just had its turn
    EXPECT_TRUE(e.has("c1"));
    e.giveBack("c0");
    EXPECT_EQ(e.order, (std::vector<std::string>{"a0", "a1", "c0", "b0", "a2", "c1", "a3"}));
    EXPECT_EQ(shares.TotalInFlight(), 3u);
  }
}

TEST(FairShares, ASharesLifeEndsWithItsHolder) {
  FairShares shares({.PerKey = 1, .Total = 1, .Queue = 10});
  Entries e;
  ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a0")));
  // A holder that gives its share back while taking it lets the next one in at once.
  ASSERT_TRUE(shares.Enter(Context::Background(), "B", [&](Result<Share> s) {
    ASSERT_FALSE(s.err);
    e.order.push_back("b0");
  }));
  ASSERT_TRUE(shares.Enter(Context::Background(), "B", e.to("b1")));
  {
    // Dropped outside the map: b1's holder adds to the map, which must not happen while the map erases.
    Share a0 = std::move(e.held.at("a0"));
    e.held.erase("a0");
  }
  EXPECT_EQ(e.order, (std::vector<std::string>{"a0", "b0", "b1"}));
  EXPECT_EQ(shares.TotalInFlight(), 1u);
  EXPECT_EQ(shares.InFlight("A"), 0u);
}

TEST(FairShares, AKeysShareShrinksWhileAnotherKeyEnteredLately) {
  auto t = std::chrono::steady_clock::time_point{};
  auto seen = std::make_shared<Activity>(std::chrono::seconds(1), [&t] { return t; });
  FairShares shares({.PerKey = 4, .Total = 100, .Queue = 100, .Crowded = 1, .Seen = seen});
  Entries e;
  // Alone, A uses its whole share.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a" + std::to_string(i))));
  EXPECT_EQ(shares.InFlight("A"), 4u);
  // B's entry goes in at once, and from then on A's share given back lets none of A's in until A is under one.
  ASSERT_TRUE(shares.Enter(Context::Background(), "B", e.to("b0")));
  EXPECT_TRUE(e.has("b0"));
  for (const char* n : {"a0", "a1", "a2"}) e.giveBack(n);
  EXPECT_EQ(shares.InFlight("A"), 1u);
  EXPECT_FALSE(e.has("a4"));
  e.giveBack("a3");
  EXPECT_TRUE(e.has("a4"));
  EXPECT_EQ(shares.InFlight("A"), 1u);
  // B still counts just short of the window after it entered; once past it, A's whole share is A's again.
  t += std::chrono::milliseconds(999);
  e.giveBack("a4");
  EXPECT_EQ(shares.InFlight("A"), 1u);
  t += std::chrono::milliseconds(2);
  e.giveBack("a5");
  EXPECT_EQ(shares.InFlight("A"), 2u);  // a6 and a7: all that was left
  EXPECT_TRUE(e.has("a7"));

  // The same activity crowds other shares over the same keys: C entering here shrinks A's share there.
  FairShares calls({.PerKey = 4, .Total = 100, .Queue = 100, .Crowded = 2, .Seen = seen});
  ASSERT_TRUE(shares.Enter(Context::Background(), "C", e.to("c0")));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(calls.Enter(Context::Background(), "A", e.to("call" + std::to_string(i))));
  EXPECT_EQ(calls.InFlight("A"), 2u);
  EXPECT_EQ(calls.Waiting("A"), 2u);
}

TEST(Activity, AKeyThatKeepsEnteringNeverAgesOut) {
  auto t = std::chrono::steady_clock::time_point{};
  Activity seen(std::chrono::seconds(1), [&t] { return t; });
  seen.Mark("A");
  seen.Mark("B");
  EXPECT_TRUE(seen.Others("A"));
  EXPECT_TRUE(seen.Others("nobody"));
  // A enters every 100 ms for 5 s, B never again: B ages out, A stays.
  for (int i = 0; i < 50; ++i) {
    t += std::chrono::milliseconds(100);
    seen.Mark("A");
  }
  EXPECT_FALSE(seen.Others("A"));
  EXPECT_TRUE(seen.Others("B"));
}

}  // namespace
}  // namespace dms::bll

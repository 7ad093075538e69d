// The fair order per key: a key alone takes the whole, busy keys end with equal parts, a key's flows are served in
// turn, a full queue refuses at once, a waiter ends with its context or the stop. Everything runs on the test's
// thread, and only the order of the grants is checked.
#include "service/fair/shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dms::fair {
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

// Enters `n` door entries of `key` named key0, key1, ... (lower case), in flow `flow`.
void enter(FairShares& shares, Entries& e, const std::string& key, int n, const std::string& flow = {}, int from = 0) {
  for (int i = from; i < from + n; ++i) {
    std::string name = key + std::to_string(i);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(shares.Enter(Context::Background(), key, e.to(name), flow));
  }
}

TEST(FairShares, AKeyAloneTakesTheWholeAndAnotherKeyGetsTheNextPlace) {
  FairShares shares({.Total = 8, .Queue = 100});
  Entries e;
  enter(shares, e, "A", 50);
  EXPECT_EQ(shares.InFlight("A"), 8u);
  EXPECT_EQ(shares.Waiting("A"), 42u);
  // B arrives behind A's queue, and still takes the next place given back.
  enter(shares, e, "B", 1);
  EXPECT_FALSE(e.has("b0"));
  e.giveBack("a0");
  EXPECT_TRUE(e.has("b0"));
  EXPECT_FALSE(e.has("a8"));
  // With B done, A's own queue takes it all again, in arrival order.
  e.giveBack("b0");
  EXPECT_TRUE(e.has("a8"));
  EXPECT_FALSE(e.has("a9"));
  EXPECT_EQ(shares.InFlight("A"), 8u);
}

TEST(FairShares, BusyKeysEndWithEqualParts) {
  struct Case {
    const char* name;
    std::size_t total;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"two keys", 8, {"A", "B"}},
      {"three keys", 9, {"A", "B", "C"}},
      {"two keys, odd total", 7, {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FairShares shares({.Total = c.total, .Queue = 1000});
    Entries e;
    // The first key fills everything, the others queue behind it; each place given back is the oldest held.
    for (const auto& k : c.keys) enter(shares, e, k, 200);
    for (int round = 0; round < 100; ++round) e.giveBack(e.order[round]);
    std::size_t least = c.total, most = 0;
    for (const auto& k : c.keys) {
      least = std::min(least, shares.InFlight(k));
      most = std::max(most, shares.InFlight(k));
    }
    EXPECT_LE(most - least, 1u);
    EXPECT_EQ(shares.TotalInFlight(), c.total);
  }
}

TEST(FairShares, AFullQueueRefusesAtOnceAndOnlyThatKey) {
  FairShares shares({.Total = 1, .Queue = 2});
  Entries e;
  enter(shares, e, "A", 3);
  bool called = false;
  EXPECT_FALSE(shares.Enter(Context::Background(), "A", [&](Result<Share>) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(shares.Refused(), 1u);
  // B waits like anyone else, its queue its own.
  EXPECT_TRUE(shares.Enter(Context::Background(), "B", e.to("b0")));
  // Work that follows admitted work is never refused, and goes before every entry of its key.
  shares.Follow("A", e.to("a-next"));
  shares.Follow("A", e.to("a-end"));
  e.giveBack("a0");
  EXPECT_TRUE(e.has("a-next"));  // A waited first
  e.giveBack("a-next");
  EXPECT_TRUE(e.has("b0"));  // then B's turn
  e.giveBack("b0");
  EXPECT_TRUE(e.has("a-end"));
  e.giveBack("a-end");
  EXPECT_TRUE(e.has("a1"));
}

TEST(FairShares, AWaiterEndsAtItsContextsEnd) {
  FairShares shares({.Total = 1, .Queue = 10});
  Entries e;
  ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a0")));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(shares.Enter(ctx, "A", e.to("a1")));
  ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a2")));
  cancel();
  EXPECT_EQ(e.ended["a1"], "context canceled");
  EXPECT_EQ(shares.Waiting("A"), 1u);
  // The place goes to the one still waiting, never to the one that left.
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

TEST(FairShares, APlaceGivenBackGoesToTheWaitingKeyWithTheFewestInFlight) {
  FairShares shares({.Total = 3, .Queue = 10});
  Entries e;
  enter(shares, e, "A", 4);
  ASSERT_TRUE(shares.Enter(Context::Background(), "C", e.to("c0")));
  ASSERT_TRUE(shares.Enter(Context::Background(), "B", e.to("b0")));
  ASSERT_TRUE(shares.Enter(Context::Background(), "C", e.to("c1")));
  EXPECT_EQ(e.order, (std::vector<std::string>{"a0", "a1", "a2"}));
  e.giveBack("a0");  // A 2, B 0, C 0 (C came first): C
  e.giveBack("a1");  // A 1, B 0, C 1: B
  e.giveBack("a2");  // A 0, C 1: A
  e.giveBack("c0");  // A 1, C 0: C
  EXPECT_EQ(e.order, (std::vector<std::string>{"a0", "a1", "a2", "c0", "b0", "a3", "c1"}));
  EXPECT_EQ(shares.TotalInFlight(), 3u);
}

// A key's flows are served in turn: a single entry waits for at most one piece of the long flow, however much of
// it is queued, while what follows admitted work still goes first.
TEST(FairShares, AKeysFlowsAreServedInTurn) {
  FairShares shares({.Total = 2, .Queue = 10});
  Entries e;
  enter(shares, e, "P", 2, "batch");
  for (int i = 0; i < 100; ++i) shares.Next("P", "batch", e.to("next" + std::to_string(i)));
  ASSERT_TRUE(shares.Enter(Context::Background(), "P", e.to("single")));
  shares.Follow("P", e.to("end"));
  e.giveBack("p0");
  EXPECT_TRUE(e.has("end"));
  e.giveBack("p1");
  EXPECT_TRUE(e.has("next0"));  // the batch flow's turn came first: it was waiting first
  e.giveBack("end");
  EXPECT_TRUE(e.has("single"));
  EXPECT_EQ(e.order, (std::vector<std::string>{"p0", "p1", "end", "next0", "single"}));
  // From then on the two flows alternate; with the single flow empty the batch takes every place.
  e.giveBack("next0");
  e.giveBack("single");
  EXPECT_TRUE(e.has("next2"));
  EXPECT_EQ(shares.InFlight("P"), 2u);
}

TEST(FairShares, TheStopAnswersEveryDoorWaiterAtOnceAndRefusesTheDoor) {
  FairShares shares({.Total = 1, .Queue = 10});
  Entries e;
  enter(shares, e, "A", 3);
  enter(shares, e, "B", 2, "other");
  shares.Next("A", "batch", e.to("next"));
  shares.Follow("A", e.to("end"));
  shares.Stop(errors::Plain("stopping"));
  for (const char* n : {"a1", "a2", "b0", "b1"}) EXPECT_EQ(e.ended[n], "stopping") << n;
  ASSERT_TRUE(shares.Enter(Context::Background(), "C", e.to("late")));
  EXPECT_EQ(e.ended["late"], "stopping");
  // Work already admitted still runs to its end, and checks for the stop itself.
  EXPECT_EQ(shares.Waiting("A"), 2u);
  e.giveBack("a0");
  EXPECT_TRUE(e.has("end"));
  e.giveBack("end");
  EXPECT_TRUE(e.has("next"));
}

TEST(FairShares, ASharesLifeEndsWithItsHolder) {
  FairShares shares({.Total = 1, .Queue = 10});
  Entries e;
  ASSERT_TRUE(shares.Enter(Context::Background(), "A", e.to("a0")));
  // A holder that gives its place back while taking it lets the next one in at once.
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

}  // namespace
}  // namespace dms::fair

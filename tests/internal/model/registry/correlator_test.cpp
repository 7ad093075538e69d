// Reply correlators: one reply per slot, unknown ids and duplicates dropped, waits ended by reply, context or close.
#include "internal/model/registry/correlator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.pb.h"
#include "internal/model/registry/registry.h"

namespace dms::model {
namespace {

// Checks that replies arriving by request id reach the slot waiting for that id, and that queued
// driver errors are handed out once. A requester gets a slot from `Add`, waits on it with the
// blocking `Wait` or the callback-based `Await`, and gives it up with `Delete`; `Result` delivers
// by id. A wait ends with a reply, the context's end or a close, whichever comes first. The
// threaded tests race these ends against each other and then check totals after joining.
pb::RunResult reply(const std::string& id, const std::string& msg) {
  pb::RunResult r;
  r.set_request(id);
  r.set_message(msg);
  return r;
}

TEST(Correlator, DeliversTheFirstReplyAndDropsDuplicatesAndUnknownIds) {
  RunRequest c;
  auto slot = c.Add("a");
  c.Result(reply("zzz", "unknown"));
  c.Result(reply("a", "first"));
  c.Result(reply("a", "second"));
  pb::RunResult got;
  ASSERT_EQ(slot->Wait(Context::Background(), &got), WaitEnd::kReply);
  EXPECT_EQ(got.message(), "first");
  c.Delete("a");
  c.Delete("a");  // unknown: nothing changes
  EXPECT_EQ(c.Pending(), 0u);
}

TEST(Correlator, ALateReplyAfterTheContextEndedFindsNoSlot) {
  RunRequest c;
  auto slot = c.Add("a");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the wait begins, so `Wait` returns without blocking and the test needs no
  // second thread.
  cancel();
  pb::RunResult got;
  EXPECT_EQ(slot->Wait(ctx, &got), WaitEnd::kContextEnded);
  c.Delete("a");
  c.Result(reply("a", "late"));
  EXPECT_EQ(c.Pending(), 0u);
}

TEST(Correlator, AddReplacesAnEarlierSlotUnderTheSameId) {
  RunRequest c;
  auto old_slot = c.Add("a");
  auto new_slot = c.Add("a");
  c.Result(reply("a", "x"));
  pb::RunResult got;
  EXPECT_EQ(new_slot->Wait(Context::Background(), &got), WaitEnd::kReply);
  // `Offer` returns true when it fills a slot. The replaced slot lives on through this pointer,
  // but replies to "a" no longer reach it.
  EXPECT_TRUE(old_slot->Offer(reply("a", "y")));  // the old slot was never filled
}

TEST(Correlator, CloseWakesWaitersAndClosesLaterSlots) {
  RunRequest c;
  // These integers only lend their addresses, as identities for two streams; their values are not
  // used.
  int via_a = 0, via_b = 0;
  auto on_a = c.Add("1", &via_a);
  auto on_b = c.Add("2", &via_b);
  std::atomic<int> woken{0};
  // `Wait` blocks, so it gets its own thread. It may start before or after `CloseVia`, and must
  // report the close either way.
  std::thread t([&] {
    pb::RunResult got;
    if (on_a->Wait(Context::Background(), &got) == WaitEnd::kClosed) ++woken;
  });
  c.CloseVia(&via_a);
  t.join();
  EXPECT_EQ(woken.load(), 1);
  // The request that went down the other stream still gets its reply.
  c.Result(reply("2", "ok"));
  pb::RunResult got;
  EXPECT_EQ(on_b->Wait(Context::Background(), &got), WaitEnd::kReply);

  c.Close();
  // Adding after a close still yields a slot, one whose wait ends at once, so a requester needs no
  // special case.
  auto later = c.Add("3");
  EXPECT_EQ(later->Wait(Context::Background(), &got), WaitEnd::kClosed);
}

// Many requesters and one receive loop answering in reverse order: each requester gets its own reply.
TEST(Correlator, ConcurrentRequestsEachGetTheirOwnReply) {
  RunRequest c;
  constexpr int kN = 64;
  std::vector<std::shared_ptr<RunRequest::Slot>> slots;
  // All slots exist before the first thread starts, so the vector is only read from then on and no
  // reply can come too early for its slot.
  for (int i = 0; i < kN; ++i) slots.push_back(c.Add(std::to_string(i)));
  std::atomic<int> right{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kN; ++i) {
    // The index is copied because the loop changes it while the thread runs; the rest is captured
    // by reference and outlives the joins.
    waiters.emplace_back([&, i] {
      pb::RunResult got;
      if (slots[i]->Wait(Context::Background(), &got) == WaitEnd::kReply && got.message() == std::to_string(i)) {
        ++right;
      }
      // The "dup" reply may come before or after this: it finds either a filled slot or none, and
      // is dropped both times.
      c.Delete(std::to_string(i));
    });
  }
  std::thread loop([&] {
    for (int i = kN - 1; i >= 0; --i) {
      c.Result(reply(std::to_string(i), std::to_string(i)));
      c.Result(reply(std::to_string(i), "dup"));
    }
  });
  loop.join();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(right.load(), kN);
  EXPECT_EQ(c.Pending(), 0u);
}

// A wait that holds no thread ends once, with whichever of reply, context end and close comes first, before or after
// the wait began.
TEST(Correlator, AwaitEndsOnceWithWhatCameFirst) {
  struct Case {
    const char* name;
    std::function<void(RunRequest&, CancelFunc&)> before, after;
    WaitEnd want;
  };
  // Each takes both arguments though it uses at most one, so any of them can stand before or after
  // the wait.
  auto offer = [](RunRequest& c, CancelFunc&) { c.Result(reply("a", "r")); };
  auto cancel = [](RunRequest&, CancelFunc& end) { end(); };
  auto close = [](RunRequest& c, CancelFunc&) { c.Close(); };
  auto none = [](RunRequest&, CancelFunc&) {};
  const std::vector<Case> cases = {
      {"reply already there", offer, cancel, WaitEnd::kReply},
      {"reply later", none, offer, WaitEnd::kReply},
      {"context ended already", cancel, offer, WaitEnd::kContextEnded},
      {"context ends later", none, cancel, WaitEnd::kContextEnded},
      {"closed already", close, offer, WaitEnd::kClosed},
      {"closed later", none, close, WaitEnd::kClosed},
      {"reply beats a later close", offer, close, WaitEnd::kReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest corr;
    auto slot = corr.Add("a");
    auto [ctx, end] = Context::WithCancel(Context::Background());
    c.before(corr, end);
    std::vector<WaitEnd> calls;
    std::string message;
    // `calls` and `message` are unguarded, and are read without waiting: the callback is expected
    // to run on this thread, within `Await` or one of the calls around it.
    slot->Await(ctx, [&](WaitEnd how, pb::RunResult r) {
      calls.push_back(how);
      message = r.message();
    });
    c.after(corr, end);
    // Brings on the remaining ends after the case's own, so a second callback would show up in
    // `calls`.
    end();
    corr.Close();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.want);
    EXPECT_EQ(message, c.want == WaitEnd::kReply ? "r" : "");
  }
}

// Reply, context end and close racing from three threads: every wait is called back exactly once, and the slot
// goes with its last holder.
TEST(Correlator, AwaitRacesEndExactlyOnce) {
  constexpr int kN = 500;
  RunRequest c;
  std::atomic<int> calls{0};
  std::vector<std::weak_ptr<RunRequest::Slot>> gone;
  std::vector<CancelFunc> ends;
  for (int i = 0; i < kN; ++i) {
    auto slot = c.Add(std::to_string(i));
    auto [ctx, end] = Context::WithCancel(Context::Background());
    // The id is moved into the callback, which outlives this loop pass. It may run inside `Result`
    // or `Close`, so the correlator must tolerate a `Delete` from there.
    slot->Await(ctx, [&c, &calls, id = std::to_string(i)](WaitEnd, pb::RunResult) {
      c.Delete(id);
      calls.fetch_add(1);
    });
    // A weak pointer, so that this list does not itself keep the slot alive.
    gone.push_back(slot);
    ends.push_back(end);
  }
  std::thread replies([&] {
    for (int i = 0; i < kN; ++i) c.Result(reply(std::to_string(i), "r"));
  });
  std::thread cancels([&] {
    // Runs backwards against the replies, so the two threads meet on the same slots midway.
    for (int i = kN - 1; i >= 0; --i) ends[i]();
  });
  std::thread closer([&] { c.Close(); });
  replies.join();
  cancels.join();
  closer.join();
  EXPECT_EQ(calls.load(), kN);
  EXPECT_EQ(c.Pending(), 0u);
  // Expired only if neither the correlator nor the context or callback still holds the slot.
  for (const auto& w : gone) EXPECT_TRUE(w.expired());
}

TEST(DriverError, GetDrainsInQueueOrderAndCreatesNoKey) {
  DriverError q;
  EXPECT_TRUE(q.Get("p", "x").empty());
  for (const char* m : {"one", "two"}) {
    pb::Error e;
    e.set_code(pb::Error::Start);
    e.set_message(m);
    q.Set("p", "a", e);
  }
  auto got = q.Get("p", "a");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message(), "one");
  EXPECT_EQ(got[1].message(), "two");
  // The first `Get` took both errors out, so nothing is left.
  EXPECT_TRUE(q.Get("p", "a").empty());
}

// Instance ids are unique within a project only: one project's errors never reach another's instance of that id.
TEST(DriverError, QueuesOfOneIdInTwoProjectsAreApart) {
  DriverError q;
  pb::Error e;
  e.set_message("of pa");
  q.Set("pa", "q", e);
  EXPECT_TRUE(q.Get("pb", "q").empty());
  auto got = q.Get("pa", "q");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message(), "of pa");
}

TEST(DriverError, ConcurrentSetsAndGetsDeliverEveryErrorOnce) {
  DriverError q;
  constexpr int kWriters = 4, kEach = 500;
  std::atomic<int> seen{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) seen += static_cast<int>(q.Get("p", "a").size());
    // An error may be queued after the loop's last `Get` and before it sees `done`. The flag is
    // set once the writers have been joined, so this final `Get` finds whatever remains.
    seen += static_cast<int>(q.Get("p", "a").size());
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) q.Set("p", "a", pb::Error());
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  // 4 writers times 500 errors make 2000: a lost error would lower the sum, one delivered twice
  // would raise it.
  EXPECT_EQ(seen.load(), kWriters * kEach);
}

}  // namespace
}  // namespace dms::model

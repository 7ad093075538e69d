// Identical reads in flight at once share one call, against a fake call that answers only when the test says so.
#include "apiclient/shared_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/errors/errors.h"
#include "tests/support/wait.h"

namespace dms::apiclient {
namespace {

using dms::testing::WaitFor;

// The calls started, each held until the test answers it.
class FakeCalls {
 public:
  // The starter holds a plain pointer to this object, so the fake must outlive its callers. The
  // tests declare Callers after it, which gets the threads joined before the fake is destroyed.
  SharedReads::Start Start(std::string name) {
    return [this, name](const Context& callCtx, SharedReads::Done done) -> std::shared_ptr<void> {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back({name, callCtx, std::move(done)});
      return nullptr;
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_.size();
  }
  // at() throws for a call not yet started, so a test must know that call i has begun before
  // asking.
  Context CallContext(size_t i) {
    std::lock_guard<std::mutex> g(mu_);
    return calls_.at(i).ctx;
  }
  // done is moved out under the lock and run after its release: a starter reached from it on this
  // thread would lock mu_ a second time. Answer each call once, as its done is gone afterwards.
  void Answer(size_t i, SharedReads::Answer a) {
    SharedReads::Done done;
    {
      std::lock_guard<std::mutex> g(mu_);
      done = std::move(calls_.at(i).done);
    }
    done(std::move(a));
  }

 private:
  struct Call {
    std::string name;
    Context ctx;
    SharedReads::Done done;
  };
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

// Callers of Do on threads of their own; each one's outcome kept in order of start.
class Callers {
 public:
  // Add appends while earlier threads may be storing their outcomes; without the reserved room an
  // append could move the strings from under them.
  explicit Callers(SharedReads& reads) : reads_(reads) { out_.reserve(64); }
  // The threads use reads_ and members of this object, so they must end first. That needs every Do
  // to return: each caller has to be answered or cancelled by now.
  ~Callers() { Join(); }
  void Add(const Context& ctx, std::string key, SharedReads::Start start) {
    const size_t i = out_.size();
    // The slot is made before its thread starts, so outcome i belongs to the i-th Add, whatever
    // order the threads finish in.
    out_.emplace_back();
    threads_.emplace_back([this, i, ctx, key = std::move(key), start = std::move(start)] {
      // An empty optional means that the caller left without an answer. Errors get the prefix
      // "error: " so that none can pass for a value of the same text.
      std::optional<SharedReads::Answer> a = reads_.Do(ctx, key, start);
      std::lock_guard<std::mutex> g(mu_);
      out_[i] = a ? (a->err ? "error: " + a->err.Text() : a->value()) : "left";
      ++finished_;
    });
  }
  size_t Finished() {
    std::lock_guard<std::mutex> g(mu_);
    return finished_;
  }
  // Can run twice, from Outcomes and again from the destructor; joinable() skips the threads
  // already joined.
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<std::string> Outcomes() {
    Join();
    return out_;
  }

 private:
  SharedReads& reads_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> out_;  // room for 64 callers, never moved; guarded by mu_ while threads run
  size_t finished_ = 0;           // guarded by mu_
};

TEST(SharedReads, IdenticalReadsInFlightMakeOneCallAndAllGetItsAnswer) {
  SharedReads reads;
  FakeCalls fake;
  Callers callers(reads);
  for (int i = 0; i < 8; ++i) callers.Add(Context::Background(), "t1", fake.Start("t1"));
  // All eight must be waiting before the answer goes out; one arriving later would start a second
  // call, which no one answers.
  ASSERT_TRUE(WaitFor([&] { return reads.Waiting("t1") == 8; }));
  EXPECT_EQ(fake.Count(), 1u);
  fake.Answer(0, std::string("table"));
  EXPECT_EQ(callers.Outcomes(), std::vector<std::string>(8, "table"));
  EXPECT_EQ(reads.InFlight(), 0u);
}

TEST(SharedReads, OtherKeysMakeCallsOfTheirOwn) {
  SharedReads reads;
  FakeCalls fake;
  Callers callers(reads);
  // Keys stand for method, project and request: any difference is another read.
  callers.Add(Context::Background(), "get|p1|t1", fake.Start("a"));
  // Waiting after each Add fixes the order of the calls, so index 0 is "get|p1|t1", 1 is
  // "get|p2|t1" and 2 is "get|p1|t2".
  ASSERT_TRUE(WaitFor([&] { return fake.Count() == 1; }));
  callers.Add(Context::Background(), "get|p2|t1", fake.Start("b"));
  ASSERT_TRUE(WaitFor([&] { return fake.Count() == 2; }));
  callers.Add(Context::Background(), "get|p1|t2", fake.Start("c"));
  ASSERT_TRUE(WaitFor([&] { return fake.Count() == 3; }));
  EXPECT_EQ(reads.InFlight(), 3u);
  // Answered out of order, so that A, B, C in order of start shows each answer going to its own
  // key.
  fake.Answer(1, std::string("B"));
  fake.Answer(0, std::string("A"));
  fake.Answer(2, std::string("C"));
  EXPECT_EQ(callers.Outcomes(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(SharedReads, ACallerThatLeavesEndsOnlyItsOwnWait) {
  SharedReads reads;
  FakeCalls fake;
  Callers callers(reads);
  auto [first, cancelFirst] = Context::WithCancel(Context::Background());
  callers.Add(first, "t1", fake.Start("t1"));
  // The first caller has to be in before the others are added, or one of them might start the call
  // instead.
  ASSERT_TRUE(WaitFor([&] { return reads.Waiting("t1") == 1; }));
  callers.Add(Context::Background(), "t1", fake.Start("t1"));
  callers.Add(Context::Background(), "t1", fake.Start("t1"));
  ASSERT_TRUE(WaitFor([&] { return reads.Waiting("t1") == 3; }));
  // The caller that started the call leaves: its wait ends now, the call goes on for the others.
  cancelFirst();
  // Nothing has been answered yet, so the one finished caller can only be the one that left.
  ASSERT_TRUE(WaitFor([&] { return callers.Finished() == 1; }));
  EXPECT_EQ(reads.Waiting("t1"), 2u);
  EXPECT_FALSE(fake.CallContext(0).Done());
  fake.Answer(0, std::string("table"));
  EXPECT_EQ(callers.Outcomes(), (std::vector<std::string>{"left", "table", "table"}));
  EXPECT_EQ(fake.Count(), 1u);
}

TEST(SharedReads, WhenEveryCallerHasLeftTheCallIsCancelledAndTheNextStartsAnew) {
  SharedReads reads;
  FakeCalls fake;
  {
    Callers callers(reads);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    callers.Add(ctx, "t1", fake.Start("t1"));
    ASSERT_TRUE(WaitFor([&] { return reads.Waiting("t1") == 1; }));
    cancel();
    // Outcomes joins the thread, so the caller has left by the time the call's context is checked
    // below.
    EXPECT_EQ(callers.Outcomes(), std::vector<std::string>{"left"});
  }
  EXPECT_TRUE(fake.CallContext(0).Done());
  Callers callers(reads);
  callers.Add(Context::Background(), "t1", fake.Start("t1"));
  // Call 0 is still unanswered here, yet the same key gets a second call: a cancelled call takes
  // no new callers.
  ASSERT_TRUE(WaitFor([&] { return fake.Count() == 2; }));
  fake.Answer(1, std::string("fresh"));
  fake.Answer(0, std::string("stale"));  // the cancelled call's late answer reaches no one
  EXPECT_EQ(callers.Outcomes(), std::vector<std::string>{"fresh"});
}

TEST(SharedReads, NothingIsKeptAfterTheAnswerNeitherAValueNorAnError) {
  struct Case {
    const char* name;
    SharedReads::Answer answer;
    std::string seen;
  } cases[] = {
      {"value", std::string("v1"), "v1"},
      {"error", Result<std::string>(errors::New("请求错误, unavailable")), "error: 请求错误, unavailable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedReads reads;
    FakeCalls fake;
    {
      Callers callers(reads);
      callers.Add(Context::Background(), "t1", fake.Start("t1"));
      callers.Add(Context::Background(), "t1", fake.Start("t1"));
      ASSERT_TRUE(WaitFor([&] { return reads.Waiting("t1") == 2; }));
      fake.Answer(0, c.answer);
      EXPECT_EQ(callers.Outcomes(), std::vector<std::string>(2, c.seen));
    }
    // A caller arriving after the answer makes a new call.
    Callers later(reads);
    later.Add(Context::Background(), "t1", fake.Start("t1"));
    ASSERT_TRUE(WaitFor([&] { return fake.Count() == 2; }));
    fake.Answer(1, std::string("v2"));
    EXPECT_EQ(later.Outcomes(), std::vector<std::string>{"v2"});
  }
}

TEST(SharedReads, ACallThatFailsUnsentAnswersItsCallerAtOnce) {
  SharedReads reads;
  std::atomic<int> starts{0};
  // Runs done before it returns, so Do gets the answer while still starting the call. Two reads
  // must give two starts, as the first answer is not kept.
  auto failing = [&](const Context&, SharedReads::Done done) -> std::shared_ptr<void> {
    ++starts;
    done(Result<std::string>(errors::New("请求错误, no instance")));
    return nullptr;
  };
  for (int i = 0; i < 2; ++i) {
    std::optional<SharedReads::Answer> a = reads.Do(Context::Background(), "t1", failing);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->err.Text(), "请求错误, no instance");
  }
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(reads.InFlight(), 0u);
}

}  // namespace
}  // namespace dms::apiclient

// The row reads shared by the streams of one instance, over a store whose reads wait on a latch.
#include "internal/grpc/provider/row_reads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/internal/grpc/provider/pooled_row_reads.h"

namespace dms::internal::provider {
namespace {

using namespace std::chrono_literals;

// Exercises row reads that are shared by instance, counting how often the store is really asked. A
// test holds the store's latch, starts reads whose callbacks come from `Answers`, checks who is
// waiting, then opens the latch or cancels a context and awaits the answers by caller name. The
// store counts a read when it enters, so its per-key total shows whether callers shared one. Store
// and answers each guard their state with one mutex and condition variable, since reads and
// callbacks may run on other threads than the test's.
constexpr auto kGuard = 30s;  // only against hangs

// Reads wait until Open (or until their context ends) while held.
class LatchedStore : public InstanceReader {
 public:
  Result<std::optional<InstanceRow>> GetInstance(const Context& ctx, const std::string& project,
                                                 const std::string& id) override {
    std::unique_lock<std::mutex> l(mu_);
    const std::string key = project + "/" + id;
    // Counted before the wait, so a held read already shows in `Reads`, and `AwaitEntered(1)`
    // returning means that a read is inside the store.
    ++reads_[key];
    ++entered_;
    // One condition variable serves the held reads and the waiting test alike, so notify_one could
    // wake the wrong one of them.
    cv_.notify_all();
    // A false return is taken as the context having ended first. Such a read is counted as
    // cancelled and answers with the context's text, without looking at the failures or the rows.
    if (!ctx.Wait(l, cv_, [&] { return open_; })) {
      ++cancelled_;
      cv_.notify_all();
      return errors::Plain(std::string(ctx.ErrText()));
    }
    // Looked up after the latch and before the rows, so a key marked as failing fails even though
    // its row is present.
    if (failing_.count(key) != 0) return errors::Plain("connection refused");
    auto it = rows_.find(key);
    // An absent row is a success holding an empty optional, not an error; `groupOf` shows it as
    // "no row".
    if (it == rows_.end()) return std::optional<InstanceRow>();
    return std::optional<InstanceRow>(it->second);
  }

  void Hold() {
    set([&] { open_ = false; });
  }
  void Open() {
    set([&] { open_ = true; });
  }
  void Put(const std::string& key, InstanceRow row) {
    set([&] { rows_[key] = std::move(row); });
  }
  void Delete(const std::string& key) {
    set([&] { rows_.erase(key); });
  }
  // insert and erase return different types, and the casts to void give both arms of the
  // conditional one type.
  void Fail(const std::string& key, bool on) {
    set([&] { on ? (void)failing_.insert(key) : (void)failing_.erase(key); });
  }
  int Reads(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    // A key that was never read yields 0; operator[] then adds it to the map, so even this lookup
    // needs the lock.
    return reads_[key];
  }
  // Until `n` reads have entered the store / `n` held reads have seen their context end.
  bool AwaitEntered(int n) {
    return await([&] { return entered_ >= n; });
  }
  bool AwaitCancelled(int n) {
    return await([&] { return cancelled_ >= n; });
  }

 private:
  // Changes the state under the lock, so no waiter can miss it between its check and its sleep,
  // and notifies after the unlock so that woken threads find the mutex free.
  template <class F>
  void set(F f) {
    {
      std::lock_guard<std::mutex> l(mu_);
      f();
    }
    cv_.notify_all();
  }
  template <class P>
  bool await(P p) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kGuard, p);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;                         // guarded by mu_
  int entered_ = 0;                          // guarded by mu_
  int cancelled_ = 0;                        // guarded by mu_
  std::map<std::string, int> reads_;         // guarded by mu_
  std::map<std::string, InstanceRow> rows_;  // guarded by mu_
  std::set<std::string> failing_;            // guarded by mu_
};

// The answers each named caller got.
class Answers {
 public:
  // The callback keeps a copy of the name but a bare pointer to this object, so the object must
  // outlive every read it was handed to.
  RowReads::Done For(const std::string& name) {
    return [this, name](RowReads::Row row) {
      {
        std::lock_guard<std::mutex> l(mu_);
        // Appended rather than assigned, so a second answer stays visible to `Await` and `Count`.
        got_[name].push_back(std::move(row));
      }
      cv_.notify_all();
    };
  }
  // The single answer of `name`, once it has come; a failure when it does not or comes twice.
  RowReads::Row Await(const std::string& name) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, kGuard, [&] { return !got_[name].empty(); })) {
      ADD_FAILURE() << name << " got no answer";
      return errors::Plain("no answer");
    }
    EXPECT_EQ(got_[name].size(), 1u) << name;
    // Returns a copy and leaves the answer in place, so a later `Count` still includes it.
    return got_[name].front();
  }
  std::size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return got_[name].size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<RowReads::Row>> got_;  // guarded by mu_
};

// Flattens the three outcomes into one comparable string: a row {"modbus", "g1"} gives
// "modbus/g1". The error is checked first because the value is read only when there is none.
std::string groupOf(const RowReads::Row& r) {
  if (r.err) return "error: " + r.err.Text();
  if (!r.value()) return "no row";
  return r.value()->DriverType + "/" + r.value()->GroupId;
}

class RowReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.Put("p1/i1", {"modbus", "g1"});
    store_.Put("p1/i2", {"modbus", "g2"});
    store_.Put("p2/i1", {"opc", "g9"});
  }
  // A test that stops at a failed ASSERT may leave the latch shut. Opening it here, before the
  // members are destroyed, lets held reads finish.
  void TearDown() override { store_.Open(); }

  LatchedStore store_;
  Answers answers_;
  PooledRowReads pooled_{store_};  // after the store and the answers: its reads end first
  RowReads& reads_ = pooled_.reads;
};

TEST_F(RowReadsTest, TheStreamsOfOneInstanceShareOneRead) {
  store_.Hold();
  for (int s = 0; s < 6; ++s) {
    // The latch is shut, so the first read cannot finish before the other five callers arrive to
    // join it.
    reads_.Read(Context::Background(), "p1", "i1", answers_.For("stream" + std::to_string(s)));
  }
  // The same id in another project is another instance.
  reads_.Read(Context::Background(), "p2", "i1", answers_.For("other project"));
  EXPECT_EQ(reads_.Waiting("p1", "i1"), 6u);
  EXPECT_EQ(reads_.Waiting("p2", "i1"), 1u);
  store_.Open();
  for (int s = 0; s < 6; ++s) EXPECT_EQ(groupOf(answers_.Await("stream" + std::to_string(s))), "modbus/g1");
  EXPECT_EQ(groupOf(answers_.Await("other project")), "opc/g9");
  EXPECT_EQ(store_.Reads("p1/i1"), 1);
  EXPECT_EQ(store_.Reads("p2/i1"), 1);
  EXPECT_EQ(reads_.Waiting("p1", "i1"), 0u);
}

TEST_F(RowReadsTest, ACallerAfterACompletedReadReadsAgain) {
  reads_.Read(Context::Background(), "p1", "i1", answers_.For("first"));
  EXPECT_EQ(groupOf(answers_.Await("first")), "modbus/g1");
  // With the row gone, an answer kept from the first read would still say "modbus/g1"; "no row"
  // proves a new read.
  store_.Delete("p1/i1");
  reads_.Read(Context::Background(), "p1", "i1", answers_.For("after the delete"));
  EXPECT_EQ(groupOf(answers_.Await("after the delete")), "no row");
  EXPECT_EQ(store_.Reads("p1/i1"), 2);
}

TEST_F(RowReadsTest, AFailedReadFailsOnlyThoseWhoWaitedForIt) {
  store_.Fail("p1/i1", true);
  store_.Hold();
  reads_.Read(Context::Background(), "p1", "i1", answers_.For("a"));
  reads_.Read(Context::Background(), "p1", "i1", answers_.For("b"));
  reads_.Read(Context::Background(), "p1", "i2", answers_.For("other instance"));
  store_.Open();
  EXPECT_EQ(groupOf(answers_.Await("a")), "error: connection refused");
  EXPECT_EQ(groupOf(answers_.Await("b")), "error: connection refused");
  EXPECT_EQ(groupOf(answers_.Await("other instance")), "modbus/g2");
  // The failure is not kept either.
  store_.Fail("p1/i1", false);
  reads_.Read(Context::Background(), "p1", "i1", answers_.For("later"));
  EXPECT_EQ(groupOf(answers_.Await("later")), "modbus/g1");
  // One read shared by "a" and "b", and one for "later".
  EXPECT_EQ(store_.Reads("p1/i1"), 2);
}

TEST_F(RowReadsTest, AWaiterWhoseContextEndsStopsWaiting) {
  store_.Hold();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  reads_.Read(ctx, "p1", "i1", answers_.For("cancelled"));
  reads_.Read(Context::Background(), "p1", "i1", answers_.For("staying"));
  // Makes sure the cancel meets a read already in the store rather than one that has yet to start.
  ASSERT_TRUE(store_.AwaitEntered(1));
  cancel();
  EXPECT_EQ(groupOf(answers_.Await("cancelled")), "error: context canceled");
  EXPECT_EQ(reads_.Waiting("p1", "i1"), 1u);
  EXPECT_EQ(answers_.Count("staying"), 0u);  // the read is still held
  store_.Open();
  EXPECT_EQ(groupOf(answers_.Await("staying")), "modbus/g1");
  // Checked again after the shared read has completed, which must not answer the cancelled caller
  // a second time.
  EXPECT_EQ(answers_.Count("cancelled"), 1u);
  EXPECT_EQ(store_.Reads("p1/i1"), 1);
}

TEST_F(RowReadsTest, AReadNobodyWaitsForEndsAndTheNextCallerReadsAfresh) {
  store_.Hold();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  reads_.Read(ctx, "p1", "i1", answers_.For("gone"));
  ASSERT_TRUE(store_.AwaitEntered(1));
  cancel();
  // The held read's own context ends with its last waiter.
  ASSERT_TRUE(store_.AwaitCancelled(1));
  EXPECT_EQ(groupOf(answers_.Await("gone")), "error: context canceled");
  // Opened only after the cancellation was seen, so the first read cannot end by finding its row.
  store_.Open();
  reads_.Read(Context::Background(), "p1", "i1", answers_.For("next"));
  EXPECT_EQ(groupOf(answers_.Await("next")), "modbus/g1");
  EXPECT_EQ(store_.Reads("p1/i1"), 2);
}

TEST_F(RowReadsTest, AnEndedContextIsAnsweredAtOnceWithoutARead) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  reads_.Read(ctx, "p1", "i1", answers_.For("late"));
  // `Count` does not wait, so 1 here means the callback ran before `Read` returned.
  EXPECT_EQ(answers_.Count("late"), 1u);  // on the caller's thread
  EXPECT_EQ(groupOf(answers_.Await("late")), "error: context canceled");
  EXPECT_EQ(store_.Reads("p1/i1"), 0);
}

}  // namespace
}  // namespace dms::internal::provider

#include "service/redisdb/mux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/redisdb/client.h"
#include "service/redisdb/loop.h"
#include "tests/service/redisdb/redis_env.h"
#include "tests/service/redisdb/scripted_node.h"
#include "tests/support/servers.h"

namespace dms::redisdb {
namespace {

using testing::EnvOr;
using testing::ScriptedNode;
namespace asio = boost::asio;

// The answers of many callbacks, waited for by count (a callback that never comes shows as the test's time-out).
class Answers {
 public:
  Mux::Callback Slot(int id) {
    return [this, id](Result<Reply> r) {
      std::lock_guard<std::mutex> g(mu_);
      ++calls_[id];
      got_.emplace(id, std::move(r));
      cv_.notify_all();
    };
  }
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return got_.size() >= n; });
  }
  Result<Reply> Get(int id) {
    std::lock_guard<std::mutex> g(mu_);
    return got_.at(id);
  }
  int Calls(int id) {
    std::lock_guard<std::mutex> g(mu_);
    return calls_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Result<Reply>> got_;
  std::map<int, int> calls_;
};

std::vector<std::string> exists(int i) { return {"EXISTS", "k" + std::to_string(i)}; }

// One I/O context per thread, each thread bound to its own for its whole life, as the HTTP I/O threads are.
class Loops {
 public:
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& l : loops_) {
      threads_.emplace_back([l = l.get()] {
        LoopScope bound(l);
        l->run();
      });
    }
  }
  ~Loops() { Stop(); }
  // Runs `f` on loop `i`, after what was posted there before.
  void Post(size_t i, std::function<void()> f) { asio::post(*loops_[i % loops_.size()], std::move(f)); }
  std::thread::id ThreadOf(size_t i) const { return threads_[i % threads_.size()].get_id(); }
  // Ends the threads and the contexts, with whatever they still hold.
  void Stop() {
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    work_.clear();
    loops_.clear();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The two ways of pipelining callers' commands: the mux's own thread, or a connection of each caller's loop. Both
// must answer alike.
class Piped {
 public:
  virtual ~Piped() = default;
  // From caller `who` (a loop, for the loop connections).
  virtual void Do(size_t who, const Context& ctx, std::vector<std::string> args, Mux::Callback done) = 0;
  virtual void Close() = 0;
  // Returns once what caller `who` asked for before has reached the client.
  virtual void Sync(size_t who) { (void)who; }
};

class MuxPiped final : public Piped {
 public:
  MuxPiped(const std::string& addr, const Options& opt) : mux_(addr, opt) {}
  void Do(size_t, const Context& ctx, std::vector<std::string> args, Mux::Callback done) override {
    mux_.Do(ctx, args, std::move(done));
  }
  void Close() override { EXPECT_FALSE(mux_.Close()); }

 private:
  Mux mux_;
};

class LoopPiped final : public Piped {
 public:
  LoopPiped(const std::string& addr, const Options& opt, int loops) : conns_(addr, opt), loops_(loops) {}
  void Do(size_t who, const Context& ctx, std::vector<std::string> args, Mux::Callback done) override {
    loops_.Post(who, [this, ctx, args = std::move(args), done = std::move(done)]() mutable {
      conns_.Do(ctx, args, std::move(done));
    });
  }
  void Close() override { conns_.Close(); }
  void Sync(size_t who) override {
    std::promise<void> done;
    loops_.Post(who, [&] { done.set_value(); });
    done.get_future().wait();
  }
  Loops& loops() { return loops_; }

 private:
  LoopConns conns_;
  Loops loops_;  // after the connections: the loops go first
};

class PipedTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<Piped> make(const std::string& addr, const Options& opt = Options{}, int loops = 1) {
    if (GetParam() == "mux") return std::make_unique<MuxPiped>(addr, opt);
    return std::make_unique<LoopPiped>(addr, opt, loops);
  }
};

INSTANTIATE_TEST_SUITE_P(Both, PipedTest, ::testing::Values("mux", "loop"),
                         [](const auto& info) { return info.param; });

TEST_P(PipedTest, RepliesGoToTheirCallersInOrder) {
  const std::string addr = EnvOr("DMS_TEST_REDIS");
  DMS_REQUIRE_SERVER(addr.empty(), "DMS_TEST_REDIS not set");
  // Each caller echoes its own number from many threads (loops: many connections) at once; a reply handed to the
  // wrong caller shows.
  auto piped = make(addr, Options{}, 4);
  Answers answers;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int id = t * kEach + i;
        piped->Do(t, Context::Background(), {"ECHO", "n" + std::to_string(id)}, answers.Slot(id));
      }
    });
  }
  for (auto& t : ts) t.join();
  answers.WaitFor(kThreads * kEach);
  for (int id = 0; id < kThreads * kEach; ++id) {
    auto r = answers.Get(id);
    ASSERT_TRUE(r.ok()) << r.err.Text();
    ASSERT_EQ(r.value().str, "n" + std::to_string(id));
    ASSERT_EQ(answers.Calls(id), 1);
  }
  // An error reply is a reply, and the stream stays in step after it.
  Answers more;
  piped->Do(0, Context::Background(), {"NOSUCHCOMMAND"}, more.Slot(0));
  piped->Do(0, Context::Background(), {"ECHO", "after"}, more.Slot(1));
  more.WaitFor(2);
  EXPECT_TRUE(more.Get(0).value().IsError());
  EXPECT_EQ(more.Get(1).value().str, "after");
  piped->Close();
}

TEST_P(PipedTest, ADroppedConnectionFailsEveryWaiterAndTheNextCommandDialsAgain) {
  constexpr int kWaiters = 5;
  ScriptedNode node({
      [](int fd) { ScriptedNode::ReadCommands(fd, kWaiters); },  // then closed without a reply
      [](int fd) {
        if (ScriptedNode::ReadCommands(fd, 1)) ScriptedNode::Write(fd, ":1\r\n");
        ScriptedNode::Drain(fd);
      },
  });
  auto piped = make(node.Addr());
  Answers answers;
  for (int i = 0; i < kWaiters; ++i) piped->Do(0, Context::Background(), exists(i), answers.Slot(i));
  answers.WaitFor(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(answers.Get(i).err.Text(), "redis " + node.Addr() + ": Server closed the connection") << i;
  }
  piped->Do(0, Context::Background(), exists(9), answers.Slot(kWaiters));
  answers.WaitFor(kWaiters + 1);
  auto again = answers.Get(kWaiters);
  ASSERT_TRUE(again.ok()) << again.err.Text();
  EXPECT_EQ(again.value().integer, 1);
  piped->Close();
}

TEST_P(PipedTest, AnEndedContextIsAnsweredAtOnceAndItsReplyDropped) {
  // Three commands; the second caller gives up before any reply. The node then answers all three, and the third
  // caller must get the third reply, not the second.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ScriptedNode node({[&](int fd) {
    if (!ScriptedNode::ReadCommands(fd, 3)) return;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
    ScriptedNode::Write(fd, ":1\r\n:2\r\n:3\r\n");
    ScriptedNode::Drain(fd);
  }});
  auto piped = make(node.Addr());
  Answers answers;
  auto [gives_up, cancel] = Context::WithCancel(Context::Background());
  piped->Do(0, Context::Background(), exists(1), answers.Slot(1));
  piped->Do(0, gives_up, exists(2), answers.Slot(2));
  piped->Do(0, Context::Background(), exists(3), answers.Slot(3));
  piped->Sync(0);
  cancel();
  answers.WaitFor(1);
  EXPECT_EQ(answers.Get(2).err.Text(), "context canceled");
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  answers.WaitFor(3);
  EXPECT_EQ(answers.Get(1).value().integer, 1);
  EXPECT_EQ(answers.Get(3).value().integer, 3);
  EXPECT_EQ(answers.Calls(2), 1);

  // A context that has already ended is answered without a command.
  piped->Do(0, gives_up, exists(4), answers.Slot(4));
  answers.WaitFor(4);
  EXPECT_EQ(answers.Get(4).err.Text(), "context canceled");
  piped->Close();
}

TEST_P(PipedTest, CloseAnswersEveryWaiterAndLaterCommands) {
  ScriptedNode node({[](int fd) {
    ScriptedNode::ReadCommands(fd, 3);
    ScriptedNode::Drain(fd);  // never answers
  }});
  auto piped = make(node.Addr());
  Answers answers;
  for (int i = 0; i < 3; ++i) piped->Do(0, Context::Background(), exists(i), answers.Slot(i));
  piped->Close();
  answers.WaitFor(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(errors::Is(answers.Get(i).err, ErrClosed)) << answers.Get(i).err.Text();
  piped->Do(0, Context::Background(), exists(3), answers.Slot(3));
  answers.WaitFor(4);
  EXPECT_TRUE(errors::Is(answers.Get(3).err, ErrClosed));
}

TEST_P(PipedTest, FailuresReadAsTheBlockingClientsDo) {
  // A closed port: the dial's own text, as a pool connection gives it.
  {
    auto piped = make("127.0.0.1:1");
    Answers answers;
    piped->Do(0, Context::Background(), exists(0), answers.Slot(0));
    answers.WaitFor(1);
    EXPECT_EQ(answers.Get(0).err.Text(), "dial tcp 127.0.0.1:1: Connection refused");
  }
  // A name that does not resolve: the resolver's words, as a blocking dial gives them.
  {
    const std::string name = "no-such-node.invalid:6379";
    auto piped = make(name);
    Answers answers;
    piped->Do(0, Context::Background(), exists(0), answers.Slot(0));
    answers.WaitFor(1);
    auto blocking = Conn::Dial(Context::Background(), name, Options{});
    ASSERT_FALSE(blocking.ok());
    EXPECT_EQ(answers.Get(0).err.Text(), blocking.err.Text());
  }
  // A refused password: the node's own text, and no command is sent before it.
  {
    ScriptedNode node({[](int fd) {
      char buf[256];
      if (::read(fd, buf, sizeof(buf)) <= 0) return;
      ScriptedNode::Write(fd, "-WRONGPASS invalid username-password pair\r\n");
      ScriptedNode::Drain(fd);
    }});
    Options opt;
    opt.password = "wrong";
    auto piped = make(node.Addr(), opt);
    Answers answers;
    piped->Do(0, Context::Background(), exists(0), answers.Slot(0));
    answers.WaitFor(1);
    EXPECT_EQ(answers.Get(0).err.Text(), "WRONGPASS invalid username-password pair");
  }
  // A node that never answers: the read time-out fails the connection.
  ScriptedNode node({[](int fd) {
    ScriptedNode::ReadCommands(fd, 1);
    ScriptedNode::Drain(fd);
  }});
  Options opt;
  opt.read_timeout = std::chrono::milliseconds(100);
  auto piped = make(node.Addr(), opt);
  Answers answers;
  piped->Do(0, Context::Background(), exists(0), answers.Slot(0));
  answers.WaitFor(1);
  EXPECT_EQ(answers.Get(0).err.Text(), "redis " + node.Addr() + ": i/o timeout");
}

TEST(LoopConns, EveryAnswerComesOnTheCallersOwnThread) {
  // A reply, a dropped connection, and a context ended from another thread: each is answered on the loop that
  // asked, so what the callback resumes needs no hand-over.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ScriptedNode node({[&](int fd) {
    if (!ScriptedNode::ReadCommands(fd, 3)) return;
    ScriptedNode::Write(fd, ":1\r\n");
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
  }});
  LoopPiped piped(node.Addr(), Options{}, 2);
  std::mutex tmu;
  std::map<int, std::thread::id> on;
  Answers answers;
  auto slot = [&](int id) {
    return [&, id, inner = answers.Slot(id)](Result<Reply> r) {
      {
        std::lock_guard<std::mutex> g(tmu);
        on[id] = std::this_thread::get_id();
      }
      inner(std::move(r));
    };
  };
  auto [gives_up, cancel] = Context::WithCancel(Context::Background());
  piped.Do(1, Context::Background(), exists(0), slot(0));
  piped.Do(1, gives_up, exists(1), slot(1));
  piped.Do(1, Context::Background(), exists(2), slot(2));
  answers.WaitFor(1);
  cancel();  // from this thread
  answers.WaitFor(2);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();  // the node closes: the last waiter fails
  answers.WaitFor(3);
  EXPECT_EQ(answers.Get(0).value().integer, 1);
  EXPECT_EQ(answers.Get(1).err.Text(), "context canceled");
  EXPECT_EQ(answers.Get(2).err.Text(), "redis " + node.Addr() + ": Server closed the connection");
  std::lock_guard<std::mutex> g(tmu);
  for (int id = 0; id < 3; ++id) EXPECT_EQ(on[id], piped.loops().ThreadOf(1)) << id;
}

TEST(LoopConns, ALoopThatGoesDropsItsWaitersAndWhatTheyHold) {
  // The I/O context ends with commands in flight (a server's stop): their callbacks are never called, and what
  // they hold is freed with them; the client closes afterwards without touching the gone loop.
  ScriptedNode node({[](int fd) { ScriptedNode::Drain(fd); }});
  auto piped = std::make_unique<LoopPiped>(node.Addr(), Options{}, 1);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<int> called{0};
  for (int i = 0; i < 3; ++i) {
    piped->Do(0, Context::Background(), exists(i), [held, &called](Result<Reply>) { ++called; });
  }
  held.reset();
  piped->Sync(0);
  piped->loops().Stop();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(called.load(), 0);
  piped->Close();
  piped.reset();
}

TEST(RedisClient, ExistsAsyncAnswersAsExists) {
  const std::string addr = EnvOr("DMS_TEST_REDIS");
  DMS_REQUIRE_SERVER(addr.empty(), "DMS_TEST_REDIS not set");
  // Asked from a thread of no loop (the mux's connection) and from a loop's thread (that loop's connection).
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "loop" : "mux");
    RedisClient cli(addr, Options{});
    Loops loops(1);
    auto ask = [&](const std::vector<std::string>& keys) {
      std::promise<Result<int64_t>> p;
      auto start = [&] {
        ASSERT_TRUE(
            cli.ExistsAsync(Context::Background(), keys, [&p](Result<int64_t> r) { p.set_value(std::move(r)); }));
      };
      if (on_loop) {
        loops.Post(0, start);
      } else {
        start();
      }
      return p.get_future().get();
    };
    const std::string key = "mux_test:" + std::to_string(::getpid()) + ":present";
    ASSERT_TRUE(cli.Set(Context::Background(), key, "1", std::chrono::milliseconds(60000)).ok());
    auto got = ask({key, key + ":missing"});
    EXPECT_EQ(got.value(), cli.Exists(Context::Background(), {key, key + ":missing"}).value());
    EXPECT_EQ(got.value(), 1);
    (void)cli.Del(Context::Background(), {key});
    EXPECT_EQ(ask({key}).value(), 0);  // the delete is seen at once
    EXPECT_FALSE(cli.Close());
    EXPECT_TRUE(errors::Is(ask({key}).err, ErrClosed));
  }
}

// A blocking call whose context ends while its command is still being written (a node that has stopped reading):
// the cut write fails the call and does not end the process with SIGPIPE, the connection is dropped, and the next
// call gets its own reply over a new connection.
TEST(RedisClient, ACallCancelledWhileWritingFailsAndTheNextGetsItsOwnReply) {
  std::promise<void> reading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedNode node({
      [&](int fd) {
        char b;
        ASSERT_EQ(::read(fd, &b, 1), 1);
        reading.set_value();
        released.wait();  // reads nothing more: the client's write stays blocked
      },
      [](int fd) {
        ASSERT_TRUE(ScriptedNode::ReadCommands(fd, 1));
        ScriptedNode::Write(fd, ":7\r\n");
        ScriptedNode::Drain(fd);
      },
  });
  Options opt;
  opt.pool_size = 1;
  RedisClient cli(node.Addr(), opt);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Far more than the socket buffers of both ends hold.
  const std::string big(64u << 20, 'x');
  auto set = std::async(std::launch::async, [&, ctx = ctx] { return cli.Set(ctx, "k", big, {}).err; });
  reading.get_future().wait();
  cancel();
  EXPECT_EQ(set.get().Text(), "context canceled");
  release.set_value();
  auto n = cli.Exists(Context::Background(), {"k"});
  ASSERT_TRUE(n.ok()) << n.err.Text();
  EXPECT_EQ(n.value(), 7);
  EXPECT_FALSE(cli.Close());
}

}  // namespace
}  // namespace dms::redisdb

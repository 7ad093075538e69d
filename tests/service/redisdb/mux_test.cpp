#include "service/redisdb/mux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/redisdb/client.h"
#include "tests/service/redisdb/redis_env.h"
#include "tests/support/servers.h"

namespace dms::redisdb {
namespace {

using testing::EnvOr;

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

// A node that takes connections one after another and lets the test script each: `serve` gets the socket and
// returns when that connection is done with (the node closes it then).
class ScriptedNode {
 public:
  explicit ScriptedNode(std::vector<std::function<void(int)>> scripts) : scripts_(std::move(scripts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      for (auto& script : scripts_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        script(c);
        ::close(c);
      }
    });
  }
  ~ScriptedNode() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& Addr() const { return addr_; }

  // Reads until `n` commands (of the form the mux writes) have come; false when the peer left first.
  static bool ReadCommands(int fd, int n) {
    std::string in;
    char buf[4096];
    for (;;) {
      int seen = 0;
      for (size_t p = 0; (p = in.find("\r\nEXISTS\r\n", p)) != std::string::npos; ++p) ++seen;
      if (seen >= n) return true;
      const ssize_t got = ::read(fd, buf, sizeof(buf));
      if (got <= 0) return false;
      in.append(buf, static_cast<size_t>(got));
    }
  }
  static void Write(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }
  // Waits until the mux closes its side.
  static void Drain(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
  }

 private:
  std::vector<std::function<void(int)>> scripts_;
  int fd_ = -1;
  std::string addr_;
  std::thread thread_;
};

std::vector<std::string> exists(int i) { return {"EXISTS", "k" + std::to_string(i)}; }

TEST(Mux, RepliesGoToTheirCallersInOrder) {
  const std::string addr = EnvOr("DMS_TEST_REDIS");
  DMS_REQUIRE_SERVER(addr.empty(), "DMS_TEST_REDIS not set");
  // Each caller echoes its own number from many threads at once; a reply handed to the wrong caller shows.
  Mux mux(addr, Options{});
  Answers answers;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int id = t * kEach + i;
        mux.Do(Context::Background(), {"ECHO", "n" + std::to_string(id)}, answers.Slot(id));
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
  mux.Do(Context::Background(), {"NOSUCHCOMMAND"}, more.Slot(0));
  mux.Do(Context::Background(), {"ECHO", "after"}, more.Slot(1));
  more.WaitFor(2);
  EXPECT_TRUE(more.Get(0).value().IsError());
  EXPECT_EQ(more.Get(1).value().str, "after");
}

TEST(Mux, ADroppedConnectionFailsEveryWaiterAndTheNextCommandDialsAgain) {
  constexpr int kWaiters = 5;
  ScriptedNode node({
      [](int fd) { ScriptedNode::ReadCommands(fd, kWaiters); },  // then closed without a reply
      [](int fd) {
        if (ScriptedNode::ReadCommands(fd, 1)) ScriptedNode::Write(fd, ":1\r\n");
        ScriptedNode::Drain(fd);
      },
  });
  Mux mux(node.Addr(), Options{});
  Answers answers;
  for (int i = 0; i < kWaiters; ++i) mux.Do(Context::Background(), exists(i), answers.Slot(i));
  answers.WaitFor(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(answers.Get(i).err.Text(), "redis " + node.Addr() + ": Server closed the connection") << i;
  }
  mux.Do(Context::Background(), exists(9), answers.Slot(kWaiters));
  answers.WaitFor(kWaiters + 1);
  auto again = answers.Get(kWaiters);
  ASSERT_TRUE(again.ok()) << again.err.Text();
  EXPECT_EQ(again.value().integer, 1);
  EXPECT_FALSE(mux.Close());
}

TEST(Mux, AnEndedContextIsAnsweredAtOnceAndItsReplyDropped) {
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
  Mux mux(node.Addr(), Options{});
  Answers answers;
  auto [gives_up, cancel] = Context::WithCancel(Context::Background());
  mux.Do(Context::Background(), exists(1), answers.Slot(1));
  mux.Do(gives_up, exists(2), answers.Slot(2));
  mux.Do(Context::Background(), exists(3), answers.Slot(3));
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
  mux.Do(gives_up, exists(4), answers.Slot(4));
  EXPECT_EQ(answers.Get(4).err.Text(), "context canceled");
}

TEST(Mux, CloseAnswersEveryWaiterAndLaterCommands) {
  ScriptedNode node({[](int fd) {
    ScriptedNode::ReadCommands(fd, 3);
    ScriptedNode::Drain(fd);  // never answers
  }});
  Mux mux(node.Addr(), Options{});
  Answers answers;
  for (int i = 0; i < 3; ++i) mux.Do(Context::Background(), exists(i), answers.Slot(i));
  EXPECT_FALSE(mux.Close());
  answers.WaitFor(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(errors::Is(answers.Get(i).err, ErrClosed)) << answers.Get(i).err.Text();
  mux.Do(Context::Background(), exists(3), answers.Slot(3));
  EXPECT_TRUE(errors::Is(answers.Get(3).err, ErrClosed));
  EXPECT_TRUE(errors::Is(mux.Close(), ErrClosed));
}

TEST(Mux, FailuresReadAsTheBlockingClientsDo) {
  // A closed port: the dial's own text, as a pool connection gives it.
  {
    Mux mux("127.0.0.1:1", Options{});
    Answers answers;
    mux.Do(Context::Background(), exists(0), answers.Slot(0));
    answers.WaitFor(1);
    EXPECT_EQ(answers.Get(0).err.Text(), "dial tcp 127.0.0.1:1: Connection refused");
  }
  // A node that never answers: the read time-out fails the connection.
  ScriptedNode node({[](int fd) {
    ScriptedNode::ReadCommands(fd, 1);
    ScriptedNode::Drain(fd);
  }});
  Options opt;
  opt.read_timeout = std::chrono::milliseconds(100);
  Mux mux(node.Addr(), opt);
  Answers answers;
  mux.Do(Context::Background(), exists(0), answers.Slot(0));
  answers.WaitFor(1);
  EXPECT_EQ(answers.Get(0).err.Text(), "redis " + node.Addr() + ": i/o timeout");
}

TEST(RedisClient, ExistsAsyncAnswersAsExists) {
  const std::string addr = EnvOr("DMS_TEST_REDIS");
  DMS_REQUIRE_SERVER(addr.empty(), "DMS_TEST_REDIS not set");
  RedisClient cli(addr, Options{});
  const std::string key = "mux_test:" + std::to_string(::getpid()) + ":present";
  ASSERT_TRUE(cli.Set(Context::Background(), key, "1", std::chrono::milliseconds(60000)).ok());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<int64_t>> got;
  auto keep = [&](Result<int64_t> r) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(std::move(r));
    cv.notify_all();
  };
  ASSERT_TRUE(cli.ExistsAsync(Context::Background(), {key, key + ":missing"}, keep));
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return got.size() == 1; });
  }
  EXPECT_EQ(got[0].value(), cli.Exists(Context::Background(), {key, key + ":missing"}).value());
  EXPECT_EQ(got[0].value(), 1);
  (void)cli.Del(Context::Background(), {key});
  EXPECT_FALSE(cli.Close());
  ASSERT_TRUE(cli.ExistsAsync(Context::Background(), {key}, keep));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(errors::Is(got[1].err, ErrClosed));
}

}  // namespace
}  // namespace dms::redisdb

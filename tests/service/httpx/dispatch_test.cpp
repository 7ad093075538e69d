// Where the server runs a request pass: inline on the I/O thread, or on the bounded worker pool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "service/exec/threads.h"
#include "service/httpx/engine.h"
#include "service/httpx/server.h"
#include "tests/service/httpx/mode_guard.h"
#include "tests/support/wait.h"

namespace dms::httpx {
namespace {

std::string threadName() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

class DispatchTest : public ::testing::Test {
 protected:
  void start(size_t workers, size_t queue_limit, size_t max_connections = 4096) {
    (void)SetMode("test");
    auto e = std::make_shared<Engine>();
    auto answerThread = [](Ctx& c) { c.String(200, threadName()); };
    e->GET("/inline", Inline(answerThread));
    e->GET("/pool", answerThread);
    e->GET("/mixed", Inline([](Ctx& c) { c.Next(); }), answerThread);
    e->GET("/maybe", InlineUnless([](const Ctx& c) { return !c.Header("X-Block").empty(); }, answerThread));
    // Answers by itself unless X-Pass came; the unmarked handler behind it then runs.
    auto refusing = [](const Ctx& c) { return c.Header("X-Pass").empty(); };
    e->GET("/refusing",
           InlineUnless([](const Ctx&) { return false; },
                        [refusing](Ctx& c) {
                          if (!refusing(c)) return c.Next();
                          c.String(403, threadName());
                        },
                        nullptr, refusing),
           answerThread);
    // Notes the order in which the passes of the projects ran.
    e->GET("/note", [this](Ctx& c) {
      {
        std::lock_guard<std::mutex> l(mu_);
        order_.push_back(c.Header("X-Request-Project"));
      }
      c.String(200, "noted");
    });
    // Waits for the release on its worker, as many at once as there are workers.
    e->GET("/wait", [this](Ctx& c) {
      waiting_.fetch_add(1);
      release_.wait();
      c.String(200, "waited");
    });
    e->GET("/hold", [this](Ctx& c) {
      held_.set_value();
      release_.wait();
      c.String(200, "held");
    });
    // The no-route chain has no unmarked handler: the 404 is answered inline too.
    e->NoRoute({Inline([](Ctx& c) { c.String(404, threadName()); })});
    ServerOptions o;
    o.host = "127.0.0.1";
    o.io_threads = 1;
    o.workers = workers;
    o.queue_limit = queue_limit;
    o.max_connections = max_connections;
    server_ = std::make_unique<Server>(o, std::shared_ptr<const Engine>(e));
    ASSERT_FALSE(server_->Start());
  }

  void TearDown() override {
    if (!released_) release();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(ctx));
    }
    cancel();
  }

  void release() {
    released_ = true;
    release_promise_.set_value();
  }

  int connectRaw() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval guard{30, 0};  // only against hangs
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->Port());
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }

  void send(int fd, const std::string& path, const std::string& extra = "") {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }

  static std::string readAll(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return all;
  }

  std::string get(const std::string& path, const std::string& extra = "") {
    int fd = connectRaw();
    send(fd, path, extra);
    return readAll(fd);
  }

  std::unique_ptr<Server> server_;
  std::promise<void> held_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  bool released_ = false;
  std::atomic<int> waiting_{0};
  std::mutex mu_;
  std::vector<std::string> order_;  // guarded by mu_
  testing::ModeGuard keep_mode_;
};

TEST_F(DispatchTest, OnlyPassesOfInlineHandlersSkipThePool) {
  start(2, 16);
  const std::string io(exec::kHttpIoThread);
  const std::string wk(exec::kHttpWorkerThread);
  const struct {
    std::string path, extra, thread;
  } cases[] = {
      {"/inline", "", io},
      {"/pool", "", wk},
      {"/mixed", "", wk},  // one unmarked handler sends the whole pass to the pool
      {"/maybe", "", io},
      {"/maybe", "X-Block: 1\r\n", wk},
      {"/nowhere", "", io},
      // a handler that answers by itself keeps the unmarked one behind it from choosing the thread
      {"/refusing", "", io},
      {"/refusing", "X-Pass: 1\r\n", wk},
  };
  for (const auto& c : cases) {
    const std::string answer = get(c.path, c.extra);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.thread)) << c.path << " " << c.extra << ": " << answer;
  }
}

TEST_F(DispatchTest, AFullPoolAnswers503AndInlinePassesGoOn) {
  start(1, 1);
  int holder = connectRaw();
  send(holder, "/hold");
  held_.get_future().wait();  // the only worker is taken; one more pass may wait for it

  // Of two more passes one waits and the other is refused; which one depends on arrival.
  int a = connectRaw();
  int b = connectRaw();
  send(a, "/pool");
  send(b, "/pool");
  // Whichever is refused is answered now, before the worker is released.
  EXPECT_TRUE(get("/inline").starts_with("HTTP/1.1 200"));

  release();
  EXPECT_TRUE(readAll(holder).ends_with("held"));
  const std::string answers[] = {readAll(a), readAll(b)};
  int busy = 0, ok = 0;
  for (const auto& r : answers) {
    if (r.starts_with("HTTP/1.1 503") && r.ends_with("server busy")) ++busy;
    if (r.starts_with("HTTP/1.1 200")) ++ok;
  }
  EXPECT_EQ(busy, 1) << answers[0] << "\n" << answers[1];
  EXPECT_EQ(ok, 1);
}

// With every worker taken, the passes waiting for one go in a fair order by project (a request without one counts
// under its client's address): another project's pass goes before the rest of one project's burst.
TEST_F(DispatchTest, WaitingPassesGoInTurnByProject) {
  start(1, 100);
  int holder = connectRaw();
  send(holder, "/hold", "X-Request-Project: A\r\n");
  held_.get_future().wait();
  std::vector<int> fds;
  for (const char* project : {"A", "A", "A", "B"}) {
    fds.push_back(connectRaw());
    send(fds.back(), "/note", std::string("X-Request-Project: ") + project + "\r\n");
    // Each waits before the next is sent, so that the arrival order is known.
    ASSERT_TRUE(dms::testing::WaitFor([&] { return server_->WaitingPasses() == fds.size(); }));
  }
  release();
  EXPECT_TRUE(readAll(holder).ends_with("held"));
  for (int fd : fds) EXPECT_TRUE(readAll(fd).ends_with("noted"));
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(order_, (std::vector<std::string>{"A", "B", "A", "A"}));
}

// A project alone takes every worker: no bound of its own below the pool's.
TEST_F(DispatchTest, AProjectAloneTakesEveryWorker) {
  start(3, 100);
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(connectRaw());
    send(fds.back(), "/wait", "X-Request-Project: A\r\n");
  }
  ASSERT_TRUE(dms::testing::WaitFor([&] { return waiting_.load() == 3; })) << waiting_.load();
  release();
  for (int fd : fds) EXPECT_TRUE(readAll(fd).ends_with("waited"));
}

// At the connection cap with a request under way on every connection, the project holding the most gives way: its
// oldest request is answered busy and closed, and the newcomer is served; the other project's request goes on.
TEST_F(DispatchTest, AtTheCapTheProjectHoldingTheMostConnectionsGivesWay) {
  start(4, 100, 3);
  std::vector<int> fds;
  for (const char* project : {"A", "A", "B"}) {
    fds.push_back(connectRaw());
    send(fds.back(), "/wait", std::string("X-Request-Project: ") + project + "\r\n");
    const int want = static_cast<int>(fds.size());
    ASSERT_TRUE(dms::testing::WaitFor([&] { return waiting_.load() == want; }));
  }
  // A caller without a project still gets in.
  EXPECT_TRUE(get("/inline").starts_with("HTTP/1.1 200"));
  std::string first;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fds[0], buf, sizeof(buf), 0)) > 0;) first.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 503") && first.ends_with("server busy")) << first;
  // Once its linger is over the connection is closed, though the handler it gave way for still waits: what the
  // client sends then is refused with a reset.
  EXPECT_TRUE(dms::testing::WaitFor(
      [&] {
        if (::send(fds[0], "x", 1, MSG_NOSIGNAL) < 0) return true;
        return ::recv(fds[0], buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == ECONNRESET;
      },
      std::chrono::seconds(20)))
      << "the connection stayed open behind its busy answer";
  ::close(fds[0]);
  release();
  EXPECT_TRUE(readAll(fds[1]).ends_with("waited"));
  EXPECT_TRUE(readAll(fds[2]).ends_with("waited"));
}

}  // namespace
}  // namespace dms::httpx

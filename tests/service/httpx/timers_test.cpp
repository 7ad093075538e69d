// The connection's deadlines: the idle timeout and each request's deadline share one timer that is re-armed
// lazily, so deadlines set later than the pending wake-up must still be kept.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "service/httpx/engine.h"
#include "service/httpx/server.h"
#include "tests/service/httpx/mode_guard.h"
#include "tests/support/rawhttp.h"

namespace dms::httpx {
namespace {

class TimersTest : public ::testing::Test {
 protected:
  // `idle_timeout` bounds both the wait between requests and a read of one.
  void start(std::chrono::seconds idle_timeout, std::chrono::seconds request_timeout) {
    (void)SetMode("test");
    auto e = std::make_shared<Engine>();
    e->GET("/quick", Inline([](Ctx& c) { c.String(200, "quick"); }));
    e->GET("/slow", [](Ctx& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      c.String(200, "slow");
    });
    e->GET("/wait", [this](Ctx& c) {
      const Context& ctx = c.RequestContext();
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lk(m);
      ctx.Wait(lk, cv, [] { return false; });
      ended_.set_value(std::string(ctx.ErrText()));
      c.String(504, std::string(ctx.ErrText()));
    });
    ServerOptions o;
    o.host = "127.0.0.1";
    o.io_threads = 1;
    o.workers = 2;
    o.read_timeout = idle_timeout;
    o.idle_timeout = idle_timeout;
    o.Timeout = request_timeout;
    server_ = std::make_unique<Server>(o, std::shared_ptr<const Engine>(e));
    ASSERT_FALSE(server_->Start());
  }

  void TearDown() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(ctx));
    }
    cancel();
  }

  static std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  std::unique_ptr<Server> server_;
  std::promise<std::string> ended_;
  testing::ModeGuard keep_mode_;
};

TEST_F(TimersTest, AnIdleConnectionClosesAfterARequestLeftALaterDeadlineArmed) {
  // The request outlives the idle timeout, so the timer is re-armed at the request's far deadline; after the
  // answer it must be moved back to the idle timeout.
  start(std::chrono::seconds(1), std::chrono::seconds(600));
  const int fd = dms::testing::Dial(server_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(dms::testing::SendAll(fd, get("/quick")));
  EXPECT_TRUE(dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(dms::testing::SendAll(fd, get("/slow")));
  EXPECT_TRUE(dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 200"));
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by the server, not the read guard
  ::close(fd);
}

TEST_F(TimersTest, ADeadlineLaterThanThePendingWakeUpIsStillKept) {
  // The first request arms the timer at its deadline; the second one's deadline is later, so it is only reached
  // by re-arming when the first one's wake-up comes.
  start(std::chrono::seconds(60), std::chrono::seconds(1));
  const int fd = dms::testing::Dial(server_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(dms::testing::SendAll(fd, get("/quick")));
  ASSERT_TRUE(dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 200"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(dms::testing::SendAll(fd, get("/wait")));
  EXPECT_TRUE(dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 504"));
  EXPECT_EQ(ended_.get_future().get(), "context deadline exceeded");
  // The connection lives on after a request's deadline.
  ASSERT_TRUE(dms::testing::SendAll(fd, get("/quick")));
  EXPECT_TRUE(dms::testing::ReadAnswer(fd).starts_with("HTTP/1.1 200"));
  ::close(fd);
}

}  // namespace
}  // namespace dms::httpx

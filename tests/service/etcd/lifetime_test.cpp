// Clients made and dropped with live streams, in a process that hosts no gRPC server: a stream that outlived its
// client's close used to take the client's channel down on a gRPC callback thread and abort the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "service/etcd/client.h"
#include "tests/support/servers.h"

namespace dms::etcd {
namespace {

TEST(EtcdClientLifetime, StreamsAreGoneWhenCloseReturns) {
  const std::string ep = testing::EnvOrEmpty("DMS_TEST_ETCD");
  DMS_REQUIRE_SERVER(ep.empty(), "DMS_TEST_ETCD not set");
  Config cfg;
  cfg.Endpoints = {ep};
  cfg.DialTimeout = 10;
  const std::string key = "/dms-test/etcd-lifetime/" + std::to_string(::getpid());

  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    auto r = New(Context::Background(), cfg);
    ASSERT_FALSE(r.err) << r.err.Text();
    ClientPtr c = std::move(r.value());
    Context ctx;
    auto g = c->Grant(ctx, 30);
    ASSERT_FALSE(g.err) << g.err.Text();

    // Held by the streams' callbacks only: it is released when the last stream object is destroyed.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch_alive = alive;
    std::atomic<int> ends{0};
    auto [sctx, cancel] = Context::WithCancel(Context::Background());
    ASSERT_FALSE(c->Watch(
        sctx, key, {}, [alive](const std::vector<WatchEvent>&) {}, [alive, &ends](Error) { ++ends; }));
    ASSERT_FALSE(c->KeepAlive(sctx, g.value().ID, [alive, &ends](Error) { ++ends; }));
    alive.reset();
    ASSERT_FALSE(c->Revoke(ctx, g.value().ID));  // ends the keep-alive from the server's side as well
    cancel();
    ASSERT_FALSE(c->Close());
    EXPECT_EQ(ends.load(), 2);
    EXPECT_TRUE(watch_alive.expired()) << "a stream outlived Close";
    c.reset();  // the channel goes here, on this thread
  }
}

}  // namespace
}  // namespace dms::etcd

// Peer hosts of the driver streams: the host part of gRPC peer texts, and how long a host counts for a project and
// an instance once its streams have ended.
#include "internal/grpc/provider/peer_hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dms::internal::provider {
namespace {

TEST(PeerHost, DropsThePortAndComparesMappedIPv4AsIPv4) {
  struct Case {
    const char* peer;
    const char* host;
  };
  const std::vector<Case> cases = {
      {"ipv4:127.0.0.1:5000", "127.0.0.1"},
      {"ipv4:10.1.2.3:1", "10.1.2.3"},
      {"ipv6:[::1]:5000", "::1"},
      // As gRPC writes them: the address part percent-encoded.
      {"ipv6:%5B::1%5D:5000", "::1"},
      {"ipv6:%5b::ffff:10.0.0.7%5d:5000", "10.0.0.7"},
      {"ipv6:%5Bfe80::1%25eth0%5D:5000", "fe80::1%eth0"},
      {"ipv6:[::ffff:127.0.0.1]:5000", "127.0.0.1"},
      {"ipv6:[0:0:0:0:0:ffff:7f00:1]:5000", "127.0.0.1"},
      {"ipv6:[2001:DB8:0:0::1]:443", "2001:db8::1"},
      {"ipv6:[FE80::1%25eth0]:443", "fe80::1%eth0"},  // not an address inet_pton reads: kept, lower case
      {"unix:/run/driver.sock", "unix:/run/driver.sock"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerHost(c.peer), c.host) << c.peer;
}

class PeerHostsTest : public ::testing::Test {
 protected:
  PeerHosts::Clock::time_point now_ = PeerHosts::Clock::time_point() + std::chrono::hours(1);
  PeerHosts hosts_{[this] { return now_; }};
};

TEST_F(PeerHostsTest, AHostCountsWhileItHoldsAStreamAndFiveMinutesAfter) {
  EXPECT_FALSE(hosts_.RecentAny("p1", "10.0.0.1"));
  hosts_.Joined("p1", "10.0.0.1", "a");
  hosts_.Joined("p1", "10.0.0.1", "a");
  EXPECT_TRUE(hosts_.Holds("p1", "10.0.0.1", "a"));
  EXPECT_TRUE(hosts_.Recent("p1", "10.0.0.1", "a"));
  EXPECT_TRUE(hosts_.RecentAny("p1", "10.0.0.1"));
  // Other projects, hosts and instances are not covered.
  EXPECT_FALSE(hosts_.RecentAny("p2", "10.0.0.1"));
  EXPECT_FALSE(hosts_.RecentAny("p1", "10.0.0.2"));
  EXPECT_FALSE(hosts_.Recent("p1", "10.0.0.1", "b"));

  hosts_.Left("p1", "10.0.0.1", "a");
  EXPECT_TRUE(hosts_.Holds("p1", "10.0.0.1", "a")) << "one of its two streams is still open";
  hosts_.Left("p1", "10.0.0.1", "a");
  EXPECT_FALSE(hosts_.Holds("p1", "10.0.0.1", "a"));
  now_ += PeerHosts::kGrace;
  EXPECT_TRUE(hosts_.Recent("p1", "10.0.0.1", "a"));
  EXPECT_TRUE(hosts_.RecentAny("p1", "10.0.0.1"));
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(hosts_.Recent("p1", "10.0.0.1", "a"));
  EXPECT_FALSE(hosts_.RecentAny("p1", "10.0.0.1"));

  // A host whose instance came back counts again; the ones gone for good are forgotten.
  hosts_.Joined("p1", "10.0.0.1", "a");
  EXPECT_TRUE(hosts_.Holds("p1", "10.0.0.1", "a"));
  EXPECT_EQ(hosts_.Size(), 1u);
}

}  // namespace
}  // namespace dms::internal::provider

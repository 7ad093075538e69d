// Which peer hosts hold, or held a short while ago, streams of registered driver instances, per project and
// instance. The driver data calls (events, command logs, record updates, heartbeats) need no token, so the host
// they come from must be one that a registered instance of that project runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace dms::internal::provider {

// The host part of a gRPC peer text ("ipv4:10.0.0.5:5000", "ipv6:%5B::1%5D:5000"): the port dropped, IPv6 in its
// canonical text, an IPv4-mapped IPv6 address as plain IPv4. Any other form is kept whole.
std::string PeerHost(std::string_view peer);

class PeerHosts {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // How long a host still counts once its last stream of an instance has ended.
  static constexpr std::chrono::minutes kGrace{5};

  explicit PeerHosts(Now now = {});

  // A stream of (project, instance) from `host` was attached; every Joined is followed by one Left.
  void Joined(const std::string& project, const std::string& host, const std::string& id);
  void Left(const std::string& project, const std::string& host, const std::string& id);

  // Whether `host` holds a stream of (project, id) now.
  bool Holds(const std::string& project, const std::string& host, const std::string& id) const;
  // Whether `host` holds, or held within kGrace, a stream of (project, id).
  bool Recent(const std::string& project, const std::string& host, const std::string& id) const;
  // The same for any instance of the project.
  bool RecentAny(const std::string& project, const std::string& host) const;

  // Instances tracked (tests).
  std::size_t Size() const;

 private:
  struct Presence {
    int64_t live = 0;         // streams attached now
    Clock::time_point ended;  // when the last one ended
  };
  using Key = std::pair<std::string, std::string>;  // project, host

  bool recentLocked(const Presence& p, Clock::time_point now) const;
  // Forgets instances gone for longer than kGrace from the bucket of `key`.
  void pruneLocked(const Key& key, Clock::time_point now);

  Now now_;
  mutable std::mutex mu_;
  std::map<Key, std::map<std::string, Presence>> hosts_;  // guarded by mu_
};

}  // namespace dms::internal::provider

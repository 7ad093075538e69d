/*
 * Reduces gRPC peer texts to comparable host strings and counts the live streams of each instance
 * per project and host. Joined and Left change the counts, and the queries read the same map under
 * the same mutex. An entry outlives its last stream by at least kGrace; expired ones are dropped
 * only when a stream joins or leaves on the same project and host.
 */
#include "internal/grpc/provider/peer_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace dms::internal::provider {

namespace {

// gRPC writes the address part as a URI: "ipv6:%5B::1%5D:5000".
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned byte = 0;
    if (s[i] == '%' && i + 2 < s.size()) {
      const char* end = s.data() + i + 3;
      // Both characters must be hex digits: "%5B" becomes '[', while in "%5x" parsing stops early
      // and the '%' is kept as it is.
      if (auto [p, ec] = std::from_chars(s.data() + i + 1, end, byte, 16); ec == std::errc() && p == end) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string PeerHost(std::string_view peer) {
  if (peer.starts_with("ipv4:")) {
    const std::string rest = percentDecoded(peer.substr(5));
    const size_t colon = rest.rfind(':');
    return colon == std::string::npos ? rest : rest.substr(0, colon);
  }
  if (!peer.starts_with("ipv6:")) return std::string(peer);
  const std::string rest = percentDecoded(peer.substr(5));
  std::string host;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    // The length is close - 1 because the text starts after the bracket: in "[::1]:5000" close is
    // 4, which leaves the three characters "::1".
    host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    // Without brackets a port can't be told from the address's own colons, so nothing is cut.
    host = rest;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, host.c_str(), &a) != 1) {
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
  }
  char text[INET6_ADDRSTRLEN] = {0};
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::copy(a.s6_addr + 12, a.s6_addr + 16, reinterpret_cast<unsigned char*>(&v4.s_addr));
    inet_ntop(AF_INET, &v4, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

PeerHosts::PeerHosts(Now now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void PeerHosts::Joined(const std::string& project, const std::string& host, const std::string& id) {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> l(mu_);
  const Key key(project, host);
  // Counted before pruning, since a new entry with live at 0 could be dropped at once.
  ++hosts_[key][id].live;
  pruneLocked(key, now);
}

void PeerHosts::Left(const std::string& project, const std::string& host, const std::string& id) {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> l(mu_);
  const Key key(project, host);
  auto bucket = hosts_.find(key);
  if (bucket == hosts_.end()) return;
  auto it = bucket->second.find(id);
  if (it == bucket->second.end()) return;
  if (it->second.live > 0) --it->second.live;
  // Set before pruning, so that an entry whose last stream just ended starts its grace period now.
  it->second.ended = now;
  pruneLocked(key, now);
}

bool PeerHosts::recentLocked(const Presence& p, Clock::time_point now) const {
  // The limit is inclusive: an end exactly five minutes ago still counts.
  return p.live > 0 || now - p.ended <= kGrace;
}

// The caller holds mu_; iterators into the bucket may be invalid afterwards.
void PeerHosts::pruneLocked(const Key& key, Clock::time_point now) {
  auto bucket = hosts_.find(key);
  if (bucket == hosts_.end()) return;
  std::erase_if(bucket->second, [&](const auto& kv) { return !recentLocked(kv.second, now); });
  if (bucket->second.empty()) hosts_.erase(bucket);
}

bool PeerHosts::Holds(const std::string& project, const std::string& host, const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto bucket = hosts_.find(Key(project, host));
  if (bucket == hosts_.end()) return false;
  auto it = bucket->second.find(id);
  return it != bucket->second.end() && it->second.live > 0;
}

bool PeerHosts::Recent(const std::string& project, const std::string& host, const std::string& id) const {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> l(mu_);
  auto bucket = hosts_.find(Key(project, host));
  if (bucket == hosts_.end()) return false;
  auto it = bucket->second.find(id);
  // Age is checked again here because expired entries can linger until the next prune.
  return it != bucket->second.end() && recentLocked(it->second, now);
}

bool PeerHosts::RecentAny(const std::string& project, const std::string& host) const {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> l(mu_);
  auto bucket = hosts_.find(Key(project, host));
  if (bucket == hosts_.end()) return false;
  return std::any_of(bucket->second.begin(), bucket->second.end(),
                     [&](const auto& kv) { return recentLocked(kv.second, now); });
}

std::size_t PeerHosts::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  std::size_t n = 0;
  // An instance with entries on two hosts counts twice.
  for (const auto& [key, ids] : hosts_) n += ids.size();
  return n;
}

}  // namespace dms::internal::provider

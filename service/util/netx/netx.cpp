#include "service/util/netx/netx.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <utility>

namespace dms::netx {

std::string LocalInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  // Lowest interface index first, IPv4 before IPv6 on the same interface.
  std::map<std::pair<unsigned, int>, std::string> found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING)) continue;
    const unsigned index = ::if_nametoindex(a->ifa_name);
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const uint32_t ip = ntohl(in->sin_addr.s_addr);
      const bool global =
          (ip >> 24) != 127 && (ip >> 24) != 0 && (ip >> 16) != 0xA9FE && (ip >> 28) != 0xE && ip != 0xFFFFFFFF;
      if (!global) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      found.emplace(std::make_pair(index, 0), buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto& b = in6->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&b) || IN6_IS_ADDR_LINKLOCAL(&b) || IN6_IS_ADDR_MULTICAST(&b) ||
          IN6_IS_ADDR_UNSPECIFIED(&b)) {
        continue;
      }
      ::inet_ntop(AF_INET6, &b, buf, sizeof buf);
      found.emplace(std::make_pair(index, 1), buf);
    }
  }
  ::freeifaddrs(list);
  if (found.empty()) return "127.0.0.1";
  // IPv4 anywhere wins over IPv6.
  for (const auto& [key, ip] : found) {
    if (key.second == 0) return ip;
  }
  return found.begin()->second;
}

size_t OpenDescriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t DescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
  return static_cast<size_t>(rl.rlim_cur);
}

bool AcceptTrouble::Failed(Clock::time_point now) {
  last_failure_ = now;
  if (failing_ && now - logged_ < every_) {
    ++failures_;
    return false;
  }
  failing_ = true;
  failures_ = 1;
  logged_ = now;
  return true;
}

bool AcceptTrouble::Accepted(Clock::time_point now) {
  if (!failing_ || now - last_failure_ < std::chrono::seconds(1)) return false;
  failing_ = false;
  return true;
}

}  // namespace dms::netx

#include "service/util/netx/netx.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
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

}  // namespace dms::netx

// Addresses of the test servers, and raw admin commands to one node.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "service/redisdb/conn.h"

namespace dms::redisdb::testing {

inline std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::vector<std::string> ClusterAddrs() {
  std::vector<std::string> out;
  std::stringstream ss(EnvOr("DMS_TEST_REDIS_CLUSTER"));
  for (std::string a; std::getline(ss, a, ',');) {
    if (!a.empty()) out.push_back(a);
  }
  return out;
}

// Sends one command straight to one node; the error reply text, or the reply.
inline Reply Admin(const std::string& addr, std::vector<std::string> args) {
  auto c = Conn::Dial(Context::Background(), addr, Options{});
  if (!c.ok()) return Reply{Reply::Kind::kError, c.err.Text(), 0, {}};
  auto r = c.value()->Do(Context::Background(), args);
  if (!r.ok()) return Reply{Reply::Kind::kError, r.err.Text(), 0, {}};
  return r.value();
}

}  // namespace dms::redisdb::testing

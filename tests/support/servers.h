#pragma once

// How a test that needs an outside server (etcd, Redis, a database, a tool) behaves when the server is not there.
// A developer running one test binary by hand gets a skip; the full suite (scripts/test sets
// DMS_TEST_REQUIRE_SERVERS=1) gets a failure, so that a missing server can never pass as a green run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace dms::testing {

inline bool ServersRequired() {
  const char* v = std::getenv("DMS_TEST_REQUIRE_SERVERS");
  return v != nullptr && std::string(v) == "1";
}

// The variable's value, or "" when it is unset.
inline std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace dms::testing

// Use inside a test body or SetUp: ends the test (skip or failure) when `missing` holds.
#define DMS_REQUIRE_SERVER(missing, why)                    \
  do {                                                      \
    if (missing) {                                          \
      if (::dms::testing::ServersRequired()) {              \
        GTEST_FAIL() << "required server missing: " << why; \
      }                                                     \
      GTEST_SKIP() << why;                                  \
    }                                                       \
  } while (0)

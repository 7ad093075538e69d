#include "service/util/netx/netx.h"

#include <gtest/gtest.h>

#include <vector>

namespace dms::netx {
namespace {

using namespace std::chrono_literals;

// A flood of failed accepts is said at its first failure and then once every ten seconds; the recovery once, after
// a second without failures.
TEST(AcceptTrouble, SaysAFloodAFewTimes) {
  AcceptTrouble t(10s);
  const auto t0 = AcceptTrouble::Clock::time_point{} + 1h;
  struct Step {
    int ms;
    bool failed;  // else accepted
    bool said;
  };
  const std::vector<Step> steps = {
      {0, true, true},       {1, true, false},     {2, false, false},      // accepts between failures: one episode
      {3, true, false},      {9999, true, false},  {10000, true, true},    // ten seconds on: a line again
      {10500, false, false}, {11001, false, true}, {11002, false, false},  // accepting again, said once
      {12000, true, true},                                                 // a new episode
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.ms);
    const auto now = t0 + std::chrono::milliseconds(s.ms);
    EXPECT_EQ(s.failed ? t.Failed(now) : t.Accepted(now), s.said);
  }
}

}  // namespace
}  // namespace dms::netx

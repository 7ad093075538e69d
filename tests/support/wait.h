#pragma once

// Polling for a state that another thread or process reaches; the bound is only against hangs.

#include <chrono>
#include <thread>

namespace dms::testing {

inline constexpr std::chrono::seconds kGuard{30};  // only against hangs

// Polls `pred` until it holds; false when `guard` passed first. The last look comes after the guard, so a state
// reached just then still counts.
template <class P>
bool WaitFor(P pred, std::chrono::steady_clock::duration guard = kGuard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace dms::testing

// Host network facts shared by the servers that announce their endpoints.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace dms::netx {

// The address other hosts reach this one by: the first global IPv4 address of the lowest-indexed interface that is
// up (IPv6 only when there is no IPv4), else "127.0.0.1". Both servers use it so their registered hosts agree.
std::string LocalInterfaceAddress();

// The process's open descriptors and its limit of them, for the servers' logs when they run out.
size_t OpenDescriptors();
size_t DescriptorLimit();

// When an acceptor that keeps failing (out of descriptors) says so: at its first failure and then at most once
// every `every` while failures go on, so that a flood writes a few lines and not one a connection; and once when
// it has accepted again after a second without failures. One acceptor's thread only.
class AcceptTrouble {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AcceptTrouble(Clock::duration every = std::chrono::seconds(10)) : every_(every) {}
  // A failed accept; true when it is to be logged, with `Failures()` since the last line.
  bool Failed(Clock::time_point now = Clock::now());
  // An accepted connection; true when the recovery is to be logged.
  bool Accepted(Clock::time_point now = Clock::now());
  size_t Failures() const { return failures_; }

 private:
  Clock::duration every_;
  bool failing_ = false;
  size_t failures_ = 0;  // since the last line
  Clock::time_point logged_{};
  Clock::time_point last_failure_{};
};

}  // namespace dms::netx

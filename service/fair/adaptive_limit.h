// A bound of work in flight that follows the measured latency: it grows while the pieces of work take about as
// long as they have lately and shrinks in proportion when they take longer, between a floor and the configured
// most. More in flight than the cores and the database take only queues there, where every key's work waits behind
// it; a fair order cannot help with a wait it does not see.
//
// Not thread-safe: its owner calls it under its own lock. The clock is the caller's, so tests feed it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace dms::fair {

// What the latency-following wholes of one process tell each other. Work of different kinds (commands, driver
// calls) queues on the same cores and database, and each whole sees only its own work's latency: a whole that
// learnt its usual latency during another kind's flood reads that flood as its normal. A whole whose work queues
// reports it here, and the others shrink with it until it no longer does. Thread-safe.
class Congestion {
 public:
  using Clock = std::chrono::steady_clock;

  // A report older than `fresh` no longer counts: its whole has stopped ending windows.
  explicit Congestion(Clock::duration fresh = std::chrono::seconds(1)) : fresh_(fresh) {}

  // A member's slot.
  std::size_t Join();
  // The member's last window: `ratio` is its allowed latency over the measured one, below 1 when its work queued.
  void Report(std::size_t slot, double ratio, Clock::time_point now);
  // The ratio of each other member's last window that queued, the least of those within `fresh`; 1 when none.
  double Others(std::size_t slot, Clock::time_point now) const;

 private:
  struct Entry {
    double ratio = 1;
    Clock::time_point at{};
  };
  Clock::duration fresh_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

struct AdaptiveLimitOptions {
  std::size_t Floor = 8;    // never above the most, at least 1; below it only to half while another whole queues
  std::size_t Initial = 0;  // where it starts; 0: the floor
  // A window whose median latency is at most this many times the usual one counts as unqueued.
  double Tolerance = 2.0;
  // A window ends once it has this many samples and has lasted this long.
  std::size_t WindowSamples = 32;
  std::chrono::milliseconds WindowTime{100};
  // The usual latency is an average of the window medians that rises slowly (over about `RiseWindows` windows),
  // so that a burst reads as queueing while a lasting change of the machine is taken in, and falls faster (over
  // about `FallWindows`), without following one lucky window down.
  double RiseWindows = 100;
  double FallWindows = 10;
  // Growth must pay: the limit moves a step at a time, each after `TrialWindows` windows at the limit, and a step is
  // kept only if the `TrialWindows` windows after it ended at least `PaidShare` of the added places' share more work
  // per second (a step up), or less by at most that much of the share taken away (a step down); otherwise the limit
  // goes back. Kept steps go on the same way; a growth that did not pay is followed, after `HoldWindows` windows, by
  // steps down, so that a growth kept on a lucky rate is given back; a step down that cost work, by steps up. Where
  // the work waits on this machine's cores and database, places beyond what they take add latency for every key
  // and no work; where it waits on other machines, places that are all in use pay.
  bool PaidGrowth = false;
  std::size_t TrialWindows = 3;
  double PaidShare = 0.5;
  std::size_t HoldWindows = 10;
};

class AdaptiveLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // With `shared`, the wholes sharing it shrink when any of them queues, and grow only while none does.
  AdaptiveLimit(std::size_t most, AdaptiveLimitOptions opts, Clock::time_point now,
                std::shared_ptr<Congestion> shared = nullptr);

  // A piece of work ended after `latency`; `inFlight` were under way at its end (itself included). True when the
  // limit changed.
  bool Sample(Clock::duration latency, std::size_t inFlight, Clock::time_point now);

  std::size_t Limit() const { return static_cast<std::size_t>(limit_); }
  // Zero until a window has ended.
  Clock::duration UsualLatency() const { return Clock::duration(static_cast<Clock::rep>(usual_)); }
  const AdaptiveLimitOptions& Options() const { return opts_; }

 private:
  bool endWindow(Clock::time_point now);

  AdaptiveLimitOptions opts_;
  double most_;
  double floor_;
  double limit_;
  std::vector<Clock::duration> window_;
  std::size_t windowMostInFlight_ = 0;
  Clock::time_point windowStart_;
  double usual_ = 0;  // in clock ticks; zero: no window yet
  // With PaidGrowth: the pieces ended, the clock ticks and the windows since the limit last changed; the limit a
  // step on trial came from (zero: none on trial) and the rate before it; whether the next step is down; windows
  // left to hold.
  double sinceCount_ = 0;
  double sinceTicks_ = 0;
  std::size_t sinceWindows_ = 0;
  double trialFrom_ = 0;
  double rateBefore_ = 0;
  bool cutNext_ = false;
  std::size_t holding_ = 0;
  std::shared_ptr<Congestion> shared_;
  std::size_t slot_ = 0;  // in shared_
};

}  // namespace dms::fair

#include "service/fair/adaptive_limit.h"

#include <algorithm>
#include <cmath>

namespace dms::fair {

AdaptiveLimit::AdaptiveLimit(std::size_t most, AdaptiveLimitOptions opts, Clock::time_point now)
    : opts_(opts), windowStart_(now) {
  most_ = static_cast<double>(std::max<std::size_t>(1, most));
  floor_ = std::clamp(static_cast<double>(opts_.Floor), 1.0, most_);
  limit_ = opts_.Initial == 0 ? floor_ : std::clamp(static_cast<double>(opts_.Initial), floor_, most_);
  opts_.WindowSamples = std::max<std::size_t>(1, opts_.WindowSamples);
  opts_.Tolerance = std::max(1.0, opts_.Tolerance);
  opts_.RiseWindows = std::max(1.0, opts_.RiseWindows);
  opts_.FallWindows = std::max(1.0, opts_.FallWindows);
  window_.reserve(opts_.WindowSamples);
}

bool AdaptiveLimit::Sample(Clock::duration latency, std::size_t inFlight, Clock::time_point now) {
  window_.push_back(latency);
  windowMostInFlight_ = std::max(windowMostInFlight_, inFlight);
  if (window_.size() < opts_.WindowSamples || now - windowStart_ < opts_.WindowTime) return false;
  return endWindow(now);
}

bool AdaptiveLimit::endWindow(Clock::time_point now) {
  auto mid = window_.begin() + static_cast<std::ptrdiff_t>(window_.size() / 2);
  std::nth_element(window_.begin(), mid, window_.end());
  const Clock::duration median = *mid;
  const bool used = static_cast<double>(windowMostInFlight_) * 2 >= limit_;
  window_.clear();
  windowMostInFlight_ = 0;
  windowStart_ = now;

  const double measured = static_cast<double>(median.count());
  // Judged against the usual latency before this window.
  const double usual = usual_ == 0 ? measured : usual_;
  usual_ = usual + (measured - usual) / (measured > usual ? opts_.RiseWindows : opts_.FallWindows);

  const std::size_t before = Limit();
  // A least usual latency, so that work faster than the clock shows does not read as queued.
  const double allowed =
      std::max(usual, static_cast<double>(Clock::duration(std::chrono::microseconds(1)).count())) * opts_.Tolerance;
  if (measured <= allowed) {
    // Only a limit that was nearly reached has shown that more would not queue.
    if (used) limit_ = std::min(most_, limit_ + std::max(1.0, std::sqrt(limit_)));
  } else {
    limit_ = std::max(floor_, limit_ * std::max(0.5, allowed / measured));
  }
  return Limit() != before;
}

}  // namespace dms::fair

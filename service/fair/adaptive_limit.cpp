#include "service/fair/adaptive_limit.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dms::fair {

std::size_t Congestion::Join() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.emplace_back();
  return entries_.size() - 1;
}

void Congestion::Report(std::size_t slot, double ratio, Clock::time_point now) {
  // A window without queueing does not clear the last one that queued: the others stay down until it is old.
  if (ratio >= 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (slot < entries_.size()) entries_[slot] = Entry{ratio, now};
}

double Congestion::Others(std::size_t slot, Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  double least = 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i == slot || now - entries_[i].at > fresh_) continue;
    least = std::min(least, entries_[i].ratio);
  }
  return least;
}

AdaptiveLimit::AdaptiveLimit(std::size_t most, AdaptiveLimitOptions opts, Clock::time_point now,
                             std::shared_ptr<Congestion> shared)
    : opts_(opts), windowStart_(now), shared_(std::move(shared)) {
  most_ = static_cast<double>(std::max<std::size_t>(1, most));
  floor_ = std::clamp(static_cast<double>(opts_.Floor), 1.0, most_);
  limit_ = opts_.Initial == 0 ? floor_ : std::clamp(static_cast<double>(opts_.Initial), floor_, most_);
  opts_.WindowSamples = std::max<std::size_t>(1, opts_.WindowSamples);
  opts_.Tolerance = std::max(1.0, opts_.Tolerance);
  opts_.RiseWindows = std::max(1.0, opts_.RiseWindows);
  opts_.FallWindows = std::max(1.0, opts_.FallWindows);
  window_.reserve(opts_.WindowSamples);
  if (shared_) slot_ = shared_->Join();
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
  sinceCount_ += static_cast<double>(window_.size());
  sinceTicks_ += static_cast<double>(std::max<Clock::rep>(1, (now - windowStart_).count()));
  ++sinceWindows_;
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
  double ratio = measured <= allowed ? 1.0 : allowed / measured;
  double floor = floor_;
  if (shared_) {
    shared_->Report(slot_, ratio, now);
    const double others = shared_->Others(slot_, now);
    // The floor keeps the cores busy; while another kind's work queues on them too, the two share it.
    if (others < 1) floor = std::max(1.0, std::floor(floor_ / 2));
    ratio = std::min(ratio, others);
  }
  const bool settled = sinceWindows_ >= std::max<std::size_t>(1, opts_.TrialWindows);
  const double rate = sinceCount_ / sinceTicks_;
  if (ratio >= 1) {
    // Nothing queues: back to at least the floor at once. Only a limit that was nearly reached has shown that more
    // would not queue.
    limit_ = std::max(limit_, floor_);
    if (!opts_.PaidGrowth) {
      if (used) limit_ = std::min(most_, limit_ + std::max(1.0, std::sqrt(limit_)));
    } else if (trialFrom_ > 0) {
      // A step on trial, kept once its windows show that the places added ended more work, or that those taken
      // away ended hardly any; the next step goes the same way. A growth that did not pay is followed by a cut,
      // after a pause; a cut that cost work, by a growth.
      if (settled) {
        const double share = limit_ / trialFrom_ - 1;  // above 0 for a growth, below for a cut
        if (rate < rateBefore_ * (1 + opts_.PaidShare * share)) {
          limit_ = std::max(floor_, trialFrom_);
          cutNext_ = share > 0;
          if (cutNext_) holding_ = opts_.HoldWindows;
        }
        trialFrom_ = 0;
      }
    } else if (holding_ > 0) {
      --holding_;
    } else if (settled) {
      const double from = limit_;
      if (cutNext_ && limit_ > floor_) {
        limit_ = std::max(floor_, limit_ - std::max(1.0, std::sqrt(limit_)));
      } else if (used) {
        cutNext_ = false;
        limit_ = std::min(most_, limit_ + std::max(1.0, std::sqrt(limit_)));
      }
      if (limit_ != from) {
        trialFrom_ = from;
        rateBefore_ = rate;
      }
    }
  } else {
    limit_ = std::max(floor, limit_ * std::max(0.5, ratio));
    trialFrom_ = 0;
  }
  if (Limit() == before) return false;
  sinceCount_ = 0;
  sinceTicks_ = 0;
  sinceWindows_ = 0;
  return true;
}

}  // namespace dms::fair

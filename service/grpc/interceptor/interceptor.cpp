#include "service/grpc/interceptor/interceptor.h"

#include <exception>
#include <utility>

namespace dms::grpcserver {

void PendingReply::Complete(UnaryReply r) {
  std::unique_lock<std::mutex> l(mu_);
  if (done_ || result_) return;
  if (!deliver_) {
    result_.emplace(std::move(r));
    return;
  }
  done_ = true;
  std::vector<Step> steps = std::move(steps_);
  std::function<void(UnaryReply)> deliver = std::move(deliver_);
  l.unlock();
  finish(std::move(steps), std::move(r), std::move(deliver));
}

void PendingReply::Then(Step step) {
  std::lock_guard<std::mutex> l(mu_);
  steps_.push_back(std::move(step));
}

void PendingReply::Deliver(std::function<void(UnaryReply)> deliver) {
  std::unique_lock<std::mutex> l(mu_);
  if (done_) return;
  if (!result_) {
    deliver_ = std::move(deliver);
    return;
  }
  done_ = true;
  std::vector<Step> steps = std::move(steps_);
  UnaryReply r = std::move(*result_);
  result_.reset();
  l.unlock();
  finish(std::move(steps), std::move(r), std::move(deliver));
}

void PendingReply::finish(std::vector<Step> steps, UnaryReply r, std::function<void(UnaryReply)> deliver) {
  for (auto& step : steps) {
    try {
      r = step(std::move(r));
    } catch (const std::exception& e) {
      r = UnaryReply{nullptr, errors::Plain(std::string("unknown request error: ") + e.what()), nullptr};
    } catch (...) {
      r = UnaryReply{nullptr, errors::Plain("unknown request error"), nullptr};
    }
  }
  deliver(std::move(r));
}

}  // namespace dms::grpcserver

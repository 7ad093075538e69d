#include "internal/bll/answer_budget.h"

namespace dms::bll {

// The text the HTTP server answers a busy pass with.
const Error ErrAnswerBusy = errors::Plain("server busy");

AnswerBudget& AnswerBudget::Shared() {
  static AnswerBudget* b = new AnswerBudget();  // outlives every list, also at exit
  return *b;
}

uint64_t AnswerBudget::Used() const {
  std::lock_guard<std::mutex> l(mu_);
  return used_;
}

AnswerBudget::Charge::~Charge() {
  Shrink(held_);
  if (peak_ >= kLargeAnswer && budget_.freed_) budget_.freed_();
}

bool AnswerBudget::Charge::Grow(uint64_t n) {
  std::lock_guard<std::mutex> l(budget_.mu_);
  if (budget_.used_ + n > budget_.limit_ && budget_.used_ != held_) return false;
  budget_.used_ += n;
  held_ += n;
  if (held_ > peak_) peak_ = held_;
  return true;
}

void AnswerBudget::Charge::Shrink(uint64_t n) {
  if (n > held_) n = held_;
  std::lock_guard<std::mutex> l(budget_.mu_);
  budget_.used_ -= n;
  held_ -= n;
}

}  // namespace dms::bll

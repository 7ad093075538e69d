// The room that list answers being built take at once, shared by every list of the process, as request bodies
// share theirs: an answer past it is refused as busy, not built.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "service/errors/errors.h"

namespace dms::bll {

// The answer a list past the budget gets: the busy answer of the HTTP server, 503 "server busy".
extern const Error ErrAnswerBusy;

class AnswerBudget {
 public:
  static constexpr uint64_t kDefaultLimit = 256ull << 20;  // as the request bodies' budget
  // `freed` runs when a large answer has given its room back, so that the wiring can return the memory it freed to
  // the system (what a thread frees stays with its allocator arena otherwise); it must not block.
  explicit AnswerBudget(uint64_t limit = kDefaultLimit, std::function<void()> freed = nullptr)
      : limit_(limit), freed_(std::move(freed)) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // A budget of the default size without a `freed` action, for lists given none.
  static AnswerBudget& Shared();
  // An answer of at least this many bytes runs `freed` when it goes.
  static constexpr uint64_t kLargeAnswer = 8ull << 20;

  // The room one answer holds, given back when it goes.
  class Charge {
   public:
    explicit Charge(AnswerBudget& b) : budget_(b) {}
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Takes `n` more bytes. Refused (nothing taken) when the budget would be passed, unless this answer is the
    // only one holding any: an answer larger than the whole budget is still built, one at a time.
    [[nodiscard]] bool Grow(uint64_t n);
    void Shrink(uint64_t n);
    uint64_t Held() const { return held_; }

   private:
    AnswerBudget& budget_;
    uint64_t held_ = 0;
    uint64_t peak_ = 0;
  };

  uint64_t Used() const;

 private:
  const uint64_t limit_;
  const std::function<void()> freed_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;  // guarded by mu_
};

}  // namespace dms::bll

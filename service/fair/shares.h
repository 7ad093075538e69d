// A work-conserving fair order for work in flight per key (a project): all keys together have at most `Total`
// pieces of work under way, and no key has a bound of its own below that. A key alone takes the whole; when every
// place is taken, a place given back goes to the waiting key with the fewest under way, the earliest in turn among
// equals, so busy keys end with equal parts (max-min fairness) and a key with nothing waiting is skipped.
//
// Within a key, work comes in flows (a project's single commands and its batches, a project's calls from each
// host), served in turn, so that one flow's long run never holds another flow of its key behind it. Work that
// follows admitted work (its next step, its end actions) goes before every flow of its key and is never refused.
//
// Nobody holds a thread while waiting: an entry is called back once a place is its, from the thread that gave a
// place back (or at once, on the caller's thread). Work that enters by the door waits within its context and is
// refused at once only when its key's queue is full; at stop the door answers every waiter at once.
//
// The whole may follow the latency of the work (see adaptive_limit.h): then `Total` is its most, and a place's
// latency is the time from its grant to its release.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/fair/adaptive_limit.h"

namespace dms::fair {

struct FairSharesOptions {
  std::size_t Total = 64;    // in flight over every key; at least 1
  std::size_t Queue = 1024;  // door entries waiting per key, beyond which the door refuses at once
  // Set: the whole in flight follows the latency, between its floor and `Total`. Absent: always `Total`.
  std::optional<AdaptiveLimitOptions> Adaptive = std::nullopt;
  // With an adaptive whole: what it shares with the other wholes of the process (see Congestion).
  std::shared_ptr<fair::Congestion> Congestion = nullptr;
  // The clock of the latency; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> Now = nullptr;
};

class FairShares;

// A place held: given back when released or destroyed. Move-only.
class Share {
 public:
  Share() = default;
  Share(Share&& o) noexcept : owner_(std::move(o.owner_)), key_(std::move(o.key_)), since_(o.since_) {}
  Share& operator=(Share&& o) noexcept {
    if (this != &o) {
      Release();
      owner_ = std::move(o.owner_);
      key_ = std::move(o.key_);
      since_ = o.since_;
    }
    return *this;
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() { Release(); }
  void Release();
  bool Held() const { return owner_ != nullptr; }

 private:
  friend class FairShares;
  struct State;
  Share(std::shared_ptr<State> owner, std::string key, std::chrono::steady_clock::time_point since)
      : owner_(std::move(owner)), key_(std::move(key)), since_(since) {}
  std::shared_ptr<State> owner_;
  std::string key_;
  std::chrono::steady_clock::time_point since_;  // when it was granted; only an adaptive whole reads it
};

class FairShares {
 public:
  // Gets the place, or why the wait ended (the entry's context, the stop). Runs on the thread that gave a place
  // back, or on the entering thread: it must not block (hand the work to a pool).
  using Granted = std::function<void(Result<Share>)>;

  explicit FairShares(FairSharesOptions opts = {});
  FairShares(const FairShares&) = delete;
  FairShares& operator=(const FairShares&) = delete;

  // Calls `granted` exactly once, with a place for `key` in its flow `flow`, with the end of `ctx` or with the
  // stop's error (whichever comes first); false, and `granted` is never called, when `key` already has `Queue`
  // entries waiting at the door.
  [[nodiscard]] bool Enter(const Context& ctx, const std::string& key, Granted granted, const std::string& flow = {});
  // New work of `flow` that admitted work of `key` starts (a batch's next record): waits its flow's turn behind
  // the flow's earlier work, never refused, and not ended by the stop (the work checks for it itself).
  void Next(const std::string& key, const std::string& flow, Granted granted);
  // Work that follows admitted work of `key` (its next step, its end actions): before every flow of its key.
  void Follow(const std::string& key, Granted granted);
  // From now on the door answers `why` at once, and every door entry waiting gets it now. Idempotent.
  void Stop(const Error& why);

  std::size_t InFlight(const std::string& key) const;
  // Door entries, next and following work of `key` waiting.
  std::size_t Waiting(const std::string& key) const;
  std::size_t TotalInFlight() const;
  std::size_t TotalWaiting() const;
  // The whole in flight allowed now: `Total`, or where the latency has put it.
  std::size_t Limit() const;
  // Door entries refused because their key's queue was full.
  uint64_t Refused() const;
  const FairSharesOptions& Options() const;

 private:
  std::shared_ptr<Share::State> state_;
};

}  // namespace dms::fair

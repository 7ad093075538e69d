// Fair shares of in-flight work per key (a project, a host): each key has at most `PerKey` pieces of work under
// way, all keys together at most `Total`, and what one key cannot use is left to the others. A key's burst queues
// behind its own share; when every share is taken, the share given back goes to the next key that waits, in turn.
//
// Nobody holds a thread while waiting: an entry is called back once a share is its, from the thread that gave a
// share back (or at once, on the caller's thread). Work that enters by the door waits within its context and is
// refused at once only when its key's queue is full; work that follows admitted work (its next step, its end
// actions) is never refused and goes before the door's entries of its key.
//
// A key alone may use its whole share, so one busy project keeps its throughput; while another key has entered
// lately, each key's share shrinks to `Crowded`. Work in flight queues downstream (database backends, the cores'
// run queues) where no share can order it: fewer of one key's pieces under way there is what keeps the others'
// latency.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::bll {

// The keys that entered lately, which may be shared by several FairShares over the same keys (a project's commands
// and its driver calls), so that one project's work in either crowds the other project's.
class Activity {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A key counts for about `window` after it last entered.
  explicit Activity(std::chrono::milliseconds window = std::chrono::seconds(1), Clock now = {});
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  void Mark(const std::string& key);
  // Whether a key other than `key` entered within the window.
  bool Others(const std::string& key);

 private:
  using Time = std::chrono::steady_clock::time_point;
  Time now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }
  void pruneLocked(Time now);

  const std::chrono::steady_clock::duration window_;
  const Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Time> seen_;      // guarded by mu_: each key's latest mark
  std::deque<std::pair<Time, std::string>> marks_;  // guarded by mu_: marks in time order, a few per key and window
};

struct FairSharesOptions {
  std::size_t PerKey = 16;   // in flight per key; at least 1
  std::size_t Total = 64;    // in flight over every key; at least PerKey
  std::size_t Queue = 1024;  // door entries waiting per key, beyond which the door refuses at once
  // In flight per key while another key has entered lately; 0 (or PerKey and above): PerKey always.
  std::size_t Crowded = 0;
  // Who entered lately; with Crowded set and none given, the shares keep their own.
  std::shared_ptr<Activity> Seen{};
};

class FairShares;

// A share held: given back when released or destroyed. Move-only.
class Share {
 public:
  Share() = default;
  Share(Share&& o) noexcept : owner_(std::move(o.owner_)), key_(std::move(o.key_)) {}
  Share& operator=(Share&& o) noexcept {
    if (this != &o) {
      Release();
      owner_ = std::move(o.owner_);
      key_ = std::move(o.key_);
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
  Share(std::shared_ptr<State> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
  std::shared_ptr<State> owner_;
  std::string key_;
};

class FairShares {
 public:
  // Gets the share, or the end of the entry's context. Runs on the thread that gave the share back, or on the
  // entering thread: it must not block (hand the work to a pool).
  using Granted = std::function<void(Result<Share>)>;

  explicit FairShares(FairSharesOptions opts = {});
  FairShares(const FairShares&) = delete;
  FairShares& operator=(const FairShares&) = delete;

  // Calls `granted` exactly once, with a share of `key` or with the end of `ctx` (whichever comes first); false,
  // and `granted` is never called, when `key` already has `Queue` entries waiting at the door.
  [[nodiscard]] bool Enter(const Context& ctx, const std::string& key, Granted granted);
  // Work that follows admitted work of `key`: calls `granted` with a share once one is free, never refused.
  void Follow(const std::string& key, Granted granted);

  std::size_t InFlight(const std::string& key) const;
  std::size_t Waiting(const std::string& key) const;
  std::size_t TotalInFlight() const;
  // Door entries refused because their key's queue was full.
  uint64_t Refused() const;
  const FairSharesOptions& Options() const;

 private:
  std::shared_ptr<Share::State> state_;
};

}  // namespace dms::bll

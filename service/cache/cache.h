// An in-process cache whose entries expire. Each entry carries its own expiry; an entry past it counts as absent
// at once and is removed by the periodic sweep. Storing a key again starts a new expiry, so a caller that stores
// on every use gets a sliding expiry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/exec/exec.h"

namespace dms::cache {

using Clock = std::chrono::steady_clock;
// The cache's notion of now; tests inject their own.
using NowFunc = std::function<Clock::time_point()>;

// Calls a function every interval until destroyed: on its own named thread, or as a callback of a timer queue
// that its owner shares (no thread of its own). Once the destructor returns the function never runs again.
class Sweeper {
 public:
  Sweeper(std::string thread_name, Clock::duration interval, std::function<void()> fn);
  Sweeper(exec::TimerQueue& timers, Clock::duration interval, std::function<void()> fn);
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

 private:
  // What the queued callback holds: it may fire while the sweeper goes, and then finds stop set.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;                      // guarded by mu
    bool running = false;                   // guarded by mu: fn runs on the timer thread
    exec::TimerQueue::TimerId pending = 0;  // guarded by mu
  };
  void loop();
  static void arm(const std::shared_ptr<State>& st, exec::TimerQueue& timers, Clock::duration interval,
                  const std::function<void()>* fn);

  std::string name_;
  Clock::duration interval_;
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
  exec::TimerQueue* timers_ = nullptr;
  std::shared_ptr<State> state_;
};

struct Options {
  Clock::duration default_expiry = std::chrono::minutes(5);
  // 0: no sweep thread; expired entries then stay until DeleteExpired, a Set or a Delete replaces them.
  Clock::duration sweep_interval = std::chrono::minutes(10);
  NowFunc now;  // empty: the steady clock
  std::string sweep_thread_name = "cache-sweep";
  // When set, the sweep runs on this queue's thread (which must outlive the cache) instead of a thread of its own.
  exec::TimerQueue* sweep_timers = nullptr;
};

template <class V>
class ExpiringCache {
 public:
  explicit ExpiringCache(Options opts = {}) : opts_(std::move(opts)) {
    if (!opts_.now) opts_.now = [] { return Clock::now(); };
    if (opts_.sweep_interval > Clock::duration::zero()) {
      if (opts_.sweep_timers != nullptr) {
        sweeper_.emplace(*opts_.sweep_timers, opts_.sweep_interval, [this] { DeleteExpired(); });
      } else {
        sweeper_.emplace(opts_.sweep_thread_name, opts_.sweep_interval, [this] { DeleteExpired(); });
      }
    }
  }
  ~ExpiringCache() { sweeper_.reset(); }  // stop the sweep before the map goes
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // The value of a live entry; nullopt when missing or expired.
  std::optional<V> Get(const std::string& key) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || expired(it->second)) return std::nullopt;
    return it->second.value;
  }

  // Stores the value with the default expiry, replacing any entry of the key.
  void Set(const std::string& key, V value) { SetWithExpiry(key, std::move(value), opts_.default_expiry); }

  // A zero or negative expiry keeps the entry until it is deleted.
  void SetWithExpiry(const std::string& key, V value, Clock::duration expiry) {
    Item item{std::move(value), expiry > Clock::duration::zero() ? std::optional(opts_.now() + expiry) : std::nullopt};
    std::lock_guard<std::mutex> g(mu_);
    items_.insert_or_assign(key, std::move(item));
  }

  void Delete(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    items_.erase(key);
  }

  // Deletes the entry only while it still holds a value the predicate accepts (live or expired); true if deleted.
  bool DeleteIf(const std::string& key, const std::function<bool(const V&)>& pred) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || !pred(it->second.value)) return false;
    items_.erase(it);
    return true;
  }

  void DeleteExpired() {
    std::vector<V> gone;  // released after the lock: a value's destructor may do work of its own
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (expired(it->second)) {
          gone.push_back(std::move(it->second.value));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Entries stored, expired ones included until the sweep.
  size_t ItemCount() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

  void Flush() {
    std::unordered_map<std::string, Item> gone;
    std::lock_guard<std::mutex> g(mu_);
    gone.swap(items_);
  }

 private:
  struct Item {
    V value;
    std::optional<Clock::time_point> expires;
  };
  bool expired(const Item& item) const { return item.expires && opts_.now() >= *item.expires; }

  Options opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Item> items_;  // guarded by mu_
  std::optional<Sweeper> sweeper_;
};

}  // namespace dms::cache

// The request context passed first to everything that waits: deadline, cancellation, values and call metadata.
//
// A Context is a cheap handle (one shared pointer) to an immutable node. Deriving a context makes a child node;
// cancelling a parent cancels every child. Waits never poll: they register a callback that fires once when the
// context ends (cancel, deadline, or parent end).
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dms {

using Clock = std::chrono::steady_clock;

// Why a context ended.
enum class ContextErr { kNone, kCanceled, kDeadlineExceeded };

// "context canceled" / "context deadline exceeded" / "".
std::string_view ContextErrText(ContextErr e);

// Call metadata: lower-case keys, several values per key allowed.
using Metadata = std::multimap<std::string, std::string>;

namespace detail {
struct ContextNode;
}

// Unregisters its callback on destruction (or Release()). Move-only.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::shared_ptr<detail::ContextNode> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Release(); }
  // Removes the callback; after return it is not running and will not run.
  void Release();

 private:
  std::shared_ptr<detail::ContextNode> node_;
  uint64_t id_ = 0;
};

class Context;
// Cancels the context it came with (and its children). Safe to call many times, from any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never ends, no values, no metadata.
  Context();

  static Context Background() { return Context(); }
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // A child whose deadline the caller's own timer enforces: `expire` ends it with "context deadline exceeded",
  // `cancel` with "context canceled". Deadline() reports `deadline` (or the parent's, when earlier). For owners
  // that already run a timer, such as a connection's Asio timer, so that no shared timer is touched per request.
  struct Controlled;
  static Controlled WithDeadlineControl(const Context& parent, Clock::time_point deadline);

  // A child carrying one more value under `key` (keys are plain texts; use the constants below or your own).
  Context WithValue(std::string key, std::any value) const;
  // A child whose incoming or outgoing metadata is exactly `md`.
  Context WithIncomingMetadata(Metadata md) const;
  Context WithOutgoingMetadata(Metadata md) const;

  // The nearest value under key, or nullptr.
  const std::any* Value(std::string_view key) const;
  // The value under key when it holds a T, else nullopt.
  template <class T>
  std::optional<T> ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    if (v == nullptr) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }
  // Text values are common (trace id, user id, tag): empty when missing or not a text.
  std::string StringValue(std::string_view key) const;

  // Null when the context has no such metadata.
  const Metadata* IncomingMetadata() const;
  const Metadata* OutgoingMetadata() const;

  // The earliest deadline along the chain.
  std::optional<Clock::time_point> Deadline() const;
  bool Done() const { return Err() != ContextErr::kNone; }
  ContextErr Err() const;
  std::string_view ErrText() const { return ContextErrText(Err()); }

  // Calls `fn` once when the context ends; at once (on this thread) when it already has. For a context that can
  // never end (background and value-only chains) nothing is registered. `fn` must not block for long.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Waits on `cv` with `lock` held until `pred()` is true or the context ends. Returns pred().
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const {
    std::mutex* mu = lock.mutex();
    for (;;) {
      if (pred()) return true;
      if (Done()) return false;
      // The callback takes the waiter's mutex, so it is registered and released with the mutex unlocked; that
      // orders the notify after the waiter is parked and keeps Release from waiting on a callback that waits on us.
      lock.unlock();
      DoneRegistration reg = OnDone([mu, &cv] {
        std::lock_guard<std::mutex> g(*mu);
        cv.notify_all();
      });
      lock.lock();
      while (!pred() && !Done()) cv.wait(lock);
      lock.unlock();
      reg.Release();
      lock.lock();
    }
  }

  // Blocks until the context ends or `d` passes; returns true when the context ended.
  bool SleepFor(Clock::duration d) const;

  // Keys of the values the frame itself sets.
  static constexpr std::string_view kTraceIdKey = "dms.trace_id";
  static constexpr std::string_view kUserIdKey = "dms.user_id";
  static constexpr std::string_view kTagKey = "dms.tag";
  static constexpr std::string_view kStackKey = "dms.stack";

 private:
  explicit Context(std::shared_ptr<detail::ContextNode> n) : node_(std::move(n)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

struct Context::Controlled {
  Context ctx;
  CancelFunc cancel;
  CancelFunc expire;
};

}  // namespace dms

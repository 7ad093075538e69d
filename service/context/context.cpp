/*
 * Implements contexts as a chain of nodes, each pointing to its parent, with lookups walking from
 * the newest node to the root. Cancellation lives in a CancelState, shared by a cancelable node
 * and the value and metadata nodes derived from it. Cancel functions, timers and a parent's end
 * all meet in Fire, which sets the error once and then drains the callbacks. A cancelable child
 * registers such a callback with its parent, so an end travels down the tree on the thread that
 * fired it.
 */
#include "service/context/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include "service/exec/exec.h"

namespace dms {
namespace detail {

// One node of a context chain. Value and metadata nodes share the parent's cancellation state; only WithCancel and
// WithDeadline nodes own one.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  // Read without mu by Err but set under mu, so OnDone, which checks it under mu, either queues
  // its callback before Fire drains or sees the end and runs it itself.
  std::atomic<ContextErr> err{ContextErr::kNone};
  // Starts at 1 because 0 means "no registration" in DoneRegistration and "nothing running" in
  // running_id.
  uint64_t next_id = 1;                                               // guarded by mu
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;  // guarded by mu
  uint64_t running_id = 0;                                            // guarded by mu
  // Not cleared after the drain. One thread at most drains a state, so a Release on that thread is
  // either inside a callback or later than the one it asks about.
  std::thread::id running_thread;                                     // guarded by mu
};

// A child holds its parent strongly, while the parent reaches the child only through a weak
// pointer to its state, so no ownership cycle forms.
struct ContextNode : std::enable_shared_from_this<ContextNode> {
  std::shared_ptr<ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // null for the background chain
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;
  std::shared_ptr<const Metadata> incoming;
  std::shared_ptr<const Metadata> outgoing;
  bool has_incoming = false;
  bool has_outgoing = false;
  DoneRegistration parent_reg;  // cancels this node when the parent ends
  // 0 means no timer was set.
  uint64_t timer_id = 0;

  ~ContextNode();
};

void Fire(const std::shared_ptr<CancelState>& st, ContextErr why);

ContextNode::~ContextNode() {
  parent_reg.Release();
  if (timer_id != 0) exec::TimerQueue::Shared().Cancel(timer_id);
}

void Fire(const std::shared_ptr<CancelState>& st, ContextErr why) {
  std::unique_lock<std::mutex> lk(st->mu);
  ContextErr expected = ContextErr::kNone;
  // The first reason sticks: a cancel after an expired deadline changes nothing, and returns
  // without waiting for callbacks still running in the first caller.
  if (!st->err.compare_exchange_strong(expected, why)) return;
  // Callbacks run one at a time, outside the lock, so they may take their own locks or release other registrations.
  while (!st->callbacks.empty()) {
    // Taken out of the vector before the unlock, since a Release on another thread may erase
    // entries while fn runs.
    auto [id, fn] = std::move(st->callbacks.front());
    st->callbacks.erase(st->callbacks.begin());
    st->running_id = id;
    st->running_thread = std::this_thread::get_id();
    lk.unlock();
    try {
      fn();
    } catch (...) {
      // A throwing callback must not stop the others.
    }
    lk.lock();
    st->running_id = 0;
    st->cv.notify_all();
  }
}

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

std::string_view ContextErrText(ContextErr e) {
  switch (e) {
    case ContextErr::kCanceled:
      return "context canceled";
    case ContextErr::kDeadlineExceeded:
      return "context deadline exceeded";
    default:
      return "";
  }
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    // Our own callback goes first, which may mean waiting for it to finish; otherwise it would
    // stay registered with no handle left to remove it.
    Release();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void DoneRegistration::Release() {
  if (!node_ || id_ == 0) {
    node_.reset();
    return;
  }
  std::shared_ptr<CancelState> st = node_->cancel;
  uint64_t id = std::exchange(id_, 0);
  // This may drop the last reference to the node, whose destructor takes other locks, so it
  // happens before mu is taken; st keeps the state alive.
  node_.reset();
  if (!st) return;
  std::unique_lock<std::mutex> lk(st->mu);
  for (auto it = st->callbacks.begin(); it != st->callbacks.end(); ++it) {
    if (it->first == id) {
      st->callbacks.erase(it);
      return;
    }
  }
  // Already taken by Fire: wait until it has run, unless we are that callback.
  if (st->running_thread == std::this_thread::get_id()) return;
  // If the callback has already returned, running_id is 0 or a later id and the wait ends at once.
  st->cv.wait(lk, [&] { return st->running_id != id; });
}

Context::Context() : node_(std::make_shared<ContextNode>()) {}

namespace {

// Sharing the parent's state lets value and metadata children end with it at no cost of a
// registration.
std::shared_ptr<ContextNode> ChildOf(const std::shared_ptr<ContextNode>& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent;
  n->cancel = parent->cancel;
  n->deadline = parent->deadline;
  return n;
}

std::shared_ptr<ContextNode> CancelableChild(const Context& parent, const std::shared_ptr<ContextNode>& pnode) {
  auto n = ChildOf(pnode);
  n->cancel = std::make_shared<CancelState>();
  std::weak_ptr<CancelState> w = n->cancel;
  std::weak_ptr<CancelState> pw = pnode->cancel;
  // The parent's end propagates; the registration dies with the child.
  n->parent_reg = parent.OnDone([w, pw] {
    if (auto st = w.lock()) {
      auto pst = pw.lock();
      // The child takes over the parent's reason, so a parent's timeout reads as an exceeded
      // deadline below it too.
      ContextErr why = pst ? pst->err.load() : ContextErr::kCanceled;
      detail::Fire(st, why == ContextErr::kNone ? ContextErr::kCanceled : why);
    }
  });
  return n;
}

// The weak pointer means a stored cancel function does not keep the state alive, and does nothing
// once it is gone.
CancelFunc MakeCancel(const std::shared_ptr<ContextNode>& n) {
  std::weak_ptr<CancelState> w = n->cancel;
  return [w] {
    if (auto st = w.lock()) detail::Fire(st, ContextErr::kCanceled);
  };
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto n = CancelableChild(parent, parent.node_);
  return {Context(n), MakeCancel(n)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto n = CancelableChild(parent, parent.node_);
  // A deadline can only tighten: under a parent due in 10 s, asking for 30 s still reports 10 s.
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  if (deadline <= Clock::now()) {
    detail::Fire(n->cancel, ContextErr::kDeadlineExceeded);
  } else if (n->deadline == deadline) {
    // A request later than the parent's deadline gets no timer and relies on the parent's end
    // arriving through parent_reg.
    std::weak_ptr<CancelState> w = n->cancel;
    n->timer_id = exec::TimerQueue::Shared().At(deadline, [w] {
      if (auto st = w.lock()) detail::Fire(st, ContextErr::kDeadlineExceeded);
    });
  }
  return {Context(n), MakeCancel(n)};
}

Context::Controlled Context::WithDeadlineControl(const Context& parent, Clock::time_point deadline) {
  auto n = CancelableChild(parent, parent.node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  std::weak_ptr<CancelState> w = n->cancel;
  CancelFunc expire = [w] {
    if (auto st = w.lock()) detail::Fire(st, ContextErr::kDeadlineExceeded);
  };
  // Beyond this check nothing here watches the clock: Err stays kNone past the deadline until
  // expire or cancel is called or the parent ends.
  if (deadline <= Clock::now()) expire();
  return Controlled{Context(n), MakeCancel(n), std::move(expire)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  // A zero or negative timeout gives a context that has already ended on return.
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = ChildOf(node_);
  n->key = std::move(key);
  n->value = std::move(value);
  n->has_value = true;
  return Context(n);
}

Context Context::WithIncomingMetadata(Metadata md) const {
  auto n = ChildOf(node_);
  n->incoming = std::make_shared<const Metadata>(std::move(md));
  n->has_incoming = true;
  return Context(n);
}

Context Context::WithOutgoingMetadata(Metadata md) const {
  auto n = ChildOf(node_);
  n->outgoing = std::make_shared<const Metadata>(std::move(md));
  n->has_outgoing = true;
  return Context(n);
}

// The newest node wins, so a derived value hides an older one under the same key. The pointer is
// into the node and lives as long as some context holds that chain.
const std::any* Context::Value(std::string_view key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

std::string Context::StringValue(std::string_view key) const {
  if (auto v = ValueAs<std::string>(key)) return *v;
  return {};
}

// The search stops at the nearest node with metadata; sets from further up are hidden, not merged.
const Metadata* Context::IncomingMetadata() const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_incoming) return n->incoming.get();
  }
  return nullptr;
}

const Metadata* Context::OutgoingMetadata() const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_outgoing) return n->outgoing.get();
  }
  return nullptr;
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

ContextErr Context::Err() const {
  if (!node_->cancel) return ContextErr::kNone;
  return node_->cancel->err.load(std::memory_order_acquire);
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  const std::shared_ptr<CancelState>& st = node_->cancel;
  if (!st) return {};
  {
    std::lock_guard<std::mutex> g(st->mu);
    if (st->err.load() == ContextErr::kNone) {
      uint64_t id = st->next_id++;
      st->callbacks.emplace_back(id, std::move(fn));
      return DoneRegistration(node_, id);
    }
  }
  // Reached with mu released, so fn may itself register or release callbacks on this context.
  fn();
  return {};
}

bool Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  auto until = Clock::now() + d;
  if (Done()) return true;
  // If the context ends just now, OnDone runs the callback on this thread, and it locks mu.
  lk.unlock();
  DoneRegistration reg = OnDone([&] {
    std::lock_guard<std::mutex> g(mu);
    cv.notify_all();
  });
  // Done is checked under mu and the callback notifies under mu, so an end between check and wait
  // is not lost.
  lk.lock();
  while (!Done() && Clock::now() < until) cv.wait_until(lk, until);
  bool ended = Done();
  // Release may wait for a callback that needs mu, so mu is given up first. Releasing before
  // return matters because the callback refers to the local mu and cv.
  lk.unlock();
  reg.Release();
  return ended;
}

}  // namespace dms

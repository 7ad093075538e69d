// Reply correlators: a requesting task registers a one-reply slot under a fresh request id, sends, and waits; the
// stream's receive loop hands each reply to the slot named by its id without ever waiting.
//
// A wait either blocks its thread (Wait) or holds none (Await): the reply, the end of the caller's context or the
// end of the stream the request went down then calls the waiter back, exactly once, on the thread that brought it.
//
// Locks: a correlator's lock and a slot's lock are each held only for their own map or state, never together and
// never while a callback runs or a context registration is released.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/context/context.h"

namespace dms::model {

// How a wait on a reply slot ended.
enum class WaitEnd { kReply, kContextEnded, kClosed };

// Holds at most one reply. Offer never waits; Close wakes the waiter with kClosed.
template <class R>
class ReplySlot : public std::enable_shared_from_this<ReplySlot<R>> {
 public:
  // How an Await ended, and the reply when it came.
  using Callback = std::function<void(WaitEnd, R)>;

  explicit ReplySlot(const void* via) : via_(via) {}

  // The stream the request went down (compared by address only).
  const void* Via() const { return via_; }

  // Keeps the first reply; a later one, or one after Close, is dropped. True when kept.
  bool Offer(R reply) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (reply_ || closed_) return false;
      reply_ = std::move(reply);
    }
    cv_.notify_all();
    fire();
    return true;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    fire();
  }

  // Waits without a thread: `cb` runs once, with the reply (from Offer's thread), kContextEnded (from the thread
  // that ends `ctx`) or kClosed (from Close's), whichever comes first; a reply already there wins, and a reply or
  // close that is already there calls back at once on this thread. Use either Wait or Await on a slot, once.
  // The slot must be owned by a shared pointer (Correlator::Add makes it so).
  void Await(const Context& ctx, Callback cb) {
    {
      std::lock_guard<std::mutex> l(mu_);
      cb_ = std::move(cb);
    }
    if (fire()) return;
    // Registered with no lock held: an ended context runs the callback at once, here.
    std::weak_ptr<ReplySlot> weak = this->weak_from_this();
    DoneRegistration reg = ctx.OnDone([weak] {
      if (auto s = weak.lock()) s->fire(true);
    });
    std::unique_lock<std::mutex> l(mu_);
    if (cb_) {
      reg_ = std::move(reg);
      return;
    }
    l.unlock();
    reg.Release();  // it ended meanwhile; a callback of this registration that still runs finds nothing to do
  }

  // Waits for the reply, the end of `ctx` or Close, whichever comes first; a reply already there wins.
  WaitEnd Wait(const Context& ctx, R* out) {
    std::unique_lock<std::mutex> l(mu_);
    ctx.Wait(l, cv_, [&] { return reply_.has_value() || closed_; });
    if (reply_) {
      *out = std::move(*reply_);
      reply_.reset();
      return WaitEnd::kReply;
    }
    return closed_ ? WaitEnd::kClosed : WaitEnd::kContextEnded;
  }

 private:
  // Calls the Await callback back when the wait is over (or `ended` says the context is): true when it did.
  bool fire(bool ended = false) {
    Callback cb;
    DoneRegistration reg;
    WaitEnd how = WaitEnd::kContextEnded;
    R reply{};
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!cb_ || (!reply_ && !closed_ && !ended)) return false;
      cb = std::move(cb_);
      cb_ = nullptr;
      reg = std::move(reg_);
      if (reply_) {
        how = WaitEnd::kReply;
        reply = std::move(*reply_);
        reply_.reset();
      } else if (closed_) {
        how = WaitEnd::kClosed;
      }
    }
    // From the context's own callback this returns at once; from elsewhere it waits for that callback, which takes
    // mu_ only briefly.
    reg.Release();
    cb(how, std::move(reply));
    return true;
  }

  const void* const via_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<R> reply_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
  Callback cb_;             // guarded by mu_: the Await callback until it runs
  DoneRegistration reg_;    // guarded by mu_: the Await's hold on the caller's context
};

// A map from request id to reply slot. Its lock is held only for the map operation itself; slots are woken
// after it is released, so the receive loop never blocks here.
template <class R>
class Correlator {
 public:
  using Slot = ReplySlot<R>;

  // A new slot under `id` (an earlier one is replaced) for a request sent down `via`. Once the correlator is
  // closed the slot comes back closed.
  std::shared_ptr<Slot> Add(const std::string& id, const void* via = nullptr) {
    auto slot = std::make_shared<Slot>(via);
    bool closed;
    {
      std::lock_guard<std::mutex> l(mu_);
      closed = closed_;
      if (!closed) request_[id] = slot;
    }
    if (closed) slot->Close();
    return slot;
  }

  // Hands `reply` to the slot under reply.request(); unknown ids and second replies are dropped.
  void Result(R reply) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = request_.find(reply.request());
      if (it == request_.end()) return;
      slot = it->second;
    }
    slot->Offer(std::move(reply));
  }

  void Delete(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    request_.erase(id);
  }

  // Wakes every request that went down `via` with kClosed: that stream will carry no reply any more.
  void CloseVia(const void* via) {
    std::vector<std::shared_ptr<Slot>> hit;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& [id, slot] : request_) {
        if (slot->Via() == via) hit.push_back(slot);
      }
    }
    for (const auto& s : hit) s->Close();
  }

  // Wakes every waiting request with kClosed, now and for every slot added later.
  void Close() {
    std::vector<std::shared_ptr<Slot>> all;
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      all.reserve(request_.size());
      for (const auto& [id, slot] : request_) all.push_back(slot);
    }
    for (const auto& s : all) s->Close();
  }

  std::size_t Pending() const {
    std::lock_guard<std::mutex> l(mu_);
    return request_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> request_;  // guarded by mu_
  bool closed_ = false;                                             // guarded by mu_
};

}  // namespace dms::model

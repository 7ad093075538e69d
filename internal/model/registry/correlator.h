// Reply correlators: a requesting task registers a one-reply slot under a fresh request id, sends, and waits; the
// stream's receive loop hands each reply to the slot named by its id without ever waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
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
class ReplySlot {
 public:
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
    return true;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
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
  const void* const via_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<R> reply_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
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

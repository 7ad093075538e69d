#include "service/fair/shares.h"

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

namespace dms::fair {

struct Share::State : std::enable_shared_from_this<Share::State> {
  struct Waiter {
    FairShares::Granted granted;
    DoneRegistration reg;
    bool door = false;  // entered by the door: counts against the queue, ends with its context or the stop
  };
  struct Flow {
    std::map<uint64_t, Waiter> queue;  // by arrival
    bool inRing = false;
  };
  struct Lane {
    std::size_t inFlight = 0;
    std::size_t door = 0;    // door entries among the flows' queues
    std::size_t queued = 0;  // every entry among the flows' queues
    std::deque<FairShares::Granted> follow;
    std::unordered_map<std::string, Flow> flows;
    std::list<std::string> turn;  // flows with work waiting, in turn
    bool inRing = false;
    bool waiting() const { return queued != 0 || !follow.empty(); }
    bool idle() const { return inFlight == 0 && !waiting() && !inRing; }
  };
  // A place handed out (or a wait ended), to be called back outside the lock.
  struct Grant {
    FairShares::Granted granted;
    DoneRegistration reg;
    std::string key;
    Error err;
  };

  explicit State(FairSharesOptions o) : opts(std::move(o)) {
    opts.Total = std::max<std::size_t>(1, opts.Total);
    if (opts.Adaptive) limiter.emplace(opts.Total, *opts.Adaptive, now(), opts.Congestion);
  }

  std::chrono::steady_clock::time_point now() const { return opts.Now ? opts.Now() : std::chrono::steady_clock::now(); }
  // When a place is granted: only the latency of an adaptive whole needs it.
  std::chrono::steady_clock::time_point stamp() const {
    return limiter ? now() : std::chrono::steady_clock::time_point{};
  }
  std::size_t limitLocked() const { return limiter ? limiter->Limit() : opts.Total; }

  void ringLocked(const std::string& key, Lane& l) {
    if (l.inRing) return;
    l.inRing = true;
    ring.push_back(key);
  }

  uint64_t queueLocked(const std::string& key, Lane& l, const std::string& flow, Waiter w) {
    Flow& f = l.flows[flow];
    const uint64_t id = ++nextId;
    if (w.door) ++l.door;
    ++l.queued;
    f.queue.emplace(id, std::move(w));
    if (!f.inRing) {
      f.inRing = true;
      l.turn.push_back(flow);
    }
    ringLocked(key, l);
    return id;
  }

  // The next waiting piece of a lane: what follows first, then the flows in turn.
  Grant takeLocked(const std::string& key, Lane& l) {
    if (!l.follow.empty()) {
      Grant g{std::move(l.follow.front()), {}, key, nullptr};
      l.follow.pop_front();
      return g;
    }
    for (;;) {
      std::string name = std::move(l.turn.front());
      l.turn.pop_front();
      auto f = l.flows.find(name);
      if (f == l.flows.end() || f->second.queue.empty()) {
        if (f != l.flows.end()) l.flows.erase(f);
        continue;
      }
      auto first = f->second.queue.begin();
      Grant g{std::move(first->second.granted), std::move(first->second.reg), key, nullptr};
      if (first->second.door) --l.door;
      --l.queued;
      f->second.queue.erase(first);
      if (f->second.queue.empty()) {
        l.flows.erase(f);
      } else {
        l.turn.push_back(std::move(name));
      }
      return g;
    }
  }

  // Hands the free places to the waiting keys: each to the key with the fewest in flight, the earliest in turn
  // among equals. Called with mu held.
  void dispatchLocked(std::vector<Grant>& out) {
    while (total < limitLocked()) {
      auto best = ring.end();
      std::size_t bestInFlight = 0;
      for (auto it = ring.begin(); it != ring.end();) {
        auto lane = lanes.find(*it);
        if (lane == lanes.end() || !lane->second.waiting()) {
          if (lane != lanes.end()) {
            lane->second.inRing = false;
            if (lane->second.idle()) lanes.erase(lane);
          }
          it = ring.erase(it);
          continue;
        }
        const std::size_t n = lane->second.inFlight;
        if (best == ring.end() || n < bestInFlight) {
          best = it;
          bestInFlight = n;
        }
        ++it;
      }
      if (best == ring.end()) return;
      std::string key = std::move(*best);
      ring.erase(best);
      Lane& l = lanes[key];
      ++l.inFlight;
      ++total;
      out.push_back(takeLocked(key, l));
      if (l.waiting()) {
        ring.push_back(std::move(key));
      } else {
        l.inRing = false;
      }
    }
  }

  void run(std::vector<Grant>& grants) {
    for (Grant& g : grants) {
      // No longer waiting: the end of its context must not reach it now.
      g.reg.Release();
      if (g.err) {
        g.granted(g.err);
      } else {
        g.granted(Share(shared_from_this(), std::move(g.key), stamp()));
      }
    }
  }

  void giveBack(const std::string& key, std::chrono::steady_clock::time_point since) {
    std::vector<Grant> grants;
    const std::chrono::steady_clock::time_point end = limiter ? now() : since;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = lanes.find(key);
      if (it != lanes.end() && it->second.inFlight > 0) {
        if (limiter) (void)limiter->Sample(end - since, total, end);
        --it->second.inFlight;
        --total;
        if (it->second.idle()) lanes.erase(it);
      }
      dispatchLocked(grants);
    }
    run(grants);
  }

  // A door entry whose context ended while it waited.
  void leave(const std::string& key, const std::string& flow, uint64_t id, const Error& why) {
    FairShares::Granted granted;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = lanes.find(key);
      if (it == lanes.end()) return;
      auto f = it->second.flows.find(flow);
      if (f == it->second.flows.end()) return;
      auto w = f->second.queue.find(id);
      if (w == f->second.queue.end()) return;
      granted = std::move(w->second.granted);
      --it->second.door;
      --it->second.queued;
      // This runs inside the registration's own callback: dropping it from here returns at once.
      f->second.queue.erase(w);
      // An emptied flow leaves its turn when the turn comes; the lane leaves the ring likewise.
    }
    granted(why);
  }

  FairSharesOptions opts;
  mutable std::mutex mu;
  std::optional<AdaptiveLimit> limiter;         // guarded by mu
  std::unordered_map<std::string, Lane> lanes;  // guarded by mu: keys with work under way or waiting
  std::list<std::string> ring;                  // guarded by mu: keys that wait, in turn
  std::size_t total = 0;                        // guarded by mu
  uint64_t nextId = 0;                          // guarded by mu
  uint64_t refused = 0;                         // guarded by mu
  Error stopped;                                // guarded by mu: the stop's error, once stopped
};

void Share::Release() {
  if (!owner_) return;
  std::shared_ptr<State> owner = std::move(owner_);
  owner_ = nullptr;
  owner->giveBack(key_, since_);
}

FairShares::FairShares(FairSharesOptions opts) : state_(std::make_shared<Share::State>(std::move(opts))) {}

bool FairShares::Enter(const Context& ctx, const std::string& key, Granted granted, const std::string& flow) {
  Share::State& s = *state_;
  enum class How { kNow, kEnded, kStopped, kQueued } how = How::kQueued;
  uint64_t id = 0;
  Error stopped;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) {
      stopped = s.stopped;
      how = How::kStopped;
    } else if (s.total < s.limitLocked()) {
      // A free place means nobody waits: every place given back goes to a waiter first.
      Share::State::Lane& l = s.lanes[key];
      ++l.inFlight;
      ++s.total;
      how = How::kNow;
    } else {
      auto found = s.lanes.find(key);
      if (found != s.lanes.end() && found->second.door >= s.opts.Queue) {
        ++s.refused;
        return false;
      }
      if (ctx.Done()) {
        how = How::kEnded;
      } else {
        Share::State::Lane& l = s.lanes[key];
        id = s.queueLocked(key, l, flow, Share::State::Waiter{std::move(granted), {}, true});
      }
    }
  }
  switch (how) {
    case How::kNow:
      granted(Share(state_, key, s.stamp()));
      return true;
    case How::kEnded:
      granted(errors::Plain(std::string(ctx.ErrText())));
      return true;
    case How::kStopped:
      granted(stopped);
      return true;
    case How::kQueued:
      break;
  }
  // Registered without the lock: the callback takes it, and runs here at once when ctx has just ended.
  std::weak_ptr<Share::State> weak = state_;
  DoneRegistration reg = ctx.OnDone([weak, key, flow, id, ctx] {
    if (auto st = weak.lock()) st->leave(key, flow, id, errors::Plain(std::string(ctx.ErrText())));
  });
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.lanes.find(key);
    if (it != s.lanes.end()) {
      auto f = it->second.flows.find(flow);
      if (f != it->second.flows.end()) {
        auto w = f->second.queue.find(id);
        if (w != f->second.queue.end()) w->second.reg = std::move(reg);
      }
    }
  }
  // A waiter already granted or gone drops its registration here (reg), outside the lock.
  return true;
}

void FairShares::Next(const std::string& key, const std::string& flow, Granted granted) {
  Share::State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Share::State::Lane& l = s.lanes[key];
    if (s.total >= s.limitLocked()) {
      (void)s.queueLocked(key, l, flow, Share::State::Waiter{std::move(granted), {}, false});
      return;
    }
    ++l.inFlight;
    ++s.total;
  }
  granted(Share(state_, key, s.stamp()));
}

void FairShares::Follow(const std::string& key, Granted granted) {
  Share::State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Share::State::Lane& l = s.lanes[key];
    if (s.total >= s.limitLocked()) {
      l.follow.push_back(std::move(granted));
      s.ringLocked(key, l);
      return;
    }
    ++l.inFlight;
    ++s.total;
  }
  granted(Share(state_, key, s.stamp()));
}

void FairShares::Stop(const Error& why) {
  Share::State& s = *state_;
  std::vector<Share::State::Grant> ended;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) return;
    s.stopped = why ? why : errors::Plain("stopped");
    for (auto& [key, l] : s.lanes) {
      for (auto& [name, f] : l.flows) {
        for (auto w = f.queue.begin(); w != f.queue.end();) {
          if (!w->second.door) {
            ++w;
            continue;
          }
          ended.push_back({std::move(w->second.granted), std::move(w->second.reg), key, s.stopped});
          --l.door;
          --l.queued;
          w = f.queue.erase(w);
        }
      }
    }
  }
  s.run(ended);
}

std::size_t FairShares::InFlight(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->lanes.find(key);
  return it == state_->lanes.end() ? 0 : it->second.inFlight;
}

std::size_t FairShares::Waiting(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->lanes.find(key);
  return it == state_->lanes.end() ? 0 : it->second.queued + it->second.follow.size();
}

std::size_t FairShares::TotalInFlight() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->total;
}

std::size_t FairShares::TotalWaiting() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::size_t n = 0;
  for (const auto& [key, l] : state_->lanes) n += l.queued + l.follow.size();
  return n;
}

uint64_t FairShares::Refused() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refused;
}

std::size_t FairShares::Limit() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->limitLocked();
}

const FairSharesOptions& FairShares::Options() const { return state_->opts; }

}  // namespace dms::fair

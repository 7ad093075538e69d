#include "internal/bll/fair_shares.h"

#include <algorithm>
#include <deque>
#include <list>

namespace dms::bll {

Activity::Activity(std::chrono::milliseconds window, Clock now) : window_(window), now_(std::move(now)) {}

void Activity::pruneLocked(Time t) {
  while (!marks_.empty() && t - marks_.front().first > window_) {
    auto it = seen_.find(marks_.front().second);
    if (it != seen_.end() && it->second == marks_.front().first) seen_.erase(it);
    marks_.pop_front();
  }
}

void Activity::Mark(const std::string& key) {
  const Time t = now();
  std::lock_guard<std::mutex> lock(mu_);
  pruneLocked(t);
  auto [it, fresh] = seen_.try_emplace(key, t);
  // A key that keeps entering is marked a few times per window, not at each entry: its mark never ages out.
  if (!fresh && t - it->second < window_ / 4) return;
  it->second = t;
  marks_.emplace_back(t, key);
}

bool Activity::Others(const std::string& key) {
  const Time t = now();
  std::lock_guard<std::mutex> lock(mu_);
  pruneLocked(t);
  return seen_.size() > seen_.count(key);
}

struct Share::State : std::enable_shared_from_this<Share::State> {
  struct Waiter {
    FairShares::Granted granted;
    DoneRegistration reg;
  };
  struct Lane {
    std::size_t inFlight = 0;
    std::map<uint64_t, Waiter> door;  // by arrival
    std::deque<FairShares::Granted> follow;
    bool inRing = false;
    bool waiting() const { return !door.empty() || !follow.empty(); }
  };
  // A share handed out, to be called back outside the lock.
  struct Grant {
    FairShares::Granted granted;
    DoneRegistration reg;
    std::string key;
  };

  explicit State(FairSharesOptions o) : opts(std::move(o)) {
    opts.PerKey = std::max<std::size_t>(1, opts.PerKey);
    opts.Total = std::max(opts.Total, opts.PerKey);
    if (opts.Crowded >= opts.PerKey) opts.Crowded = 0;
    if (opts.Crowded > 0 && !opts.Seen) opts.Seen = std::make_shared<Activity>();
  }

  // The key's share now: the whole one while no other key entered lately.
  std::size_t limit(const std::string& key) const {
    if (opts.Crowded == 0 || !opts.Seen->Others(key)) return opts.PerKey;
    return opts.Crowded;
  }
  bool free(const std::string& key, const Lane& l) const { return l.inFlight < limit(key) && total < opts.Total; }

  void queueLocked(const std::string& key, Lane& l) {
    if (l.inRing) return;
    l.inRing = true;
    ring.push_back(key);
  }

  // Hands the free shares to the waiting keys: each to the key with the fewest in flight, the earliest in turn
  // among equals. Called with mu held.
  void dispatchLocked(std::vector<Grant>& out) {
    while (total < opts.Total) {
      auto best = ring.end();
      std::size_t bestInFlight = 0;
      for (auto it = ring.begin(); it != ring.end();) {
        auto lane = lanes.find(*it);
        if (lane == lanes.end() || !lane->second.waiting()) {
          if (lane != lanes.end()) {
            lane->second.inRing = false;
            if (lane->second.inFlight == 0) lanes.erase(lane);
          }
          it = ring.erase(it);
          continue;
        }
        // A key whose own share is taken is woken by its own work ending.
        const std::size_t n = lane->second.inFlight;
        if (n < limit(*it) && (best == ring.end() || n < bestInFlight)) {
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
      if (!l.follow.empty()) {
        out.push_back(Grant{std::move(l.follow.front()), {}, key});
        l.follow.pop_front();
      } else {
        auto first = l.door.begin();
        out.push_back(Grant{std::move(first->second.granted), std::move(first->second.reg), key});
        l.door.erase(first);
      }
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
      g.granted(Share(shared_from_this(), std::move(g.key)));
    }
  }

  void giveBack(const std::string& key) {
    std::vector<Grant> grants;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = lanes.find(key);
      if (it != lanes.end() && it->second.inFlight > 0) {
        --it->second.inFlight;
        --total;
        if (it->second.inFlight == 0 && !it->second.waiting() && !it->second.inRing) lanes.erase(it);
      }
      dispatchLocked(grants);
    }
    run(grants);
  }

  void leave(const std::string& key, uint64_t id, const Error& why) {
    FairShares::Granted granted;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = lanes.find(key);
      if (it == lanes.end()) return;
      auto w = it->second.door.find(id);
      if (w == it->second.door.end()) return;
      granted = std::move(w->second.granted);
      // This runs inside the registration's own callback: dropping it from here returns at once.
      it->second.door.erase(w);
    }
    granted(why);
  }

  FairSharesOptions opts;
  mutable std::mutex mu;
  std::unordered_map<std::string, Lane> lanes;  // guarded by mu: keys with work under way or waiting
  std::list<std::string> ring;                  // guarded by mu: keys that wait, in turn
  std::size_t total = 0;                        // guarded by mu
  uint64_t nextId = 0;                          // guarded by mu
  uint64_t refused = 0;                         // guarded by mu
};

void Share::Release() {
  if (!owner_) return;
  std::shared_ptr<State> owner = std::move(owner_);
  owner_ = nullptr;
  owner->giveBack(key_);
}

FairShares::FairShares(FairSharesOptions opts) : state_(std::make_shared<Share::State>(opts)) {}

bool FairShares::Enter(const Context& ctx, const std::string& key, Granted granted) {
  Share::State& s = *state_;
  enum class How { kNow, kEnded, kQueued } how = How::kQueued;
  uint64_t id = 0;
  if (s.opts.Seen) s.opts.Seen->Mark(key);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Share::State::Lane& l = s.lanes[key];
    const bool idle = l.inFlight == 0 && !l.waiting() && !l.inRing;
    if (!l.waiting() && s.free(key, l)) {
      ++l.inFlight;
      ++s.total;
      how = How::kNow;
    } else if (l.door.size() >= s.opts.Queue) {
      ++s.refused;
      return false;
    } else if (ctx.Done()) {
      if (idle) s.lanes.erase(key);
      how = How::kEnded;
    } else {
      id = ++s.nextId;
      l.door.emplace(id, Share::State::Waiter{std::move(granted), {}});
      s.queueLocked(key, l);
    }
  }
  if (how == How::kNow) {
    granted(Share(state_, key));
    return true;
  }
  if (how == How::kEnded) {
    granted(errors::Plain(std::string(ctx.ErrText())));
    return true;
  }
  // Registered without the lock: the callback takes it, and runs here at once when ctx has just ended.
  std::weak_ptr<Share::State> weak = state_;
  DoneRegistration reg = ctx.OnDone([weak, key, id, ctx] {
    if (auto st = weak.lock()) st->leave(key, id, errors::Plain(std::string(ctx.ErrText())));
  });
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.lanes.find(key);
    if (it != s.lanes.end()) {
      auto w = it->second.door.find(id);
      if (w != it->second.door.end()) w->second.reg = std::move(reg);
    }
  }
  // A waiter already granted or gone drops its registration here (reg), outside the lock.
  return true;
}

void FairShares::Follow(const std::string& key, Granted granted) {
  Share::State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Share::State::Lane& l = s.lanes[key];
    if (l.waiting() || !s.free(key, l)) {
      l.follow.push_back(std::move(granted));
      s.queueLocked(key, l);
      return;
    }
    ++l.inFlight;
    ++s.total;
  }
  granted(Share(state_, key));
}

std::size_t FairShares::InFlight(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->lanes.find(key);
  return it == state_->lanes.end() ? 0 : it->second.inFlight;
}

std::size_t FairShares::Waiting(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->lanes.find(key);
  return it == state_->lanes.end() ? 0 : it->second.door.size() + it->second.follow.size();
}

std::size_t FairShares::TotalInFlight() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->total;
}

uint64_t FairShares::Refused() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refused;
}

const FairSharesOptions& FairShares::Options() const { return state_->opts; }

}  // namespace dms::bll

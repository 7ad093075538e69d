#include "apiclient/shared_reads.h"

#include <algorithm>
#include <utility>

namespace dms::apiclient {

struct SharedReads::Flight {
  std::string key;
  std::condition_variable cv;
  std::size_t waiters = 0;  // guarded by mu_
  bool answered = false;    // guarded by mu_
  Answer answer;            // guarded by mu_
  CancelFunc cancel;        // set before the call starts
  std::shared_ptr<void> keep;
};

SharedReads::~SharedReads() {
  std::vector<CancelFunc> cancels;
  std::unique_lock<std::mutex> l(mu_);
  for (const auto& f : live_) cancels.push_back(f->cancel);
  l.unlock();
  for (const auto& c : cancels) c();
  l.lock();
  idle_.wait(l, [this] { return live_.empty(); });
  std::vector<std::shared_ptr<Flight>> drop;
  drop.swap(answered_);
  open_.clear();
  l.unlock();
}

std::optional<SharedReads::Answer> SharedReads::Do(const Context& ctx, const std::string& key, const Start& start) {
  std::vector<std::shared_ptr<Flight>> drop;  // answered calls, released here once the lock is let go
  std::unique_lock<std::mutex> l(mu_);
  drop.swap(answered_);
  if (ctx.Done()) return std::nullopt;
  std::shared_ptr<Flight> f;
  auto it = open_.find(key);
  const bool lead = it == open_.end();
  if (lead) {
    f = std::make_shared<Flight>();
    f->key = key;
    auto [callCtx, cancel] = Context::WithCancel(Context::Background());
    f->cancel = std::move(cancel);
    open_.emplace(key, f);
    live_.push_back(f);
    ++f->waiters;
    l.unlock();
    Flight* raw = f.get();
    std::shared_ptr<void> keep = start(callCtx, [this, raw](Answer a) {
      {
        std::lock_guard<std::mutex> g(mu_);
        raw->answer = std::move(a);
        raw->answered = true;
        auto o = open_.find(raw->key);
        if (o != open_.end() && o->second.get() == raw) open_.erase(o);
        auto v = std::find_if(live_.begin(), live_.end(), [raw](const auto& p) { return p.get() == raw; });
        if (v != live_.end()) {
          answered_.push_back(std::move(*v));
          live_.erase(v);
        }
        raw->cv.notify_all();
        if (live_.empty()) idle_.notify_all();
      }
    });
    l.lock();
    f->keep = std::move(keep);
  } else {
    f = it->second;
    ++f->waiters;
  }
  const bool got = ctx.Wait(l, f->cv, [&] { return f->answered; });
  --f->waiters;
  if (got) return f->answer;
  if (f->waiters == 0 && !f->answered) {
    // No one waits any longer: the call ends, and the next caller starts afresh.
    auto o = open_.find(key);
    if (o != open_.end() && o->second == f) open_.erase(o);
    const CancelFunc cancel = f->cancel;
    l.unlock();
    cancel();
  }
  return std::nullopt;
}

std::size_t SharedReads::InFlight() const {
  std::lock_guard<std::mutex> g(mu_);
  return live_.size();
}

std::size_t SharedReads::Waiting(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = open_.find(key);
  return it == open_.end() ? 0 : it->second->waiters;
}

std::size_t SharedReads::Waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t n = 0;
  for (const auto& [key, f] : open_) n += f->waiters;
  return n;
}

}  // namespace dms::apiclient

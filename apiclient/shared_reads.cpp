#include "apiclient/shared_reads.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace dms::apiclient {

struct SharedReads::Flight {
  std::string key;
  Context callCtx;
  CancelFunc cancel;
  // Callers of this call; raised only under the table's lock, so that a caller leaving last can tell, under that
  // lock, that no one joined meanwhile.
  std::atomic<std::size_t> waiters{0};
  std::atomic<bool> answered{false};  // set under `mu`, after `answer`; never unset
  std::mutex mu;
  std::condition_variable cv;
  Answer answer;               // written once under `mu` before `answered`, read-only after
  std::shared_ptr<void> keep;  // guarded by `mu`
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
  if (ctx.Done()) return std::nullopt;
  std::vector<std::shared_ptr<Flight>> drop;  // answered calls, released here once the lock is let go
  std::shared_ptr<Flight> f;
  std::shared_ptr<Flight> made;  // a new call, made with the lock let go
  bool lead = false;
  {
    std::unique_lock<std::mutex> l(mu_);
    drop.swap(answered_);
    for (;;) {
      auto it = open_.find(key);
      // A call that has answered is not joined: a new caller starts afresh.
      if (it != open_.end() && !it->second->answered.load()) {
        f = it->second;
        f->waiters.fetch_add(1);
        break;
      }
      if (made) {
        f = std::move(made);
        f->waiters.store(1);
        open_.insert_or_assign(key, f);
        live_.push_back(f);
        lead = true;
        break;
      }
      l.unlock();
      made = std::make_shared<Flight>();
      made->key = key;
      auto [callCtx, cancel] = Context::WithCancel(Context::Background());
      made->callCtx = std::move(callCtx);
      made->cancel = std::move(cancel);
      l.lock();
    }
  }
  std::shared_ptr<void> keep;
  if (lead) {
    Flight* raw = f.get();
    keep = start(raw->callCtx, [this, raw](Answer a) {
      {
        std::lock_guard<std::mutex> g(raw->mu);
        raw->answer = std::move(a);
        raw->answered.store(true);
        raw->cv.notify_all();
      }
      // The table holds the call until here, so the destructor cannot end while the call is touched.
      std::lock_guard<std::mutex> g(mu_);
      auto o = open_.find(raw->key);
      if (o != open_.end() && o->second.get() == raw) open_.erase(o);
      auto v = std::find_if(live_.begin(), live_.end(), [raw](const auto& p) { return p.get() == raw; });
      if (v != live_.end()) {
        answered_.push_back(std::move(*v));
        live_.erase(v);
      }
      if (live_.empty()) idle_.notify_all();
    });
  }
  std::unique_lock<std::mutex> fl(f->mu);
  if (lead) f->keep = std::move(keep);
  const bool got = ctx.Wait(fl, f->cv, [&] { return f->answered.load(); });
  fl.unlock();
  if (got) {
    f->waiters.fetch_sub(1);
    return f->answer;
  }
  if (f->waiters.fetch_sub(1) == 1) {
    CancelFunc cancel;
    {
      std::lock_guard<std::mutex> l(mu_);
      // No one joined since, and no answer came: the call ends, and the next caller starts afresh.
      if (f->waiters.load() == 0 && !f->answered.load()) {
        auto o = open_.find(key);
        if (o != open_.end() && o->second == f) open_.erase(o);
        cancel = f->cancel;
      }
    }
    if (cancel) cancel();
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
  return it == open_.end() ? 0 : it->second->waiters.load();
}

std::size_t SharedReads::Waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t n = 0;
  for (const auto& [key, f] : open_) n += f->waiters.load();
  return n;
}

}  // namespace dms::apiclient

#include "internal/grpc/provider/row_reads.h"

#include <utility>

#include "apiclient/api/status.h"

namespace dms::internal::provider {

const Error ErrRowReadsBusy = apiclient::api::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "server busy");

RowReads::~RowReads() {
  std::unique_lock<std::mutex> l(mu_);
  ended_cv_.wait(l, [this] { return handedOut_ == 0; });
}

std::string RowReads::keyOf(const std::string& project, const std::string& id) {
  // Length-prefixed: no project or id text can make two pairs meet.
  return std::to_string(project.size()) + ':' + project + id;
}

void RowReads::Read(const Context& ctx, const std::string& project, const std::string& id, Done done) {
  if (ctx.Done()) {
    done(errors::Plain(std::string(ctx.ErrText())));
    return;
  }
  std::string key = keyOf(project, id);
  std::shared_ptr<Flight> f;
  bool lead = false;
  uint64_t me = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::shared_ptr<Flight>& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      slot->key = key;
      auto [c, cancel] = Context::WithCancel(Context::Background());
      slot->ctx = std::move(c);
      slot->cancel = std::move(cancel);
      lead = true;
    }
    f = slot;
    me = ++next_waiter_;
    f->waiters.push_back(Waiter{me, std::move(done), {}});
  }
  // Registered without the lock: the callback takes it, and runs here at once when ctx has just ended.
  std::weak_ptr<Flight> wf = f;
  DoneRegistration reg = ctx.OnDone([this, wf, me, ctx] { leave(wf, me, errors::Plain(std::string(ctx.ErrText()))); });
  {
    std::lock_guard<std::mutex> l(mu_);
    for (Waiter& w : f->waiters) {
      if (w.id == me) {
        w.reg = std::move(reg);
        break;
      }
    }
  }
  // A waiter already answered or gone drops its registration here (reg), outside the lock.
  if (!lead) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    ++handedOut_;
  }
  const bool queued = reads_.TryGo([this, f, project, id] {
    complete(f, reader_.GetInstance(f->ctx, project, id));
    readEnded();
  });
  if (queued) return;
  complete(f, ErrRowReadsBusy);
  readEnded();
}

void RowReads::readEnded() {
  std::lock_guard<std::mutex> l(mu_);
  if (--handedOut_ == 0) ended_cv_.notify_all();
}

void RowReads::complete(const std::shared_ptr<Flight>& f, Row row) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Those who come from now on read again.
    if (auto it = flights_.find(f->key); it != flights_.end() && it->second == f) flights_.erase(it);
    waiters = std::move(f->waiters);
    f->waiters.clear();
  }
  // Released before answering: a waiter's context ending now no longer reaches it.
  for (Waiter& w : waiters) w.reg.Release();
  for (Waiter& w : waiters) w.done(row);
  f->cancel();
}

void RowReads::leave(const std::weak_ptr<Flight>& wf, uint64_t waiter, const Error& why) {
  std::shared_ptr<Flight> f = wf.lock();
  if (!f) return;
  Done done;
  bool last = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = f->waiters.begin(); it != f->waiters.end(); ++it) {
      if (it->id != waiter) continue;
      done = std::move(it->done);
      // This runs inside the registration's own callback: releasing it from here returns at once.
      f->waiters.erase(it);
      break;
    }
    if (!done) return;
    if (f->waiters.empty()) {
      // Nobody waits for this read any more: a later caller starts its own.
      if (auto it = flights_.find(f->key); it != flights_.end() && it->second == f) flights_.erase(it);
      last = true;
    }
  }
  if (last) f->cancel();
  done(Row(why));
}

std::size_t RowReads::Waiting(const std::string& project, const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = flights_.find(keyOf(project, id));
  return it == flights_.end() ? 0 : it->second->waiters.size();
}

}  // namespace dms::internal::provider

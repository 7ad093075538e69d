#include "service/sqlstore/db/pool.h"

namespace dms::sqlstore::db {

const Error ErrPoolClosed = errors::Plain("sql: database is closed");

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Reset();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

void Lease::Reset() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

void Lease::Discard() {
  if (pool_ && conn_) pool_->Forget(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

void Pool::SetMaxIdleConns(int n) {
  std::deque<ConnPtr> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    max_idle_ = n > 0 ? n : 0;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      drop.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
  }
  cv_.notify_all();
}

void Pool::SetMaxOpenConns(int n) {
  {
    std::lock_guard<std::mutex> l(mu_);
    max_open_ = n > 0 ? n : 0;
  }
  int idle;
  {
    std::lock_guard<std::mutex> l(mu_);
    idle = max_idle_;
  }
  SetMaxIdleConns(idle);
}

void Pool::SetConnMaxLifetime(std::chrono::seconds d) {
  std::lock_guard<std::mutex> l(mu_);
  max_lifetime_ = d.count() > 0 ? d : std::chrono::seconds(0);
}

bool Pool::Expired(const Conn& c) const {
  return max_lifetime_.count() > 0 && Clock::now() - c.created_at() >= max_lifetime_;
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (closed_) return ErrPoolClosed;
    if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
    while (!idle_.empty()) {
      ConnPtr c = std::move(idle_.front());
      idle_.pop_front();
      if (!Expired(*c) && c->Usable()) return Lease(this, std::move(c));
      --open_;
      l.unlock();
      c.reset();  // closes outside the lock
      l.lock();
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      ++open_;
      l.unlock();
      Result<ConnPtr> r = connect_(ctx);
      if (r.err) {
        l.lock();
        --open_;
        l.unlock();
        cv_.notify_one();
        return r.err;
      }
      return Lease(this, std::move(r.value()));
    }
    ++waiting_;
    bool ok = ctx.Wait(l, cv_, [this] { return closed_ || !idle_.empty() || max_open_ <= 0 || open_ < max_open_; });
    --waiting_;
    if (!ok) return errors::Plain(std::string(ctx.ErrText()));
  }
}

void Pool::Release(ConnPtr c) {
  std::unique_lock<std::mutex> l(mu_);
  // A waiter takes a good connection even when no idle one may be kept.
  bool keep = !closed_ && c->Usable() && !Expired(*c) &&
              (static_cast<int>(idle_.size()) < max_idle_ || waiting_ > static_cast<int>(idle_.size()));
  if (keep) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  l.unlock();
  cv_.notify_one();
  c.reset();
}

void Pool::Forget(ConnPtr c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    --open_;
  }
  cv_.notify_one();
  c.reset();  // closes outside the lock
}

void Pool::Close() {
  std::deque<ConnPtr> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  cv_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> l(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = open_ - s.idle;
  s.waiting = waiting_;
  return s;
}

}  // namespace dms::sqlstore::db

#include "service/sqlstore/db/pool.h"

#include <optional>

namespace dms::sqlstore::db {

const Error ErrPoolClosed = errors::Plain("sql: database is closed");

namespace {
// Callers of one key that may wait for a connection at once; far above any burst, only against a runaway.
constexpr std::size_t kWaitersPerKey = 1 << 20;
}  // namespace

Context WithPoolKey(const Context& ctx, std::string_view key) {
  return ctx.WithValue(std::string(kPoolKey), std::string(key));
}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Reset();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    turn_ = std::move(o.turn_);
    o.pool_ = nullptr;
  }
  return *this;
}

// The connection goes back before the place in the fair order, so that the next caller finds it idle.
void Lease::Reset() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
  turn_.Release();
}

void Lease::Discard() {
  if (pool_ && conn_) pool_->Forget(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
  turn_.Release();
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
    // Places handed out by the previous order keep it alive until they are given back.
    turns_ = max_open_ > 0 ? std::make_shared<fair::FairShares>(fair::FairSharesOptions{
                                 .Total = static_cast<std::size_t>(max_open_), .Queue = kWaitersPerKey})
                           : nullptr;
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

Result<fair::Share> Pool::waitTurn(const Context& ctx, fair::FairShares& turns) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<fair::Share>> got;  // guarded by mu
  };
  auto w = std::make_shared<Wait>();
  // Called once: with the place, the end of ctx, or the pool's close; so the wait below ends with ctx.
  const bool entered = turns.Enter(ctx, ctx.StringValue(kPoolKey), [w](Result<fair::Share> r) {
    std::lock_guard<std::mutex> g(w->mu);
    w->got.emplace(std::move(r));
    w->cv.notify_all();
  });
  if (!entered) return errors::Plain("sql: too many callers waiting for a connection");
  std::unique_lock<std::mutex> g(w->mu);
  w->cv.wait(g, [&] { return w->got.has_value(); });
  return std::move(*w->got);
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  std::shared_ptr<fair::FairShares> turns;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ErrPoolClosed;
    turns = turns_;
  }
  // A place in the fair order first: with one per connection in use, a caller that has one finds a connection idle
  // or room to open one, and waits below only for one still closing.
  fair::Share turn;
  if (turns) {
    Result<fair::Share> t = waitTurn(ctx, *turns);
    if (t.err) return t.err;
    turn = std::move(t.value());
  }
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (closed_) return ErrPoolClosed;
    if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
    while (!idle_.empty()) {
      ConnPtr c = std::move(idle_.front());
      idle_.pop_front();
      if (!Expired(*c) && c->Usable()) return Lease(this, std::move(c), std::move(turn));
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
      return Lease(this, std::move(r.value()), std::move(turn));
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
  const int waiting = waiting_ + (turns_ ? static_cast<int>(turns_->TotalWaiting()) : 0);
  bool keep = !closed_ && c->Usable() && !Expired(*c) &&
              (static_cast<int>(idle_.size()) < max_idle_ || waiting > static_cast<int>(idle_.size()));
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
  std::shared_ptr<fair::FairShares> turns;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    turns = turns_;
  }
  cv_.notify_all();
  // Callers waiting for their turn get the close at once.
  if (turns) turns->Stop(ErrPoolClosed);
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> l(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = open_ - s.idle;
  s.waiting = waiting_ + (turns_ ? static_cast<int>(turns_->TotalWaiting()) : 0);
  return s;
}

}  // namespace dms::sqlstore::db

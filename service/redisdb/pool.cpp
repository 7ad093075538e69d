#include "service/redisdb/pool.h"

#include <algorithm>
#include <thread>

namespace dms::redisdb {
namespace {

// Ten per core, and never fewer than the HTTP workers a burst keeps busy: each of them may check a token's
// blacklist at once.
constexpr int kFewestDefault = 64;
int defaultSize(int configured) {
  if (configured > 0) return configured;
  unsigned n = std::thread::hardware_concurrency();
  return std::max(10 * static_cast<int>(n == 0 ? 1 : n), kFewestDefault);
}

// An idle connection older than this is checked before it is handed out.
constexpr auto kCheckIdleAfter = std::chrono::seconds(1);

}  // namespace

Pool::Pool(std::string addr, Options opt)
    : addr_(std::move(addr)), opt_(std::move(opt)), size_(defaultSize(opt_.pool_size)) {}

Pool::~Pool() { (void)Close(); }  // ErrClosed when closed before: nothing to do

Result<Pool::Lease> Pool::Get(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return ErrClosed;
    while (!idle_.empty()) {
      ConnPtr c = std::move(idle_.back());
      idle_.pop_back();
      if (Clock::now() - c->idle_since < kCheckIdleAfter || c->Alive()) return Lease(this, std::move(c));
      --open_;  // the server closed it while idle
    }
    if (open_ < size_) {
      ++open_;
      lock.unlock();
      Result<ConnPtr> c = Conn::Dial(ctx, addr_, opt_);
      if (!c.ok()) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return c.err;
      }
      return Lease(this, std::move(c.value()));
    }
    if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
    auto [wctx, cancel] = Context::WithTimeout(ctx, opt_.read_timeout + std::chrono::seconds(1));
    bool ready = wctx.Wait(lock, cv_, [this] { return closed_ || !idle_.empty() || open_ < size_; });
    cancel();
    if (!ready) {
      if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
      return errors::Plain("redis: connection pool timeout");
    }
  }
}

void Pool::put(ConnPtr c) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || c->Broken()) {
    --open_;
    c.reset();
  } else {
    c->idle_since = Clock::now();
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

Error Pool::Close() {
  std::vector<ConnPtr> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return ErrClosed;
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
  }
  return nullptr;
}

}  // namespace dms::redisdb

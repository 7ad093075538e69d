// The connection pool: connections open on demand within MaxOpen, at most MaxIdle are kept for reuse, and none is
// reused past MaxLifetime. A caller that finds MaxOpen reached waits for a connection or for its context's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/sqlstore/db/conn.h"

namespace dms::sqlstore::db {

struct PoolStats {
  int open = 0;     // connections open (idle and in use, and being opened)
  int idle = 0;     // connections kept for reuse
  int in_use = 0;   // connections handed out
  int waiting = 0;  // callers waiting for a connection
};

class Pool;

// A connection taken from the pool; goes back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, ConnPtr c) : pool_(pool), conn_(std::move(c)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Reset(); }
  Conn* operator->() const { return conn_.get(); }
  Conn* get() const { return conn_.get(); }
  void Reset();
  // Closes the connection instead of giving it back: one whose state is not known (a transaction that may have
  // begun, or may not have ended) never serves the next caller.
  void Discard();

 private:
  Pool* pool_ = nullptr;
  ConnPtr conn_;
};

class Pool {
 public:
  using Connector = std::function<Result<ConnPtr>(const Context&)>;

  explicit Pool(Connector connect) : connect_(std::move(connect)) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // n <= 0: keep no idle connection.
  void SetMaxIdleConns(int n);
  // n <= 0: no limit. A limit below MaxIdle lowers MaxIdle to it.
  void SetMaxOpenConns(int n);
  // d <= 0: connections are never retired for their age.
  void SetConnMaxLifetime(std::chrono::seconds d);

  Result<Lease> Acquire(const Context& ctx);
  // Closes the idle connections; connections in use close when they come back. Later Acquires fail.
  void Close();
  PoolStats Stats() const;

 private:
  friend class Lease;
  void Release(ConnPtr c);
  void Forget(ConnPtr c);
  bool Expired(const Conn& c) const;  // mu_ held

  Connector connect_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ConnPtr> idle_;              // guarded by mu_
  int open_ = 0;                          // guarded by mu_
  int waiting_ = 0;                       // guarded by mu_
  int max_open_ = 0;                      // guarded by mu_
  int max_idle_ = 0;                      // guarded by mu_
  std::chrono::seconds max_lifetime_{0};  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
};

// "sql: database is closed"
extern const Error ErrPoolClosed;

}  // namespace dms::sqlstore::db

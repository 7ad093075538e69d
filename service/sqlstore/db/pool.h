// The connection pool: connections open on demand within MaxOpen, at most MaxIdle are kept for reuse, and none is
// reused past MaxLifetime. A caller that finds MaxOpen reached waits for a connection or for its context's end;
// the callers that wait are served in a fair order by their key (kPoolKey in their context: the project), so one
// project's slow statements holding what the pool gives it never keep another project's statements waiting behind
// them: a project alone may take every connection, and a connection given back goes to the waiting project with
// the fewest in use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/fair/shares.h"
#include "service/sqlstore/db/conn.h"

namespace dms::sqlstore::db {

struct PoolStats {
  int open = 0;     // connections open (idle and in use, and being opened)
  int idle = 0;     // connections kept for reuse
  int in_use = 0;   // connections handed out
  int waiting = 0;  // callers waiting for a connection
};

class Pool;

// The context value (a std::string) that names whose turn a caller waits in; none: a key of its own shared by all
// such callers.
inline constexpr std::string_view kPoolKey = "dms.db.pool_key";
// `ctx` with its pool key set to `key`.
Context WithPoolKey(const Context& ctx, std::string_view key);

// A connection taken from the pool; goes back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, ConnPtr c, fair::Share turn = {}) : pool_(pool), conn_(std::move(c)), turn_(std::move(turn)) {}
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
  fair::Share turn_;  // the place in the fair order, given back after the connection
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
  // A place in the fair order of ctx's key, or why the wait ended.
  static Result<fair::Share> waitTurn(const Context& ctx, fair::FairShares& turns);
  void Release(ConnPtr c);
  void Forget(ConnPtr c);
  bool Expired(const Conn& c) const;  // mu_ held

  Connector connect_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ConnPtr> idle_;  // guarded by mu_
  int open_ = 0;              // guarded by mu_
  int waiting_ = 0;           // guarded by mu_
  // The places of the callers in the fair order, one per connection in use; none while MaxOpen is unlimited.
  std::shared_ptr<fair::FairShares> turns_;  // guarded by mu_
  int max_open_ = 0;                         // guarded by mu_
  int max_idle_ = 0;                         // guarded by mu_
  std::chrono::seconds max_lifetime_{0};     // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// "sql: database is closed"
extern const Error ErrPoolClosed;

}  // namespace dms::sqlstore::db

// A bounded pool of connections to one node. A caller waits for a free connection or for its context's end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/redisdb/conn.h"

namespace dms::redisdb {

class Pool {
 public:
  // A connection on loan; it goes back to the pool (or is dropped when broken) when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Pool* p, ConnPtr c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        giveBack();
        pool_ = o.pool_;
        conn_ = std::move(o.conn_);
      }
      return *this;
    }
    ~Lease() { giveBack(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    void giveBack() {
      if (conn_) pool_->put(std::move(conn_));
    }
    Pool* pool_ = nullptr;
    ConnPtr conn_;
  };

  Pool(std::string addr, Options opt);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, a new one while the pool is below its size, else the next one given back. The wait ends
  // with the context, and at the latest after the read time-out and one second more.
  Result<Lease> Get(const Context& ctx);
  // Drops the idle connections; leased ones are dropped when given back. Later Gets fail with ErrClosed.
  Error Close();

  const std::string& Addr() const { return addr_; }
  int Size() const { return size_; }
  const Options& Opt() const { return opt_; }

 private:
  void put(ConnPtr c);

  const std::string addr_;
  const Options opt_;
  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnPtr> idle_;  // guarded by mu_
  int open_ = 0;               // idle, leased and being dialled; guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

}  // namespace dms::redisdb

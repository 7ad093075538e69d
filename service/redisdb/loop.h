// Commands pipelined on a connection that belongs to the caller's own I/O thread.
//
// A thread that alone runs an Asio I/O context (an HTTP I/O thread) binds itself to it with LoopScope. The
// single-node client's asynchronous commands started there go over one pipelined connection per client and
// context: written, read and answered on that same thread, so no other thread is woken for a reply. Redis answers
// in the order it was asked, so every reply belongs to the oldest caller still owed one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/redisdb/conn.h"
#include "service/redisdb/mux.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace dms::redisdb {

// Binds the calling thread to `loop` for the scope's life (null binds nothing). The thread must be the only one
// running `loop`.
class LoopScope {
 public:
  explicit LoopScope(boost::asio::io_context* loop);
  ~LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  boost::asio::io_context* prev_;
};

// The I/O context the calling thread is bound to; null when none.
boost::asio::io_context* CurrentLoop();

// One client's connections, one per I/O context it is used on. A connection is dialled (without blocking its
// thread) when the first command comes, and again after a failure; it goes with its context.
class LoopConns {
 public:
  LoopConns(std::string addr, Options opt);
  ~LoopConns();  // Close()
  LoopConns(const LoopConns&) = delete;
  LoopConns& operator=(const LoopConns&) = delete;

  // Sends one command over the connection of the context the calling thread is bound to (CurrentLoop, not null).
  // `done` runs exactly once, on that thread: with the reply, the connection's failure (every waiter of a dropped
  // connection gets it), the context's end, or ErrClosed; it runs before Do returns only when the command was never
  // sent. When the I/O context goes first, waiters still owed are dropped without a call.
  void Do(const Context& ctx, const std::vector<std::string>& args, Mux::Callback done);

  // Answers every waiter with ErrClosed (each on its own thread, later) and closes the connections; later commands
  // get ErrClosed.
  void Close();

  struct Owner;

 private:
  std::shared_ptr<Owner> owner_;
};

}  // namespace dms::redisdb

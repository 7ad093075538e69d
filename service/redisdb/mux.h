// Commands of many callers pipelined on one connection to one node, with no caller's thread waiting for a reply.
//
// Redis answers in the order it was asked, so every reply belongs to the oldest caller still owed one. Callers
// only queue their command; the mux's own thread writes what piled up in one go, reads the replies and hands them
// out. A caller whose context ends is answered at once; its reply, when it comes, is dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/redisdb/conn.h"
#include "service/redisdb/redisdb.h"

namespace dms::redisdb {

class Mux {
 public:
  using Callback = std::function<void(Result<Reply>)>;

  // Starts the mux's thread; the connection is dialled when the first command comes, and again after a failure.
  Mux(std::string addr, Options opt);
  ~Mux();  // Close()
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Sends one command. `done` runs exactly once: with the reply (error replies are replies), the connection's
  // failure (every waiter of a dropped connection gets it), the context's end, or ErrClosed. It runs on the mux's
  // thread, on the caller's (when the command was never sent) or on the thread that ends the context, so it must
  // be short and must not call back into the mux's Close.
  void Do(const Context& ctx, const std::vector<std::string>& args, Callback done);

  // Answers every waiter with ErrClosed, closes the connection and joins the thread (after a dial under way, which
  // its time-out bounds); later commands get ErrClosed. ErrClosed when closed before.
  Error Close();

  const std::string& Addr() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dms::redisdb

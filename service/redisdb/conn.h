// One blocking connection to one Redis node.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/redisdb/redisdb.h"

struct redisContext;
struct redisReply;

namespace dms::redisdb {

struct Options {
  std::string password;  // a secret: never put into error texts
  int pool_size = 0;     // per node; 0: ten per core, at least the HTTP workers
  Clock::duration dial_timeout = std::chrono::seconds(10);
  Clock::duration read_timeout = std::chrono::seconds(10);
  Clock::duration write_timeout = std::chrono::seconds(10);
};

// One command in the protocol's wire form.
std::string FormatCommand(const std::vector<std::string>& args);

// A hiredis reply as our own value.
Reply ConvertReply(const redisReply* r);

// Splits "host:port" (also "[v6]:port"). False when there is no valid port.
bool SplitAddr(const std::string& addr, std::string& host, int& port);

class Conn {
 public:
  // Connects (within the dial time-out and the context) and authenticates.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& addr, const Options& opt);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the commands in one write and reads one reply each. Error replies are replies; a transport failure or
  // the context's end is the error and breaks the connection.
  Result<std::vector<Reply>> DoAll(const Context& ctx, const std::vector<const std::vector<std::string>*>& cmds);
  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args);

  bool Broken() const { return broken_.load(); }
  // Whether an idle connection still looks usable (the peer has not closed it).
  bool Alive() const;
  const std::string& Addr() const { return addr_; }
  // Hands the connected, authenticated socket over to the caller, who closes it; the connection is unusable after.
  int TakeFd();

  Clock::time_point idle_since;

 private:
  Conn(redisContext* c, std::string addr, const Options& opt);
  Error setTimeout(Clock::duration d);
  // Writes every byte with MSG_NOSIGNAL: a peer that has gone fails the write, it never raises SIGPIPE.
  Error sendAll(const Context& ctx, std::string_view data);
  Error ioError(const Context& ctx) const;
  Error ioError(const Context& ctx, std::string why) const;

  redisContext* c_;
  std::string addr_;
  Clock::duration io_timeout_;
  Clock::duration current_timeout_{};
  std::atomic<bool> broken_{false};
};
using ConnPtr = std::unique_ptr<Conn>;

}  // namespace dms::redisdb

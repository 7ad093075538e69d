#include "service/redisdb/conn.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace dms::redisdb {
namespace {

timeval toTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) us = 1000;  // zero would mean "no time-out" to the socket
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

constexpr Clock::duration kDeadlineSlack = std::chrono::milliseconds(20);

// The time left for one socket operation: the fixed time-out, shortened by the context's deadline.
Clock::duration budget(const Context& ctx, Clock::duration fixed) {
  auto dl = ctx.Deadline();
  if (!dl) return fixed;
  return std::min(fixed, *dl - Clock::now());
}

}  // namespace

std::string FormatCommand(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* raw = nullptr;
  const int n = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n < 0 || raw == nullptr) throw std::bad_alloc();
  std::string out(raw, static_cast<size_t>(n));
  redisFreeCommand(raw);
  return out;
}

Reply ConvertReply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(ConvertReply(r->element[i]));
      break;
    default:
      out.kind = Reply::Kind::kNil;
  }
  return out;
}

bool SplitAddr(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = 0;
  for (size_t i = colon + 1; i < addr.size(); ++i) {
    if (addr[i] < '0' || addr[i] > '9') return false;
    port = port * 10 + (addr[i] - '0');
    if (port > 65535) return false;
  }
  if (host.empty()) host = "127.0.0.1";
  return port > 0;
}

Result<ConnPtr> Conn::Dial(const Context& ctx, const std::string& addr, const Options& opt) {
  if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
  std::string host;
  int port = 0;
  if (!SplitAddr(addr, host, port)) return errors::Plain("dial tcp " + addr + ": missing or invalid port");
  Clock::duration t = budget(ctx, opt.dial_timeout);
  if (t <= Clock::duration::zero()) return errors::Plain(std::string(ctx.ErrText()));
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, toTimeval(t));
  if (c == nullptr) return errors::Plain("dial tcp " + addr + ": out of memory");
  if (c->err != 0) {
    std::string text = "dial tcp " + addr + ": " + c->errstr;
    redisFree(c);
    if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
    if (auto dl = ctx.Deadline(); dl && Clock::now() >= *dl) {
      return errors::Plain(std::string(ContextErrText(ContextErr::kDeadlineExceeded)));
    }
    return errors::Plain(std::move(text));
  }
  redisEnableKeepAlive(c);
  ConnPtr conn(new Conn(c, addr, opt));
  if (!opt.password.empty()) {
    Result<Reply> r = conn->Do(ctx, std::vector<std::string>{"AUTH", opt.password});
    if (!r.ok()) return r.err;
    if (r.value().IsError()) return errors::Plain(r.value().str);
  }
  return conn;
}

Conn::Conn(redisContext* c, std::string addr, const Options& opt)
    : c_(c), addr_(std::move(addr)), io_timeout_(std::max(opt.read_timeout, opt.write_timeout)) {
  idle_since = Clock::now();
}

Conn::~Conn() {
  if (c_ != nullptr) redisFree(c_);
}

int Conn::TakeFd() {
  broken_ = true;
  redisContext* c = std::exchange(c_, nullptr);
  return c == nullptr ? -1 : redisFreeKeepFd(c);
}

Error Conn::setTimeout(Clock::duration d) {
  // Rounded up to milliseconds: a context without deadline sets the socket options once, and a socket time-out
  // taken from a deadline never fires before it.
  d = std::chrono::ceil<std::chrono::milliseconds>(d);
  if (d == current_timeout_) return nullptr;
  if (redisSetTimeout(c_, toTimeval(d)) != REDIS_OK) {
    broken_ = true;
    return errors::Plain("redis " + addr_ + ": " + c_->errstr);
  }
  current_timeout_ = d;
  return nullptr;
}

Error Conn::ioError(const Context& ctx) const { return ioError(ctx, c_->errstr); }

Error Conn::ioError(const Context& ctx, std::string why) const {
  if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
  // The socket time-out can fire a moment before the context's own timer does.
  if (auto dl = ctx.Deadline(); dl && Clock::now() >= *dl) {
    return errors::Plain(std::string(ContextErrText(ContextErr::kDeadlineExceeded)));
  }
  if (why == std::strerror(EAGAIN) || why == std::strerror(EWOULDBLOCK)) why = "i/o timeout";
  if (why.empty()) why = "connection closed";
  return errors::Plain("redis " + addr_ + ": " + why);
}

Result<std::vector<Reply>> Conn::DoAll(const Context& ctx, const std::vector<const std::vector<std::string>*>& cmds) {
  if (broken_) return errors::Plain("redis " + addr_ + ": connection is broken");
  if (ctx.Done()) return errors::Plain(std::string(ctx.ErrText()));
  Clock::duration t = budget(ctx, io_timeout_);
  if (t <= Clock::duration::zero()) return errors::Plain(std::string(ctx.ErrText()));
  // The kernel counts a socket time-out in whole ticks from a tick already under way, so one taken from the
  // deadline can end a few milliseconds before it; the context's own end shuts the socket at the deadline, and
  // the time-out only backs it, a little after.
  if (t < io_timeout_) t = std::min(t + kDeadlineSlack, io_timeout_);
  if (Error e = setTimeout(t)) return e;

  std::string out;
  for (const auto* args : cmds) out += FormatCommand(*args);

  // A cancelled context shuts the socket down so that a blocked read or write returns at once.
  int fd = c_->fd;
  DoneRegistration reg = ctx.OnDone([this, fd] {
    broken_ = true;
    ::shutdown(fd, SHUT_RDWR);
  });
  // Written here rather than by hiredis, whose plain write() on a socket shut down by the cancel, or reset by the
  // server, raises SIGPIPE; hiredis only reads.
  if (Error e = sendAll(ctx, out)) {
    reg.Release();
    broken_ = true;
    return e;
  }

  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) {
      reg.Release();
      broken_ = true;
      return ioError(ctx);
    }
    replies.push_back(ConvertReply(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  // Every reply arrived; a cancellation that came after the last one only keeps the connection out of the pool.
  reg.Release();
  return replies;
}

Error Conn::sendAll(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(c_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return ioError(ctx, n < 0 ? std::strerror(errno) : "connection closed");
  }
  return nullptr;
}

Result<Reply> Conn::Do(const Context& ctx, const std::vector<std::string>& args) {
  auto r = DoAll(ctx, {&args});
  if (!r.ok()) return r.err;
  return std::move(r.value().front());
}

bool Conn::Alive() const {
  if (broken_) return false;
  char b;
  ssize_t n = ::recv(c_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read is the healthy state; data nobody asked for or end of stream is not.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace dms::redisdb

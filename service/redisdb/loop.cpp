#include "service/redisdb/loop.h"

#include <hiredis/hiredis.h>
#include <netdb.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace dms::redisdb {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

thread_local asio::io_context* t_loop = nullptr;

Error contextError(const Context& ctx) { return errors::Plain(std::string(ctx.ErrText())); }

// A failed look-up in the resolver's own words, as a blocking dial reports it.
std::string resolveError(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found) return ::gai_strerror(EAI_NONAME);
  if (ec == asio::error::host_not_found_try_again) return ::gai_strerror(EAI_AGAIN);
  if (ec == asio::error::service_not_found) return ::gai_strerror(EAI_SERVICE);
  if (ec == asio::error::no_recovery) return ::gai_strerror(EAI_FAIL);
  return ec.message();
}

// How other threads reach a loop: through its I/O context while that lives.
struct Gate {
  explicit Gate(asio::io_context* c) : ioc(c) {}

  // Runs `f` on the loop's thread: now when called there, else later. Nothing runs once the loop has gone.
  template <class F>
  void Run(F f) {
    std::unique_lock<std::mutex> lk(mu);
    if (ioc == nullptr) return;
    if (ioc->get_executor().running_in_this_thread()) {
      lk.unlock();
      f();
      return;
    }
    asio::post(*ioc, std::move(f));
  }
  template <class F>
  void Post(F f) {
    std::lock_guard<std::mutex> g(mu);
    if (ioc != nullptr) asio::post(*ioc, [f = std::move(f), c = ioc] { f(*c); });
  }

  std::mutex mu;
  asio::io_context* ioc;  // null once the context goes; guarded by mu
};

// One caller owed a reply; answered once, on the loop's thread.
struct Waiter {
  explicit Waiter(Mux::Callback cb) : done(std::move(cb)) {}
  void finish(Result<Reply> r) {
    if (taken) return;
    taken = true;
    Mux::Callback cb = std::move(done);
    cb(std::move(r));
  }
  bool taken = false;
  Mux::Callback done;
  DoneRegistration reg;  // the caller's context; released before the waiter goes
};
using WaiterPtr = std::shared_ptr<Waiter>;

void answerAll(std::deque<WaiterPtr> ws, const Error& err) {
  for (auto& w : ws) {
    w->reg.Release();
    w->finish(err);
  }
}

class Link;

}  // namespace

struct LoopConns::Owner {
  Owner(std::string a, Options o) : id(nextID()), addr(std::move(a)), opt(std::move(o)) {}
  static uint64_t nextID() {
    static std::atomic<uint64_t> n{0};
    return ++n;
  }

  const uint64_t id;  // never reused, unlike an address
  const std::string addr;
  const Options opt;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<std::shared_ptr<Gate>> gates;  // the loops holding a connection of this client; guarded by mu
};

namespace {

// One client's connection on one loop. Everything runs on the loop's thread.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(asio::io_context& ioc, std::shared_ptr<LoopConns::Owner> owner, std::shared_ptr<Gate> gate)
      : owner_(std::move(owner)), gate_(std::move(gate)), socket_(ioc), resolver_(ioc), dial_timer_(ioc), timer_(ioc) {}
  ~Link() {
    if (reader_ != nullptr) redisReaderFree(reader_);
  }

  void Do(const Context& ctx, std::string bytes, Mux::Callback done) {
    auto w = std::make_shared<Waiter>(std::move(done));
    if (state_ == State::kClosed) return w->finish(ErrClosed);
    // The callback holds a copy of the context; releasing it (every path does, before the waiter goes) ends that.
    w->reg = ctx.OnDone([weak = std::weak_ptr<Waiter>(w), gate = gate_, ctx] {
      gate->Run([weak, ctx] {
        if (auto w = weak.lock()) w->finish(contextError(ctx));
      });
    });
    if (w->taken) return;  // ended meanwhile: never sent
    if (waiters_.empty()) progress_ = Clock::now();
    waiters_.push_back(std::move(w));
    out_.append(bytes);
    switch (state_) {
      case State::kIdle:
        dial();
        break;
      case State::kUp:
        // The write goes after the handlers already queued on this thread (the other requests read in the same
        // turn), so that their commands share it.
        if (!writing_ && !flush_posted_) {
          flush_posted_ = true;
          asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->flush_posted_ = false;
            if (self->state_ == State::kUp) self->flush(self->gen_);  // the connection may be a newer one by now
          });
        }
        break;
      default:
        break;  // sent once the connection is up
    }
  }

  // The client closes: every waiter gets ErrClosed.
  void Close() {
    std::deque<WaiterPtr> ws = stop();
    answerAll(std::move(ws), ErrClosed);
  }

  // The loop goes: nobody is left to answer.
  void Drop() {
    for (auto& w : stop()) w->reg.Release();
  }

 private:
  enum class State { kIdle, kDialling, kAuth, kUp, kClosed };

  std::deque<WaiterPtr> stop() {
    ++gen_;
    state_ = State::kClosed;
    closeSocket();
    out_.clear();
    return std::exchange(waiters_, {});
  }

  void closeSocket() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    resolver_.cancel();
    dial_timer_.cancel();
    timer_.cancel();
    writing_ = false;
  }

  std::string dialError(const std::string& why) const { return "dial tcp " + owner_->addr + ": " + why; }

  void dial() {
    state_ = State::kDialling;
    const uint64_t g = ++gen_;
    std::string host;
    int port = 0;
    if (!SplitAddr(owner_->addr, host, port)) return fail(g, errors::Plain(dialError("missing or invalid port")));
    dial_timer_.expires_after(owner_->opt.dial_timeout);
    dial_timer_.async_wait([self = shared_from_this(), g](boost::system::error_code ec) {
      if (ec || g != self->gen_ || self->state_ != State::kDialling) return;
      self->fail(g, errors::Plain(self->dialError(std::strerror(ETIMEDOUT))));
    });
    boost::system::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(host, ec);
    if (!ec) return connect(g, std::vector<tcp::endpoint>{tcp::endpoint(ip, static_cast<uint16_t>(port))});
    resolver_.async_resolve(
        host, std::to_string(port),
        [self = shared_from_this(), g](boost::system::error_code e, tcp::resolver::results_type rs) {
          if (g != self->gen_) return;
          if (e) return self->fail(g, errors::Plain(self->dialError(resolveError(e))));
          self->connect(g, std::vector<tcp::endpoint>(rs.begin(), rs.end()));
        });
  }

  void connect(uint64_t g, std::vector<tcp::endpoint> eps) {
    asio::async_connect(
        socket_, eps, [self = shared_from_this(), g](boost::system::error_code ec, const tcp::endpoint&) {
          if (g != self->gen_) return;
          if (ec) return self->fail(g, errors::Plain(self->dialError(ec.message())));
          self->dial_timer_.cancel();
          boost::system::error_code ignored;
          self->socket_.set_option(tcp::no_delay(true), ignored);
          self->socket_.set_option(asio::socket_base::keep_alive(true), ignored);
          if (self->reader_ != nullptr) redisReaderFree(self->reader_);
          self->reader_ = redisReaderCreate();
          if (self->reader_ == nullptr) return self->fail(g, self->ioError("out of memory"));
          self->progress_ = Clock::now();
          self->read(g);
          self->watch(g);
          if (self->owner_->opt.password.empty()) return self->up(g);
          // Authenticated before any command goes, as a dialled connection is.
          self->state_ = State::kAuth;
          self->auth_ = FormatCommand({"AUTH", self->owner_->opt.password});
          asio::async_write(self->socket_, asio::buffer(self->auth_), [self, g](boost::system::error_code e, size_t) {
            if (e && g == self->gen_) self->fail(g, self->ioError(e));
          });
        });
  }

  void up(uint64_t g) {
    state_ = State::kUp;
    auth_.clear();
    flush(g);
  }

  // One write for everything that piled up since the last.
  void flush(uint64_t g) {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    sending_.clear();
    sending_.swap(out_);
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = shared_from_this(), g](boost::system::error_code ec, size_t) {
                        if (g != self->gen_) return;
                        self->writing_ = false;
                        if (ec) return self->fail(g, self->ioError(ec));
                        self->flush(g);
                      });
  }

  void read(uint64_t g) {
    socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this(), g](boost::system::error_code ec, size_t n) {
      if (g != self->gen_) return;
      if (ec)
        return self->fail(g,
                          ec == asio::error::eof ? self->ioError("Server closed the connection") : self->ioError(ec));
      self->onData(g, n);
    });
  }

  void onData(uint64_t g, size_t n) {
    if (redisReaderFeed(reader_, buf_.data(), n) != REDIS_OK) return fail(g, ioError(reader_->errstr));
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return fail(g, ioError(reader_->errstr));
      if (raw == nullptr) break;
      Reply rep = ConvertReply(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      if (state_ == State::kAuth) {
        if (rep.IsError()) return fail(g, errors::Plain(rep.str));
        up(g);
        continue;
      }
      // A reply nobody asked for: the pairing is lost, so nothing on this connection can be trusted.
      if (waiters_.empty()) return fail(g, ioError("reply without a command"));
      WaiterPtr w = std::move(waiters_.front());
      waiters_.pop_front();
      progress_ = Clock::now();
      w->reg.Release();
      w->finish(std::move(rep));
      if (g != gen_) return;  // the callback ended this connection
    }
    read(g);
  }

  // A reply overdue by the read time-out fails the connection, as a blocking read would.
  void watch(uint64_t g) {
    timer_.expires_after(std::min<Clock::duration>(owner_->opt.read_timeout, std::chrono::seconds(1)));
    timer_.async_wait([self = shared_from_this(), g](boost::system::error_code ec) {
      if (ec || g != self->gen_) return;
      if (!self->waiters_.empty() && Clock::now() - self->progress_ >= self->owner_->opt.read_timeout) {
        return self->fail(g, self->ioError("i/o timeout"));
      }
      self->watch(g);
    });
  }

  Error ioError(const std::string& why) const { return errors::Plain("redis " + owner_->addr + ": " + why); }
  Error ioError(const boost::system::error_code& ec) const { return ioError(ec.message()); }

  // The connection is lost: every waiter gets the failure; the next command dials again.
  void fail(uint64_t g, const Error& err) {
    if (g != gen_ || state_ == State::kClosed || state_ == State::kIdle) return;
    ++gen_;
    state_ = State::kIdle;
    closeSocket();
    out_.clear();
    answerAll(std::exchange(waiters_, {}), err);
  }

  const std::shared_ptr<LoopConns::Owner> owner_;
  const std::shared_ptr<Gate> gate_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  asio::steady_timer dial_timer_;
  asio::steady_timer timer_;
  redisReader* reader_ = nullptr;
  std::array<char, 16 << 10> buf_{};
  State state_ = State::kIdle;
  uint64_t gen_ = 0;  // connection generation: completions of an older one do nothing
  bool writing_ = false;
  bool flush_posted_ = false;      // a flush waits behind this turn's handlers
  std::string out_;                // bytes not yet handed to the socket
  std::string sending_;            // bytes of the write under way
  std::string auth_;               // the AUTH command while it is written
  std::deque<WaiterPtr> waiters_;  // in the order of their bytes in the stream
  Clock::time_point progress_;     // the last reply, or when the first waiter of an empty queue came
};

// The connections of every client on one I/O context; they go with it.
class LoopService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopService(asio::execution_context& ctx)
      : service(ctx),
        ioc(static_cast<asio::io_context&>(ctx)),
        gate(std::make_shared<Gate>(&ioc)),
        warm_socket_(ioc),
        warm_resolver_(ioc),
        warm_timer_(ioc) {}

  void shutdown() override {
    {
      std::lock_guard<std::mutex> g(gate->mu);
      gate->ioc = nullptr;
    }
    auto all = std::exchange(links, {});
    for (auto& [id, l] : all) l->Drop();
  }

  asio::io_context& ioc;
  const std::shared_ptr<Gate> gate;
  std::unordered_map<uint64_t, std::shared_ptr<Link>> links;  // by client; the loop's thread only

 private:
  // Made before this service is registered, so that the services the links use are shut down after it.
  tcp::socket warm_socket_;
  tcp::resolver warm_resolver_;
  asio::steady_timer warm_timer_;
};

}  // namespace

LoopScope::LoopScope(asio::io_context* loop) : prev_(t_loop) {
  if (loop != nullptr) t_loop = loop;
}

LoopScope::~LoopScope() { t_loop = prev_; }

asio::io_context* CurrentLoop() { return t_loop; }

LoopConns::LoopConns(std::string addr, Options opt)
    : owner_(std::make_shared<Owner>(std::move(addr), std::move(opt))) {}

LoopConns::~LoopConns() { Close(); }

void LoopConns::Do(const Context& ctx, const std::vector<std::string>& args, Mux::Callback done) {
  asio::io_context* loop = t_loop;
  if (loop == nullptr) return done(errors::Plain("redis: no I/O loop on this thread"));
  if (ctx.Done()) return done(contextError(ctx));
  if (owner_->closed.load()) return done(ErrClosed);
  auto& svc = asio::use_service<LoopService>(*loop);
  auto& link = svc.links[owner_->id];
  if (!link) {
    {
      std::lock_guard<std::mutex> g(owner_->mu);
      if (owner_->closed.load()) {
        svc.links.erase(owner_->id);
        return done(ErrClosed);
      }
      owner_->gates.push_back(svc.gate);
    }
    link = std::make_shared<Link>(*loop, owner_, svc.gate);
  }
  std::shared_ptr<Link> l = link;  // the map may change under the callbacks
  l->Do(ctx, FormatCommand(args), std::move(done));
}

void LoopConns::Close() {
  if (owner_->closed.exchange(true)) return;
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard<std::mutex> g(owner_->mu);
    gates.swap(owner_->gates);
  }
  for (auto& gate : gates) {
    gate->Post([id = owner_->id](asio::io_context& ioc) {
      auto& svc = asio::use_service<LoopService>(ioc);
      auto it = svc.links.find(id);
      if (it == svc.links.end()) return;
      std::shared_ptr<Link> l = std::move(it->second);
      svc.links.erase(it);
      l->Close();
    });
  }
}

}  // namespace dms::redisdb

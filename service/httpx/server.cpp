#include "service/httpx/server.h"

#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/exec/exec.h"
#include "service/fair/shares.h"
#include "service/httpx/engine.h"
#include "service/logger/logger.h"
#include "service/util/netx/netx.h"

namespace dms::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session;

std::string bracketHost(const std::string& host) {
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler r, std::shared_ptr<const Engine> e)
      : opts(std::move(o)), root(std::move(r)), engine(std::move(e)) {}

  void doAccept();
  void onAccept(boost::system::error_code ec, tcp::socket socket);
  // False when the server, or the session's client address, already has as many connections as it takes. At the
  // server's cap a session with no request under way makes room (see roomMaker): it comes back in `evict`, to be
  // closed. With none such, the oldest request of the key (project, or address without one) that holds the most
  // connections with requests under way gives way: it comes back in `busy`, to be answered "server busy" and
  // closed.
  bool track(Session* s, const std::shared_ptr<Session>& sp, std::shared_ptr<Session>& evict,
             std::shared_ptr<Session>& busy);
  // Under mu, at the cap: the connection with no request under way that makes room for a new one; none when every
  // connection has one.
  Session* roomMaker();
  // A request of `key` is under way on the session, or none is.
  void hold(Session* s, const std::string& key);
  void unhold(Session* s);
  void untrack(Session* s);
  // An eviction that found a request under way: the session counts again.
  void spare(Session* s);
  // Takes `n` more bytes of the budget for request bodies for the body `s` is reading. When they do not fit,
  // bodies slower than it (fewer bytes a second since their reading began) are picked to give way, their bytes counted
  // as free at once; they come back in `yield`, to be told. False when even that leaves no room.
  bool growBody(Session* s, uint64_t n, std::vector<std::shared_ptr<Session>>& yield);
  void releaseBody(uint64_t n);
  // A session picked to give way has let its bytes go, or has kept them (its body was in): it counts again.
  void unyield(Session* s);
  // After a request with a large body, from any I/O thread: the memory freed since goes back to the system.
  void wantTrim();

  ServerOptions opts;
  std::weak_ptr<Impl> self;              // for work that may end after the server (see dispatch)
  Handler root;                          // when there is no engine
  std::shared_ptr<const Engine> engine;  // routes are resolved before the thread is chosen

  // Declared before the I/O context: sessions destroyed with its queued handlers still deregister here.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  std::unordered_map<std::string, size_t> per_address;            // guarded by mu: connections by client address
  std::unordered_map<std::string, size_t> holding;                // guarded by mu: connections with a request, by key
  size_t evicting = 0;    // guarded by mu: sessions picked to make room, still in `sessions` until they go
  uint64_t yielding = 0;  // guarded by mu: body bytes of sessions picked to give way, not yet given back
  bool started = false;   // guarded by mu
  bool stopped = false;   // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> body_bytes{0};
  uint16_t port = 0;

  // The I/O context of the next connection: each I/O thread runs one of its own, so a connection's handlers run on
  // one thread and what it hands over to that thread (a Redis reply) needs no wake-up.
  asio::io_context& nextLoop();

  std::unique_ptr<exec::WorkerPool> pool;
  // The workers' places, in a fair order by key: a key alone takes every worker.
  std::unique_ptr<fair::FairShares> workers;
  asio::io_context ioc{1};                                    // the first I/O thread's; also the acceptor's
  std::vector<std::unique_ptr<asio::io_context>> more_loops;  // the other I/O threads'
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  size_t next_loop = 0;  // the acceptor's thread only
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  asio::steady_timer trim_timer{ioc};  // the acceptor's thread only, as the two below
  bool trim_armed = false;
  Clock::time_point last_trim{};
  netx::AcceptTrouble accept_trouble;  // the acceptor's thread only
  std::vector<exec::Thread> io_threads;
};

namespace {

bool bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

// A fixed answer for refusals made before any handler runs.
std::shared_ptr<Response> plainAnswer(http::status status, unsigned version, std::string text) {
  auto res = std::make_shared<Response>(status, version);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->body() = std::move(text);
  res->keep_alive(false);
  res->prepare_payload();
  return res;
}

// What keeps a request head from being served as it stands: the status and text to refuse it with, or none.
std::optional<std::pair<http::status, const char*>> framingFault(const http::request_header<>& h) {
  // Host names the resource's authority: an HTTP/1.1 request must carry it (an HTTP/1.0 one may leave it out), and
  // no request may carry two.
  const size_t hosts = h.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return std::pair{http::status::bad_request, "bad request"};
  // Transfer codings: the body's length is known only when chunked comes last, once, and HTTP/1.0 has none at
  // all. Chunked is the only coding done here: a body under any other would reach its handler still coded.
  bool coded = false;
  bool chunked_last = false;
  int chunked = 0;
  bool other = false;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    coded = true;
    std::string_view rest(f.value().data(), f.value().size());
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;
      chunked_last = beast::iequals(coding, "chunked");
      if (chunked_last) {
        ++chunked;
      } else {
        other = true;
      }
    }
  }
  if (!coded) return std::nullopt;
  if (h.version() < 11 || !chunked_last || chunked != 1) return std::pair{http::status::bad_request, "bad request"};
  if (other) return std::pair{http::status::not_implemented, "not implemented"};
  return std::nullopt;
}

// How long a refused connection is still read (and the bytes dropped) so that its client sees the answer
// instead of a reset.
constexpr auto kLinger = std::chrono::seconds(3);

// One connection. A request runs in one pass when its head carries no body; otherwise the route's middlewares
// first run on the head alone (the head pass), and only when none of them answers is room for the body taken
// from the server's budget and the body read. Everything below runs on the connection's I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* srv)
      : socket_(std::move(socket)),
        loop_(&static_cast<asio::io_context&>(asio::query(socket_.get_executor(), asio::execution::context))),
        timer_(socket_.get_executor()),
        srv_(srv),
        peer_(peerOf(socket_)),
        remote_addr_(peerText(peer_)),
        address_(peer_ ? peer_->address().to_string() : std::string()) {}
  ~Session() {
    releaseBody();
    srv_->untrack(this);
  }

  void Start() {
    guard([&] { doRead(); });
  }
  tcp::socket::executor_type Executor() { return socket_.get_executor(); }
  // The client's address without the port; empty when the socket has no peer.
  const std::string& Address() const { return address_; }
  // The deadline (steady clock ticks) of a head this connection waits for with no request of its own under way;
  // 0 when there is none. Read by the acceptor.
  Clock::rep HeadDue() const { return head_wait_.load(std::memory_order_relaxed); }
  // Since when (steady clock ticks) the connection has been idle between requests; 0 when it is not.
  Clock::rep IdleSince() const { return idle_since_.load(std::memory_order_relaxed); }
  // Since when (steady clock ticks) the body under way has been read, and how many of its bytes it holds; 0 when
  // none is read.
  Clock::rep BodySince() const { return body_since_.load(std::memory_order_relaxed); }
  uint64_t BodyHeld() const { return body_held_.load(std::memory_order_relaxed); }
  // Since when (steady clock ticks) the connection has been refused: its answer goes out or has gone, and it only
  // lingers for its client to read it; 0 when it is not.
  Clock::rep RefusedSince() const { return refused_since_.load(std::memory_order_relaxed); }
  bool picked = false;                // guarded by the server's mu: chosen to make room
  std::string hold_key;               // guarded by the server's mu: the key of the request under way, if any
  Clock::rep hold_since = 0;          // guarded by the server's mu: since when
  std::atomic<bool> yielding{false};  // set under the server's mu: chosen to give its body's room back
  uint64_t yield_bytes = 0;           // guarded by the server's mu: what it counts for while yielding

  // From the acceptor: this connection makes room for a new one, unless a request of its own has begun meanwhile.
  // A refused one goes once its answer is out.
  void Evict() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->guard([&] {
        if (self->closed_) return;
        if (self->refused_since_.load(std::memory_order_relaxed) != 0) {
          if (!self->lingering_) {
            self->evicted_ = true;
            return;
          }
          return self->close();
        }
        if (!self->waitingForHead() && !self->idle()) return self->srv_->spare(self.get());
        self->close();
      });
    });
  }
  // From the acceptor at the connection cap: the request under way is answered "server busy" and the connection
  // closed, its handler's answer dropped; unless it has ended meanwhile.
  void MakeWay() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->guard([&] {
        if (self->closed_ || !self->busy_ || self->dropped_) return self->srv_->spare(self.get());
        self->dropped_ = true;
        self->srv_->unhold(self.get());
        self->refuse(plainAnswer(http::status::service_unavailable, 11, "server busy"));
      });
    });
  }
  // The key a request counts under: its project, or its client's address when it names none.
  std::string KeyOf(const Request& req) const {
    const auto project = req["x-request-project"];
    if (!project.empty()) return "project " + std::string(project);
    return "address " + Address();
  }

  // From another connection short of body budget: the body under way ends with 408, unless it is in by now.
  void GiveWay() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->guard([&] {
        if (self->closed_) return;
        if (!self->body_reading_) return self->srv_->unyield(self.get());
        self->endBody();
      });
    });
  }
  // Over the connection limit: a 503, then closed.
  void Refuse() {
    guard([&] { refuse(plainAnswer(http::status::service_unavailable, 11, "too many connections")); });
  }

  // From any thread: close an idle connection now, a busy one after its answer; `force` closes it anyway.
  void Stop(bool force) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), force] {
      self->guard([&] {
        if (force || self->idle()) {
          self->close();
        } else {
          self->close_after_ = true;
        }
      });
    });
  }

 private:
  // Every completion handler runs through here: nothing a request does may end the process.
  template <class F>
  void guard(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      logger::Errorf("http connection fault: %s", e.what());
      close();
    } catch (...) {
      logger::Errorf("http connection fault");
      close();
    }
  }

  // No request of this connection is under way, and none has begun to arrive.
  bool idle() {
    if (busy_ || writing_ || head_held_ || lingering_ || have_request_) return false;
    if (buf_.size() != 0 || (parser_ && parser_->got_some())) return false;
    beast::error_code ec;
    return socket_.available(ec) == 0 || ec;
  }

  // One timer serves both deadlines: the read or write under way (io_due_) and the running request's (req_due_).
  // Deadlines only move later in steady use, so the timer is left armed at an earlier time and, when it fires,
  // re-armed for what is still ahead: a request costs no timer system call and no cancelled wait.
  void arm(std::chrono::steady_clock::duration d) {
    if (d.count() <= 0) return;
    io_due_ = Clock::now() + d;
    wakeAt(io_due_);
  }
  void arm() { arm(srv_->opts.read_timeout); }
  void disarm() { io_due_ = Clock::time_point::max(); }
  // Idle between requests, waiting for the next one's first bytes. The wait counts from when the last answer went
  // out, not from when its write completed: with several loops a completion can run after a later connection's,
  // and the order of making room must be the one the clients saw.
  void armIdle() {
    const Clock::rep since = answered_at_ != 0 ? answered_at_ : Clock::now().time_since_epoch().count();
    idle_since_.store(since, std::memory_order_relaxed);
    arm(srv_->opts.idle_timeout);
  }
  // While a read is under way and nothing else is: the head's deadline once its first bytes are in (the
  // connection then waits for its head alone), else the idle one.
  void armRead() {
    if (head_due_ == Clock::time_point::max()) return armIdle();
    io_due_ = head_due_;
    head_wait_.store(head_due_.time_since_epoch().count(), std::memory_order_relaxed);
    wakeAt(io_due_);
  }
  bool waitingForHead() const { return !closed_ && head_due_ != Clock::time_point::max() && !busy_ && !writing_; }

  void wakeAt(Clock::time_point due) {
    if (closed_ || (wait_pending_ && wake_at_ <= due)) return;
    wake_at_ = due;
    timer_.expires_at(due);  // a pending wait ends with operation_aborted and is superseded below
    const uint64_t gen = ++timer_gen_;
    wait_pending_ = true;
    timer_.async_wait(
        [self = shared_from_this(), gen](beast::error_code ec) { self->guard([&] { self->onTimer(ec, gen); }); });
  }

  void onTimer(beast::error_code ec, uint64_t gen) {
    if (gen != timer_gen_) return;  // superseded by an earlier expiry
    wait_pending_ = false;
    if (ec || closed_) return;
    const auto now = Clock::now();
    if (req_due_ <= now) {
      req_due_ = Clock::time_point::max();
      if (expire_) expire_();
    }
    if (io_due_ <= now) {
      io_due_ = Clock::time_point::max();
      // Its answer has had its time to be read, whatever a handler it gave way for still does.
      if (lingering_) return close();
      if (body_reading_) {
        checkBody(now);
        if (closed_) return;
      } else if (!busy_ && !body_end_) {
        return close();
      }
    }
    const auto next = std::min(req_due_, io_due_);
    if (next != Clock::time_point::max()) wakeAt(next);
  }

  void doRead() {
    if (closed_ || read_closed_) return;
    parser_.emplace();
    parser_->body_limit(srv_->opts.body_limit);
    parser_->header_limit(srv_->opts.header_limit);
    reading_ = true;
    if (buf_.size() != 0 || !served_) return readHead();
    // Idle between requests: the head's own deadline starts with its first bytes.
    if (!busy_ && !writing_) armIdle();
    socket_.async_read_some(buf_.prepare(beast::read_size_or_throw(buf_, kFirstRead)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->guard([&] { self->onFirstBytes(ec, n); });
                            });
  }

  void onFirstBytes(beast::error_code ec, size_t n) {
    idle_since_.store(0, std::memory_order_relaxed);
    if (ec) {
      reading_ = false;
      return onReadError(ec == asio::error::eof ? beast::error_code(http::error::end_of_stream) : ec);
    }
    if (closed_) return;
    buf_.commit(n);
    head_due_ = Clock::now() + srv_->opts.head_timeout;
    // A head mostly comes whole in its first bytes: parsed here, it needs no read operation of its own.
    if (!parseHead()) readHead(true);
  }

  // Reads the rest of a head; its deadline runs from its first bytes (set by the caller when they came earlier).
  // What is in the buffer already is parsed first, unless the caller has just done so.
  void readHead(bool parsed = false) {
    if (head_due_ == Clock::time_point::max()) head_due_ = Clock::now() + srv_->opts.head_timeout;
    if (!busy_ && !writing_) armRead();
    if (!parsed && buf_.size() != 0 && parseHead()) return;
    readMoreHead();
  }
  void readMoreHead() {
    socket_.async_read_some(buf_.prepare(beast::read_size_or_throw(buf_, kFirstRead)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->guard([&] { self->onHeadBytes(ec, n); });
                            });
  }
  void onHeadBytes(beast::error_code ec, size_t n) {
    if (ec) {
      if (ec == asio::error::eof) {
        ec = parser_->got_some() ? beast::error_code(http::error::partial_message)
                                 : beast::error_code(http::error::end_of_stream);
      }
      return onHeader(ec);
    }
    if (closed_) return;
    buf_.commit(n);
    if (!parseHead()) readMoreHead();
  }
  // Parses what has come of the head; true once it is whole or found wrong, and handed to onHeader.
  bool parseHead() {
    beast::error_code ec;
    buf_.consume(parser_->put(buf_.data(), ec));
    if (ec == http::error::need_more || (!ec && !parser_->is_header_done())) {
      if (!headEnded()) return false;
      // The head has ended and the parser still looks ahead for more: "GET / \r\n\r\n" has no version, and
      // would wait so until the head's deadline.
      ec = http::error::bad_version;
    }
    onHeader(ec);
    return true;
  }
  // The buffer holds the empty line that ends a head.
  bool headEnded() const {
    const auto data = buf_.data();
    const std::string_view seen(static_cast<const char*>(data.data()),
                                std::min<size_t>(data.size(), srv_->opts.header_limit));
    return seen.find("\r\n\r\n") != std::string_view::npos;
  }

  void onHeader(beast::error_code ec) {
    reading_ = false;
    head_due_ = Clock::time_point::max();
    head_wait_.store(0, std::memory_order_relaxed);
    if (ec) return onReadError(ec);
    if (busy_ || writing_) {
      // Answer in order: hold it until the current answer is out, still watching for the client to leave.
      head_held_ = true;
      watchEnd();
      return;
    }
    startRequest();
  }

  // While a pipelined head waits its turn: what the client sends behind it is kept (up to a bound) and an end of
  // input or a reset is seen, which ends the request under way as it would without the pipelined one.
  void watchEnd() {
    if (closed_ || watching_ || buf_.size() >= kFirstRead) return;
    watching_ = true;
    socket_.async_read_some(
        buf_.prepare(kFirstRead - buf_.size()),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->guard([&] { self->onWatched(ec, n); }); });
  }
  void onWatched(beast::error_code ec, size_t n) {
    watching_ = false;
    if (closed_) return;
    buf_.commit(n);
    if (ec && ec != asio::error::operation_aborted) {
      return onReadError(ec == asio::error::eof ? beast::error_code(http::error::end_of_stream) : ec);
    }
    if (start_held_) {
      start_held_ = false;
      startRequest();
      return;
    }
    if (head_held_) watchEnd();
  }
  // The held head's turn has come.
  void startHeld() {
    head_held_ = false;
    if (!watching_) return startRequest();
    // The watch must end first: two reads of one socket at once would split its bytes.
    start_held_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  void startRequest() {
    have_request_ = true;
    served_ = true;
    if (const auto fault = framingFault(parser_->get())) {
      return refuse(plainAnswer(fault->first, parser_->get().version(), fault->second));
    }
    if (parser_->is_done()) {
      auto c = newCtx(parser_->release());
      dispatch(std::move(c));
      return;
    }
    const auto length = parser_->content_length();
    if (length && *length > srv_->opts.body_limit) {
      return refuse(plainAnswer(http::status::payload_too_large, parser_->get().version(), "request too large"));
    }
    auto c = newCtx(Request(parser_->get().base()));
    c->BeginHeadPass();
    dispatch(std::move(c));
  }

  // The head pass is over and nothing answered: read the body, each part taking its room as it comes.
  void onAdmitted(std::shared_ptr<Ctx> c) {
    const auto now = Clock::now();
    body_reading_ = true;
    body_start_ = body_progress_ = now;
    body_in_ = 0;
    body_due_ = srv_->opts.read_timeout.count() > 0 ? now + srv_->opts.read_timeout : Clock::time_point::max();
    body_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    io_due_ = std::min(body_due_, now + kBodyCheck);
    wakeAt(io_due_);
    if (beast::iequals(c->Req()[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      writing_ = true;
      body_op_ = true;
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this(), c](beast::error_code ec, size_t) {
        self->guard([&] {
          self->writing_ = false;
          self->body_op_ = false;
          if (self->closed_) return;
          if (self->body_end_) return self->refuse(std::move(self->body_end_));
          if (ec) return self->onBodyPart(ec, 0, c);
          self->readBody(c);
        });
      });
      return;
    }
    readBody(c);
  }

  void readBody(const std::shared_ptr<Ctx>& c) {
    body_op_ = true;
    http::async_read_some(socket_, buf_, *parser_, [self = shared_from_this(), c](beast::error_code ec, size_t n) {
      self->guard([&] { self->onBodyPart(ec, n, c); });
    });
  }

  void onBodyPart(beast::error_code ec, size_t n, const std::shared_ptr<Ctx>& c) {
    body_op_ = false;
    if (closed_) return;
    if (body_end_) return refuse(std::move(body_end_));
    if (ec) {
      bodyOver();
      releaseBody();
      cancelRequest();
      have_request_ = false;
      return onReadError(ec);
    }
    if (n != 0) {
      body_progress_ = Clock::now();
      body_in_ += n;
    }
    const uint64_t have = parser_->get().body().size();
    if (have > body_reserved_) {
      std::vector<std::shared_ptr<Session>> yield;
      const bool fits = srv_->growBody(this, have - body_reserved_, yield);
      for (auto& y : yield) y->GiveWay();
      if (!fits) {
        bodyOver();
        return refuse(plainAnswer(http::status::service_unavailable, c->Req().version(), "server busy"));
      }
      body_reserved_ = have;
      body_held_.store(have, std::memory_order_relaxed);
    }
    if (!parser_->is_done()) return readBody(c);
    bodyOver();
    c->EndHeadPass(std::move(parser_->get().body()));
    parser_.reset();
    dispatch(c);
  }

  void bodyOver() {
    body_reading_ = false;
    body_since_.store(0, std::memory_order_relaxed);
  }

  // The body under way has been too slow, or gives way: 408, once no read of it is under way.
  void endBody() {
    bodyOver();
    auto res = plainAnswer(http::status::request_timeout, 11, "request timeout");
    if (!body_op_) return refuse(std::move(res));
    body_end_ = std::move(res);
    // The cancelled read always completes, and its completion sends the 408. Until then no read deadline is due: a
    // body check that comes first would otherwise take the connection for an idle one and close it unanswered.
    disarm();
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  // On the timer while a body is read: it must keep coming, at the least rate once its grace is over, and be in
  // by its deadline.
  void checkBody(Clock::time_point now) {
    const auto& o = srv_->opts;
    const auto spent = now - body_start_;
    const bool timed = o.body_timeout.count() > 0;
    const bool slow = timed && o.min_body_rate != 0 && spent >= o.body_timeout &&
                      static_cast<double>(body_in_) <
                          static_cast<double>(o.min_body_rate) * std::chrono::duration<double>(spent).count();
    if (now >= body_due_ || (timed && now - body_progress_ >= o.body_timeout) || slow) return endBody();
    io_due_ = std::min(body_due_, now + kBodyCheck);
  }

  // Each request's context is a root of its own: nothing server-wide is locked per request. The deadline is this
  // connection's timer on its thread; the server's stop ends running requests by closing their connections.
  std::shared_ptr<Ctx> newCtx(Request req) {
    std::shared_ptr<Ctx> c = makeCtx(std::move(req));
    c->SetRemoteAddr(remote_addr_);
    c->SetLoop(loop_);
    c->SetLimits(srv_->opts.body_limits);
    return c;
  }

  // The peer, an IPv4-mapped address as plain IPv4; none when the socket has no peer.
  static std::optional<tcp::endpoint> peerOf(const tcp::socket& s) {
    beast::error_code ec;
    tcp::endpoint ep = s.remote_endpoint(ec);
    if (ec) return std::nullopt;
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return tcp::endpoint(a, ep.port());
  }
  // "host:port", the host bracketed when it is IPv6; empty without a peer.
  static std::string peerText(const std::optional<tcp::endpoint>& ep) {
    if (!ep) return {};
    const std::string port = std::to_string(ep->port());
    return ep->address().is_v6() ? "[" + ep->address().to_string() + "]:" + port
                                 : ep->address().to_string() + ":" + port;
  }

  std::shared_ptr<Ctx> makeCtx(Request req) {
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    const auto timeout = srv_->opts.Timeout;
    if (timeout.count() <= 0) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      cancel_ = std::move(cancel);
      return std::make_shared<Ctx>(std::move(req), std::move(ctx));
    }
    req_due_ = Clock::now() + timeout;
    auto ctl = Context::WithDeadlineControl(Context::Background(), req_due_);
    cancel_ = std::move(ctl.cancel);
    expire_ = std::move(ctl.expire);
    wakeAt(req_due_);
    return std::make_shared<Ctx>(std::move(req), std::move(ctl.ctx));
  }

  // Runs one handler pass; on a pool thread or, when the pass cannot block, right here on the I/O thread.
  static void runPass(Server::Impl* srv, Ctx& c) {
    try {
      if (srv->engine) {
        Engine::Serve(c);
      } else {
        srv->root(c);
      }
    } catch (const std::exception& e) {
      logger::WithContext(c.RequestContext()).Errorf("http handler fault: %s", e.what());
      // A suspended pass is answered by whoever resumes it; nothing may write to it from here.
      if (c.Suspended()) return;
      c.EndHeadPass({});
      c.String(500, "500 internal server error");
    } catch (...) {
      logger::WithContext(c.RequestContext()).Errorf("http handler fault");
      if (c.Suspended()) return;
      c.EndHeadPass({});
      c.String(500, "500 internal server error");
    }
  }

  // After a pass has returned: true when it is over now; false when its handler suspended it, and it then comes
  // back through a post to this connection's thread once resumed. The server is kept alive with it, as for a step
  // that waited. Callable from any thread.
  bool passReturned(const std::shared_ptr<Ctx>& c, bool head_pass) {
    return !c->EndSuspendedPass([keep = srv_->self.lock(), self = shared_from_this(), c, head_pass] {
      asio::post(self->socket_.get_executor(), [self, c, head_pass, keep]() mutable {
        self->guard([&] { self->passDone(std::move(c), head_pass); });
      });
    });
  }

  // Back on the I/O thread after a pass: read the body when the head pass let the request through, else answer.
  void passDone(std::shared_ptr<Ctx> c, bool head_pass) {
    // Answered busy to make way at the connection cap: the handler's answer goes nowhere.
    if (dropped_) return;
    if (head_pass && !c->Written()) {
      busy_ = false;
      if (closed_) return;
      onAdmitted(std::move(c));
      return;
    }
    auto res = std::make_shared<Response>(c->TakeResponse());
    c.reset();  // the request and its body go before the answer is written
    onHandled(std::move(res), head_pass);
  }

  void dispatch(std::shared_ptr<Ctx> c) {
    busy_ = true;
    disarm();
    srv_->hold(this, KeyOf(c->Req()));
    Server::Impl* srv = srv_;
    const bool head_pass = c->BodyPending();
    try {
      if (srv->engine) {
        srv->engine->Route(*c);
        // Steps that wait (the token blacklist) run without a thread; the pass comes back here when they end. From
        // this thread (a Redis reply read here) that is a post to its own queue, which wakes nobody. The server is
        // kept alive with it, so a step that ends on another thread after the stop still finds the I/O context.
        if (c->StartPrefetch(Resume{srv->self.lock(), shared_from_this(), c, head_pass})) return;
      }
    } catch (const std::exception& e) {
      logger::WithContext(c->RequestContext()).Errorf("http handler fault: %s", e.what());
    }
    choose(std::move(c), head_pass);
  }

  // The way back from a step that waited. A struct, not a lambda, for the order its members go in: the session
  // (which deregisters from the server as it goes) before the server it keeps alive.
  struct Resume {
    std::shared_ptr<Server::Impl> keep;
    std::shared_ptr<Session> self;
    std::shared_ptr<Ctx> c;
    bool head_pass;
    void operator()() const {
      asio::post(self->socket_.get_executor(), [self = self, c = c, head_pass = head_pass]() mutable {
        self->guard([&] { self->choose(std::move(c), head_pass); });
      });
    }
  };

  // Runs the pass here when none of its handlers may block, else on the pool.
  void choose(std::shared_ptr<Ctx> c, bool head_pass) {
    Server::Impl* srv = srv_;
    bool may_block = true;
    try {
      may_block = srv->engine ? c->PassMayBlock() : MayBlock(srv->root, *c);
    } catch (const std::exception& e) {
      logger::WithContext(c->RequestContext()).Errorf("http handler fault: %s", e.what());
    }
    if (!may_block) {
      runPass(srv, *c);
      if (passReturned(c, head_pass)) return passDone(std::move(c), head_pass);
      // Suspended: read on, so a client that goes away ends it.
      if (!head_pass && !reading_ && !closed_) doRead();
      return;
    }
    auto pass = [self = shared_from_this(), srv, c, head_pass]() mutable {
      runPass(srv, *c);
      if (!self->passReturned(c, head_pass)) return;
      asio::post(self->socket_.get_executor(), [self, c = std::move(c), head_pass]() mutable {
        self->guard([&] { self->passDone(std::move(c), head_pass); });
      });
    };
    // A worker's place in the fair order of the request's key; the pass gives it back once it has returned (a
    // suspended pass holds none while it waits).
    auto busy = [self = shared_from_this(), c, head_pass] {
      asio::post(self->socket_.get_executor(), [self, c, head_pass] {
        self->guard([&] {
          if (!self->dropped_)
            self->onHandled(plainAnswer(http::status::service_unavailable, c->Req().version(), "server busy"),
                            head_pass);
        });
      });
    };
    const bool queued = srv->workers->Enter(Context::Background(), KeyOf(c->Req()),
                                            [srv, pass = std::move(pass), busy](Result<fair::Share> s) mutable {
                                              if (s.err) return busy();
                                              auto held = std::make_shared<fair::Share>(std::move(s.value()));
                                              if (!srv->pool->TrySubmit([held, pass = std::move(pass)]() mutable {
                                                    pass();
                                                    held->Release();
                                                  })) {
                                                held->Release();
                                                busy();
                                              }
                                            });
    if (!queued) {
      // Every worker is busy and the queue is full: refuse rather than queue without bound.
      onHandled(plainAnswer(http::status::service_unavailable, c->Req().version(), "server busy"), head_pass);
      return;
    }
    // Read on while the pass may block, so a client that goes away cancels it. A pass answered here reads its next
    // request once the answer is out: reading at once would only find the socket empty.
    if (!head_pass && !reading_) doRead();
  }

  void onHandled(std::shared_ptr<Response> res, bool head_pass) {
    busy_ = false;
    have_request_ = false;
    srv_->unhold(this);
    // The request and what it decoded into are gone by now (see passDone).
    if (body_reserved_ >= kTrimAfter) srv_->wantTrim();
    releaseBody();
    cancelRequest();
    if (peer_gone_ || closed_) {
      close();
      return;
    }
    // Answered in the head pass: the body is never read, so the connection cannot be used again.
    if (head_pass) return refuse(std::move(res));
    const bool ka = keep_alive_ && !close_after_ && !read_closed_ && !srv_->stopping.load();
    res->keep_alive(ka);
    if (bodiless(res->result_int())) res->body().clear();
    if (head_) {
      const size_t n = res->body().size();
      res->body().clear();
      if (!bodiless(res->result_int())) res->content_length(n);
    } else {
      res->prepare_payload();
    }
    writing_ = true;
    answered_at_ = Clock::now().time_since_epoch().count();
    arm();
    http::async_write(socket_, *res, [self = shared_from_this(), res, ka](beast::error_code ec, size_t) {
      self->guard([&] { self->onWrite(ec, ka); });
    });
  }

  void onWrite(beast::error_code ec, bool ka) {
    writing_ = false;
    if (ec || !ka || close_after_ || peer_gone_ || read_closed_) {  // a stop that came while it was written
      close();
      return;
    }
    if (head_held_) return startHeld();
    if (!reading_) {
      doRead();
    } else {
      armRead();
    }
  }

  // Sends a final answer without reading the rest of the request, then closes.
  void refuse(std::shared_ptr<Response> res) {
    releaseBody();
    cancelRequest();
    have_request_ = false;
    // No request is under way from here on: at the connection cap this one makes room first.
    refused_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    res->keep_alive(false);
    if (bodiless(res->result_int())) res->body().clear();
    res->prepare_payload();
    writing_ = true;
    arm();
    http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      self->guard([&] {
        self->writing_ = false;
        if (ec || self->evicted_) return self->close();
        self->linger();
      });
    });
  }

  // Half-closes and drops what the client still sends for a short while, so it reads the answer before the
  // close; what is dropped is never kept.
  void linger() {
    lingering_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drop_.reset(new char[kDropSize]);
    arm(kLinger);
    dropSome();
  }
  void dropSome() {
    socket_.async_read_some(asio::buffer(drop_.get(), kDropSize),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->guard([&] {
                                if (ec || self->closed_) return self->close();
                                self->dropSome();
                              });
                            });
  }

  void onReadError(beast::error_code ec) {
    reading_ = false;
    if (closed_) return;
    if (ec == http::error::end_of_stream) {
      // The client has left, as far as anyone can tell (it may have only half-closed): the request under way and
      // those it pipelined end as they would at a reset; an answer already being written still goes out.
      read_closed_ = true;
      if (busy_ || head_held_ || !writing_) close();
      return;
    }
    const bool protocol = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                          ec != http::error::partial_message;
    if (protocol) {
      if (busy_ || writing_) {
        close_after_ = true;
        return;
      }
      const bool too_large =
          ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow;
      return refuse(plainAnswer(too_large ? http::status::payload_too_large : http::status::bad_request, 11,
                                too_large ? "request too large" : "bad request"));
    }
    // A reset, a request cut short, or a closed socket: the peer is gone.
    peer_gone_ = true;
    if (busy_ || head_held_ || !writing_) close();
  }

  void cancelRequest() {
    expire_ = nullptr;
    req_due_ = Clock::time_point::max();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }

  void releaseBody() {
    if (body_reserved_ != 0) srv_->releaseBody(body_reserved_);
    body_reserved_ = 0;
    body_held_.store(0, std::memory_order_relaxed);
    if (yielding.load()) srv_->unyield(this);
  }

  // The connection's place is free at once, even while a suspended pass still holds the session.
  void close() {
    if (closed_) return;
    closed_ = true;
    head_wait_.store(0, std::memory_order_relaxed);
    idle_since_.store(0, std::memory_order_relaxed);
    refused_since_.store(0, std::memory_order_relaxed);
    bodyOver();
    timer_.cancel();
    if (busy_) cancelRequest();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    srv_->unhold(this);
    srv_->untrack(this);
  }

  static constexpr size_t kDropSize = 16 << 10;
  static constexpr size_t kFirstRead = 64 << 10;     // as Beast's own reads
  static constexpr uint64_t kTrimAfter = 256 << 10;  // a body of two-byte values this large decodes into ~10 MB
  static constexpr auto kBodyCheck = std::chrono::seconds(1);  // how often a body being read is checked

  tcp::socket socket_;
  asio::io_context* const loop_;  // the one its I/O thread runs
  asio::steady_timer timer_;
  Clock::time_point io_due_ = Clock::time_point::max();   // the read or write under way must end by then
  Clock::time_point req_due_ = Clock::time_point::max();  // the running request's deadline
  Clock::time_point wake_at_{};                           // the pending wait's expiry
  uint64_t timer_gen_ = 0;                                // the pending wait's number; older ones are stale
  bool wait_pending_ = false;
  Server::Impl* srv_;
  const std::optional<tcp::endpoint> peer_;
  const std::string remote_addr_;  // the peer, handed to every request
  const std::string address_;      // the peer without the port
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<char[]> drop_;
  CancelFunc cancel_;
  CancelFunc expire_;
  Clock::time_point head_due_ = Clock::time_point::max();  // the head under way must be in by then
  std::atomic<Clock::rep> head_wait_{0};                   // see HeadDue
  std::atomic<Clock::rep> idle_since_{0};                  // see IdleSince
  std::atomic<Clock::rep> body_since_{0};                  // see BodySince
  std::atomic<uint64_t> body_held_{0};                     // see BodyHeld
  std::atomic<Clock::rep> refused_since_{0};               // see RefusedSince
  uint64_t body_reserved_ = 0;                             // taken from the server's body budget
  Clock::time_point body_start_{};                         // the body's reading began
  Clock::time_point body_progress_{};                      // its last bytes came
  Clock::time_point body_due_ = Clock::time_point::max();  // it must be in by then
  uint64_t body_in_ = 0;                                   // bytes read for it, framing included
  std::shared_ptr<Response> body_end_;                     // its 408, once the read under way has ended
  bool body_reading_ = false;
  bool body_op_ = false;     // a write or read of the body phase is under way
  bool watching_ = false;    // see watchEnd
  bool start_held_ = false;  // the held head starts once the watch has ended
  bool reading_ = false;
  bool busy_ = false;  // a handler pass is running
  bool writing_ = false;
  bool have_request_ = false;   // a request's head is in and its answer not yet handed over
  bool served_ = false;         // a head has come in: the connection is no longer new
  Clock::rep answered_at_ = 0;  // when the last answer's write began (steady clock ticks)
  bool head_held_ = false;      // the next request's head waits for the current answer
  bool keep_alive_ = true;
  bool head_ = false;
  bool close_after_ = false;
  bool read_closed_ = false;  // the client sent end of input
  bool peer_gone_ = false;
  bool lingering_ = false;
  bool evicted_ = false;  // picked to make room while its refusal was written: closed once that is out
  bool dropped_ = false;  // answered busy to make way: whatever the handler answers is dropped
  bool closed_ = false;
};

}  // namespace

bool Server::Impl::growBody(Session* s, uint64_t n, std::vector<std::shared_ptr<Session>>& yield) {
  const uint64_t limit = opts.body_buffer_limit;
  uint64_t used = body_bytes.load();
  while (used + n <= limit) {
    if (body_bytes.compare_exchange_weak(used, used + n)) return true;
  }
  // Short: the body that has come slowest (the bytes it holds over the time it has been read) gives way, so one
  // arriving at full speed is never refused for trickling ones, however much it holds.
  const Clock::rep now = Clock::now().time_since_epoch().count();
  auto rate = [now](Session* p, uint64_t extra) {
    const Clock::rep since = p->BodySince();
    if (since == 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(p->BodyHeld() + extra) / static_cast<double>(std::max<Clock::rep>(now - since, 1));
  };
  std::lock_guard<std::mutex> g(mu);
  const double mine = rate(s, n);
  for (;;) {
    if (body_bytes.load() + n <= limit + yielding) {
      body_bytes.fetch_add(n);
      return true;
    }
    Session* worst = nullptr;
    double worst_rate = mine;
    for (const auto& [p, w] : sessions) {
      if (p == s || p->yielding.load() || p->BodyHeld() == 0) continue;
      const double r = rate(p, 0);
      if (r < worst_rate) {
        worst = p;
        worst_rate = r;
      }
    }
    if (worst == nullptr) return false;
    worst->yielding.store(true);
    worst->yield_bytes = worst->BodyHeld();
    yielding += worst->yield_bytes;
    if (auto sp = sessions[worst].lock()) yield.push_back(std::move(sp));  // else it is going, and its room with it
  }
}

void Server::Impl::unyield(Session* s) {
  std::lock_guard<std::mutex> g(mu);
  if (!s->yielding.load()) return;
  s->yielding.store(false);
  yielding -= s->yield_bytes;
  s->yield_bytes = 0;
}

void Server::Impl::releaseBody(uint64_t n) { body_bytes.fetch_sub(n); }

// What a request frees (its body, the tree it decoded into) stays with the allocator's arena of the thread that
// held it, for that thread's next allocations: with a few arenas shared by many threads, each would keep the peak
// of the largest request it ever served. A trim gives the free pages back. It takes the arenas' locks in turn, so
// it runs on a worker, at most once a second.
void Server::Impl::wantTrim() {
  asio::post(ioc, [this] {
    if (trim_armed || stopping.load()) return;
    trim_armed = true;
    trim_timer.expires_at(std::max(Clock::now(), last_trim + std::chrono::seconds(1)));
    trim_timer.async_wait([this](beast::error_code ec) {
      trim_armed = false;
      if (ec || stopping.load()) return;
      last_trim = Clock::now();
      // Refused when every worker is busy: the next large request asks again.
      (void)pool->TrySubmit([] { malloc_trim(0); });
    });
  });
}

void Server::Impl::hold(Session* s, const std::string& key) {
  std::lock_guard<std::mutex> g(mu);
  if (!s->hold_key.empty()) return;
  s->hold_key = key;
  s->hold_since = Clock::now().time_since_epoch().count();
  ++holding[key];
}

void Server::Impl::unhold(Session* s) {
  std::lock_guard<std::mutex> g(mu);
  if (s->hold_key.empty()) return;
  auto it = holding.find(s->hold_key);
  if (it != holding.end() && --it->second == 0) holding.erase(it);
  s->hold_key.clear();
}

bool Server::Impl::track(Session* s, const std::shared_ptr<Session>& sp, std::shared_ptr<Session>& evict,
                         std::shared_ptr<Session>& busy) {
  const size_t per_cap = opts.max_connections_per_address;
  const std::string& address = s->Address();
  std::lock_guard<std::mutex> g(mu);
  if (per_cap != 0) {
    auto it = per_address.find(address);
    if (it != per_address.end() && it->second >= per_cap) return false;
  }
  if (sessions.size() - evicting >= opts.max_connections) {
    if (Session* p = roomMaker()) {
      p->picked = true;
      ++evicting;
      evict = sessions[p].lock();  // none when it is already going
    } else {
      // Every connection has a request under way: the key holding the most (more than one) gives up its oldest,
      // so that no one project's waiting requests keep every other caller out.
      const std::string* most = nullptr;
      size_t most_n = 1;
      for (const auto& [key, n] : holding) {
        if (n > most_n) {
          most = &key;
          most_n = n;
        }
      }
      if (most == nullptr) return false;
      Session* first = nullptr;
      for (const auto& [p, w] : sessions) {
        if (p->picked || p->hold_key != *most) continue;
        if (first == nullptr || p->hold_since < first->hold_since) first = p;
      }
      if (first == nullptr) return false;
      first->picked = true;
      ++evicting;
      busy = sessions[first].lock();
    }
  }
  sessions.emplace(s, sp);
  ++per_address[address];
  return true;
}

Session* Server::Impl::roomMaker() {
  // A refused connection only lingers for its client to read the answer: the one refused first goes.
  Session* refused = nullptr;
  Clock::rep refused_at = 0;
  for (const auto& [p, w] : sessions) {
    const Clock::rep at = p->RefusedSince();
    if (p->picked || at == 0) continue;
    if (refused == nullptr || at < refused_at) {
      refused = p;
      refused_at = at;
    }
  }
  if (refused != nullptr) return refused;
  // Else one waiting for a request to come, idle between requests or with its head unfinished (a head waits from
  // its first byte, a new connection's from the accept): of the address that holds the most connections, so that
  // one address's many connections cannot push out another client's; of those, the one that has waited longest.
  const Clock::rep head_wait = std::chrono::duration_cast<Clock::duration>(opts.head_timeout).count();
  Session* oldest = nullptr;
  Clock::rep oldest_at = 0;
  size_t oldest_count = 0;
  for (const auto& [p, w] : sessions) {
    if (p->picked) continue;
    Clock::rep since = p->IdleSince();
    if (since == 0 && p->HeadDue() != 0) since = p->HeadDue() - head_wait;
    if (since == 0) continue;
    const auto a = per_address.find(p->Address());
    const size_t count = a != per_address.end() ? a->second : 0;
    if (oldest == nullptr || count > oldest_count || (count == oldest_count && since < oldest_at)) {
      oldest = p;
      oldest_at = since;
      oldest_count = count;
    }
  }
  return oldest;
}

void Server::Impl::untrack(Session* s) {
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = sessions.find(s);
    if (it != sessions.end()) {
      if (s->picked) --evicting;
      sessions.erase(it);
      auto a = per_address.find(s->Address());
      if (a != per_address.end() && --a->second == 0) per_address.erase(a);
    }
  }
  cv.notify_all();
}

void Server::Impl::spare(Session* s) {
  std::lock_guard<std::mutex> g(mu);
  if (!s->picked) return;
  s->picked = false;
  --evicting;
}

asio::io_context& Server::Impl::nextLoop() {
  const size_t i = next_loop++ % (1 + more_loops.size());
  return i == 0 ? ioc : *more_loops[i - 1];
}

void Server::Impl::doAccept() {
  acceptor.async_accept(nextLoop(), [this](beast::error_code ec, tcp::socket socket) {
    try {
      onAccept(ec, std::move(socket));
    } catch (const std::exception& e) {
      logger::Errorf("http accept fault: %s", e.what());
      if (!stopping.load() && acceptor.is_open()) doAccept();
    }
  });
}

void Server::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping.load() || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning, and say so once.
    if (accept_trouble.Failed()) {
      size_t open = 0;
      {
        std::lock_guard<std::mutex> g(mu);
        open = sessions.size();
      }
      logger::Errorf("http server cannot accept (%s): %zu descriptors open of %zu, %zu connections, %zu failed accepts",
                     ec.message(), netx::OpenDescriptors(), netx::DescriptorLimit(), open, accept_trouble.Failures());
    }
    accept_retry.expires_after(std::chrono::milliseconds(50));
    accept_retry.async_wait([this](beast::error_code e) {
      if (!e) doAccept();
    });
    return;
  }
  if (accept_trouble.Accepted())
    logger::Infof("http server accepting again (%zu descriptors open)", netx::OpenDescriptors());
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto s = std::make_shared<Session>(std::move(socket), this);
  std::shared_ptr<Session> evict, busy;
  const bool taken = track(s.get(), s, evict, busy);
  if (evict) evict->Evict();
  if (busy) busy->MakeWay();
  // The session starts on its own thread.
  asio::post(s->Executor(), [s, taken] { taken ? s->Start() : s->Refuse(); });
  doAccept();
}

Server::Server(ServerOptions opts, Handler root)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(root), nullptr)) {
  impl_->self = impl_;
}

Server::Server(ServerOptions opts, std::shared_ptr<const Engine> engine)
    : impl_(std::make_shared<Impl>(std::move(opts), nullptr, std::move(engine))) {
  impl_->self = impl_;
}

Server::~Server() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  (void)Shutdown(ctx);  // an ended context only says the sessions were cut, which is the point here
}

Error Server::Start() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> g(im.mu);
    if (im.started) return errors::Plain("http: server already started");
    im.started = true;
  }
  beast::error_code ec;
  tcp::endpoint ep;
  const std::string& host = im.opts.host;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), im.opts.port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(im.ioc);
      auto results = resolver.resolve(host, std::to_string(im.opts.port), ec);
      if (ec || results.empty()) {
        return errors::Plain("listen tcp " + Address() + ": " + (ec ? ec.message() : "no address"));
      }
      ep = *results.begin();
    } else {
      ep = tcp::endpoint(addr, im.opts.port);
    }
  }
  auto listen = [&](const tcp::endpoint& e) -> beast::error_code {
    beast::error_code err;
    if (im.acceptor.is_open()) im.acceptor.close(err);
    im.acceptor.open(e.protocol(), err);
    if (err) return err;
    im.acceptor.set_option(asio::socket_base::reuse_address(true), err);
    if (e.address().is_v6()) im.acceptor.set_option(asio::ip::v6_only(false), err);
    err = {};
    im.acceptor.bind(e, err);
    if (err) return err;
    im.acceptor.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = listen(ep);
  if (ec && host.empty()) ec = listen(tcp::endpoint(asio::ip::address_v4::any(), im.opts.port));
  if (ec) return errors::Plain("listen tcp " + Address() + ": " + ec.message());
  im.port = im.acceptor.local_endpoint().port();

  size_t io = im.opts.io_threads;
  if (io == 0) io = std::clamp<size_t>(exec::Cores(), 1, 4);
  // Passes wait in the fair order, not in the pool's queue: the pool takes as many as it has workers, and a place
  // given back may hand the next pass over before its thread is idle again.
  const size_t places = std::max<size_t>(1, std::max(im.opts.workers, im.opts.max_workers));
  im.pool = std::make_unique<exec::WorkerPool>(exec::kHttpWorkerThread, im.opts.workers, im.opts.max_workers, places);
  im.workers =
      std::make_unique<fair::FairShares>(fair::FairSharesOptions{.Total = places, .Queue = im.opts.queue_limit});
  for (size_t i = 1; i < io; ++i) im.more_loops.push_back(std::make_unique<asio::io_context>(1));
  im.work.push_back(asio::make_work_guard(im.ioc));
  for (auto& l : im.more_loops) im.work.push_back(asio::make_work_guard(*l));
  im.doAccept();
  // A handler that throws past its guard is reported and the loop goes on.
  im.io_threads.emplace_back(exec::kHttpIoThread, [&im] { exec::KeepRunning([&im] { im.ioc.run(); }); });
  for (auto& l : im.more_loops) {
    im.io_threads.emplace_back(exec::kHttpIoThread, [l = l.get()] { exec::KeepRunning([l] { l->run(); }); });
  }
  return nullptr;
}

Error Server::Shutdown(const Context& ctx) {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> g(im.mu);
    if (!im.started || im.stopped) return nullptr;
    im.stopped = true;
  }
  im.stopping.store(true);
  asio::post(im.ioc, [&im] {
    beast::error_code ignored;
    im.acceptor.close(ignored);
    im.accept_retry.cancel();
    im.trim_timer.cancel();
  });
  auto stopAll = [&im](bool force) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard<std::mutex> g(im.mu);
      for (auto& [p, w] : im.sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->Stop(force);
  };
  stopAll(false);
  Error result;
  {
    std::unique_lock<std::mutex> lk(im.mu);
    if (!ctx.Wait(lk, im.cv, [&] { return im.sessions.empty(); })) {
      result = errors::Plain(std::string(ctx.ErrText()));
    }
  }
  // Past the grace period: close what is left, which ends the requests still running.
  stopAll(true);
  im.pool->Stop();
  im.work.clear();
  im.ioc.stop();
  for (auto& l : im.more_loops) l->stop();
  for (auto& t : im.io_threads) t.Join();
  im.io_threads.clear();
  // What the threads left undone (the forced closes, and the answers they give to requests still waiting on a
  // step such as a Redis reply) runs here, so that nothing queued keeps a session, or the server, alive.
  auto drain = [](asio::io_context& l) {
    l.restart();
    l.poll();
  };
  drain(im.ioc);
  for (auto& l : im.more_loops) drain(*l);
  return result;
}

size_t Server::WaitingPasses() const { return impl_->workers ? impl_->workers->TotalWaiting() : 0; }

uint16_t Server::Port() const { return impl_->port; }

std::string Server::Address() const {
  return bracketHost(impl_->opts.host) + ":" + std::to_string(impl_->port != 0 ? impl_->port : impl_->opts.port);
}

std::string Server::Endpoint() const {
  std::string host = impl_->opts.host;
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = LocalInterfaceAddress();
  return "http://" + bracketHost(host) + ":" + std::to_string(impl_->port);
}

std::string LocalInterfaceAddress() { return netx::LocalInterfaceAddress(); }

}  // namespace dms::httpx

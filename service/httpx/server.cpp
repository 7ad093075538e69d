#include "service/httpx/server.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "service/httpx/engine.h"
#include "service/logger/logger.h"
#include "service/util/netx/netx.h"

namespace dms::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A fixed set of threads running queued tasks in order of arrival.
class WorkerPool {
 public:
  explicit WorkerPool(size_t n) {
    if (n == 0) n = 1;
    threads_.reserve(n);
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(mu_);
      tasks_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

  // Runs what is queued, then joins the threads.
  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        f = std::move(tasks_.front());
        tasks_.pop_front();
      }
      f();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

class Session;

std::string bracketHost(const std::string& host) {
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler r) : opts(std::move(o)), root(std::move(r)) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    base = c;
    cancel_base = cancel;
  }

  void doAccept();
  void track(Session* s, const std::shared_ptr<Session>& sp);
  void untrack(Session* s);

  ServerOptions opts;
  Handler root;
  Context base;
  CancelFunc cancel_base;

  // Declared before the I/O context: sessions destroyed with its queued handlers still deregister here.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  bool started = false;                                           // guarded by mu
  bool stopped = false;                                           // guarded by mu
  std::atomic<bool> stopping{false};
  uint16_t port = 0;

  std::unique_ptr<WorkerPool> pool;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::vector<std::thread> io_threads;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* srv)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), srv_(srv) {}
  ~Session() { srv_->untrack(this); }

  void Start() { doRead(); }

  // From any thread: close an idle connection now, a busy one after its answer; `force` closes it anyway.
  void Stop(bool force) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), force] {
      if (force || (!self->busy_ && !self->writing_)) {
        self->close();
      } else {
        self->close_after_ = true;
      }
    });
  }

 private:
  void arm() {
    const auto d = srv_->opts.read_timeout;
    if (d.count() <= 0) return;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->busy_) return;
      self->close();
    });
  }

  void doRead() {
    if (closed_) return;
    parser_.emplace();
    parser_->body_limit(srv_->opts.body_limit);
    parser_->header_limit(srv_->opts.header_limit);
    reading_ = true;
    if (!busy_ && !writing_) arm();
    http::async_read_header(socket_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    const auto& req = parser_->get();
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue") && !busy_ && !writing_) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      writing_ = true;
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->writing_ = false;
        if (ec) return self->onReadError(ec);
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return onReadError(ec);
    reading_ = false;
    auto req = std::make_shared<Request>(parser_->release());
    if (busy_ || writing_) {
      // Answer in order: hold it and stop reading until the current answer is out.
      pending_ = std::move(req);
      return;
    }
    dispatch(std::move(req));
    doRead();
  }

  void onReadError(beast::error_code ec) {
    reading_ = false;
    const bool protocol = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                          ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (protocol && !closed_) {
      if (busy_ || writing_) {
        close_after_ = true;
        return;
      }
      const bool too_large =
          ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow;
      auto res =
          std::make_shared<Response>(too_large ? http::status::payload_too_large : http::status::bad_request, 11);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = too_large ? "request too large" : "bad request";
      res->keep_alive(false);
      res->prepare_payload();
      writing_ = true;
      arm();
      http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
        self->writing_ = false;
        self->close();
      });
      return;
    }
    // End of stream, reset, or a closed socket: the peer is gone.
    peer_gone_ = true;
    if (busy_) {
      if (cancel_) cancel_();
      return;
    }
    if (!writing_) close();
  }

  void dispatch(std::shared_ptr<Request> req) {
    busy_ = true;
    timer_.cancel();
    keep_alive_ = req->keep_alive();
    head_ = req->method() == http::verb::head;
    auto [ctx, cancel] = Context::WithCancel(srv_->base);
    Context rctx = ctx;
    CancelFunc all = cancel;
    if (srv_->opts.request_timeout.count() > 0) {
      auto [tctx, tcancel] = Context::WithTimeout(ctx, srv_->opts.request_timeout);
      rctx = tctx;
      all = [cancel, tcancel] {
        tcancel();
        cancel();
      };
    }
    cancel_ = all;
    Server::Impl* srv = srv_;
    srv_->pool->Submit([self = shared_from_this(), srv, req, rctx] {
      auto res = std::make_shared<Response>();
      {
        Ctx c(std::move(*req), rctx);
        try {
          srv->root(c);
        } catch (const std::exception& e) {
          logger::WithContext(c.RequestContext()).Errorf("http handler fault: %s", e.what());
          c.String(500, "500 internal server error");
        } catch (...) {
          logger::WithContext(c.RequestContext()).Errorf("http handler fault");
          c.String(500, "500 internal server error");
        }
        *res = c.TakeResponse();
      }
      asio::post(self->socket_.get_executor(), [self, res] { self->onHandled(res); });
    });
  }

  void onHandled(std::shared_ptr<Response> res) {
    busy_ = false;
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    if (peer_gone_ || closed_) {
      close();
      return;
    }
    const bool ka = keep_alive_ && !close_after_ && !srv_->stopping.load();
    res->keep_alive(ka);
    if (head_) {
      const size_t n = res->body().size();
      res->body().clear();
      res->content_length(n);
    } else {
      res->prepare_payload();
    }
    writing_ = true;
    arm();
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res, ka](beast::error_code ec, size_t) { self->onWrite(ec, ka); });
  }

  void onWrite(beast::error_code ec, bool ka) {
    writing_ = false;
    if (ec || !ka || peer_gone_) {
      close();
      return;
    }
    if (pending_) {
      auto next = std::move(pending_);
      pending_.reset();
      dispatch(std::move(next));
      if (!reading_) doRead();
      return;
    }
    if (!reading_) {
      doRead();
    } else {
      arm();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    if (busy_ && cancel_) cancel_();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Server::Impl* srv_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Request> pending_;
  CancelFunc cancel_;
  // All state below is touched on the connection's strand only.
  bool reading_ = false;
  bool busy_ = false;  // a handler is running
  bool writing_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  bool close_after_ = false;
  bool peer_gone_ = false;
  bool closed_ = false;
};

}  // namespace

void Server::Impl::track(Session* s, const std::shared_ptr<Session>& sp) {
  std::lock_guard<std::mutex> g(mu);
  sessions.emplace(s, sp);
}

void Server::Impl::untrack(Session* s) {
  {
    std::lock_guard<std::mutex> g(mu);
    sessions.erase(s);
  }
  cv.notify_all();
}

void Server::Impl::doAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping.load() || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](beast::error_code e) {
        if (!e) doAccept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(std::move(socket), this);
    track(s.get(), s);
    s->Start();
    doAccept();
  });
}

Server::Server(ServerOptions opts, Handler root) : impl_(std::make_shared<Impl>(std::move(opts), std::move(root))) {}

Server::Server(ServerOptions opts, std::shared_ptr<const Engine> engine)
    : Server(std::move(opts), [engine](Ctx& c) { engine->ServeHTTP(c); }) {}

Server::~Server() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Shutdown(ctx);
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
  if (io == 0) io = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  im.pool = std::make_unique<WorkerPool>(im.opts.workers);
  im.work.emplace(im.ioc.get_executor());
  im.doAccept();
  for (size_t i = 0; i < io; ++i) im.io_threads.emplace_back([&im] { im.ioc.run(); });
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
  // Past the grace period: end the running requests and close what is left.
  im.cancel_base();
  stopAll(true);
  im.pool->Stop();
  im.work.reset();
  im.ioc.stop();
  for (auto& t : im.io_threads) t.join();
  im.io_threads.clear();
  return result;
}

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

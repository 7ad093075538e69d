#include "service/redisdb/mux.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>

#include "service/exec/exec.h"

namespace dms::redisdb {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Error contextError(const Context& ctx) { return errors::Plain(std::string(ctx.ErrText())); }

// One caller owed a reply. Whoever takes it first (the reply, a failure, the caller's context) answers it.
struct Waiter {
  explicit Waiter(Mux::Callback cb) : done(std::move(cb)) {}
  void finish(Result<Reply> r) {
    if (taken.exchange(true)) return;
    Mux::Callback cb = std::move(done);
    cb(std::move(r));
  }
  std::atomic<bool> taken{false};
  Mux::Callback done;
  DoneRegistration reg;  // the caller's context; released before the waiter goes
};
using WaiterPtr = std::unique_ptr<Waiter>;

void answerAll(std::deque<WaiterPtr>& ws, const Error& err) {
  for (auto& w : ws) {
    w->reg.Release();
    w->finish(err);
  }
  ws.clear();
}

}  // namespace

struct Mux::Impl {
  Impl(std::string a, Options o) : addr(std::move(a)), opt(std::move(o)) {
    work.emplace(ioc.get_executor());
    thread = exec::Thread(exec::kRedisMuxThread, [this] { exec::KeepRunning([this] { ioc.run(); }); });
  }
  ~Impl() {
    if (reader != nullptr) redisReaderFree(reader);
  }

  enum class State { kIdle, kDialling, kUp };

  // Mux thread from here on.
  void dial() {
    Result<ConnPtr> c = Conn::Dial(Context::Background(), addr, opt);
    std::unique_lock<std::mutex> lk(mu);
    if (closed) return;  // Close answered the waiters
    if (!c.ok()) {
      state = State::kIdle;
      std::deque<WaiterPtr> ws;
      ws.swap(waiters);
      out.clear();
      lk.unlock();
      answerAll(ws, c.err);
      return;
    }
    const int taken = c.value()->TakeFd();
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
    boost::system::error_code ec;
    socket.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), taken, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      if (!socket.is_open()) ::close(taken);
      boost::system::error_code ignored;
      socket.close(ignored);
      state = State::kIdle;
      std::deque<WaiterPtr> ws;
      ws.swap(waiters);
      out.clear();
      lk.unlock();
      answerAll(ws, errors::Plain("redis " + addr + ": " + ec.message()));
      return;
    }
    if (reader != nullptr) redisReaderFree(reader);
    reader = redisReaderCreate();
    ++gen;
    state = State::kUp;
    progress = Clock::now();
    if (!out.empty()) {
      writing = true;
      asio::post(ioc, [this, g = gen] { flush(g); });
    }
    const uint64_t g = gen;
    lk.unlock();
    read(g);
    watch(g);
  }

  void flush(uint64_t g) {
    std::unique_lock<std::mutex> lk(mu);
    if (g != gen || state != State::kUp) return;
    if (out.empty()) {
      writing = false;
      return;
    }
    sending.clear();
    sending.swap(out);
    lk.unlock();
    asio::async_write(socket, asio::buffer(sending), [this, g](boost::system::error_code ec, size_t) {
      if (ec) return fail(g, ec.message());
      flush(g);
    });
  }

  void read(uint64_t g) {
    socket.async_read_some(asio::buffer(buf), [this, g](boost::system::error_code ec, size_t n) {
      if (g != gen) return;
      if (ec) return fail(g, ec == asio::error::eof ? "Server closed the connection" : ec.message());
      onData(g, n);
    });
  }

  void onData(uint64_t g, size_t n) {
    if (redisReaderFeed(reader, buf.data(), n) != REDIS_OK) return fail(g, reader->errstr);
    replies.clear();
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK) return fail(g, reader->errstr);
      if (raw == nullptr) break;
      replies.push_back(ConvertReply(static_cast<redisReply*>(raw)));
      freeReplyObject(raw);
    }
    std::deque<WaiterPtr> owed;
    {
      std::unique_lock<std::mutex> lk(mu);
      if (replies.size() > waiters.size()) {
        // A reply nobody asked for: the pairing is lost, so nothing on this connection can be trusted.
        lk.unlock();
        return fail(g, "reply without a command");
      }
      for (size_t i = 0; i < replies.size(); ++i) {
        owed.push_back(std::move(waiters.front()));
        waiters.pop_front();
      }
      if (!replies.empty()) progress = Clock::now();
    }
    for (size_t i = 0; i < owed.size(); ++i) {
      owed[i]->reg.Release();
      owed[i]->finish(std::move(replies[i]));
    }
    read(g);
  }

  // A reply overdue by the read time-out fails the connection, as a blocking read would.
  void watch(uint64_t g) {
    timer.expires_after(std::min<Clock::duration>(opt.read_timeout, std::chrono::seconds(1)));
    timer.async_wait([this, g](boost::system::error_code ec) {
      if (ec || g != gen) return;
      bool overdue = false;
      {
        std::lock_guard<std::mutex> lk(mu);
        overdue = !waiters.empty() && Clock::now() - progress >= opt.read_timeout;
      }
      if (overdue) return fail(g, "i/o timeout");
      watch(g);
    });
  }

  // The connection is lost: every waiter gets the failure; the next command dials again.
  void fail(uint64_t g, const std::string& why) {
    std::deque<WaiterPtr> ws;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (g != gen || state != State::kUp) return;
      ++gen;
      state = State::kIdle;
      writing = false;
      out.clear();
      ws.swap(waiters);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    timer.cancel();
    answerAll(ws, errors::Plain("redis " + addr + ": " + why));
  }

  const std::string addr;
  const Options opt;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::socket socket{ioc};        // mux thread only
  asio::steady_timer timer{ioc};  // mux thread only
  redisReader* reader = nullptr;  // mux thread only
  std::array<char, 16 << 10> buf{};
  std::string sending;
  std::vector<Reply> replies;

  std::mutex mu;
  State state = State::kIdle;     // guarded by mu
  bool closed = false;            // guarded by mu
  bool writing = false;           // the mux thread owns the write side; guarded by mu
  uint64_t gen = 0;               // connection generation; written on the mux thread under mu
  std::string out;                // bytes not yet handed to the socket; guarded by mu
  std::deque<WaiterPtr> waiters;  // in the order of their bytes in the stream; guarded by mu
  Clock::time_point progress;     // the last reply, or when the first waiter of an empty queue came; guarded by mu

  exec::Thread thread;  // last: joined before the rest goes
};

Mux::Mux(std::string addr, Options opt) : impl_(std::make_unique<Impl>(std::move(addr), std::move(opt))) {}

Mux::~Mux() { (void)Close(); }  // ErrClosed when closed before: nothing to do

const std::string& Mux::Addr() const { return impl_->addr; }

void Mux::Do(const Context& ctx, const std::vector<std::string>& args, Callback done) {
  if (ctx.Done()) return done(contextError(ctx));
  Impl& im = *impl_;
  std::string bytes = FormatCommand(args);
  auto w = std::make_unique<Waiter>(std::move(done));
  Waiter* raw = w.get();
  // The callback holds a copy of the context; releasing it (every path does, before the waiter goes) ends that.
  w->reg = ctx.OnDone([raw, ctx] { raw->finish(contextError(ctx)); });
  std::unique_lock<std::mutex> lk(im.mu);
  if (im.closed) {
    lk.unlock();
    w->reg.Release();
    raw->finish(ErrClosed);
    return;
  }
  if (im.waiters.empty()) im.progress = Clock::now();
  im.waiters.push_back(std::move(w));
  im.out.append(bytes);
  switch (im.state) {
    case Impl::State::kIdle:
      im.state = Impl::State::kDialling;
      asio::post(im.ioc, [&im] { im.dial(); });
      break;
    case Impl::State::kDialling:
      break;
    case Impl::State::kUp:
      // One write for everything that piles up meanwhile; the callers' threads never touch the socket.
      if (!im.writing) {
        im.writing = true;
        asio::post(im.ioc, [&im, g = im.gen] { im.flush(g); });
      }
      break;
  }
}

Error Mux::Close() {
  Impl& im = *impl_;
  std::deque<WaiterPtr> ws;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    if (im.closed) return ErrClosed;
    im.closed = true;
    ws.swap(im.waiters);
    im.out.clear();
  }
  answerAll(ws, ErrClosed);
  asio::post(im.ioc, [&im] {
    {
      std::lock_guard<std::mutex> lk(im.mu);
      ++im.gen;
      im.state = Impl::State::kIdle;
    }
    boost::system::error_code ignored;
    im.socket.close(ignored);
    im.timer.cancel();
  });
  im.work.reset();
  im.thread.Join();
  return nullptr;
}

}  // namespace dms::redisdb

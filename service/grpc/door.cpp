/*
 * Accepts the port's connections on one thread and passes each on through a socket pair, whose far
 * end goes to the server by the Hand callback. Each relay belongs to one loop run by one thread,
 * so its own state needs no lock; it moves bytes both ways and lets the frame watches judge the
 * client's bytes before they go on. Connection counts, reset budgets and the list of relays are
 * shared between threads under one mutex. The calls run listen, start, stopAccepting, close, and
 * close joins the threads before the state they use is freed.
 */
#include "service/grpc/door.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/exec/exec.h"
#include "service/exec/threads.h"
#include "service/logger/logger.h"
#include "service/util/netx/netx.h"

namespace dms::grpcserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Reads of one readiness before the relay lets the other connections of its thread go first.
constexpr int kReadsPerTurn = 8;
constexpr size_t kChunk = 64 * 1024;

// One buffer serves all relays of a thread, so its bytes hold only until the next read; what could
// not be written must be copied out before the handler returns.
uint8_t* chunk() {
  thread_local std::vector<uint8_t> buf(kChunk);
  return buf.data();
}

// The address as gRPC writes a peer, an IPv4 address mapped into IPv6 as IPv4.
std::string peerText(const tcp::endpoint& e, std::string& host) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  // The host goes without the port because it keys the per-address counts: two connections from
  // ports 5000 and 5001 of one machine share an entry, though their peer texts differ.
  host = a.to_string();
  return a.is_v4() ? "ipv4:" + host + ":" + std::to_string(e.port())
                   : "ipv6:[" + host + "]:" + std::to_string(e.port());
}

}  // namespace

// With a limit of 1024 a third, 341, is set aside and 683 / 3 gives 227 connections. The floor of
// 3 lets one connection in even for a limit of 0.
size_t ConnectionsForDescriptors(size_t limit) { return std::max<size_t>(limit - limit / 3, 3) / 3; }

class Relay;

class Door::Impl {
 public:
  Impl(DoorOptions opts, Hand hand) : opts_(std::move(opts)), hand_(std::move(hand)), acceptor_(accept_ioc_) {
    for (size_t i = 0; i < std::max<size_t>(opts_.threads, 1); ++i) {
      // The hint of 1 fits the single thread that start gives each loop; running a loop on more
      // threads would break the relays, which take no lock for their own state.
      loops_.push_back(std::make_unique<asio::io_context>(1));
    }
  }

  Error listen();
  void start();
  void stopAccepting();
  void close();
  uint16_t port() const { return port_; }
  Stats counts() const {
    std::lock_guard<std::mutex> l(mu_);
    return Stats{open_, refused_, closed_};
  }

  // From a relay's thread.
  bool spendResets(const std::string& host, size_t n);
  void closedForClient() {
    std::lock_guard<std::mutex> l(mu_);
    ++closed_;
  }
  void relayEnded(Relay* r, const std::string& host);
  const DoorOptions& opts() const { return opts_; }

 private:
  struct Address {
    size_t connections = 0;
    double tokens = 0;
    Clock::time_point refilled{};
  };

  void doAccept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket, asio::io_context& loop);
  void outOfDescriptors(const boost::system::error_code& ec);
  bool admit(const std::string& host);
  void refuse(const std::string& why, const std::string& host);
  void sweep();
  // At 100 resets per second an address can save up 1000.
  double burst() const { return opts_.resets_per_second * 10; }

  DoorOptions opts_;
  Hand hand_;
  asio::io_context accept_ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer retry_{accept_ioc_};
  asio::steady_timer sweep_{accept_ioc_};
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  // Without these, run would return as soon as a loop had no relay.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<exec::Thread> threads_;
  size_t next_loop_ = 0;         // the accept thread only
  int spare_ = -1;               // a descriptor kept to accept and close one connection when none are left
  netx::AcceptTrouble trouble_;  // the accept thread only
  uint16_t port_ = 0;
  size_t max_connections_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_once_{false};

  mutable std::mutex mu_;
  std::unordered_map<std::string, Address> addresses_;       // guarded by mu_
  // Weak, because a relay is kept alive by its own pending handlers and must be freed once the
  // last of them has run.
  std::unordered_map<Relay*, std::weak_ptr<Relay>> relays_;  // guarded by mu_
  size_t open_ = 0;                                          // guarded by mu_
  size_t refused_ = 0;                                       // guarded by mu_
  size_t closed_ = 0;                                        // guarded by mu_
  bool at_cap_ = false;                                      // guarded by mu_: logged once while it lasts

  friend class Relay;
};

// One client connection and the server's end of its socket pair, on one loop's thread. Both sockets are
// non-blocking; a side is read only once everything read before has been written to the other, so a side that
// does not read holds back the other instead of filling memory.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(Door::Impl& door, asio::io_context& loop, tcp::socket client, local::socket server, std::string host)
      : door_(door),
        client_(std::move(client)),
        server_(std::move(server)),
        preface_timer_(loop),
        host_(std::move(host)),
        client_watch_(door.opts().frames, book_),
        server_watch_(book_) {}

  // Runs on the relay's loop, once a shared pointer owns the relay, since the handlers take one
  // from shared_from_this.
  void Start() {
    boost::system::error_code ec;
    client_.non_blocking(true, ec);
    server_.non_blocking(true, ec);
    client_.set_option(tcp::no_delay(true), ec);
    preface_timer_.expires_after(door_.opts().preface_timeout);
    preface_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      // An expiry already queued when the timer is cancelled still arrives without an error, hence
      // the second look at the preface.
      if (!e && !self->client_watch_.PrefaceDone()) self->end();
    });
    waitClient();
    waitServer();
  }

  // From any thread.
  void Close() {
    // Posted, so that the sockets and ended_ are touched by the loop's thread only.
    asio::post(client_.get_executor(), [self = shared_from_this()] { self->end(); });
  }

 private:
  void waitClient() {
    client_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) { self->fromClient(ec); });
  }
  void waitServer() {
    server_.async_wait(local::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) { self->fromServer(ec); });
  }

  void fromClient(const boost::system::error_code& ec) {
    if (ended_) return;
    if (ec) return end();
    for (int i = 0; i < kReadsPerTurn; ++i) {
      boost::system::error_code rec;
      uint8_t* buf = chunk();
      const size_t n = client_.read_some(asio::buffer(buf, kChunk), rec);
      if (rec == asio::error::would_block) return waitClient();
      // End of file and read errors alike count as the client having finished sending; nothing
      // reads this side again.
      if (rec) return halfClose(true);
      size_t resets = 0;
      const auto verdict = client_watch_.Feed(buf, n, resets);
      // Judged before it is sent, so a chunk that breaks a rule does not reach the server, not
      // even its valid front part.
      if (verdict != ClientWatch::Verdict::kOk) return refuse(VerdictText(verdict));
      if (resets > 0 && !door_.spendResets(host_, resets)) return refuse("stream resets past the address's budget");
      if (client_watch_.PrefaceDone()) preface_timer_.cancel();
      if (!send(server_, up_, buf, n)) return end();
      // Reading stops here: drainServer waits for the client again only once up_ is empty.
      if (!up_.empty()) return drainServer();
    }
    // After 8 reads of up to 64 KiB, at most 512 KiB, the turn goes to the back of the loop's
    // queue; the empty error code makes it go on reading.
    asio::post(client_.get_executor(), [self = shared_from_this()] { self->fromClient({}); });
  }

  void fromServer(const boost::system::error_code& ec) {
    if (ended_) return;
    if (ec) return end();
    for (int i = 0; i < kReadsPerTurn; ++i) {
      boost::system::error_code rec;
      uint8_t* buf = chunk();
      const size_t n = server_.read_some(asio::buffer(buf, kChunk), rec);
      if (rec == asio::error::would_block) return waitServer();
      if (rec) return halfClose(false);
      server_watch_.Feed(buf, n);
      if (!send(client_, down_, buf, n)) return end();
      if (!down_.empty()) return drainClient();
    }
    asio::post(client_.get_executor(), [self = shared_from_this()] { self->fromServer({}); });
  }

  // Writes what it can at once and keeps the rest in `pending`; false on a broken side.
  template <class Socket>
  static bool send(Socket& s, std::vector<uint8_t>& pending, const uint8_t* p, size_t n) {
    boost::system::error_code ec;
    const size_t w = s.write_some(asio::buffer(p, n), ec);
    if (ec && ec != asio::error::would_block) return false;
    const size_t done = ec ? 0 : w;
    // Overwrites `pending`, which must be empty on entry; the callers read only then. Of 65536
    // bytes with 50000 written, the last 15536 are kept.
    if (done < n) pending.assign(p + done, p + n);
    return true;
  }

  void drainServer() {
    server_.async_wait(local::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->ended_) return;
      if (ec || !self->flush(self->server_, self->up_)) return self->end();
      // The wait tells of room for some bytes, not for all, so this repeats until up_ is empty.
      if (!self->up_.empty()) return self->drainServer();
      if (self->client_done_) return self->shutdownSend(self->server_);
      self->waitClient();
    });
  }
  void drainClient() {
    client_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->ended_) return;
      if (ec || !self->flush(self->client_, self->down_)) return self->end();
      if (!self->down_.empty()) return self->drainClient();
      if (self->server_done_) return self->shutdownSend(self->client_);
      self->waitServer();
    });
  }
  template <class Socket>
  static bool flush(Socket& s, std::vector<uint8_t>& pending) {
    boost::system::error_code ec;
    const size_t w = s.write_some(asio::buffer(pending), ec);
    if (ec == asio::error::would_block) return true;
    if (ec) return false;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(w));
    return true;
  }

  // One side finished sending: pass its end on once what it sent is written.
  void halfClose(bool client_side) {
    // The other direction stays open: a client that has finished its requests still gets the
    // server's answers. The relay ends when both sides are done.
    if (client_side) {
      client_done_ = true;
      if (up_.empty()) shutdownSend(server_);
    } else {
      server_done_ = true;
      if (down_.empty()) shutdownSend(client_);
    }
    if (client_done_ && server_done_) end();
  }
  template <class Socket>
  void shutdownSend(Socket& s) {
    boost::system::error_code ec;
    s.shutdown(asio::socket_base::shutdown_send, ec);
    if (client_done_ && server_done_) end();
  }

  void refuse(std::string_view why) {
    logger::Warnf("driver port: closing the connection of %s: %s", host_, std::string(why));
    door_.closedForClient();
    end();
  }

  // The one way out of a relay. Closing the sockets makes their pending waits complete with an
  // error, and those handlers then find ended_ set; the flag also makes relayEnded give back the
  // connection's place just once.
  void end() {
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ec;
    preface_timer_.cancel();
    client_.close(ec);
    server_.close(ec);
    door_.relayEnded(this, host_);
  }

  Door::Impl& door_;
  tcp::socket client_;
  local::socket server_;
  asio::steady_timer preface_timer_;
  std::string host_;
  // Shared by both watches and declared before them, because they are constructed with it.
  StreamBook book_;
  ClientWatch client_watch_;
  ServerWatch server_watch_;
  std::vector<uint8_t> up_;    // read from the client, not yet written to the server
  std::vector<uint8_t> down_;  // read from the server, not yet written to the client
  bool client_done_ = false;
  bool server_done_ = false;
  bool ended_ = false;
};

Error Door::Impl::listen() {
  boost::system::error_code ec;
  asio::ip::address addr;
  if (opts_.host.empty()) {
    addr = asio::ip::address_v6::any();
  } else {
    std::string h = opts_.host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    addr = asio::ip::make_address(h, ec);
    if (ec) {
      tcp::resolver res(accept_ioc_);
      auto r = res.resolve(h, "", ec);
      if (ec || r.empty()) return errors::New("grpc server cannot resolve " + opts_.host);
      addr = r.begin()->endpoint().address();
    }
  }
  tcp::endpoint e(addr, static_cast<uint16_t>(opts_.port));
  acceptor_.open(e.protocol(), ec);
  if (ec && opts_.host.empty()) {  // no IPv6 on this machine
    e = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(opts_.port));
    acceptor_.open(e.protocol(), ec);
  }
  if (ec) return errors::New("grpc server cannot open a socket: " + ec.message());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  // Must come before bind. IPv4 clients then show up as mapped addresses, which peerText turns
  // back.
  if (e.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.bind(e, ec);
  if (ec)
    return errors::New("grpc server cannot listen on " + e.address().to_string() + ":" + std::to_string(opts_.port) +
                       ": " + ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::New("grpc server cannot listen: " + ec.message());
  // outOfDescriptors calls accept4 on this socket directly and would hang on an empty backlog if
  // it blocked.
  acceptor_.non_blocking(true, ec);
  port_ = acceptor_.local_endpoint(ec).port();
  spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  max_connections_ =
      opts_.max_connections > 0 ? opts_.max_connections : ConnectionsForDescriptors(netx::DescriptorLimit());
  return nullptr;
}

void Door::Impl::start() {
  // Taken before the threads run, or a loop without work would return at once.
  for (auto& l : loops_) work_.push_back(asio::make_work_guard(*l));
  for (auto& l : loops_) {
    threads_.emplace_back(exec::kGrpcDoorThread, [l = l.get()] { l->run(); });
  }
  threads_.emplace_back(exec::kGrpcDoorThread, [this] {
    auto guard = asio::make_work_guard(accept_ioc_);
    // Both run on the accept thread from the first call on, which is what lets next_loop_ and the
    // timers go without a lock.
    asio::post(accept_ioc_, [this] {
      doAccept();
      sweep();
    });
    accept_ioc_.run();
  });
}

void Door::Impl::doAccept() {
  if (stopping_.load()) return;
  // Loops take turns: with two of them connections go to 0, 1, 0, 1. The new socket belongs to
  // that loop, while onAccept runs on the accept thread.
  asio::io_context& loop = *loops_[next_loop_++ % loops_.size()];
  acceptor_.async_accept(
      loop, [this, &loop](const boost::system::error_code& ec, tcp::socket s) { onAccept(ec, std::move(s), loop); });
}

void Door::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket, asio::io_context& loop) {
  if (stopping_.load()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Short of descriptors or memory, the waiting connection stays in the backlog and a new accept
    // would fail at once again.
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      return outOfDescriptors(ec);
    }
    retry_.expires_after(std::chrono::milliseconds(10));
    retry_.async_wait([this](const boost::system::error_code& e) {
      if (!e) doAccept();
    });
    return;
  }
  if (trouble_.Accepted())
    logger::Infof("driver port: accepting again (%zu descriptors open)", netx::OpenDescriptors());
  boost::system::error_code e2;
  const auto remote = socket.remote_endpoint(e2);
  if (e2) return doAccept();  // gone already
  std::string host;
  const std::string peer = peerText(remote, host);
  // From here the connection counts; each failure below must give its place back through
  // relayEnded with no relay.
  if (!admit(host)) {
    socket.close(e2);
    return doAccept();
  }
  // gRPC reads its end without blocking.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    relayEnded(nullptr, host);
    socket.close(e2);
    outOfDescriptors(boost::system::error_code(errno, boost::system::system_category()));
    return;
  }
  local::socket ours(loop);
  // Once assigned, `ours` owns pair[0]; until then both descriptors are closed by hand.
  ours.assign(local(), pair[0], e2);
  if (e2) {
    ::close(pair[0]);
    ::close(pair[1]);
    relayEnded(nullptr, host);
    return doAccept();
  }
  // On true the server owns pair[1]. On false no further accept is started, and both sockets close
  // as they leave scope.
  if (!hand_(pair[1], peer)) {
    ::close(pair[1]);
    relayEnded(nullptr, host);
    return;  // the server is stopping
  }
  auto relay = std::make_shared<Relay>(*this, loop, std::move(socket), std::move(ours), host);
  {
    // Listed before Start is posted, so that a relay that ends at once finds its entry to remove.
    std::lock_guard<std::mutex> l(mu_);
    relays_[relay.get()] = relay;
  }
  asio::post(loop, [relay] { relay->Start(); });
  doAccept();
}

// Accepts the waiting connection on the spare descriptor and closes it, so that its client learns at once and the
// backlog does not hold it; then tries again shortly.
void Door::Impl::outOfDescriptors(const boost::system::error_code& ec) {
  if (trouble_.Failed()) {
    size_t open = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      open = open_;
    }
    logger::Errorf(
        "driver port: cannot accept (%s): %zu descriptors open of %zu, %zu driver connections, %zu failed "
        "accepts",
        ec.message(), netx::OpenDescriptors(), netx::DescriptorLimit(), open, trouble_.Failures());
  }
  // Giving up the spare frees one descriptor for accept4; closing the accepted connection frees it
  // again for the new spare.
  if (spare_ >= 0) {
    ::close(spare_);
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::lock_guard<std::mutex> l(mu_);
    ++refused_;
  }
  retry_.expires_after(std::chrono::milliseconds(20));
  retry_.async_wait([this](const boost::system::error_code& e) {
    if (!e) doAccept();
  });
}

bool Door::Impl::admit(const std::string& host) {
  std::lock_guard<std::mutex> l(mu_);
  auto& a = addresses_[host];
  const bool over_total = open_ >= max_connections_;
  const bool over_address = opts_.max_connections_per_address > 0 && a.connections >= opts_.max_connections_per_address;
  if (over_total || over_address) {
    ++refused_;
    if (!at_cap_) {
      at_cap_ = true;
      logger::Warnf("driver port: refusing connections of %s: %zu open of %zu, %zu of this address (cap %zu)", host,
                    open_, max_connections_, a.connections, opts_.max_connections_per_address);
    }
    // Removes the entry that the lookup above made, so refused strangers do not fill the map; an
    // unset refill time marks one never admitted.
    if (a.connections == 0 && a.refilled == Clock::time_point{}) addresses_.erase(host);
    return false;
  }
  // A first connection starts with a full budget, 1000 at the default rate.
  if (a.refilled == Clock::time_point{}) {
    a.tokens = burst();
    a.refilled = Clock::now();
  }
  ++a.connections;
  ++open_;
  return true;
}

// A token bucket shared by the connections of one address. With 1000 tokens, 1001 resets at once
// leave -1 and refuse; the debt stays, and one second at rate 100 brings it to 99.
bool Door::Impl::spendResets(const std::string& host, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = addresses_.find(host);
  if (it == addresses_.end()) return true;
  auto& a = it->second;
  const auto now = Clock::now();
  a.tokens =
      std::min(burst(), a.tokens + opts_.resets_per_second * std::chrono::duration<double>(now - a.refilled).count());
  a.refilled = now;
  a.tokens -= static_cast<double>(n);
  return a.tokens >= 0;
}

void Door::Impl::relayEnded(Relay* r, const std::string& host) {
  std::lock_guard<std::mutex> l(mu_);
  if (r != nullptr) relays_.erase(r);
  auto it = addresses_.find(host);
  // The entry stays with its tokens, so reconnecting does not renew a spent budget.
  if (it != addresses_.end() && it->second.connections > 0) --it->second.connections;
  if (open_ > 0) --open_;
  if (open_ < max_connections_) at_cap_ = false;
}

// Forgets the addresses that hold no connection and whose reset budget is whole again.
void Door::Impl::sweep() {
  {
    std::lock_guard<std::mutex> l(mu_);
    const auto now = Clock::now();
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      const auto& a = it->second;
      // Worked out without storing it. An address at 0 tokens is whole again after ten seconds;
      // dropped sooner, it would come back with a fresh burst.
      const double tokens =
          a.tokens + opts_.resets_per_second * std::chrono::duration<double>(now - a.refilled).count();
      if (a.connections == 0 && tokens >= burst()) {
        it = addresses_.erase(it);
      } else {
        ++it;
      }
    }
  }
  sweep_.expires_after(std::chrono::seconds(10));
  sweep_.async_wait([this](const boost::system::error_code& e) {
    if (!e && !stopping_.load()) sweep();
  });
}

// Must not be called on the accept thread, which would wait for itself.
void Door::Impl::stopAccepting() {
  if (stopping_.exchange(true)) return;
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(accept_ioc_, [this, &done] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    sweep_.cancel();
    done.set_value();
  });
  // Before start no thread runs the posted task, and waiting for it would not end.
  if (!threads_.empty()) {
    fut.wait();
  } else {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
}

void Door::Impl::close() {
  stopAccepting();
  if (closed_once_.exchange(true)) return;
  std::vector<std::shared_ptr<Relay>> live;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [p, w] : relays_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& r : live) r->Close();
  live.clear();
  // The loops are not stopped but run out: each returns after its relays' last handlers, so the
  // joins below see them ended.
  work_.clear();
  accept_ioc_.stop();
  for (auto& t : threads_) t.Join();
  threads_.clear();
  if (spare_ >= 0) ::close(spare_);
  spare_ = -1;
}

Result<std::unique_ptr<Door>> Door::Listen(DoorOptions opts, Hand hand) {
  auto impl = std::make_unique<Impl>(std::move(opts), std::move(hand));
  if (Error err = impl->listen()) return err;
  return std::unique_ptr<Door>(new Door(std::move(impl)));
}

Door::Door(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Joins the threads before impl_ is freed, as relays hold a reference to it.
Door::~Door() { Close(); }
uint16_t Door::Port() const { return impl_->port(); }
void Door::Start() { impl_->start(); }
void Door::StopAccepting() { impl_->stopAccepting(); }
void Door::Close() { impl_->close(); }
Door::Stats Door::Counts() const { return impl_->counts(); }

}  // namespace dms::grpcserver

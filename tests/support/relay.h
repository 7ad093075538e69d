#pragma once

// A loopback TCP relay in front of a server that can hold back what the server sends, so that a test can end a
// call's context while the call's answer is on its way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dms::testing {

class Relay {
 public:
  // Listens on a free loopback port; every connection made to it is relayed to `port` on 127.0.0.1.
  explicit Relay(int port) : target_(port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_, 16) != 0) return;
    socklen_t len = sizeof(a);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    ::shutdown(listen_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& l : links_) {
        ::shutdown(l->client, SHUT_RDWR);
        ::shutdown(l->server, SHUT_RDWR);
      }
    }
    for (auto& l : links_) {
      for (auto& t : l->pumps) t.join();
      ::close(l->client);
      ::close(l->server);
    }
    ::close(listen_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return port_; }

  // From now on, what the server sends on the connections open now is kept back; later connections pass.
  void Hold() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& l : links_) l->held = true;
  }
  // Sends what was kept back and lets everything pass again.
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& l : links_) {
      if (!l->kept.empty()) sendAll(l->client, l->kept);
      l->kept.clear();
      l->held = false;
    }
  }
  // Waits (bounded by `guard`, only against hangs) until the relay keeps back some bytes.
  bool WaitKept(std::chrono::seconds guard) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, guard, [this] {
      for (auto& l : links_) {
        if (!l->kept.empty()) return true;
      }
      return false;
    });
  }
  // Relayed connections that have ended so far.
  int Ended() {
    std::lock_guard<std::mutex> g(mu_);
    return ended_;
  }
  // Waits (bounded likewise) until `n` relayed connections have ended.
  bool WaitEnded(int n, std::chrono::seconds guard) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, guard, [&] { return ended_ >= n; });
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    bool held = false;
    std::string kept;
    int pumps_done = 0;
    std::vector<std::thread> pumps;
  };

  static void sendAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  void acceptLoop() {
    for (;;) {
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(target_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      std::lock_guard<std::mutex> g(mu_);
      auto l = std::make_unique<Link>();
      l->client = c;
      l->server = s;
      Link* raw = l.get();
      l->pumps.emplace_back([this, raw] { pump(raw, raw->client, raw->server, false); });
      l->pumps.emplace_back([this, raw] { pump(raw, raw->server, raw->client, true); });
      links_.push_back(std::move(l));
    }
  }

  // Copies from `from` to `to` until one side ends; what the server sends goes through the hold.
  void pump(Link* l, int from, int to, bool from_server) {
    char buf[16 << 10];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(mu_);
      if (from_server && l->held) {
        l->kept.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
        continue;
      }
      sendAll(to, std::string(buf, static_cast<size_t>(n)));
    }
    ::shutdown(to, SHUT_WR);
    std::lock_guard<std::mutex> g(mu_);
    if (++l->pumps_done == 2) {
      ++ended_;
      cv_.notify_all();
    }
  }

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Link>> links_;  // guarded by mu_
  int ended_ = 0;                             // connections whose both directions ended; guarded by mu_
};

}  // namespace dms::testing

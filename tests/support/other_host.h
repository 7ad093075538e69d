// A second IPv4 host for tests of host rules: a loopback TCP relay that listens on 127.0.0.1 and carries each
// connection on to a target from the source address 127.0.0.2, so the target sees the client as 127.0.0.2.
// gRPC clients have no source-address option, and a client that only dials 127.0.0.2 is still seen as 127.0.0.1.
//
//   testing::OtherHost other("127.0.0.1:" + port);
//   auto channel = grpc::CreateChannel(other.Address(), grpc::InsecureChannelCredentials());
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace dms::testing {

class OtherHost {
 public:
  static constexpr const char* kHost = "127.0.0.2";

  // `target` is "ipv4:port" or "host:port" with an IPv4 literal host.
  explicit OtherHost(const std::string& target) {
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("target without port: " + target);
    std::string host = target.substr(0, colon);
    if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") host = "127.0.0.1";
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    if (inet_pton(AF_INET, host.c_str(), &target_.sin_addr) != 1) {
      throw std::invalid_argument("target host is not IPv4: " + target);
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("relay listen: " + std::string(strerror(errno)));
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  OtherHost(const OtherHost&) = delete;
  OtherHost& operator=(const OtherHost&) = delete;

  ~OtherHost() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      for (auto& p : pairs_) {
        ::shutdown(p.client, SHUT_RDWR);
        ::shutdown(p.server, SHUT_RDWR);
      }
    }
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    for (auto& p : pairs_) {
      p.up.join();
      p.down.join();
      ::close(p.client);
      ::close(p.server);
    }
  }

  // What the client dials.
  const std::string& Address() const { return address_; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::thread up, down;
  };

  static sockaddr_in loopback(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }

  // Copies from `from` to `to` until `from` ends, then passes the end on.
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::shutdown(from, SHUT_RD);
          ::shutdown(to, SHUT_WR);
          return;
        }
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  void acceptLoop() {
    for (;;) {
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in src = loopback(kHost, 0);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
          ::connect(s, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
        if (s >= 0) ::close(s);
        ::close(c);
        continue;
      }
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) {
        ::close(c);
        ::close(s);
        return;
      }
      Pair& p = pairs_.emplace_back();
      p.client = c;
      p.server = s;
      p.up = std::thread([c, s] { pump(c, s); });
      p.down = std::thread([c, s] { pump(s, c); });
    }
  }

  sockaddr_in target_{};
  int listen_ = -1;
  std::string address_;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
  std::list<Pair> pairs_;  // guarded by mu_; read without it once acceptor_ has been joined
};

}  // namespace dms::testing

// A Redis node played by the test, for failures a real node cannot be made to give on cue.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dms::redisdb::testing {

// A node that takes connections one after another and lets the test script each: `serve` gets the socket and
// returns when that connection is done with (the node closes it then).
class ScriptedNode {
 public:
  explicit ScriptedNode(std::vector<std::function<void(int)>> scripts) : scripts_(std::move(scripts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      for (auto& script : scripts_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        script(c);
        ::close(c);
      }
    });
  }
  ~ScriptedNode() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& Addr() const { return addr_; }

  // Reads until `n` commands (of the form the clients write) have come; false when the peer left first.
  static bool ReadCommands(int fd, int n) {
    std::string in;
    char buf[4096];
    for (;;) {
      int seen = 0;
      for (size_t p = 0; (p = in.find("\r\nEXISTS\r\n", p)) != std::string::npos; ++p) ++seen;
      if (seen >= n) return true;
      const ssize_t got = ::read(fd, buf, sizeof(buf));
      if (got <= 0) return false;
      in.append(buf, static_cast<size_t>(got));
    }
  }
  static void Write(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }
  // Waits until the client closes its side.
  static void Drain(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
  }

 private:
  std::vector<std::function<void(int)>> scripts_;
  int fd_ = -1;
  std::string addr_;
  std::thread thread_;
};

}  // namespace dms::redisdb::testing

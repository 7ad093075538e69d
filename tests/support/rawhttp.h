#pragma once

// Raw HTTP/1.1 over a loopback socket, for tests that need what a client library hides: a request left half sent,
// a connection held open across a stop, answers read one by one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/wait.h"

namespace dms::testing {

// A loopback TCP connection; -1 when it cannot be made. Reads give up after the guard (only against hangs).
inline int Dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval guard{static_cast<time_t>(kGuard.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One answer: head and body (by Content-Length; none for 1xx). Empty when the connection ends first.
inline std::string ReadAnswer(int fd) {
  std::string all;
  char c;
  while (all.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return {};
    all.push_back(c);
  }
  size_t length = 0;
  if (const size_t at = all.find("Content-Length: "); at != std::string::npos) {
    length = std::stoul(all.substr(at + 16));
  }
  std::string body(length, '\0');
  for (size_t got = 0; got < length;) {
    const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return all + body;
}

}  // namespace dms::testing

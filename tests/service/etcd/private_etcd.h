// A throw-away etcd server of a test's own, for tests that change server-wide state (authentication).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "service/etcd/client.h"
#include "tests/support/child.h"

namespace dms::testing {

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback port that refuses every connection for the holder's life: bound, never listening. A port merely found
// free (FreePort) can be taken by another test's server before the dial, which then answers instead of refusing.
class DeadPort {
 public:
  DeadPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  int Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free port for a server that starts a moment later, outside the range the kernel hands out to outgoing
// connections: a port from that range (as FreePort gives) can become some other test's client end in between.
inline int ListenPort() {
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  const bool below = low - 1 - 10000 >= 1024;
  const int first = below ? 10000 : high + 1, last = below ? low - 1 : 65535;
  if (first > last) return FreePort();
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> any(first, last);
  for (int i = 0; i < 100; ++i) {
    const int port = any(pick);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return port;
  }
  return FreePort();
}

class PrivateEtcd {
 public:
  // Starts etcd on free loopback ports; extra flags are appended. Endpoint() is empty when etcd is not installed.
  explicit PrivateEtcd(std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/dms-etcd-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    int p = ListenPort(), q = ListenPort();
    std::string peer = "http://127.0.0.1:" + std::to_string(q);
    args_ = {"etcd",
             "--name=default",
             "--data-dir=" + dir_ + "/data",
             "--listen-peer-urls=" + peer,
             "--initial-advertise-peer-urls=" + peer,
             "--initial-cluster=default=" + peer,
             "--heartbeat-interval=10",
             "--election-timeout=100",
             "--unsafe-no-fsync"};
    args_.insert(args_.end(), extra.begin(), extra.end());
    endpoint_ = "127.0.0.1:" + std::to_string(p);
    if (!Start()) endpoint_.clear();
  }
  ~PrivateEtcd() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Stops the server (an outage); its data and ports stay for Start.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitChild(pid_);
      pid_ = 0;
    }
  }
  // Starts the server again after Stop, on the same ports with the same data. False when it cannot start.
  bool Start() { return startOn(endpoint_); }
  // Removes the data after Stop: the next start begins a new history, its revisions from 1 again.
  bool Wipe() {
    if (pid_ > 0 || dir_.empty()) return false;
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/data", ec);
    return !ec;
  }
  // Starts the server after Stop with the same data on another client port, where the clients of Endpoint() do
  // not reach it: changes made there (Ctl and clients of Current()) happen while they see an outage.
  bool StartAside() {
    if (aside_.empty()) aside_ = "127.0.0.1:" + std::to_string(ListenPort());
    return startOn(aside_);
  }

  const std::string& Endpoint() const { return endpoint_; }
  // Where the server listens now.
  const std::string& Current() const { return current_; }

  // Runs etcdctl against this server with `args`, a shell-quoted argument text; returns its exit status.
  int Ctl(const std::string& args) const {
    return RunChild(
        {"/bin/sh", "-c",
         "exec etcdctl --dial-timeout=10s --endpoints=" + current_ + " " + args + " >>" + dir_ + "/ctl.log 2>&1"});
  }
  // The same with one argument each, unquoted.
  int Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"etcdctl", "--dial-timeout=10s", "--endpoints=" + current_};
    argv.insert(argv.end(), args.begin(), args.end());
    const int log = ::open((dir_ + "/ctl.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return -1;
    const int rc = WaitChild(StartChild(argv, log));
    ::close(log);
    return rc;
  }

  // Waits (without polling) until the server answers where it listens now; otherwise its log goes to stderr.
  bool WaitReady() const {
    etcd::Config cfg;
    cfg.Endpoints = {current_};
    cfg.DialTimeout = 20;
    auto r = etcd::New(Context::Background(), cfg);
    if (r.ok()) return true;
    std::ifstream log(dir_ + "/log");
    std::cerr << "etcd at " << current_ << " did not answer: " << r.err.Text() << "\n" << log.rdbuf() << std::endl;
    return false;
  }

  // Creates user root with `password`, gives it the root role and switches authentication on.
  bool EnableAuth(const std::string& password) const {
    using Args = std::vector<std::string>;
    return WaitReady() && Ctl(Args{"user", "add", "root:" + password}) == 0 &&
           Ctl(Args{"user", "grant-role", "root", "root"}) == 0 && Ctl(Args{"auth", "enable"}) == 0;
  }

 private:
  bool startOn(const std::string& endpoint) {
    if (pid_ > 0) return current_ == endpoint;
    if (endpoint.empty()) return false;
    // The server dies with the test process, even when the test aborts.
    const int log = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return false;
    const std::string url = "http://" + endpoint;
    std::vector<std::string> argv = args_;
    argv.push_back("--listen-client-urls=" + url);
    argv.push_back("--advertise-client-urls=" + url);
    pid_ = StartChild(argv, log);
    ::close(log);
    if (pid_ <= 0) pid_ = 0;
    if (pid_ > 0) current_ = endpoint;
    return pid_ > 0;
  }

  std::string dir_;
  std::string endpoint_;
  std::string aside_;
  std::string current_;
  std::vector<std::string> args_;
  pid_t pid_ = 0;
};

}  // namespace dms::testing

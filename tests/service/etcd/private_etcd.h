// A throw-away etcd server of a test's own, for tests that change server-wide state (authentication).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/etcd/client.h"

extern char** environ;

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

class PrivateEtcd {
 public:
  // Starts etcd on free loopback ports; extra flags are appended. Endpoint() is empty when etcd is not installed.
  explicit PrivateEtcd(std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/dms-etcd-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    int p = FreePort(), q = FreePort();
    std::string client = "http://127.0.0.1:" + std::to_string(p);
    std::string peer = "http://127.0.0.1:" + std::to_string(q);
    std::vector<std::string> args = {"etcd",
                                     "--name=default",
                                     "--data-dir=" + dir_ + "/data",
                                     "--listen-client-urls=" + client,
                                     "--advertise-client-urls=" + client,
                                     "--listen-peer-urls=" + peer,
                                     "--initial-advertise-peer-urls=" + peer,
                                     "--initial-cluster=default=" + peer,
                                     "--heartbeat-interval=10",
                                     "--election-timeout=100",
                                     "--unsafe-no-fsync"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = dir_ + "/log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawnp(&pid_, "etcd", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      return;
    }
    endpoint_ = "127.0.0.1:" + std::to_string(p);
  }
  ~PrivateEtcd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const std::string& Endpoint() const { return endpoint_; }

  // Runs etcdctl against this server; returns its exit status.
  int Ctl(const std::string& args) const {
    std::string cmd = "ETCDCTL_API=3 etcdctl --dial-timeout=10s --endpoints=" + endpoint_ + " " + args + " >>" + dir_ +
                      "/ctl.log 2>&1";
    return std::system(cmd.c_str());
  }

  // Waits (without polling) until the server answers.
  bool WaitReady() const {
    etcd::Config cfg;
    cfg.Endpoints = {endpoint_};
    cfg.DialTimeout = 20;
    auto r = etcd::NewConn(Context::Background(), cfg);
    return r.ok();
  }

  // Creates user root with `password`, gives it the root role and switches authentication on.
  bool EnableAuth(const std::string& password) const {
    return WaitReady() && Ctl("user add root:" + password) == 0 && Ctl("user grant-role root root") == 0 &&
           Ctl("auth enable") == 0;
  }

 private:
  std::string dir_;
  std::string endpoint_;
  pid_t pid_ = 0;
};

}  // namespace dms::testing

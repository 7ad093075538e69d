#pragma once

// Child processes of a test that die with it: a test that aborts or is killed takes its servers and tools along
// (the kernel sends them SIGKILL when the test process ends), instead of leaving them running. The kernel watches
// the thread that started the child, so start children from a thread that outlives them (the test's own).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/wait.h"

namespace dms::testing {

namespace detail {

// The file to execute for argv[0]: itself when it holds a slash, else the first match on PATH (found before the
// fork: the child may only make async-signal-safe calls).
inline std::string Executable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t b = 0; b <= dirs.size();) {
    size_t e = dirs.find(':', b);
    if (e == std::string::npos) e = dirs.size();
    std::filesystem::path p = std::filesystem::path(dirs.substr(b, e - b).empty() ? "." : dirs.substr(b, e - b)) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
    b = e + 1;
  }
  return name;
}

// This process's environment ("NAME=value" entries) with the pairs of `env` laid over it.
inline std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || k == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Forks and executes argv with `env` laid over this process's environment; `out` and `err` become the child's
// stdout and stderr (-1 keeps this process's own). Returns once the program runs (its pid), or -1 when it could
// not be started.
inline pid_t Spawn(const std::vector<std::string>& argv, int out, int err,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  if (argv.empty()) return -1;
  const std::string file = Executable(argv[0]);
  if (::access(file.c_str(), X_OK) != 0) return -1;  // not installed: no child at all
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> vars = Environment(env);
  std::vector<char*> cvars;
  for (auto& v : vars) cvars.push_back(v.data());
  cvars.push_back(nullptr);
  // Closed by the exec; before that the child writes why it failed.
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only async-signal-safe calls from here on.
    ::close(started[0]);
    int why = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      why = errno;
    } else if (::getppid() != parent) {
      why = ESRCH;  // the parent died before the line above took effect
    } else if ((out >= 0 && ::dup2(out, 1) < 0) || (err >= 0 && ::dup2(err, 2) < 0)) {
      why = errno;
    } else {
      ::execve(file.c_str(), cargs.data(), cvars.data());
      why = errno;
    }
    (void)!::write(started[1], &why, sizeof why);
    ::_exit(127);
  }
  ::close(started[1]);
  if (pid < 0) {
    ::close(started[0]);
    return -1;
  }
  int why = 0;
  ssize_t n;
  while ((n = ::read(started[0], &why, sizeof why)) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  if (n == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

}  // namespace detail

// Starts argv[0] (searched on PATH when it has no slash) with the arguments argv; its stdout and stderr go to
// `out_fd`, or to /dev/null when it is -1. Returns the child's pid, or -1. The caller reaps it (WaitChild).
inline pid_t StartChild(const std::vector<std::string>& argv, int out_fd = -1) {
  int null_fd = -1;
  if (out_fd < 0) out_fd = null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = detail::Spawn(argv, out_fd, out_fd);
  if (null_fd >= 0) ::close(null_fd);
  return pid;
}

// Reaps `pid`: its exit status, 128 + the signal when a signal ended it, -1 when it cannot be waited for.
inline int WaitChild(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Runs argv to its end and returns its status as WaitChild does. With `out` its stdout is collected there and its
// stderr is this process's; without, both go to /dev/null.
inline int RunChild(const std::vector<std::string>& argv, std::string* out = nullptr) {
  if (out == nullptr) return WaitChild(StartChild(argv));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = detail::Spawn(argv, fds[1], -1);
  ::close(fds[1]);
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  return WaitChild(pid);
}

inline std::string RandomSuffix() {
  std::random_device rd;
  std::ostringstream s;
  s << std::hex << rd() << rd();
  return s.str();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh directory for one test's files.
inline std::string TestDir(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / (name + "-" + RandomSuffix());
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The sanitizer report in a child's output, from its first line on; empty when there is none. A child's stderr goes
// to its own file, so without this a report there (from the driver or a stand-in) would pass unseen.
inline std::string SanitizerReport(const std::string& output) {
  static constexpr const char* kMarks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                           "runtime error:", "WARNING: ThreadSanitizer"};
  size_t at = std::string::npos;
  for (const char* m : kMarks) at = std::min(at, output.find(m));
  if (at == std::string::npos) return "";
  const size_t line = output.rfind('\n', at);
  return output.substr(line == std::string::npos ? 0 : line + 1);
}

// A tool run for a test: stdout and stderr go to a file, it dies with the test (StartChild), and it is stopped
// by its pid. The destructor kills a child that is still running. A sanitizer report in its output, once it has
// ended, fails the test that ran it.
class Child {
 public:
  // Runs argv[0] with argv.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output) : output_(output) {
    start(argv, {});
  }
  // Runs `binary` with `args`, with `env` set on top of the test's environment.
  Child(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& output,
        const std::vector<std::pair<std::string, std::string>>& env = {})
      : output_(output) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    start(argv, env);
  }
  ~Child() {
    if (Running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CheckReport();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Output() const { return ReadFile(output_); }
  bool Running() {
    if (pid_ <= 0 || exit_code_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      CheckReport();
      return false;
    }
    return true;
  }
  // The exit code (128 + the signal when a signal ended it) once the process has ended; none when it did not end
  // within the guard or never started.
  std::optional<int> Wait() {
    WaitFor([this] { return !Running(); });
    return exit_code_;
  }
  // Sends `sig` and waits for the exit.
  std::optional<int> Stop(int sig = SIGTERM) {
    if (Running()) ::kill(pid_, sig);  // never a pid <= 0: that would signal a whole group
    return Wait();
  }

 private:
  void start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = detail::Spawn(argv, fd, fd, env);
    if (fd >= 0) ::close(fd);
  }

  void CheckReport() {
    if (checked_ || pid_ <= 0) return;
    checked_ = true;
    const std::string report = SanitizerReport(Output());
    if (!report.empty()) ADD_FAILURE() << "sanitizer report from " << output_ << ":\n" << report;
  }

  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  bool checked_ = false;
};

}  // namespace dms::testing

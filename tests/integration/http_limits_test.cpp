// The built binary's HTTP server under abuse, over real sockets: request bodies that would decode into gigabytes,
// and thousands of connections that send half a request head, or idle after an answer, and wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/integration/binary.h"
#include "tests/support/rawhttp.h"
#include "tests/support/sanitized.h"

namespace dms {
namespace {

namespace fs = std::filesystem;
using testing::binary::Answer;
namespace http = boost::beast::http;

// Resident memory of a process, in bytes; 0 when it cannot be read.
uint64_t residentBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

size_t openFiles(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A command whose parameters hold `n` empty objects: two bytes of text each.
std::string emptyObjects(size_t n) {
  std::string body = R"({"table":"nosuch","tableData":"r1","name":"start","params":{"a":[)";
  body.reserve(body.size() + 3 * n + 4);
  for (size_t i = 0; i < n; ++i) body += i == 0 ? "{}" : ",{}";
  return body + "]}}";
}

class BinaryLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using testing::EnvOrEmpty;
    for (const char* v : {"DMS_TEST_ETCD", "DMS_TEST_REDIS", "DMS_TEST_PG_HOST"})
      DMS_REQUIRE_SERVER(EnvOrEmpty(v).empty(), v << " not set");
    suffix_ = testing::RandomSuffix();
    dir_ = fs::temp_directory_path() / ("binary-limits-" + suffix_);
    platform_ = std::make_unique<testing::binary::Platform>(dir_ / "platform", suffix_,
                                                            std::vector<std::string>{"core", "flow", "flow-engine"});
    ASSERT_TRUE(platform_->Ready()) << platform_->Output();
    project_ = "lim" + suffix_;
    token_ = testing::binary::TokenFor(project_, "u1");
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    const bool keep = HasFailure();
    if (keep && driver_) std::cerr << "driver output (last 4 KiB):\n" << tail(driver_->Output()) << "\n";
    driver_.reset();
    platform_.reset();
    if (!keep && !dir_.empty()) fs::remove_all(dir_);
  }

  static std::string tail(const std::string& s) { return s.size() > 4096 ? s.substr(s.size() - 4096) : s; }

  void startDriver(const std::string& http_yaml = "") {
    driver_.reset();
    driver_ =
        std::make_unique<testing::binary::Driver>(dir_ / ("driver" + std::to_string(++starts_)),
                                                  testing::binary::Settings{.mark = suffix_, .http_yaml = http_yaml});
    ASSERT_NE(driver_->Port(), 0) << driver_->Output();
  }

  Answer command(const std::string& body) {
    return testing::binary::Exchange(driver_->HostPort(), http::verb::post, "/driver/driver/command", body,
                                     {{"Authorization", "Bearer " + token_}, {"x-request-project", project_}},
                                     std::chrono::minutes(5));
  }

  std::string suffix_;
  fs::path dir_;
  int starts_ = 0;
  std::unique_ptr<testing::binary::Platform> platform_;
  std::unique_ptr<testing::binary::Driver> driver_;
  std::string project_;
  std::string token_;
};

TEST_F(BinaryLimitsTest, BodiesBeyondTheLimitsAreRefusedBeforeTheCommandRuns) {
  startDriver();
  std::string deep = R"({"table":"nosuch","tableData":"r1","name":"start","params":)";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  deep += "}";
  struct Case {
    const char* name;
    std::string body;
    std::string cause;  // of the 400 answer; empty: the command runs (and fails at its table)
  } cases[] = {
      {"within the limits", emptyObjects(1000), ""},
      {"more elements than allowed", emptyObjects(100000), "json: document exceeds the limit of 100000 elements"},
      {"nested deeper than allowed", deep, "json: exceeded max depth 64"},
  };
  for (const auto& c : cases) {
    platform_->ClearJournal();
    Answer a = command(c.body);
    const size_t table_reads = platform_->Calls("/core.TableSchemaService/Get").size();
    if (c.cause.empty()) {
      EXPECT_NE(a.Code(), 100020001) << c.name << ": " << a.body;
      EXPECT_EQ(table_reads, 1u) << c.name;
      continue;
    }
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(a.Code(), 100020001) << c.name << ": " << a.body;
    EXPECT_EQ(a.JSON().value("message", ""), "解析请求参数发生错误 - " + c.cause) << c.name;
    EXPECT_EQ(table_reads, 0u) << c.name << ": refused before the command's first step";
  }
}

// Three bodies of 31 MiB of empty objects, each of which would decode into more than a gigabyte: refused at the
// limit, and what they took is given back.
TEST_F(BinaryLimitsTest, LargeRefusedBodiesLeaveTheMemoryAsItWas) {
  // The bodies' pace is not what this checks: on a loaded machine an upload of 31 MiB can stall for longer than
  // the built-in 10 s, and its 408 would then stand where the limit's answer is due.
  startDriver("BodyTimeout: 600");
  const std::string body = emptyObjects((31u << 20) / 3);
  ASSERT_EQ(command(emptyObjects(10)).Code(), 130010034);  // warm: the command road's first step ran once
  const uint64_t before = residentBytes(driver_->Pid());
  ASSERT_NE(before, 0u);
  for (int i = 0; i < 3; ++i) {
    Answer a = command(body);
    EXPECT_EQ(a.status, 400) << i << ": " << a.body.substr(0, 300);
    EXPECT_EQ(a.Code(), 100020001) << i;
  }
  // The answers above still count under a sanitizer; only the memory figure does not.
  if (testing::kSanitized) return;
  // About one body: far below the gigabytes the decoded bodies would take, and below what the allocator keeps
  // when it is left to itself (a body and a partial tree per arena).
  constexpr uint64_t kBound = 32ull << 20;
  uint64_t after = 0;
  EXPECT_TRUE(testing::WaitFor([&] {
    after = residentBytes(driver_->Pid());
    return after < before + kBound;
  })) << "resident memory went from "
      << (before >> 20) << " MiB to " << (after >> 20) << " MiB";
}

// Sockets that each sent half a request head; -1 where a connection could not be made.
std::vector<int> halfHeads(uint16_t port, size_t n) {
  std::vector<int> fds;
  fds.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const int fd = testing::Dial(port);
    if (fd >= 0 && !testing::SendAll(fd, "POST /driver/driver/command HTTP/1.1\r\nHost: x\r\nContent-Len")) {
      ::close(fd);
      fds.push_back(-1);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

// How many more of `fds` the server has closed, waiting up to `wait` for the first news; those are closed here
// too and become -1.
size_t closedBy(std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});  // poll passes over the -1 entries
  if (::poll(p.data(), p.size(), static_cast<int>(wait.count())) <= 0) return 0;
  size_t closed = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].revents == 0) continue;
    char c;
    const ssize_t r = ::recv(fds[i], &c, 1, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) {
      ++closed;
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
  return closed;
}

// This process holds the clients' sockets and the binary (which raises its soft limit to the hard one) the
// server's; the hard limit has to allow both. Raises the soft limit to the hard one; false, with the hard one in
// `hard`, when that is below `need`.
bool raiseFileLimit(rlim_t need, rlim_t& hard) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  hard = rl.rlim_max;
  if (rl.rlim_max < need) return false;
  rl.rlim_cur = rl.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

TEST_F(BinaryLimitsTest, StalledHeadsMakeRoomForNewClients) {
  constexpr size_t kStalled = 4096;  // the binary's default connection limit
  rlim_t hard = 0;
  DMS_REQUIRE_SERVER(!raiseFileLimit(kStalled + 1024, hard), "open-file hard limit " << hard << " is too low");

  struct Case {
    const char* name;
    const char* http_yaml;
    bool all_closed;  // at their deadline; else the new clients make room
  } cases[] = {
      {"head deadline", "HeadTimeout: 2", true},
      {"room for a new client", "HeadTimeout: 600", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startDriver(c.http_yaml));
    const pid_t pid = driver_->Pid();
    const size_t files = openFiles(pid);
    const uint16_t port = static_cast<uint16_t>(driver_->Port());
    std::vector<int> fds = halfHeads(port, kStalled);
    ASSERT_EQ(std::count(fds.begin(), fds.end(), -1), 0);
    if (c.all_closed) {
      size_t closed = 0;
      EXPECT_TRUE(testing::WaitFor([&] {
        closed += closedBy(fds, std::chrono::milliseconds(100));
        return closed == kStalled;
      })) << closed
          << " of " << kStalled << " closed";
      EXPECT_EQ(testing::Exchange(driver_->HostPort(), http::verb::get, "/driver/driver/list", "").status, 401);
    } else {
      // Every stalled head is a connection of the server's before the new clients come.
      ASSERT_TRUE(testing::WaitFor([&] { return openFiles(pid) >= files + kStalled; })) << openFiles(pid);
      // Each keeps its connection, so the next one needs room again.
      std::vector<int> clients;
      for (int round = 1; round <= 2; ++round) {
        clients.push_back(testing::Dial(port));
        ASSERT_TRUE(testing::SendAll(clients.back(), "GET /driver/driver/list HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string answer = testing::ReadAnswer(clients.back());
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << round << ": " << answer;  // served: no token
      }
      size_t closed = 0;
      EXPECT_TRUE(testing::WaitFor([&] {
        closed += closedBy(fds, std::chrono::milliseconds(100));
        return closed == clients.size();
      })) << closed;
      for (int fd : clients) ::close(fd);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
}

// Clients that reset their connections (SO_LINGER 0, then close) right after sending a command: each request's
// context ends while its token check, its platform call or its statement is under way, and the calls cut short
// must leave neither a dead process nor a half-used connection behind.
TEST_F(BinaryLimitsTest, ResetConnectionsLeaveTheServiceRunningAndAnswering) {
  startDriver();
  const uint16_t port = static_cast<uint16_t>(driver_->Port());
  const std::string body = emptyObjects(10);
  const std::string request = "POST /driver/driver/command HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                              "\r\nx-request-project: " + project_ +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  constexpr int kResets = 3000;  // the unmended service ended after a few hundred
  constexpr int kAtOnce = 32;    // connections sent before they are reset, one after another
  int sent = 0;
  while (sent < kResets && driver_->Running()) {
    std::vector<int> fds;
    for (int i = 0; i < kAtOnce && sent < kResets; ++i, ++sent) {
      const int fd = testing::Dial(port);
      ASSERT_GE(fd, 0) << "connection " << sent;
      ASSERT_TRUE(testing::SendAll(fd, request)) << "connection " << sent;
      fds.push_back(fd);
    }
    // Spread over a few milliseconds, the resets land at every stage of the commands' work: before the head is
    // read, during the token check, the platform call, the statements, and after the answer.
    for (int fd : fds) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(fd);
    }
  }
  ASSERT_TRUE(driver_->Running()) << "the service ended after " << sent << " reset connections";
  // Every command still gets its own answer: the table the command names is not found.
  for (int i = 0; i < 20; ++i) {
    Answer a = command(body);
    EXPECT_EQ(a.Code(), 130010034) << i << ": " << a.status << " " << a.body;
  }
  EXPECT_TRUE(driver_->Running());
}

// Keep-alive connections that each got one answer (a 401: no token needed) and then stay idle, up to the binary's
// connection limit: a new client takes the place of the one idle the longest, every time.
TEST_F(BinaryLimitsTest, IdleKeepAliveConnectionsMakeRoomForNewClients) {
  constexpr size_t kIdle = 4096;  // the binary's default connection limit
  rlim_t hard = 0;
  DMS_REQUIRE_SERVER(!raiseFileLimit(kIdle + 1024, hard), "open-file hard limit " << hard << " is too low");
  ASSERT_NO_FATAL_FAILURE(startDriver());
  const uint16_t port = static_cast<uint16_t>(driver_->Port());
  const std::string get = "GET /driver/driver/list HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  for (size_t i = 0; i < kIdle; ++i) {
    fds.push_back(testing::Dial(port));
    ASSERT_GE(fds.back(), 0) << i;
    ASSERT_TRUE(testing::SendAll(fds.back(), get));
    ASSERT_TRUE(testing::ReadAnswer(fds.back()).starts_with("HTTP/1.1 401")) << i;
  }
  std::vector<int> clients;
  for (int round = 1; round <= 2; ++round) {
    clients.push_back(testing::Dial(port));
    ASSERT_TRUE(testing::SendAll(clients.back(), get));
    const std::string answer = testing::ReadAnswer(clients.back());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << round << ": " << answer;  // served, not 503
  }
  size_t closed = 0;
  EXPECT_TRUE(testing::WaitFor([&] {
    closed += closedBy(fds, std::chrono::milliseconds(100));
    return closed == clients.size();
  })) << closed;
  // The longest idle went: the first ones.
  EXPECT_EQ(fds[0], -1);
  EXPECT_EQ(fds[1], -1);
  for (int fd : clients) ::close(fd);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace dms

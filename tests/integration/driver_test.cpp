// The driver binary end to end: registration in etcd, signals and exit codes, and the gRPC surface as a client
// sees it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "apiclient/driver/server.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "metadata/metadata.grpc.pb.h"
#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"
#include "tests/service/etcd/private_etcd.h"
#include "tests/support/child.h"
#include "tests/support/error_matchers.h"
#include "tests/support/rawhttp.h"
#include "tests/support/servers.h"

namespace dms {
namespace {

namespace fs = std::filesystem;
// Added to the current time as the deadline of each gRPC client context below, so a call that gets
// no answer fails its check after 30 seconds instead of blocking the run.
constexpr auto kGuard = std::chrono::seconds(30);  // only against hangs
// Written into the driver's configuration and also used by token() to sign, so the two must stay
// equal or the driver refuses the tests' tokens. The PrintConfig test searches the whole output
// for this text, so it must not be a word the driver would print anyway.
constexpr const char* kSigningKey = "integration-signing-key";

// An unset variable and an empty one give the same result, which lets SetUp() test for both with
// empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The clean-up lines of a log, in order.
std::vector<std::string> cleanUps(const std::string& log) {
  // The text logger writes such a line as msg="clean-up: SQL client closed", so the item ends at
  // the closing quote; a plain line ends at the newline or a tab. For that example the result is
  // "SQL client closed".
  std::vector<std::string> out;
  for (size_t at = log.find("clean-up: "); at != std::string::npos; at = log.find("clean-up: ", at + 1)) {
    // The marker "clean-up: " is 10 characters long, counting its trailing space; a changed marker
    // needs a changed offset.
    const size_t begin = at + 10;
    size_t end = log.find_first_of("\n\"\t", begin);
    // When the log ends without a terminator, `end` is npos and the count is huge; substr then
    // stops at the end of the log, so the last item is still returned.
    std::string what = log.substr(begin, end - begin);
    while (!what.empty() && what.back() == ' ') what.pop_back();
    out.push_back(what);
  }
  return out;
}

// The tests fill this with designated initializers such as {.server_name = name_, .pg_port = "1"}.
// C++20 wants those in declaration order, so moving a field can break the callers.
struct Settings {
  std::string server_name{};
  // Put at the very end of the file, after the Server block, so its lines need two spaces of
  // indentation to fall under App, and a closing newline.
  std::string extra_yaml{};   // more lines under App
  // Put straight after the "Server:" line, so its lines need four spaces of indentation and a
  // closing newline, or the HTTP key that follows is joined to them.
  std::string server_yaml{};  // more lines under App.Server
  std::string redis_addr{};   // empty: DMS_TEST_REDIS
  std::string run_mode = "release";
  std::string etcd_addr{};  // empty: DMS_TEST_ETCD
  std::string pg_port{};    // empty: DMS_TEST_PG_PORT
  std::string log_format = "text";
  int http_port = 0;  // 0: any free port
};

// One driver process with a configuration of its own.
class DriverProcess {
 public:
  // Writes config.yaml first and starts the binary last. A default-constructed field falls back to
  // the test environment, so a case overrides just the server it wants to break.
  DriverProcess(const fs::path& dir, const Settings& s) : dir_(dir), name_(s.server_name) {
    fs::create_directories(dir_);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // child is started. A named stream would still be open then, and the driver could read a
    // half-written file. The random EtcdConfig path keeps one process from picking up settings
    // stored for another, and gRPC port 0 means that the port has to be learnt from the
    // registration.
    std::ofstream(dir_ / "config.yaml") << "App:\n"
                                        << "  ServerName: \"" << s.server_name << "\"\n"
                                        << "  RunMode: " << s.run_mode << "\n"
                                        << "  EtcdConfig: /integration-config/" << testing::RandomSuffix() << "/\n"
                                        << "  Etcd:\n    Endpoints: [\""
                                        << (s.etcd_addr.empty() ? env("DMS_TEST_ETCD") : s.etcd_addr) << "\"]\n"
                                        << "    DialTimeout: 2\n"
                                        << "  Log:\n    Level: 4\n    Output: stdout\n    Format: " << s.log_format
                                        << "\n"
                                        << "  Redis:\n    Addrs: [\""
                                        << (s.redis_addr.empty() ? env("DMS_TEST_REDIS") : s.redis_addr) << "\"]\n"
                                        << "  JWTAuth:\n    SigningKey: " << kSigningKey
                                        << "\n    Expired: 600\n    RedisPrefix: \"it:\"\n"
                                        << "  Orm:\n    DBType: postgres\n    Postgres:\n"
                                        << "      Host: " << env("DMS_TEST_PG_HOST") << "\n"
                                        << "      Port: " << (s.pg_port.empty() ? env("DMS_TEST_PG_PORT") : s.pg_port)
                                        << "\n"
                                        << "      User: " << env("DMS_TEST_PG_USER") << "\n"
                                        << "      Password: " << env("DMS_TEST_PG_PASSWORD") << "\n"
                                        << "      DBName: postgres\n      SSLMode: disable\n"
                                        << "  Root:\n    UserName: root\n"
                                        << "  Server:\n"
                                        << s.server_yaml
                                        << "    HTTP:\n      Host: 127.0.0.1\n      Port: " << s.http_port << "\n"
                                        << "    GRPC:\n      Host: 127.0.0.1\n      Port: 0\n      Limit: 1\n"
                                        << s.extra_yaml;
    // The service dies with the test process, even when the test aborts.
    child_.emplace(std::vector<std::string>{DRIVER_BINARY, "-c", (dir_ / "config.yaml").string()}, dir_ / "output.log");
  }

  pid_t pid() const { return child_->Pid(); }
  std::string Output() const { return child_->Output(); }
  bool Running() { return child_->Running(); }
  // The exit code, once the process has ended (bounded wait).
  std::optional<int> Wait() { return child_->Wait(); }
  // The check comes first because the process id of a child that has ended and been reaped may
  // already belong to some other process.
  void Signal(int sig) {
    if (child_->Running()) ::kill(child_->Pid(), sig);
  }

 private:
  fs::path dir_;
  std::string name_;
  // Optional because the child can only be started once the configuration is on disk. The
  // constructor fills it as its last step, so the accessors dereference it without a check.
  std::optional<testing::Child> child_;
};

// Gives each test its own service name, and from it a registration prefix in etcd and a working
// directory. The helpers look only below that prefix, so drivers of other tests or runs on the
// same etcd do not disturb the counts.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is created. The database user and password are not in the list: they
    // go into the configuration as they are, even when empty.
    for (const char* v : {"DMS_TEST_ETCD", "DMS_TEST_REDIS", "DMS_TEST_PG_HOST", "DMS_TEST_PG_PORT"}) {
      DMS_REQUIRE_SERVER(env(v).empty(), v << " not set");
    }
    name_ = std::string("it_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            testing::RandomSuffix();
    // Names of parameterized tests contain slashes. Left in, they would add a level to the etcd
    // key and to the directory path, which are both built from this name.
    for (char& c : name_) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / name_;
    etcd::Config cfg;
    cfg.Endpoints = {env("DMS_TEST_ETCD")};
    cfg.DialTimeout = 5;
    auto c = etcd::New(Context::Background(), cfg);
    ASSERT_FALSE(c.err) << c.err.Text();
    etcd_ = std::move(c.value());
  }
  void TearDown() override {
    // TearDown() runs even when SetUp() stopped at its failed assertion, and the client is null
    // then.
    if (etcd_) {
      // A driver that was killed rather than stopped leaves its record behind until its lease runs
      // out; this removes it at once.
      EXPECT_OK(etcd_->DeletePrefix(Context::Background(), prefix()));
      EXPECT_OK(etcd_->Close());
    }
    // After a failure the directory stays, so that the configuration and output.log can be read.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  // The closing slash matters: without it the prefix of a service "it_a" would also match the keys
  // of "it_ab". The driver appends the instance id to this.
  std::string prefix() const { return "/microservices/" + name_ + "/"; }
  // A failed read gives an empty list, which the polling in start() treats as not registered yet
  // and tries again.
  std::vector<etcd::KeyValue> keys() {
    auto r = etcd_->GetPrefix(Context::Background(), prefix());
    return r.err ? std::vector<etcd::KeyValue>{} : r.value().Kvs;
  }
  // Starts the binary and waits for its registration.
  std::unique_ptr<DriverProcess> start(Settings s = {}, size_t records = 1) {
    // Overwrites whatever name the caller set, because keys() finds only records under name_.
    // `records` is the exact number of keys to wait for: one for the driver itself and one for
    // each extra endpoint that gets registered.
    s.server_name = name_;
    auto p = std::make_unique<DriverProcess>(dir_, s);
    // The wait also ends when the process dies, so a failed start is reported at once with its
    // output rather than after the full timeout.
    EXPECT_TRUE(testing::WaitFor([&] { return keys().size() == records || !p->Running(); })) << p->Output();
    // Needed after the wait, which is also satisfied by a dead process. These are non-fatal
    // checks, since a function returning a value cannot use ASSERT; callers therefore assert
    // Running() themselves.
    EXPECT_EQ(keys().size(), records) << p->Output();
    return p;
  }
  // The registered HTTP port; 0 when none is registered.
  uint16_t httpPort() {
    for (const auto& kv : keys()) {
      // Parsing without exceptions turns a malformed record into a discarded value, which is
      // skipped instead of ending the test with a throw.
      auto v = json::Value::parse(kv.Value, nullptr, false);
      if (v.is_discarded()) continue;
      for (const auto& ep : v["endpoints"]) {
        const std::string s = ep.get<std::string>();
        if (s.starts_with("http://127.0.0.1:")) return static_cast<uint16_t>(std::stoi(s.substr(17)));
      }
    }
    return 0;
  }
  std::string grpcTarget() {
    for (const auto& kv : keys()) {
      auto v = json::Value::parse(kv.Value, nullptr, false);
      if (v.is_discarded()) continue;
      for (const auto& ep : v["endpoints"]) {
        const std::string s = ep.get<std::string>();
        if (s.starts_with("grpc://127.0.0.1:")) return s.substr(7);
      }
    }
    return "";
  }

  std::string name_;
  fs::path dir_;
  etcd::ClientPtr etcd_;
};

TEST_F(DriverTest, RegistersAndStopsCleanlyOnEachStopSignal) {
  // All rounds share one service name, so each depends on the one before having removed its
  // record: start() waits for exactly one key and would see two if an old one stayed.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    auto p = start();
    ASSERT_TRUE(p->Running()) << p->Output();
    auto kvs = keys();
    ASSERT_EQ(kvs.size(), 1u);
    // A non-zero lease ties the record to the driver's keep-alive, so etcd drops it by itself if
    // the process dies without cleaning up.
    EXPECT_NE(kvs[0].Lease, 0);
    auto v = json::Value::parse(kvs[0].Value);
    std::vector<std::string> order;
    // The expected order is not alphabetical, so this pins the order in which the driver writes
    // the members; it relies on json::Value iterating in document order.
    for (auto it = v.begin(); it != v.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"id", "name", "version", "metadata", "endpoints"}));
    EXPECT_EQ(kvs[0].Key, prefix() + v["id"].get<std::string>());
    EXPECT_EQ(v["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(v["name"], name_);
    EXPECT_EQ(v["version"], "");
    EXPECT_TRUE(v["metadata"].is_null());
    ASSERT_EQ(v["endpoints"].size(), 2u);
    EXPECT_TRUE(v["endpoints"][0].get<std::string>().starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(v["endpoints"][1].get<std::string>().starts_with("grpc://127.0.0.1:"));
    EXPECT_NE(p->Output().find("服务启动，运行模式：release，版本号：v4.0.5，进程号：" + std::to_string(p->pid())),
              std::string::npos)
        << p->Output();

    if (sig == SIGINT) {
      // Hang-up is logged and ignored.
      p->Signal(SIGHUP);
      // The log entry shows that the signal has been handled. Without this wait the call below
      // could succeed before the hang-up had any effect, and would prove nothing.
      EXPECT_TRUE(testing::WaitFor([&] { return p->Output().find("接收到信号[hangup]") != std::string::npos; }));
      auto driver = apiclient::driver::pb::DriverService::NewStub(
          grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials()));
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
      apiclient::driver::pb::HealthCheckResponse resp;
      // Sent without a token or a service name: success shows that the process still serves, and
      // the two checks after it that it still runs and is still registered.
      EXPECT_TRUE(driver->HealthCheck(&ctx, {}, &resp).ok());
      EXPECT_TRUE(p->Running());
      EXPECT_EQ(keys().size(), 1u);
    }

    p->Signal(sig);
    EXPECT_EQ(p->Wait(), std::optional<int>(0)) << p->Output();
    const std::string out = p->Output();
    const auto line = out.find("接收到信号[");
    const auto exit_line = out.find("服务退出");
    EXPECT_NE(line, std::string::npos) << out;
    EXPECT_NE(exit_line, std::string::npos) << out;
    EXPECT_LT(line, exit_line);
    // Comparing whole vectors fixes the order as well as the set: the application stops first, the
    // clients close after it, and the logger goes last. A step that is added, dropped or moved in
    // the driver has to be changed here too.
    EXPECT_EQ(cleanUps(out), (std::vector<std::string>{"application stopped", "SQL client closed", "API client closed",
                                                       "scheduler stopped", "etcd client closed", "Redis client closed",
                                                       "logger released"}))
        << out;
    EXPECT_LT(out.find("clean-up: logger released"), exit_line);
    // Read right after the exit, so the driver must have deleted its record itself and not left it
    // to the lease.
    EXPECT_TRUE(keys().empty());
  }
}

TEST_F(DriverTest, StartLineComesBeforeTheConfiguredFormat) {
  Settings set;
  set.log_format = "json";
  auto p = start(set);
  ASSERT_TRUE(p->Running()) << p->Output();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), std::optional<int>(0)) << p->Output();
  std::istringstream lines(p->Output());
  bool started = false, signalled = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("服务启动") != std::string::npos) {
      started = true;
      // Entries in JSON format begin with a brace. The start line must not, even though the
      // configuration asks for JSON, while the signal entry, written later, must.
      EXPECT_FALSE(line.starts_with("{")) << line;
      EXPECT_NE(line.find("__main__"), std::string::npos) << line;
    }
    if (line.find("接收到信号[terminated]") != std::string::npos) {
      signalled = true;
      EXPECT_TRUE(line.starts_with("{")) << line;
    }
  }
  // The checks in the loop run only on matching lines, so without the two flags a log that lacks
  // both lines would pass.
  EXPECT_TRUE(started && signalled) << p->Output();
}

TEST_F(DriverTest, PrintConfigShowsTheSettingsWithSecretsMasked) {
  Settings set;
  set.extra_yaml = "  PrintConfig: true\n";
  auto p = start(set);
  ASSERT_TRUE(p->Running()) << p->Output();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), std::optional<int>(0)) << p->Output();
  const std::string out = p->Output();
  // The printed settings are indented JSON, so the outermost object opens with a brace at a line's
  // end and closes with a brace alone in the first column. Inner closing braces are indented and
  // do not match "\n}\n".
  const size_t begin = out.find("{\n");
  const size_t start_line = out.find("服务启动");
  ASSERT_NE(begin, std::string::npos) << out;
  EXPECT_LT(begin, start_line);
  const size_t end = out.find("\n}\n", begin);
  ASSERT_NE(end, std::string::npos) << out;
  // `end` is the newline before the closing brace, so two more characters take in that newline and
  // the brace. For "{\n  \"a\": 1\n}\n" begin is 0 and end is 10; the 12 characters taken stop
  // right after the brace.
  auto printed = json::Value::parse(out.substr(begin, end + 2 - begin), nullptr, false);
  ASSERT_TRUE(printed.is_object()) << out.substr(begin, end + 2 - begin);
  for (const char* section : {"App", "Operation", "Service"}) EXPECT_TRUE(printed.contains(section)) << section;
  EXPECT_EQ(printed["App"]["ServerName"], name_);
  // The configuration written by the test has no Service section, so this value has to come from
  // the driver's side and shows that the settings are printed after defaults are filled in.
  EXPECT_EQ(printed["Service"]["Timeout"], 60);
  // The signing key is looked for in the complete output, not just in the printed object, so a log
  // line that leaks it fails the test too.
  EXPECT_EQ(out.find(kSigningKey), std::string::npos);
  EXPECT_NE(printed["App"]["JWTAuth"]["SigningKey"], "");
  // Only the one field is compared here, because a common password such as "postgres" also stands
  // in other settings. An empty password has nothing to mask and is left out.
  if (const std::string pw = env("DMS_TEST_PG_PASSWORD"); !pw.empty()) {
    EXPECT_NE(printed["App"]["Orm"]["Postgres"]["Password"], pw);
  }
}

TEST_F(DriverTest, ExtraEndpointsAreRegisteredAndRemoved) {
  Settings set;
  set.server_yaml = "    Metadata: {zone: a}\n";
  // Two entries, of which the second has an empty host. The test waits for two records in total,
  // the driver's own and gw.example, so the entry without a host must add none.
  set.extra_yaml = "  Endpoints:\n    - Host: gw.example\n      Metadata: {via: gw}\n    - Host: \"\"\n";
  auto p = start(set, 2);
  auto kvs = keys();
  ASSERT_EQ(kvs.size(), 2u) << p->Output();
  int extra = 0;
  for (const auto& kv : kvs) {
    auto v = json::Value::parse(kv.Value);
    // Keys end in an instance id, so the order of the two records is not known in advance; they
    // are told apart by their first endpoint. Each must carry its own metadata, with nothing
    // merged from the other.
    if (v["endpoints"][0].get<std::string>().starts_with("http://gw.example:")) {
      ++extra;
      EXPECT_EQ(v["metadata"], json::Value::parse(R"({"via":"gw"})"));
      EXPECT_TRUE(v["endpoints"][1].get<std::string>().starts_with("grpc://gw.example:"));
    } else {
      EXPECT_EQ(v["metadata"], json::Value::parse(R"({"zone":"a"})"));
    }
  }
  EXPECT_EQ(extra, 1);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), std::optional<int>(0)) << p->Output();
  EXPECT_TRUE(keys().empty());  // the extra record goes at once too
}

TEST_F(DriverTest, StartFailuresExitWithOne) {
  // One way to break the start. `text` is the beginning of the error message, and `released` the
  // exact clean-up lines expected, which show how far the start had come.
  struct Case {
    const char* name;
    Settings settings;
    std::string text;
    std::vector<std::string> released;
    int written = 2;       // dated on standard error, then as an error entry of the log
    std::string before{};  // an error entry ahead of the error's own
  };
  // The clean-up order of a full stop, without the logger line. Each case takes a tail of it:
  // begin() + 1 when the application was never started, begin() + 2 when there is no SQL client
  // either, and an empty list when the failure comes before any of them is made.
  const std::vector<std::string> all = {"application stopped", "SQL client closed",  "API client closed",
                                        "scheduler stopped",   "etcd client closed", "Redis client closed"};
  const Case cases[] = {
      {"empty server name", {.server_name = ""}, "服务名为空", {all.begin() + 1, all.end()}},
      {"bad run mode",
       {.server_name = name_, .run_mode = "production"},
       "http mode unknown: production",
       {all.begin() + 1, all.end()}},
      {"unreachable redis", {.server_name = name_, .redis_addr = "127.0.0.1:1"}, "Redis客户端Ping错误", {}},
      // The configuration's second load reads etcd: nothing has been made yet; the log says what was dialled.
      {"unreachable etcd",
       {.server_name = name_, .etcd_addr = "127.0.0.1:1"},
       "context deadline exceeded",
       {},
       2,
       "加载配置时连接etcd失败，地址：127.0.0.1:1"},
      {"unreachable database",
       {.server_name = name_, .pg_port = "1"},
       "connection to server at",
       {all.begin() + 2, all.end()}},
  };
  for (const auto& c : cases) {
    // Each case runs in a subdirectory of its own, so configurations and logs do not overwrite
    // each other. This also creates dir_ itself, which SetUp() does not do and which the command
    // lines further down need for their log file.
    DriverProcess p(dir_ / c.name, c.settings);
    EXPECT_EQ(p.Wait(), std::optional<int>(1)) << c.name << ": " << p.Output();
    const std::string out = p.Output();
    int written = 0;
    bool before = c.before.empty();
    std::istringstream lines(out);
    const std::regex dated(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    for (std::string line; std::getline(lines, line);) {
      // The date takes 10 characters, the time 8, and each is followed by a space, so the message
      // begins at 20. The regex is tested first, which guarantees that the line is long enough for
      // substr.
      if (std::regex_search(line, dated) && line.substr(20).starts_with(c.text)) ++written;
      // No closing quote in the pattern: the message may go on after `text`, for example with the
      // details of a failed connection.
      if (line.find("level=error msg=\"" + c.text) != std::string::npos) {
        ++written;
        EXPECT_TRUE(before) << c.name << ": no entry \"" << c.before << "\" before the error's: " << out;
      }
      // Set only after the error's own entry has been tested on this line, so the earlier entry
      // has to stand on a line above it. Cases that expect no such entry start with the flag
      // already true.
      if (!c.before.empty() && line.find("level=error msg=\"" + c.before) != std::string::npos) before = true;
    }
    EXPECT_EQ(written, c.written) << c.name << ": " << out;
    EXPECT_EQ(out.find("服务退出"), std::string::npos) << c.name;
    EXPECT_EQ(cleanUps(out), c.released) << c.name << ": " << out;
    EXPECT_TRUE(keys().empty()) << c.name;
  }

  // A missing configuration file ends the process before the start line; positional arguments are ignored.
  const std::vector<std::string> lines[] = {
      {DRIVER_BINARY, "--conf", (dir_ / "nope.yaml").string()},
      {DRIVER_BINARY, "-c", (dir_ / "nope.yaml").string(), "extra"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.back());
    // Truncated on each round, so the second command line is not judged by the output of the
    // first.
    const int fd = ::open((dir_ / "missing.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = testing::StartChild(line, fd);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(testing::WaitChild(pid), 1);
    const std::string out = testing::ReadFile(dir_ / "missing.log");
    // A process ended by a sanitizer also exits with a non-zero code, so the exit code alone would
    // not tell it from an ordinary refusal.
    EXPECT_EQ(testing::SanitizerReport(out), "");
    EXPECT_NE(out.find("config local load err"), std::string::npos) << out;
    EXPECT_EQ(out.find("服务启动"), std::string::npos) << out;
  }
}

// A busy HTTP port ends the start: on standard error, and as an error entry of the log.
TEST_F(DriverTest, ABusyHttpPortIsAnErrorEntryOfTheLog) {
  // Close-on-exec keeps the driver from inheriting this socket. The test has to be the sole holder
  // of the port, and keeps it until the driver has exited.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname() then reads back
  // which. A fixed number could be in use on the test machine.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const int port = ntohs(a.sin_port);

  DriverProcess p(dir_ / "busy", {.server_name = name_, .http_port = port});
  EXPECT_EQ(p.Wait(), std::optional<int>(1)) << p.Output();
  ::close(fd);
  const std::string text =
      "failed to server: listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use";
  const std::string out = p.Output();
  // Here the message must fill a line of its own with no date ahead of it, unlike the dated lines
  // counted in StartFailuresExitWithOne. The next check includes the closing quote, so the entry
  // must hold exactly this text.
  EXPECT_NE(out.find("\n" + text + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("level=error msg=\"" + text + "\""), std::string::npos) << out;
}

// An unknown option ends the process with 2 and a message naming it; positional arguments stay ignored.
TEST(DriverCommandLine, AnUnknownOptionIsRefusedWithTwo) {
  // A plain TEST without the fixture: the process ends before it needs etcd, Redis or the
  // database, so this runs without the servers. It has to make and remove its own directory for
  // that reason.
  const fs::path dir = fs::temp_directory_path() / ("driver-cli-" + testing::RandomSuffix());
  fs::create_directories(dir);
  // The second case names a missing configuration as well, yet expects 2: options are checked
  // before the file is opened. The third gets past the options and fails with 1 on the file, which
  // shows that "extra" was not refused.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{"--conff", "x"}, 2, "--conff"},
      {{"-c", (dir / "nope.yaml").string(), "--bogus=1"}, 2, "--bogus"},
      {{"-c", (dir / "nope.yaml").string(), "extra"}, 1, "config local load err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> line = {DRIVER_BINARY};
    line.insert(line.end(), c.args.begin(), c.args.end());
    const int fd = ::open((dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = testing::StartChild(line, fd);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(testing::WaitChild(pid), c.code);
    const std::string out = testing::ReadFile(dir / "out.log");
    EXPECT_EQ(testing::SanitizerReport(out), "");
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("服务启动"), std::string::npos) << out;
  }
  // With an error code, a failed removal does not throw and so cannot fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

class GrpcSurfaceTest : public DriverTest {
 protected:
  // Makes a token as the platform would, signed with the key from the driver's configuration. It
  // always goes through DMS_TEST_REDIS, even for a driver that runs on a Redis of its own. `kind`
  // and `project` become part of the token; an empty project leaves it bound to none.
  std::string token(const std::string& kind, const std::string& project) {
    redisdb::Redis rc;
    rc.Addrs = {env("DMS_TEST_REDIS")};
    auto [redis, err] = redisdb::NewRedisDB(rc);
    EXPECT_FALSE(err) << err.Text();
    auth::JWTAuth cfg;
    cfg.SigningKey = kSigningKey;
    cfg.Expired = 600;
    // The auther gets a raw pointer, so `redis` is declared first and destroyed after it.
    auto a = auth::auther::NewAuth(redis.get(), cfg);
    auto t = a->GenerateToken(Context::Background(), auth::Custom{kind}, project, "u1");
    EXPECT_FALSE(t.err) << t.err.Text();
    return t.value()->GetAccessToken();
  }
};

TEST_F(GrpcSurfaceTest, TokensHealthReflectionAndLimits) {
  auto p = start();
  ASSERT_TRUE(p->Running());
  auto channel = grpc::CreateChannel(grpcTarget(), grpc::InsecureChannelCredentials());
  auto driver = apiclient::driver::pb::DriverService::NewStub(channel);
  const std::string p1 = token("project", "p1");
  const std::string spm = token("spm", "");

  // `md` is the metadata sent with the call. Both code and message are compared, since several
  // refusals share the code UNAUTHENTICATED and differ only in their text.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> md;
    grpc::StatusCode code;
    std::string message;
  };
  // The handler's own answer to a request without data.
  const std::string kEmptyData =
      "unmarshal req data err,json: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
      "of input; expected '[', '{', or a literal";
  const Case cases[] = {
      {"no token", {}, grpc::StatusCode::UNAUTHENTICATED, "元数据中无Token认证信息"},
      {"bad token",
       {{"authorization", "x.y.z"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "illegal base64 data at input byte 0"},
      {"wrong project",
       {{"authorization", p1}, {"x-request-project", "p2"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "元数据中项目id与认证中项目id不一致"},
      {"project token without project",
       {{"authorization", p1}},
       grpc::StatusCode::UNAUTHENTICATED,
       "元数据中无项目id信息"},
      {"spm token without project", {{"authorization", spm}}, grpc::StatusCode::UNKNOWN, "无项目信息"},
      {"own project reaches the handler",
       {{"authorization", p1}, {"x-request-project", "p1"}},
       grpc::StatusCode::UNKNOWN,
       kEmptyData},
      {"spm token is exchanged",
       {{"authorization", spm}, {"x-request-project", "p3"}},
       grpc::StatusCode::UNKNOWN,
       kEmptyData},
  };
  for (const auto& c : cases) {
    // A client context serves a single call, so each case needs a new one. gRPC also requires
    // metadata keys in lower case.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    for (const auto& [k, v] : c.md) ctx.AddMetadata(k, v);
    ::api::Response resp;
    // The request is deliberately empty. A call that passes the token check then fails in the
    // handler's JSON parsing, so kEmptyData proves that the handler was reached, without a real
    // command being carried out.
    auto st = driver->ChangeCommand(&ctx, ::api::UpdateRequest(), &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.message) << c.name;
  }

  // The driver-facing calls need no token and reach the provider: an instance that has no stream open is unknown
  // to the heartbeat.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    apiclient::driver::pb::HealthCheckRequest req;
    req.set_service("no-such-instance");
    apiclient::driver::pb::HealthCheckResponse resp;
    auto st = driver->HealthCheck(&ctx, req, &resp);
    // The call itself succeeds; the unknown instance is reported in the response's status and
    // error list, not as a gRPC error.
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status(), apiclient::driver::pb::HealthCheckResponse::SERVICE_UNKNOWN);
    ASSERT_EQ(resp.errors_size(), 1);
    EXPECT_EQ(resp.errors(0).code(), apiclient::driver::pb::Error::Health);
  }
  // The same heartbeat as a driver process makes it.
  {
    std::string out;
    // Runs the simulator as a separate process against the same server. Its whole printed object
    // is compared, so an additional member would fail as well.
    EXPECT_EQ(
        testing::RunChild({DRIVER_SIM_BINARY, "--addr", grpcTarget(), "health", "--service", "no-such-instance"}, &out),
        0)
        << out;
    auto v = json::Value::parse(out, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << out;
    EXPECT_EQ(v, json::Value::parse(
                     R"({"status":"SERVICE_UNKNOWN","errors":[{"code":"Health","message":"未找到运行的驱动服务"}]})"));
  }
  // A stream is refused before its instance is looked up when its identity is incomplete.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ctx.AddMetadata("projectid", "7031");   // "p1", hex-encoded
    ctx.AddMetadata("driverid", "73696d");  // "sim"
    auto stream = driver->StartStream(&ctx);
    stream->WritesDone();
    apiclient::driver::pb::StartRequest got;
    // Read returns false because the server ends the stream without sending a message; Finish then
    // gives the reason. With only the project and driver ids sent, the missing service id is what
    // gets refused.
    EXPECT_FALSE(stream->Read(&got));
    auto st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "服务id为空");
  }

  // Messages above the configured megabyte are refused.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ::api::UpdateRequest big;
    // 1048576 + 64 = 1048640 bytes of data, just over the limit set by "Limit: 1" in the
    // configuration. No token is sent, so RESOURCE_EXHAUSTED rather than UNAUTHENTICATED shows
    // that the size is checked before the token.
    big.set_data(std::string((1 << 20) + 64, 'x'));
    ::api::Response resp;
    EXPECT_EQ(driver->ChangeCommand(&ctx, big, &resp).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }

  // The standard health check is no driver-facing method: it needs a token like the platform's calls.
  {
    auto health = ::grpc::health::v1::Health::NewStub(channel);
    for (bool withToken : {false, true}) {
      SCOPED_TRACE(withToken);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
      if (withToken) {
        ctx.AddMetadata("authorization", p1);
        ctx.AddMetadata("x-request-project", "p1");
      }
      ::grpc::health::v1::HealthCheckResponse resp;
      auto st = health->Check(&ctx, {}, &resp);
      if (withToken) {
        ASSERT_TRUE(st.ok()) << st.error_message();
        EXPECT_EQ(resp.status(), ::grpc::health::v1::HealthCheckResponse::SERVING);
      } else {
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
        EXPECT_EQ(st.error_message(), "元数据中无Token认证信息");
      }
    }
    // Its watch opens only with a token.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    // Watch is a streaming call, so this covers the token check for streams, while Check above
    // covers it for single calls. The refusal shows as a stream that ends without a message.
    auto watch = health->Watch(&ctx, {});
    ::grpc::health::v1::HealthCheckResponse resp;
    EXPECT_FALSE(watch->Read(&resp));
    EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }

  // Reflection lists the services.
  {
    auto refl = ::grpc::reflection::v1alpha::ServerReflection::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    auto stream = refl->ServerReflectionInfo(&ctx);
    ::grpc::reflection::v1alpha::ServerReflectionRequest req;
    req.set_list_services("*");
    // One request gives one response on this stream, so a single Read follows. No token is
    // attached: reflection is open to callers without one, as is the listing service below.
    ASSERT_TRUE(stream->Write(req));
    ::grpc::reflection::v1alpha::ServerReflectionResponse resp;
    ASSERT_TRUE(stream->Read(&resp));
    std::vector<std::string> names;
    for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
    EXPECT_NE(std::find(names.begin(), names.end(), "driver.DriverService"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "metadata.Metadata"), names.end());
    stream->WritesDone();
    stream->Finish();
  }

  // The service-listing service.
  {
    auto meta = ::metadata::Metadata::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kGuard);
    ::metadata::ListServicesReply list;
    ASSERT_TRUE(meta->ListServices(&ctx, {}, &list).ok());
    std::vector<std::string> names(list.services().begin(), list.services().end());
    EXPECT_NE(std::find(names.begin(), names.end(), "driver.DriverService"), names.end());
  }

  // The stop comes while the client channel is still open and after a series of refused calls;
  // neither may keep the driver from exiting with 0.
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), std::optional<int>(0)) << p->Output();
}

// Whether every connection accepted on loopback `port` has had all it was sent read by the server.
bool serverReadAll(uint16_t port) {
  char local[16];
  // The kernel lists ports as four upper-case hex digits: 8080 becomes ":1F90".
  std::snprintf(local, sizeof(local), ":%04X", port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, loc, rem, st, queues;
    in >> slot >> loc >> rem >> st >> queues;
    // Only the local address is compared, so the server's end of a connection matches and the
    // test's own end, which has this port as its remote address, does not. State 01 is an
    // established connection, so the listening socket is skipped.
    if (!loc.ends_with(local) || st != "01") continue;
    // The column is "tx:rx" in hex, and the part after the colon counts bytes received but not yet
    // read by the process. "00000000:0000005A" means 90 bytes still waiting, so the answer is
    // false. With no matching connection at all the result is true.
    if (queues.substr(queues.find(':') + 1) != "00000000") return false;
  }
  return true;
}

// A Redis server of one test's own, on a free loopback port, for a test that holds every client of its server.
class OwnRedis {
 public:
  explicit OwnRedis(const fs::path& dir) {
    fs::create_directories(dir);
    // The port may be taken between the look and the bind: the server then exits, and the one answering there is
    // another process's, which this test must not pause. Only a server reporting our child's process id is ours.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      // Tries up to five ports; port_ stays 0 if none works, and the test checks for that. Each
      // attempt has its own log file, and replacing the child ends the one before.
      const uint16_t p = static_cast<uint16_t>(testing::FreePort());
      server_.emplace(std::vector<std::string>{"redis-server", "--port", std::to_string(p), "--bind", "127.0.0.1",
                                               "--save", "", "--appendonly", "no", "--dir", dir.string()},
                      dir / ("redis-" + std::to_string(attempt) + ".log"));
      const pid_t mine = server_->Pid();
      // The wait ends either when the child has exited or when it answers under its own process
      // id. Both conditions are tested again afterwards, because the wait is just as satisfied by
      // an exit.
      if (testing::WaitFor([&] { return !server_->Running() || answeringPid(p) == mine; }) && server_->Running() &&
          answeringPid(p) == mine) {
        port_ = p;
      }
    }
  }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The process id the Redis server on `port` reports; 0 when none answers.
  static pid_t answeringPid(uint16_t port) {
    const int fd = testing::Dial(port);
    if (fd < 0) return 0;
    std::string info;
    // Redis accepts a command as a plain line of text, so no protocol encoding is needed here.
    if (testing::SendAll(fd, "INFO server\r\n")) {
      // A bulk reply: "$<length>\r\n" and the text; read until the text is in.
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        info.append(buf, static_cast<size_t>(n));
        const size_t eol = info.find("\r\n");
        // The server keeps the connection open after its reply, so the end has to be found from
        // the length. For "$5\r\nhello" eol is 2 and the reply is complete at 2 + 2 + 5 = 9
        // characters; the final line break is not waited for.
        if (info.starts_with("$") && eol != std::string::npos &&
            info.size() >= eol + 2 + std::stoul(info.substr(1, eol - 1))) {
          break;
        }
        // A reply that is not a bulk one, such as an error line, carries no length to wait for. It
        // holds no process id either, so the function returns 0.
        if (!info.starts_with("$")) break;
      }
    }
    ::close(fd);
    const std::string key = "process_id:";
    const size_t at = info.find(key);
    // atol stops at the carriage return behind the digits, so the rest of the text does not
    // matter.
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(info.c_str() + at + key.size()));
  }

 private:
  std::optional<testing::Child> server_;
  // Zero means that no server of our own is running; set only once the child has been identified.
  uint16_t port_ = 0;
};

using HttpSurfaceTest = GrpcSurfaceTest;

TEST_F(HttpSurfaceTest, RequestsUnderWayAtStopGetTheirAnswers) {
  // The pause below holds every client of the server: the other tests' Redis must not be the one paused.
  OwnRedis redis(dir_ / "redis");
  DMS_REQUIRE_SERVER(redis.Port() == 0, "redis-server did not start");
  // Declared after `redis`, so the driver is destroyed first and does not lose its Redis while it
  // still runs.
  auto p = start({.redis_addr = redis.Addr()});
  ASSERT_TRUE(p->Running());
  const uint16_t port = httpPort();
  ASSERT_NE(port, 0) << p->Output();
  // No route answers this path: after the token check (a Redis lookup) the chain answers 404 with its code.
  const std::string request =
      "GET /driver/none HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token("project", "default") + "\r\n\r\n";
  // An ASSERT inside the lambda leaves only the lambda, so the remaining connections are still
  // read after a failure.
  auto check = [](const std::string& answer, const char* when) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << when << ": " << answer;
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << when;
    auto v = json::Value::parse(answer.substr(body + 4), nullptr, false);
    EXPECT_EQ(v["code"], 100030003) << when << ": " << answer;
  };
  constexpr int kClients = 20;
  std::vector<int> fds;
  // Each connection carries one complete exchange first. That shows that the server has accepted
  // it and keeps it open, so the second request below goes to a connection already being served.
  for (int i = 0; i < kClients; ++i) {
    const int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(testing::SendAll(fd, request));
    check(testing::ReadAnswer(fd), "before the stop");
  }

  // Hold every token check in Redis: the paused server answers nothing for two seconds.
  const int rfd = testing::Dial(redis.Port());
  ASSERT_GE(rfd, 0);
  ASSERT_TRUE(testing::SendAll(rfd, "CLIENT PAUSE 2000 ALL\r\n"));
  char ok[8] = {};
  // Waits for the full five bytes of "+OK\r\n". The pause is in force once the reply is here;
  // requests sent earlier could still get their token checked and would not be under way at the
  // stop.
  ASSERT_EQ(::recv(rfd, ok, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(ok, 5), "+OK\r\n");
  ::close(rfd);
  for (int fd : fds) ASSERT_TRUE(testing::SendAll(fd, request));
  // Every request is read by the server, so each is under way when the stop comes.
  ASSERT_TRUE(testing::WaitFor([&] { return serverReadAll(port); }));
  p->Signal(SIGTERM);

  // These answers can only come after the pause has ended, which is after the stop signal. The
  // driver must therefore finish its open requests, with a Redis client that still works, before
  // it closes anything they use.
  for (int fd : fds) {
    check(testing::ReadAnswer(fd), "under way at the stop");
    ::close(fd);
  }
  EXPECT_EQ(p->Wait(), std::optional<int>(0)) << p->Output();
  // This text in the log would mean that the Redis client was closed while a request still needed
  // it.
  EXPECT_EQ(p->Output().find("client is closed"), std::string::npos) << p->Output();
}

// A status of 0 means that no usable answer came back: the connection failed, or the reply was too
// short to hold a status.
struct HttpAnswer {
  int status = 0;
  json::Value body;
};

// One request on a connection of its own.
HttpAnswer httpDo(uint16_t port, const std::string& method, const std::string& path, const std::string& token) {
  const int fd = testing::Dial(port);
  if (fd < 0) return {};
  // "Connection: close" has the server end the connection after its answer, since each call opens
  // a new one. The zero length tells it that a POST or PUT has no body to wait for.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "\r\n";
  HttpAnswer a;
  if (testing::SendAll(fd, req)) {
    const std::string answer = testing::ReadAnswer(fd);
    // "HTTP/1.1 " is 9 characters, so the status stands at positions 9 to 11: "HTTP/1.1 404 Not
    // Found" gives 404. The size check keeps stoi away from an empty or cut-off reply.
    if (answer.size() > 12) a.status = std::stoi(answer.substr(9, 3));
    const size_t body = answer.find("\r\n\r\n");
    if (body != std::string::npos) a.body = json::Value::parse(answer.substr(body + 4), nullptr, false);
  }
  ::close(fd);
  return a;
}

TEST_F(HttpSurfaceTest, EveryRouteNeedsATokenAndOtherMethodsAreNotFound) {
  auto p = start();
  ASSERT_TRUE(p->Running());
  const uint16_t port = httpPort();
  ASSERT_NE(port, 0) << p->Output();
  std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/driver/driver/g1/change/config"},
      {"GET", "/driver/driver/list"},
      {"POST", "/driver/driver/command"},
      {"POST", "/driver/driver/batchRun"},
      {"GET", "/driver/driver/batchRunLog/b1"},
      {"POST", "/driver/driver/g1/tag"},
      {"GET", "/driver/driver/m1/schema"},
      {"POST", "/driver/driver/g1/debug"},
      {"GET", "/driver/driver"},
      {"GET", "/driver/installInfo/i1"},
      {"POST", "/driver/driver/install"},
  };
  // Each of these four groups has the same record routes: two on the collection and four on a
  // single record.
  for (const std::string group : {"driverInstance", "instruct", "instructLog", "event"}) {
    for (const char* m : {"GET", "POST"}) routes.emplace_back(m, "/driver/" + group);
    for (const char* m : {"GET", "PATCH", "PUT", "DELETE"}) routes.emplace_back(m, "/driver/" + group + "/r1");
  }
  // 11 routes listed by hand and 4 groups with 2 + 4 each: 11 + 24 = 35. The number catches a
  // route lost from the table by mistake and has to be changed along with it.
  ASSERT_EQ(routes.size(), 35u);
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // Without a token the answer must be 401 for each route, not 404 or a handler's error, so the
    // token check has to come before the handler.
    auto a = httpDo(port, method, path, "");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body["code"], 401);
    EXPECT_EQ(a.body["message"], "未找到令牌");
  }

  // With a token: static segments come before `:id`, and a path of the table asked with another method is not
  // found. `whole`: the body must equal `body`; otherwise only the keys of `body` are compared.
  const std::string token = this->token("project", "default");
  const std::string notFound = R"({"code":100030003,"message":"未找到请求路由"})";
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
    bool whole;
  } cases[] = {
      {"POST", "/driver/driver/list", 404, notFound, false},
      {"POST", "/driver/driver/tag", 404, notFound, false},
      {"GET", "/driver/driver/command", 404, notFound, false},
      {"DELETE", "/driver/event", 404, notFound, false},
      {"GET", "/driver/nothing", 404, notFound, false},
      // FindDrivers: nothing is connected.
      {"GET", "/driver/driver/list", 200, "[]", true},
      // GetBatchRunLog with the batch id "schema", never issued.
      {"GET", "/driver/driver/batchRunLog/schema", 200, "{}", true},
      // Schema for driver type abc, which has no connected instance.
      {"GET", "/driver/driver/abc/schema", 400, R"({"code":130010013,"message":"未找到运行的驱动服务"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto a = httpDo(port, c.method, c.path, token);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    const json::Value want = json::Value::parse(c.body);
    // The empty answers "[]" and "{}" need the whole comparison: they have no keys, so the loop
    // below would compare nothing and pass whatever came back.
    if (c.whole) {
      EXPECT_EQ(a.body, want);
      continue;
    }
    for (const auto& [k, v] : want.items()) EXPECT_EQ(a.body[k], v) << k << " in " << a.body.dump();
  }
  // With a token a record route reaches its handler, which reads the store.
  auto got = httpDo(port, "GET", "/driver/event/no-such-event", token);
  // What the store answers for an unknown id is not fixed here. It is enough that the reply is
  // neither the token refusal nor the code for an unknown route.
  EXPECT_NE(got.status, 401);
  EXPECT_NE(got.body["code"], 100030003) << got.body.dump();

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), std::optional<int>(0)) << p->Output();
}

}  // namespace
}  // namespace dms

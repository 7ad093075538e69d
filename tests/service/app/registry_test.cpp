// Registration records, extra instances, and registration against a real etcd (DMS_TEST_ETCD).
#include "service/app/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/app/app.h"
#include "tests/service/etcd/private_etcd.h"
#include "tests/support/error_matchers.h"
#include "tests/support/servers.h"

namespace dms::app {
namespace {

// Checks how a service instance becomes a leased JSON record in etcd and how that record is kept
// alive, repaired and removed. The plain tests cover keys, values, ids and derived instances
// without a server; EtcdTest works on a given server under a service name of its own, and
// EtcdOutage runs a private server it can stop and wipe. Tests on a server register through the
// registry and read the keys back with a separate call on the client, polling because repairs
// happen in the background. Tests that change signals, limits or users run in a child process.
constexpr auto kGuard = std::chrono::seconds(30);  // only against hangs

// Waits (bounded) until `pred` holds.
template <class P>
bool waitUntil(P pred, std::chrono::seconds guard = kGuard) {
  const auto end = Clock::now() + guard;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The predicate gets one last try, since it may have turned true during the final sleep. With a
  // guard of zero the loop is skipped and this is the one check made.
  return pred();
}

// Sends this process's standard error, where the logger writes, into a file while it lives.
class StderrFile {
 public:
  StderrFile() {
    // mkstemp replaces the X characters in place, so this must be a writable array, and the path
    // is copied from it after the call.
    char tmpl[] = "/tmp/registry_test_stderr_XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    // Text buffered before the switch belongs to the real standard error, so it is flushed while
    // descriptor 2 still points there.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrFile() {
    // Flushing first sends buffered text to the file; after descriptor 2 is restored it would land
    // on the real standard error instead.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Opens the file anew by path, so reading has its own offset and leaves the write position of
  // fd_ alone. It can be called repeatedly while the logger is still writing.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The lines that hold every one of `parts`.
  std::vector<std::string> Lines(const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      // The parts may occur in any order within the line, and an empty list of parts matches every
      // line.
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

TEST(InstanceValue, KeyOrderAndNullMetadata) {
  ServiceInstance in{"id-1", "driver", "", {}, {"http://10.0.0.1:8080", "grpc://10.0.0.1:9090"}};
  EXPECT_EQ(InstanceKey(in), "/microservices/driver/id-1");
  // Empty metadata is written as null, not as an empty object. The whole text is compared, so the
  // order of the JSON keys counts too.
  EXPECT_EQ(InstanceValue(in), R"({"id":"id-1","name":"driver","version":"","metadata":null,)"
                               R"("endpoints":["http://10.0.0.1:8080","grpc://10.0.0.1:9090"]})");
  in.Metadata = {{"zone", "b"}, {"az", "<1>"}};
  EXPECT_EQ(InstanceValue(in), R"({"id":"id-1","name":"driver","version":"","metadata":{"az":"\u003c1\u003e",)"
                               R"("zone":"b"},"endpoints":["http://10.0.0.1:8080","grpc://10.0.0.1:9090"]})");
}

TEST(NewUUID, Forms) {
  const std::string a = NewUUID(), b = NewUUID(), t = NewTimeUUID();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // The text form has groups of 8, 4, 4, 4 and 12 digits, so index 14 (8 + 1 + 4 + 1) opens the
  // third group and holds the version: 4 for random, 1 for time-based.
  EXPECT_EQ(a[14], '4');
  EXPECT_EQ(t.size(), 36u);
  EXPECT_EQ(t[14], '1');
}

TEST(ExtraInstances, PortsFromTheMainEndpoints) {
  struct Case {
    const char* name;
    std::vector<std::string> main;
    std::vector<config::Endpoint> extra;
    std::vector<std::vector<std::string>> want;
  };
  // In the third row the later ports win, 3 over 1 for http and 4 over 2 for grpc, and the host
  // ::1 gains brackets, as an IPv6 address needs them in a URL. An empty host yields no instance,
  // whereas main endpoints without a usable port still yield one with an empty endpoint list.
  const Case cases[] = {
      {"http and grpc",
       {"http://10.0.0.1:8080", "grpc://10.0.0.1:9090"},
       {{"gw.example", {{"k", "v"}}}},
       {{"http://gw.example:8080", "grpc://gw.example:9090"}}},
      {"empty host adds nothing", {"http://10.0.0.1:8080"}, {{"", {}}, {"h2", {}}}, {{"http://h2:8080"}}},
      {"https gives http, last of each wins",
       {"https://a:1", "grpc://a:2", "http://a:3", "grpc://a:4"},
       {{"::1", {}}},
       {{"http://[::1]:3", "grpc://[::1]:4"}}},
      {"no ports", {"tcp://a:1"}, {{"h", {}}}, {{}}},
  };
  for (const auto& c : cases) {
    ServiceInstance main{"m", "svc", "", {}, c.main};
    auto got = Registrar::ExtraInstances(main, c.extra);
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.Text();
    ASSERT_EQ(got.value().size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got.value()[i].Endpoints, c.want[i]) << c.name;
      EXPECT_EQ(got.value()[i].Name, "svc");
      // The id is part of the etcd key, so an extra instance that reused the main id would
      // overwrite the main record.
      EXPECT_NE(got.value()[i].ID, "m");
    }
  }
  EXPECT_EQ(Registrar::ExtraInstances({"m", "svc", "", {}, {"http://a:1"}}, {{"h", {{"k", "v"}}}})
                .value()[0]
                .Metadata.at("k"),
            "v");
  // A main endpoint that cannot be parsed fails the whole call instead of being skipped.
  EXPECT_TRUE(Registrar::ExtraInstances({"m", "svc", "", {}, {"::not a url"}}, {{"h", {}}}).err);
}

class EtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("DMS_TEST_ETCD");
    DMS_REQUIRE_SERVER(addr == nullptr || *addr == 0, "DMS_TEST_ETCD not set");
    etcd::Config cfg;
    cfg.Endpoints = {addr};
    cfg.DialTimeout = 5;
    auto c = etcd::New(Context::Background(), cfg);
    ASSERT_FALSE(c.err) << c.err.Text();
    client_ = std::move(c.value());
    // The server may hold other data or serve several runs at once, so the test's name plus eight
    // characters of a fresh UUID keep its keys apart.
    name_ = std::string("registry_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            NewUUID().substr(0, 8);
  }
  // googletest runs this even when SetUp stopped early, in which case client_ is still null. The
  // keys go before the connection closes, and the slash ending the prefix spares services whose
  // names merely start with this one.
  void TearDown() override {
    if (client_) {
      EXPECT_OK(client_->DeletePrefix(Context::Background(), "/microservices/" + name_ + "/"));
      EXPECT_OK(client_->Close());
    }
  }
  std::vector<etcd::KeyValue> keys() {
    auto r = client_->GetPrefix(Context::Background(), "/microservices/" + name_ + "/");
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value().Kvs;
  }
  // Waits (bounded) until `pred` holds over the service's keys.
  template <class P>
  bool waitKeys(P pred) {
    const auto end = Clock::now() + kGuard;
    while (Clock::now() < end) {
      if (pred(keys())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  etcd::ClientPtr client_;
  std::string name_;
};

TEST_F(EtcdTest, RegisterWritesLeasedRecordAndDeregisterRemovesAll) {
  auto registry = std::make_shared<EtcdRegistry>(*client_);
  // The empty host adds no instance, so two records are expected below: the main one and the one
  // for gw.example.
  Registrar registrar(registry, {{"gw.example", {}}, {"", {}}});
  ServiceInstance main{NewTimeUUID(), name_, "", {}, {"http://127.0.0.1:8080", "grpc://127.0.0.1:9090"}};
  ASSERT_FALSE(registrar.Register(Context::Background(), main));

  auto kvs = keys();
  ASSERT_EQ(kvs.size(), 2u);
  bool found_main = false;
  for (const auto& kv : kvs) {
    EXPECT_NE(kv.Lease, 0) << kv.Key;
    if (kv.Key == InstanceKey(main)) {
      found_main = true;
      EXPECT_EQ(kv.Value, InstanceValue(main));
    } else {
      EXPECT_NE(kv.Value.find(R"("endpoints":["http://gw.example:8080","grpc://gw.example:9090"])"), std::string::npos)
          << kv.Value;
    }
  }
  EXPECT_TRUE(found_main);
  const int64_t lease = kvs[0].Lease;

  // The caller passes just the main instance, yet the record for gw.example, whose id the test
  // does not know, must go as well.
  ASSERT_FALSE(registrar.Deregister(Context::Background(), main));
  EXPECT_TRUE(keys().empty());
  // The lease is revoked, not left to lapse.
  EXPECT_TRUE(client_->KeepAlive(Context::WithCancel(Context::Background()).first, lease, [](Error) {}));
  // Deregistering again is harmless.
  EXPECT_FALSE(registrar.Deregister(Context::Background(), main));
}

TEST_F(EtcdTest, LostLeaseIsRepaired) {
  EtcdRegistry registry(*client_);
  ServiceInstance in{NewTimeUUID(), name_, "", {}, {"grpc://127.0.0.1:9090"}};
  ASSERT_FALSE(registry.Register(Context::Background(), in));
  auto kvs = keys();
  ASSERT_EQ(kvs.size(), 1u);
  const int64_t first = kvs[0].Lease;
  // Revoking the lease drops the key behind the registry's back.
  ASSERT_FALSE(client_->Revoke(Context::Background(), first));
  // Asking for a different lease id keeps a snapshot of the old key from passing as a repair, and
  // the value must be the same record as before.
  EXPECT_TRUE(waitKeys([&](const std::vector<etcd::KeyValue>& k) {
    return k.size() == 1 && k[0].Lease != first && k[0].Value == InstanceValue(in);
  }));
  ASSERT_FALSE(registry.Deregister(Context::Background(), in));
  EXPECT_TRUE(keys().empty());
}

// A private etcd the test stops, wipes and starts again, its client, and a registry's options of short retries.
class EtcdOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    DMS_REQUIRE_SERVER(server_.Endpoint().empty(), "etcd not installed");
    ASSERT_TRUE(server_.WaitReady());
    etcd::Config cfg;
    cfg.Endpoints = {server_.Endpoint()};
    cfg.DialTimeout = 10;
    auto c = etcd::New(Context::Background(), cfg);
    ASSERT_FALSE(c.err) << c.err.Text();
    client_ = std::move(c.value());
    // Short attempts and a capped pause let several retries fail, and the repair follow, within
    // the limits of the waits below.
    opts_.attempt_timeout = std::chrono::milliseconds(1000);
    opts_.max_backoff = std::chrono::milliseconds(1000);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_OK(client_->Close());
    }
  }

  testing::PrivateEtcd server_;
  etcd::ClientPtr client_;
  EtcdRegistry::Options opts_;
};

// An etcd outage: the keep-alive breaks, every failed re-registration is logged as a warning, and once the server
// is back the key hangs on a new lease.
TEST_F(EtcdOutage, FailedRetriesAreLoggedUntilTheRepair) {
  ServiceInstance in{NewTimeUUID(), "registry_outage", "", {}, {"grpc://127.0.0.1:1"}};
  const std::string key = InstanceKey(in);
  EtcdRegistry registry(*client_, opts_);
  ASSERT_FALSE(registry.Register(Context::Background(), in));
  auto first = client_->Get(Context::Background(), key);
  ASSERT_FALSE(first.err);
  ASSERT_EQ(first.value().Kvs.size(), 1u);
  const int64_t first_lease = first.value().Kvs[0].Lease;

  // Capture starts after the first registration succeeded, so the attempts counted below belong to
  // the outage.
  StderrFile log;
  server_.Stop();
  // Waiting for the second failure before restarting the server ensures that at least two warnings
  // exist when they are counted later.
  ASSERT_TRUE(waitUntil([&] { return !log.Lines({"level=warning", key, "attempt 2 failed"}).empty(); })) << log.Text();
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(waitUntil(
      [&] {
        return !log.Lines({"level=info", key, "repaired"}).empty();
      },
      std::chrono::seconds(60)))
      << log.Text();
  auto failed = log.Lines({"level=warning", key, "failed"});
  EXPECT_GE(failed.size(), 2u);
  // The warnings must number the attempts from 1 without a gap or repeat: failed[0] says attempt
  // 1, failed[1] says attempt 2, and so on.
  for (size_t i = 0; i < failed.size(); ++i) {
    EXPECT_NE(failed[i].find("attempt " + std::to_string(i + 1) + " failed"), std::string::npos) << failed[i];
  }
  auto now = client_->Get(Context::Background(), key);
  ASSERT_FALSE(now.err) << now.err.Text();
  ASSERT_EQ(now.value().Kvs.size(), 1u);
  EXPECT_NE(now.value().Kvs[0].Lease, first_lease);
  ASSERT_FALSE(registry.Deregister(Context::Background(), in));
}

// etcd back on a new data directory holds none of the old keys or leases: the registration is written again.
TEST_F(EtcdOutage, RegistrationComesBackOnANewDataDirectory) {
  ServiceInstance in{NewTimeUUID(), "registry_fresh", "", {}, {"grpc://127.0.0.1:1"}};
  const std::string key = InstanceKey(in);
  EtcdRegistry registry(*client_, opts_);
  ASSERT_FALSE(registry.Register(Context::Background(), in));
  server_.Stop();
  ASSERT_TRUE(server_.Wipe());
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(server_.WaitReady());
  // The two-second deadline keeps one stuck request from using up the whole wait while the client
  // reconnects to the restarted server.
  auto now = [&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    auto r = client_->Get(ctx, key);
    cancel();
    return r;
  };
  ASSERT_TRUE(waitUntil([&] { return !now().err && now().value().Kvs.size() == 1; }, std::chrono::seconds(60)));
  auto got = now();
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_EQ(got.value().Kvs.size(), 1u);
  EXPECT_EQ(got.value().Kvs[0].Value, InstanceValue(in));
  EXPECT_NE(got.value().Kvs[0].Lease, 0);
  ASSERT_FALSE(registry.Deregister(Context::Background(), in));
}

// A server that opens no socket: Start returns at once with the error given at construction, where
// null means success, and Stop leaves a flag for the test to read.
class FakeTransport : public Transport {
 public:
  explicit FakeTransport(std::string ep, Error start_err = nullptr) : ep_(std::move(ep)), err_(start_err) {}
  Error Start() override { return err_; }
  Error Stop(const Context&) override {
    stopped = true;
    return nullptr;
  }
  std::string Endpoint() const override { return ep_; }
  std::atomic<bool> stopped{false};

 private:
  std::string ep_;
  Error err_;
};

TEST_F(EtcdTest, ApplicationRegistersOnceServersListenAndStops) {
  auto http = std::make_shared<FakeTransport>("http://127.0.0.1:1");
  auto grpc = std::make_shared<FakeTransport>("grpc://127.0.0.1:2");
  auto registrar =
      std::make_shared<Registrar>(std::make_shared<EtcdRegistry>(*client_), std::vector<config::Endpoint>{});
  Application app(name_, {{"k", "v"}}, {http, grpc}, registrar);
  EXPECT_EQ(app.ID().size(), 36u);
  // Written by the runner thread and read after join, which orders the two accesses, so it needs
  // no lock.
  Error run_err;
  std::thread runner([&] { run_err = app.Run(); });
  ASSERT_TRUE(waitKeys([](const std::vector<etcd::KeyValue>& k) { return k.size() == 1; }));
  EXPECT_EQ(keys()[0].Value,
            R"({"id":")" + app.ID() + R"(","name":")" + name_ +
                R"(","version":"","metadata":{"k":"v"},"endpoints":["http://127.0.0.1:1","grpc://127.0.0.1:2"]})");
  EXPECT_FALSE(app.Stop());
  runner.join();
  EXPECT_FALSE(run_err);
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(http->stopped && grpc->stopped);

  // A second stop is harmless: no error, and nothing comes back. A marker written after it closes the window:
  // the watch, from just after the first stop, sees every change up to the marker.
  auto after = client_->Get(Context::Background(), "/microservices/" + name_ + "/");
  ASSERT_FALSE(after.err);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<etcd::WatchEvent> seen;
  bool ended = false;
  auto [wctx, wstop] = Context::WithCancel(Context::Background());
  etcd::WatchOptions o;
  // A watch includes its start revision. If the read was answered at revision 100, watching from
  // 101 reports what came after it, even changes made before the watch was set up.
  o.StartRevision = after.value().Revision + 1;
  ASSERT_FALSE(client_->Watch(
      wctx, "/microservices/" + name_ + "/", o,
      [&](const std::vector<etcd::WatchEvent>& ev) {
        std::lock_guard<std::mutex> g(mu);
        seen.insert(seen.end(), ev.begin(), ev.end());
        cv.notify_all();
      },
      [&](Error) {
        std::lock_guard<std::mutex> g(mu);
        ended = true;
        cv.notify_all();
      }));
  EXPECT_FALSE(app.Stop());
  const std::string marker = "/microservices/" + name_ + "/~marker";
  ASSERT_FALSE(client_->Put(Context::Background(), marker, "").err);
  {
    auto [gctx, gcancel] = Context::WithTimeout(Context::Background(), kGuard);
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(gctx.Wait(l, cv, [&] { return !seen.empty(); }));
    gcancel();
    ASSERT_FALSE(seen.empty());
    // Events arrive in revision order, so a record rewritten or deleted by the second stop would
    // stand ahead of the marker. The first event being the marker shows that nothing under the
    // prefix changed in between.
    EXPECT_EQ(seen[0].Kv.Key, marker) << "changed after the second stop: " << seen[0].Kv.Key;
  }
  wstop();
  {
    auto [gctx, gcancel] = Context::WithTimeout(Context::Background(), kGuard);
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(gctx.Wait(l, cv, [&] { return ended; }));  // the watch's callbacks use this frame
    gcancel();
  }
  ASSERT_FALSE(client_->Delete(Context::Background(), marker).err);
  EXPECT_TRUE(keys().empty());

  // A server that cannot start fails the run and nothing is registered.
  auto bad = std::make_shared<FakeTransport>("grpc://127.0.0.1:3", errors::New("cannot listen"));
  Application failing(name_, {}, {http, bad}, registrar);
  Error err = failing.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot listen");
  EXPECT_TRUE(keys().empty());
}

TEST(InitApp, EmptyServerNameBuildsNothing) {
  config::Config cfg;
  auto none = InitApp(nullptr, cfg, Http{}, Grpc{});
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Text(), "服务名为空");
  EXPECT_FALSE(none.unchecked_value());
  cfg.ServerName = "svc";
  auto idle = InitApp(nullptr, cfg, Http{}, Grpc{});  // no routers, no profiling: nothing runs
  EXPECT_FALSE(idle.err);
  ASSERT_TRUE(idle.value());
  // Destroying an application that was built but not run must work too.
  idle.value().reset();
}

// The runner ignores broken pipes before the service starts: a write to a connection whose peer has gone fails with
// EPIPE instead of ending the process by SIGPIPE.
TEST(Run, AWriteToAGonePeerFailsInsteadOfEndingTheProcess) {
  // The check runs in a child process, because signal handling is process-wide and a SIGPIPE would
  // end the whole test program. Death by signal does not count as exit code 0, so it fails the
  // test as surely as the exit code 2 does.
  EXPECT_EXIT(
      {
        Error err = app::Run(Context::Background(), [] {
          // The init function runs inside app::Run, after signals are set up. It returns an error
          // in both outcomes, so no service starts and the error's text carries the result of the
          // write out to the caller.
          return InitFunc([]() -> Result<std::unique_ptr<Running>> {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return errors::New("socketpair");
            ::close(fds[1]);
            const bool epipe = ::write(fds[0], "x", 1) < 0 && errno == EPIPE;
            ::close(fds[0]);
            return errors::New(epipe ? "EPIPE" : "no EPIPE");
          });
        });
        std::_Exit(err.Text() == "EPIPE" ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs two functions through SideBySide as a user with room for no further thread; 0 when both ran on this thread.
int sideBySideAtThreadLimit() {
  // Root is not held to RLIMIT_NPROC: become a user who is.
  const rlimit none{1, 1};
  // The limit counts the threads of a user, so with room for one this process already fills it and
  // a further thread is refused. Changing the real, effective and saved ids leaves no way back to
  // root. The code 3 tells a failed setup from a failed check.
  if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
  std::atomic<int> ran{0};
  std::thread::id where;
  std::vector<std::function<void()>> fns;
  fns.emplace_back([&] { ++ran; });
  fns.emplace_back([&] {
    ++ran;
    where = std::this_thread::get_id();
  });
  SideBySide("test-side", fns);
  // The counter shows that neither function was dropped, and the recorded id shows that the second
  // one ran here and not on a new thread.
  return ran.load() == 2 && where == std::this_thread::get_id() ? 0 : 2;
}

// At the process's thread limit the servers' starts and stops still run, on the calling thread: a stop that needs
// a new thread must not be lost.
TEST(SideBySide, RunsOnTheCallingThreadWhenNoThreadCanBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's thread limit";
  // The lowered limit and the change of user cannot be undone, so they are confined to a child
  // process. _Exit ends it without running exit handlers or static destructors.
  EXPECT_EXIT(std::_Exit(sideBySideAtThreadLimit()), ::testing::ExitedWithCode(0), "");
}

TEST(SignalName, Names) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
  // A signal without a word of its own is printed by number; SIGUSR1 is 10 on common Linux
  // platforms.
  EXPECT_EQ(SignalName(SIGUSR1), "signal 10");
}

}  // namespace
}  // namespace dms::app

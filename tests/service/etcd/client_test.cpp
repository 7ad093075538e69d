#include "service/etcd/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "tests/service/etcd/private_etcd.h"
#include "tests/support/error_matchers.h"
#include "tests/support/servers.h"

namespace dms::etcd {
namespace {

using namespace std::chrono_literals;

// Records what a watch or keep-alive reports; waits end with a generous safety context, never a timing claim.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchEvent> events;
  bool ended = false;
  Error end_err;

  WatchCallback OnEvents() {
    return [this](const std::vector<WatchEvent>& ev) {
      std::lock_guard<std::mutex> g(mu);
      events.insert(events.end(), ev.begin(), ev.end());
      cv.notify_all();
    };
  }
  EndCallback OnEnd() {
    return [this](Error e) {
      std::lock_guard<std::mutex> g(mu);
      ended = true;
      end_err = e;
      cv.notify_all();
    };
  }
  bool WaitEvents(size_t n) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    std::unique_lock<std::mutex> lock(mu);
    bool ok = ctx.Wait(lock, cv, [&] { return events.size() >= n; });
    cancel();
    return ok;
  }
  // Waits until an event satisfies `pred`.
  template <class P>
  bool WaitEvent(P pred) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
    std::unique_lock<std::mutex> lock(mu);
    bool ok = ctx.Wait(lock, cv, [&] { return std::any_of(events.begin(), events.end(), pred); });
    cancel();
    return ok;
  }
  bool WaitEnd() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    std::unique_lock<std::mutex> lock(mu);
    bool ok = ctx.Wait(lock, cv, [&] { return ended; });
    cancel();
    return ok;
  }
};

class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ep = std::getenv("DMS_TEST_ETCD");
    DMS_REQUIRE_SERVER(ep == nullptr || *ep == '\0', "DMS_TEST_ETCD not set");
    Config cfg;
    cfg.Endpoints = {ep};
    cfg.DialTimeout = 10;
    auto r = New(Context::Background(), cfg);
    ASSERT_FALSE(r.err) << r.err.Text();
    client_ = std::move(r.value());
    // One prefix per process as well, so that runs side by side do not share keys.
    prefix_ = "/dms-test/etcd/" + std::to_string(::getpid()) + "/" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    ASSERT_FALSE(client_->DeletePrefix(ctx_, prefix_).err);
  }
  void TearDown() override {
    if (client_) {
      (void)client_->DeletePrefix(ctx_, prefix_);  // best effort: the next run clears it again
      EXPECT_OK(client_->Close());
    }
  }

  // Waits for `key` to be deleted, through a watch from `rev`.
  bool WaitDeleted(const std::string& key, int64_t rev) {
    Recorder rec;
    auto [wctx, cancel] = Context::WithCancel(Context::Background());
    WatchOptions o;
    o.Prefix = false;
    o.StartRevision = rev;
    if (client_->Watch(wctx, key, o, rec.OnEvents(), rec.OnEnd())) return false;
    auto [ctx, stop] = Context::WithTimeout(Context::Background(), 60s);
    std::unique_lock<std::mutex> lock(rec.mu);
    bool ok = ctx.Wait(lock, rec.cv, [&] {
      for (const auto& e : rec.events) {
        if (e.Type == EventType::kDelete) return true;
      }
      return false;
    });
    lock.unlock();
    cancel();
    stop();
    return rec.WaitEnd() && ok;  // the recorder must outlive the watch's last report
  }

  Context ctx_;
  ClientPtr client_;
  std::string prefix_;
};

TEST(PrefixEndTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "abd"},
      {std::string("a\xff", 2), "b"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
      {"/p/", "/p0"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixEnd(c.in), c.want) << c.in;
}

TEST(NewTest, FailsWithoutEndpointsOrServer) {
  Config none;
  auto r = New(Context::Background(), none);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "etcdclient: no available endpoints");

  testing::DeadPort refusing;
  Config dead;
  dead.Endpoints = {refusing.Endpoint()};
  dead.DialTimeout = 1;
  r = New(Context::Background(), dead);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "context deadline exceeded");

  // Without a dial limit the caller's context still ends the wait.
  dead.DialTimeout = 0;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
  r = New(ctx, dead);
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "context deadline exceeded");
}

TEST_F(EtcdClientTest, PutGetPrefixDelete) {
  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "a/1", "one").err);
  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "a/2", "two").err);
  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "a/3", "three").err);
  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "ab", "outside").err);  // shares the text but not the "a/" prefix

  auto one = client_->Get(ctx_, prefix_ + "a/2");
  ASSERT_FALSE(one.err);
  ASSERT_EQ(one.value().Kvs.size(), 1u);
  EXPECT_EQ(one.value().Kvs[0].Value, "two");
  EXPECT_GT(one.value().Revision, 0);

  auto missing = client_->Get(ctx_, prefix_ + "a/");
  ASSERT_FALSE(missing.err);
  EXPECT_TRUE(missing.value().Kvs.empty());

  auto all = client_->GetPrefix(ctx_, prefix_ + "a/");
  ASSERT_FALSE(all.err);
  ASSERT_EQ(all.value().Kvs.size(), 3u);
  EXPECT_EQ(all.value().Kvs[0].Key, prefix_ + "a/1");
  EXPECT_EQ(all.value().Kvs[2].Value, "three");

  auto del = client_->Delete(ctx_, prefix_ + "a/1");
  ASSERT_FALSE(del.err);
  EXPECT_EQ(del.value(), 1);
  del = client_->DeletePrefix(ctx_, prefix_ + "a/");
  ASSERT_FALSE(del.err);
  EXPECT_EQ(del.value(), 2);
  auto rest = client_->GetPrefix(ctx_, prefix_);
  ASSERT_FALSE(rest.err);
  ASSERT_EQ(rest.value().Kvs.size(), 1u);
  EXPECT_EQ(rest.value().Kvs[0].Key, prefix_ + "ab");
}

TEST_F(EtcdClientTest, CallsHonourTheContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = client_->Get(ctx, prefix_ + "x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "context canceled");

  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), -1s);
  auto p = client_->Put(dctx, prefix_ + "x", "v");
  dcancel();
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.Text(), "context deadline exceeded");
  EXPECT_TRUE(client_->Get(ctx_, prefix_ + "x").value().Kvs.empty());
}

TEST_F(EtcdClientTest, LeaseExpiresWithoutKeepAlive) {
  auto g = client_->Grant(ctx_, 2);
  ASSERT_FALSE(g.err) << g.err.Text();
  auto put = client_->Put(ctx_, prefix_ + "k", "v", g.value().ID);
  ASSERT_FALSE(put.err);
  EXPECT_EQ(client_->Get(ctx_, prefix_ + "k").value().Kvs.at(0).Lease, g.value().ID);
  EXPECT_TRUE(WaitDeleted(prefix_ + "k", put.value()));
}

TEST_F(EtcdClientTest, KeepAliveHoldsTheLeaseUntilItsContextEnds) {
  auto g = client_->Grant(ctx_, 2);
  ASSERT_FALSE(g.err);
  auto put = client_->Put(ctx_, prefix_ + "k", "v", g.value().ID);
  ASSERT_FALSE(put.err);

  Recorder rec;
  auto [kctx, stop] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(client_->KeepAlive(kctx, g.value().ID, rec.OnEnd()));
  // A control lease, granted after the keep-alive's first renewal and a second longer, that nobody renews: the
  // server expires it only after the kept lease would have lapsed without renewals. Its key's deletion is the
  // clock, and in revision order nothing may delete the kept key before it.
  auto control = client_->Grant(ctx_, 3);
  ASSERT_FALSE(control.err);
  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "control", "v", control.value().ID).err);
  Recorder changes;
  auto [wctx, wstop] = Context::WithCancel(Context::Background());
  WatchOptions o;
  o.StartRevision = put.value();
  ASSERT_FALSE(client_->Watch(wctx, prefix_, o, changes.OnEvents(), changes.OnEnd()));
  ASSERT_TRUE(changes.WaitEvent(
      [&](const WatchEvent& e) { return e.Type == EventType::kDelete && e.Kv.Key == prefix_ + "control"; }));
  {
    std::lock_guard<std::mutex> l(changes.mu);
    for (const auto& e : changes.events) {
      if (e.Kv.Key == prefix_ + "control") break;
      EXPECT_FALSE(e.Type == EventType::kDelete && e.Kv.Key == prefix_ + "k") << "the kept lease lapsed";
    }
  }
  EXPECT_EQ(client_->Get(ctx_, prefix_ + "k").value().Kvs.size(), 1u);
  wstop();
  ASSERT_TRUE(changes.WaitEnd());

  stop();
  ASSERT_TRUE(rec.WaitEnd());
  EXPECT_FALSE(rec.end_err) << rec.end_err.Text();
  EXPECT_TRUE(WaitDeleted(prefix_ + "k", put.value()));
}

TEST_F(EtcdClientTest, KeepAliveReportsARevokedLease) {
  auto g = client_->Grant(ctx_, 6);
  ASSERT_FALSE(g.err);
  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "k", "v", g.value().ID).err);

  Recorder rec;
  auto [kctx, stop] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(client_->KeepAlive(kctx, g.value().ID, rec.OnEnd()));
  ASSERT_FALSE(client_->Revoke(ctx_, g.value().ID));
  EXPECT_TRUE(client_->Get(ctx_, prefix_ + "k").value().Kvs.empty());  // revoking deletes at once
  // The next renewal finds the lease gone (TTL/3 = 2 s later).
  ASSERT_TRUE(rec.WaitEnd());
  ASSERT_TRUE(rec.end_err);
  EXPECT_EQ(rec.end_err.Text(), "etcdserver: requested lease not found");
  stop();

  // A keep-alive of a lease that does not exist fails to start.
  Error err = client_->KeepAlive(ctx_, g.value().ID, [](Error) { ADD_FAILURE() << "no report expected"; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "etcdserver: requested lease not found");
}

TEST_F(EtcdClientTest, WatchReportsPrefixEventsInOrder) {
  Recorder rec;
  auto [wctx, stop] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(client_->Watch(wctx, prefix_ + "w/", {}, rec.OnEvents(), rec.OnEnd()));

  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "other", "x").err);  // outside the watched prefix
  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "w/1", "a").err);
  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "w/1", "b").err);
  ASSERT_FALSE(client_->Delete(ctx_, prefix_ + "w/1").err);
  ASSERT_TRUE(rec.WaitEvents(3));
  {
    std::lock_guard<std::mutex> g(rec.mu);
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[0].Type, EventType::kPut);
    EXPECT_EQ(rec.events[0].Kv.Value, "a");
    EXPECT_EQ(rec.events[1].Kv.Value, "b");
    EXPECT_EQ(rec.events[2].Type, EventType::kDelete);
    EXPECT_EQ(rec.events[2].Kv.Key, prefix_ + "w/1");
  }
  stop();
  ASSERT_TRUE(rec.WaitEnd());
  EXPECT_FALSE(rec.end_err);
}

TEST_F(EtcdClientTest, WatchFromARevisionReplaysHistory) {
  auto first = client_->Put(ctx_, prefix_ + "h/1", "a");
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(client_->Put(ctx_, prefix_ + "h/2", "b").err);

  Recorder rec;
  auto [wctx, stop] = Context::WithCancel(Context::Background());
  WatchOptions o;
  o.StartRevision = first.value();
  ASSERT_FALSE(client_->Watch(wctx, prefix_ + "h/", o, rec.OnEvents(), rec.OnEnd()));
  ASSERT_TRUE(rec.WaitEvents(2));
  std::unique_lock<std::mutex> g(rec.mu);
  EXPECT_EQ(rec.events[0].Kv.Key, prefix_ + "h/1");
  EXPECT_EQ(rec.events[1].Kv.Key, prefix_ + "h/2");
  g.unlock();
  stop();
  EXPECT_TRUE(rec.WaitEnd());
}

TEST_F(EtcdClientTest, CloseEndsStreamsAndLaterCalls) {
  Recorder rec;
  ASSERT_FALSE(client_->Watch(ctx_, prefix_, {}, rec.OnEvents(), rec.OnEnd()));
  ASSERT_FALSE(client_->Close());
  ASSERT_TRUE(rec.WaitEnd());
  ASSERT_TRUE(rec.end_err);
  EXPECT_EQ(rec.end_err.Text(), "etcd client closed");
  auto r = client_->Get(ctx_, prefix_);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "etcd client closed");
  client_.reset();
}

// What a watch reported, one text per event ("put k=v", "delete k"), keys relative to `prefix`.
std::vector<std::string> texts(Recorder& rec, const std::string& prefix) {
  std::lock_guard<std::mutex> g(rec.mu);
  std::vector<std::string> out;
  for (const auto& e : rec.events) {
    const std::string key = e.Kv.Key.substr(prefix.size());
    out.push_back(e.Type == EventType::kPut ? "put " + key + "=" + e.Kv.Value : "delete " + key);
  }
  return out;
}

// etcd stopped and started again on the same port: with its data, the watch resumes from the first revision it
// has not reported, or, when the changes made meanwhile were compacted away, reports their difference once; on a
// new data directory (a history of its own, behind the one watched or past it, with or without a key it shares
// from below the last revision reported) it reports what the new server holds, every other key as deleted, and
// follows that.
TEST(EtcdRestartTest, AWatchResumesAfterAnOutage) {
  enum class Mode { kResumed, kCompacted, kFresh, kFreshCaughtUp, kFreshAhead };
  struct Case {
    std::string name;
    Mode mode;
    std::vector<std::string> want;
  } cases[] = {
      {"resumed", Mode::kResumed, {"put a=2", "put d=1", "delete b", "put c=2", "put c=3", "put e=1"}},
      {"compacted", Mode::kCompacted, {"put a=2", "delete b", "put c=3", "put d=1", "put e=1"}},
      {"fresh", Mode::kFresh, {"put a=2", "delete a", "delete b", "put c=3", "put d=1", "put e=1"}},
      {"fresh, caught up", Mode::kFreshCaughtUp, {"put a=2", "delete a", "delete b", "put c=3", "put d=1", "put e=1"}},
      // Every key the new server holds was written past the last revision reported.
      {"fresh, ahead", Mode::kFreshAhead, {"put a=2", "delete a", "delete b", "put c=3", "put d=1", "put e=1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool fresh = tc.mode == Mode::kFresh || tc.mode == Mode::kFreshCaughtUp || tc.mode == Mode::kFreshAhead;
    testing::PrivateEtcd server;
    DMS_REQUIRE_SERVER(server.Endpoint().empty(), "etcd not installed");
    ASSERT_TRUE(server.WaitReady());
    Config cfg;
    cfg.Endpoints = {server.Endpoint()};
    cfg.DialTimeout = 10;
    auto c = New(Context::Background(), cfg);
    ASSERT_FALSE(c.err) << c.err.Text();
    ClientPtr client = std::move(c.value());
    Context ctx;
    const std::string w = "/w/";
    // A history long enough for a new server to start well behind it.
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(client->Put(ctx, "/elsewhere", std::to_string(i)).err);
    for (const char* k : {"a", "b", "c"}) ASSERT_FALSE(client->Put(ctx, w + k, "1").err);

    Recorder rec;
    auto [wctx, stop] = Context::WithCancel(Context::Background());
    ASSERT_FALSE(client->Watch(wctx, w, {}, rec.OnEvents(), rec.OnEnd()));
    ASSERT_FALSE(client->Put(ctx, w + "a", "2").err);
    ASSERT_TRUE(rec.WaitEvents(1));

    // While the watch's server is away, changes happen elsewhere: on the same data, or on a new data directory.
    server.Stop();
    if (fresh) {
      ASSERT_TRUE(server.Wipe());
    }
    ASSERT_TRUE(server.StartAside());
    ASSERT_TRUE(server.WaitReady());
    {
      Config aside = cfg;
      aside.Endpoints = {server.Current()};
      auto other = New(Context::Background(), aside);
      ASSERT_FALSE(other.err) << other.err.Text();
      if (fresh) {
        if (tc.mode == Mode::kFreshAhead) {
          for (int i = 0; i < 40; ++i) ASSERT_FALSE(other.value()->Put(ctx, "/elsewhere", std::to_string(i)).err);
        }
        ASSERT_FALSE(other.value()->Put(ctx, w + "d", "1").err);
        ASSERT_FALSE(other.value()->Put(ctx, w + "c", "3").err);
        if (tc.mode == Mode::kFreshCaughtUp) {
          for (int i = 0; i < 40; ++i) ASSERT_FALSE(other.value()->Put(ctx, "/elsewhere", std::to_string(i)).err);
        }
      } else {
        ASSERT_FALSE(other.value()->Put(ctx, w + "d", "1").err);
        ASSERT_FALSE(other.value()->Delete(ctx, w + "b").err);
        ASSERT_FALSE(other.value()->Put(ctx, w + "c", "2").err);
        auto last = other.value()->Put(ctx, w + "c", "3");
        ASSERT_FALSE(last.err);
        ASSERT_FALSE(other.value()->Put(ctx, "/elsewhere", "x").err);
        if (tc.mode == Mode::kCompacted) {
          ASSERT_EQ(server.Ctl({"compact", std::to_string(last.value())}), 0);
        }
      }
      EXPECT_OK(other.value()->Close());
    }
    server.Stop();
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitReady());
    ASSERT_FALSE(client->Put(ctx, w + "e", "1").err);

    ASSERT_TRUE(rec.WaitEvents(tc.want.size())) << ::testing::PrintToString(texts(rec, w));
    EXPECT_EQ(texts(rec, w), tc.want);
    {
      std::lock_guard<std::mutex> g(rec.mu);
      EXPECT_FALSE(rec.ended) << "a lost stream is no end: " << rec.end_err.Text();
    }
    stop();
    ASSERT_TRUE(rec.WaitEnd());
    EXPECT_FALSE(rec.end_err);
    EXPECT_OK(client->Close());
  }
}

// Authentication switches a whole server, so it runs on one of its own.
TEST(EtcdAuthTest, TokenLoginRefusalAndRenewal) {
  testing::PrivateEtcd server({"--auth-token=simple"});
  DMS_REQUIRE_SERVER(server.Endpoint().empty(), "etcd not installed");
  const std::string password = "s3cret-Pw!";
  ASSERT_TRUE(server.EnableAuth(password));

  Config cfg;
  cfg.Endpoints = {server.Endpoint()};
  cfg.DialTimeout = 10;
  cfg.Username = "root";
  cfg.Password = "wrong-" + password;
  auto bad = New(Context::Background(), cfg);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text().find(cfg.Password), std::string::npos) << bad.err.Text();
  EXPECT_NE(bad.err.Text().find("authentication failed"), std::string::npos) << bad.err.Text();

  Config anon = cfg;
  anon.Username.clear();
  anon.Password.clear();
  auto nouser = New(Context::Background(), anon);
  ASSERT_FALSE(nouser.err);  // connecting needs no login
  EXPECT_TRUE(nouser.value()->Get(Context(), "/auth/k").err);

  cfg.Password = password;
  auto good = New(Context::Background(), cfg);
  ASSERT_FALSE(good.err) << good.err.Text();
  ClientPtr c = std::move(good.value());
  Context ctx;
  ASSERT_FALSE(c->Put(ctx, "/auth/k", "v").err);

  Recorder rec;
  auto [wctx, stop] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(c->Watch(wctx, "/auth/", {}, rec.OnEvents(), rec.OnEnd()));

  // Setting root's password (to the same text) drops root's tokens at once, as a lapse would; the next call is
  // refused for the stale token and logs in again.
  char pwfile[] = "/tmp/dms-etcd-pw-XXXXXX";
  const int pwfd = ::mkstemp(pwfile);
  ASSERT_GE(pwfd, 0);
  ASSERT_EQ(::write(pwfd, (password + "\n").data(), password.size() + 1), static_cast<ssize_t>(password.size() + 1));
  ::close(pwfd);
  const std::string drop_tokens =
      "--user=root:" + password + " user passwd root --interactive=false <" + std::string(pwfile);
  ASSERT_EQ(server.Ctl(drop_tokens), 0);
  Recorder late;
  auto [lctx, lstop] = Context::WithCancel(Context::Background());
  Error werr = c->Watch(lctx, "/auth/", {}, late.OnEvents(), late.OnEnd());
  ASSERT_FALSE(werr) << werr.Text();
  ASSERT_EQ(server.Ctl(drop_tokens), 0);
  ::unlink(pwfile);
  auto r = c->Get(ctx, "/auth/k");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value().Kvs.size(), 1u);
  ASSERT_FALSE(c->Put(ctx, "/auth/k", "w").err);
  EXPECT_TRUE(rec.WaitEvents(1));
  EXPECT_TRUE(late.WaitEvents(1));
  stop();
  lstop();
  EXPECT_OK(c->Close());
}

}  // namespace
}  // namespace dms::etcd

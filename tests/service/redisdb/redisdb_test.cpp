/*
 * Checks the pure parts first (slot hashing, redirect and slot map parsing, the text form of
 * arguments), then building a client, the connection pool and the operations against live servers.
 * The operation tests share one fixture that turns a configuration into a client through
 * NewRedisDB and runs the same bodies once for a single node and once for a cluster, so both kinds
 * must behave alike. The server addresses come from the environment. Keys are built with the
 * fixture's prefix, and its tear-down deletes a fixed set of them, so a test that writes under
 * another name has to delete that key itself.
 */
#include "service/redisdb/redisdb.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/redisdb/client.h"
#include "service/redisdb/pool.h"
#include "service/redisdb/slots.h"
#include "tests/service/redisdb/redis_env.h"
#include "tests/support/servers.h"

namespace dms::redisdb {
namespace {

using namespace std::chrono_literals;
using testing::Admin;
using testing::ClusterAddrs;
using testing::EnvOr;

TEST(KeySlot, HashTagsAndKnownValues) {
  struct Case {
    std::string key;
    std::string same_as;  // hashed like this text
  };
  // 0x31C3 is 12739, below the 16384 slots, so the modulo leaves the check value as it is.
  EXPECT_EQ(KeySlot("123456789"), 0x31C3 % kSlots);  // the CRC16/XMODEM check value
  EXPECT_EQ(KeySlot("foo"), 12182);
  // This CRC starts at zero and an empty key feeds it no bytes, so the slot is 0.
  EXPECT_EQ(KeySlot(""), 0);
  for (const Case& c : std::vector<Case>{
           {"{user1000}.following", "user1000"},
           {"foo{bar}{zap}", "bar"},      // the first tag only
           {"foo{}{bar}", "foo{}{bar}"},  // an empty tag hashes the whole key
           {"foo{{bar}}zap", "{bar"},     // up to the first closing brace
           {"foo{bar", "foo{bar"},        // no closing brace
           {"}{x}", "x"},
       }) {
    // Both sides go through KeySlot, so same_as has to be a text that is hashed whole: "{bar"
    // qualifies because it has no closing brace.
    EXPECT_EQ(KeySlot(c.key), KeySlot(c.same_as)) << c.key;
  }
}

// A redirect parses only if its first word is exactly the kind asked for and the slot is a number.
// MOVEDX therefore fails as MOVED, and so does a well-formed ASK.
TEST(Redirects, ParseMovedAndAsk) {
  struct Case {
    std::string err, kind;
    bool ok;
    int slot;
    std::string addr;
  };
  for (const Case& c : std::vector<Case>{
           {"MOVED 3999 127.0.0.1:6381", "MOVED", true, 3999, "127.0.0.1:6381"},
           {"ASK 12 10.0.0.2:7000", "ASK", true, 12, "10.0.0.2:7000"},
           {"MOVED 5 :7001", "MOVED", true, 5, "10.1.1.1:7001"},  // empty host: the node that answered
           {"ASK 12 10.0.0.2:7000", "MOVED", false, 0, ""},
           {"MOVEDX 1 a:1", "MOVED", false, 0, ""},
           {"MOVED x a:1", "MOVED", false, 0, ""},
           {"ERR wrong", "MOVED", false, 0, ""},
       }) {
    int slot = 0;
    std::string addr;
    EXPECT_EQ(ParseRedirect(c.err, c.kind, "10.1.1.1:6379", slot, addr), c.ok) << c.err;
    // Slot and address are compared only after a successful parse; what they hold after a failed
    // one is not fixed here.
    if (c.ok) {
      EXPECT_EQ(slot, c.slot) << c.err;
      EXPECT_EQ(addr, c.addr) << c.err;
    }
  }
}

// These three build replies by position: kind, text, integer, elements. A new field in Reply
// placed before any of these would shift the values.
Reply Int(int64_t v) { return Reply{Reply::Kind::kInteger, {}, v, {}}; }
Reply Str(std::string s) { return Reply{Reply::Kind::kString, std::move(s), 0, {}}; }
Reply Arr(std::vector<Reply> e) { return Reply{Reply::Kind::kArray, {}, 0, std::move(e)}; }

TEST(SlotMap, ParsesClusterSlotsAndPatches) {
  Reply r = Arr({Arr({Int(0), Int(99), Arr({Str("10.0.0.1"), Int(7000), Str("id1")})}),
                 Arr({Int(100), Int(16383), Arr({Str(""), Int(7001), Str("id2")}), Arr({Str("x"), Int(1)})})});
  auto m = ParseClusterSlots(r, "10.0.0.9:7001");
  ASSERT_TRUE(m.ok()) << m.err.Text();
  EXPECT_EQ(m.value()->NodeOf(0), "10.0.0.1:7000");
  EXPECT_EQ(m.value()->NodeOf(99), "10.0.0.1:7000");
  EXPECT_EQ(m.value()->NodeOf(100), "10.0.0.9:7001");
  EXPECT_EQ(m.value()->NodeOf(kSlots - 1), "10.0.0.9:7001");
  // One past the last slot gives an empty address instead of a read beyond the table.
  EXPECT_EQ(m.value()->NodeOf(kSlots), "");

  // With returns a patched copy, so a caller still holding the old map goes on reading unchanged
  // data. Only slot 5 moves; its neighbour 6 stays with the first node.
  auto moved = m.value()->With(5, "10.0.0.3:7002");
  EXPECT_EQ(moved->NodeOf(5), "10.0.0.3:7002");
  EXPECT_EQ(moved->NodeOf(6), "10.0.0.1:7000");
  EXPECT_EQ(m.value()->NodeOf(5), "10.0.0.1:7000");  // the original is untouched

  // A reply without ranges is a failure, not a map in which no slot has an owner.
  EXPECT_FALSE(ParseClusterSlots(Arr({}), "a:1").ok());
  // An error reply keeps the server's own words, which TypeSelectsTheClient looks for in the
  // ping's failure.
  EXPECT_EQ(
      ParseClusterSlots(Reply{Reply::Kind::kError, "ERR This instance has cluster support disabled", 0, {}}, "a:1")
          .err.Text(),
      "ERR This instance has cluster support disabled");
}

TEST(Args, TextForms) {
  EXPECT_EQ(Arg(42).str(), "42");
  EXPECT_EQ(Arg(int64_t{-7}).str(), "-7");
  EXPECT_EQ(Arg(true).str(), "1");
  EXPECT_EQ(Arg(1.5).str(), "1.5");
  // The explicit length 3 matters: without it the string would end at the zero byte and hold only
  // "a".
  EXPECT_EQ(Arg(std::string("a\0b", 3)).str().size(), 3u);  // bytes as they are
  // Flat yields field, value, field, value in the order given, the form the hash commands send.
  FieldValues pairs{{"a", 1}, {"b", "x"}};
  EXPECT_EQ(pairs.Flat(), (std::vector<std::string>{"a", "1", "b", "x"}));
  FieldValues m(std::map<std::string, int>{{"n", 3}});
  EXPECT_EQ(m.Flat(), (std::vector<std::string>{"n", "3"}));
}

TEST(NewRedisDB, ConfigurationAndUnreachableAddresses) {
  // Without an address there is nothing to connect to: the result is an error and a null client.
  auto none = NewRedisDB(Redis{});
  EXPECT_EQ(none.unchecked_value(), nullptr);
  EXPECT_TRUE(none.err);

  for (const char* type : {"", "cluster"}) {
    Redis cfg;
    cfg.Type = type;
    // Nothing is expected to listen on port 1, so the dial is refused and the ping made during
    // construction fails for both types.
    cfg.Addrs = {"127.0.0.1:1"};
    cfg.Password = "s3cret-pw";
    auto [cli, err] = NewRedisDB(cfg);
    EXPECT_EQ(cli, nullptr) << type;
    ASSERT_TRUE(err) << type;
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(err.Text().rfind("Redis客户端Ping错误: ", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find("127.0.0.1:1"), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("s3cret-pw"), std::string::npos);
  }
}

// Which kind of client the type selects, seen against a single node: the cluster client's ping needs CLUSTER SLOTS,
// which a node without cluster support refuses.
TEST(NewRedisDB, TypeSelectsTheClient) {
  const std::string addr = EnvOr("DMS_TEST_REDIS");
  DMS_REQUIRE_SERVER(addr.empty(), "DMS_TEST_REDIS not set");
  struct Case {
    std::string type;
    bool cluster;
  };
  // The type is matched as a whole word in any letter case: "CLUSTER" selects the cluster client,
  // while "redis-cluster" falls back to the single-node one.
  for (const Case& c : std::vector<Case>{{"cluster", true},
                                         {"Cluster", true},
                                         {"CLUSTER", true},
                                         {"", false},
                                         {"single", false},
                                         {"redis-cluster", false}}) {
    // Positional fields: type, addresses, password, pool size.
    auto [cli, err] = NewRedisDB(Redis{c.type, {addr}, "", 2});
    // For the cluster cases the error is the proof: only the cluster client asks for the slot map,
    // so the test needs a node that runs without cluster support.
    if (c.cluster) {
      ASSERT_TRUE(err) << c.type;
      EXPECT_NE(err.Text().find("cluster support disabled"), std::string::npos) << err.Text();
    } else {
      ASSERT_FALSE(err) << c.type << ": " << err.Text();
      EXPECT_NE(dynamic_cast<RedisClient*>(cli.get()), nullptr);
    }
  }
}

TEST(NewRedisDB, PasswordIsNeverInTheError) {
  const std::string addr = EnvOr("DMS_TEST_REDIS");
  DMS_REQUIRE_SERVER(addr.empty(), "DMS_TEST_REDIS not set");
  // The test server has no password, so AUTH is refused.
  auto [cli, err] = NewRedisDB(Redis{"", {addr}, "pw-not-to-show", 1});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Redis客户端Ping错误: ", 0), 0u) << err.Text();
  EXPECT_EQ(err.Text().find("pw-not-to-show"), std::string::npos) << err.Text();
}

TEST(Pool, BoundedAndWaitsForContext) {
  const std::string addr = EnvOr("DMS_TEST_REDIS");
  DMS_REQUIRE_SERVER(addr.empty(), "DMS_TEST_REDIS not set");
  Options opt;
  // With room for one connection, a single lease is enough to make the next Get wait.
  opt.pool_size = 1;
  Pool pool(addr, opt);
  auto first = pool.Get(Context::Background());
  ASSERT_TRUE(first.ok()) << first.err.Text();

  // The only connection is on loan: a caller waits until its context ends.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto second = pool.Get(ctx);
  EXPECT_EQ(second.err.Text(), "context deadline exceeded");
  cancel();

  // A waiter gets the connection once it is given back.
  Result<Pool::Lease> got;
  std::thread waiter([&] { got = pool.Get(Context::Background()); });
  // Overwriting the lease with an empty one gives the connection back. Whether the waiter is
  // already blocked or has yet to call Get, it ends up with the connection.
  first.value() = Pool::Lease();
  // The join comes before got is read, so the two threads need no lock around it.
  waiter.join();
  ASSERT_TRUE(got.ok()) << got.err.Text();
  auto pong = got.value()->Do(Context::Background(), std::vector<std::string>{"PING"});
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong.value().str, "PONG");
  // Given back before Close, so the pool is closed with no connection on loan.
  got.value() = Pool::Lease();

  EXPECT_FALSE(pool.Close());
  EXPECT_TRUE(errors::Is(pool.Get(Context::Background()).err, ErrClosed));
}

// ---- the operations, on a single node and on the cluster

class Ops : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Redis cfg;
    if (GetParam() == "single") {
      std::string a = EnvOr("DMS_TEST_REDIS");
      DMS_REQUIRE_SERVER(a.empty(), "DMS_TEST_REDIS not set");
      cfg.Addrs = {a};
    } else {
      cfg.Addrs = ClusterAddrs();
      DMS_REQUIRE_SERVER(cfg.Addrs.empty(), "DMS_TEST_REDIS_CLUSTER not set");
      cfg.Type = "cluster";
    }
    cfg.PoolSize = 4;
    auto made = NewRedisDB(cfg);
    ASSERT_FALSE(made.err) << made.err.Text();
    cli_ = std::move(made.value());
    // The test's name already carries the parameter, so K("0") in Hashes on a single node is
    // "redisdb_test:single:Hashes/single:0". Tests and server kinds thus never share a key.
    prefix_ =
        "redisdb_test:" + GetParam() + ":" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
  }
  void TearDown() override {
    // The client is null if set-up ended before making it, or if the test dropped it itself, as
    // ClosedClient does.
    if (cli_) {
      std::vector<std::string> keys;
      for (int i = 0; i < 8; ++i) keys.push_back(K(std::to_string(i)));
      keys.push_back(K("{t}a"));
      keys.push_back(K("{t}b"));
      (void)cli_->Del(ctx_, keys);  // best effort: the keys are the test's own
    }
  }
  // The prefix contains no braces, so a tag in s decides the slot: K("{t}a") and K("{t}b") share
  // one, as a transaction on the cluster requires.
  std::string K(const std::string& s) const { return prefix_ + s; }

  Context ctx_;
  std::unique_ptr<Client> cli_;
  std::string prefix_;
};

TEST_P(Ops, StringsAndExpiry) {
  auto miss = cli_->Get(ctx_, K("0"));
  EXPECT_TRUE(errors::Is(miss.err, ErrNil));
  EXPECT_EQ(miss.err.Text(), "redis: nil");

  auto set = cli_->Set(ctx_, K("0"), "v0", 0ms);
  ASSERT_TRUE(set.ok()) << set.err.Text();
  EXPECT_EQ(set.value(), "OK");
  EXPECT_EQ(cli_->Get(ctx_, K("0")).value(), "v0");

  // No expiration: no time to live; one expiration: a time to live. The expiry is long so that the key is still
  // there when it is read back, however slow the machine.
  auto p = cli_->Pipeline();
  auto ttl0 = p->Do({"TTL", K("0")});
  // This Set runs at once, while the pipeline's commands wait for Exec. The key therefore exists
  // by the time PTTL is sent.
  ASSERT_TRUE(cli_->Set(ctx_, K("1"), 7, 1h).ok());
  auto ttl1 = p->Do({"PTTL", K("1")});
  ASSERT_FALSE(p->Exec(ctx_));
  // Redis answers -1 for a key that exists without an expiry; a missing key would give -2.
  EXPECT_EQ(ttl0->value().integer, -1);
  EXPECT_GT(ttl1->value().integer, 0);
  // One hour is 3600000 ms, the upper bound, since some of it may have passed already.
  EXPECT_LE(ttl1->value().integer, 3600000);
  EXPECT_EQ(cli_->Get(ctx_, K("1")).value(), "7");

  auto nx1 = cli_->SetNX(ctx_, K("2"), "a", 0ms);
  auto nx2 = cli_->SetNX(ctx_, K("2"), "b", 0ms);
  auto nx3 = cli_->SetNX(ctx_, K("3"), "c", 1h);
  auto nx4 = cli_->SetNX(ctx_, K("3"), "d", 1h);
  ASSERT_TRUE(nx1.ok() && nx2.ok() && nx3.ok() && nx4.ok());
  EXPECT_TRUE(nx1.value());
  EXPECT_FALSE(nx2.value());
  EXPECT_TRUE(nx3.value());
  EXPECT_FALSE(nx4.value());
  EXPECT_EQ(cli_->Get(ctx_, K("2")).value(), "a");
  EXPECT_EQ(cli_->Get(ctx_, K("3")).value(), "c");
}

TEST_P(Ops, KeysInManySlots) {
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    keys.push_back(K(std::to_string(i)));
    ASSERT_TRUE(cli_->Set(ctx_, keys.back(), i, 0ms).ok());
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(cli_->Get(ctx_, keys[i]).value(), std::to_string(i));
  // Four keys are asked about and three exist. On the cluster the keys may live on different
  // nodes, so the counts have to be added up.
  auto ex = cli_->Exists(ctx_, {keys[0], keys[3], K("absent"), keys[7]});
  ASSERT_TRUE(ex.ok()) << ex.err.Text();
  EXPECT_EQ(ex.value(), 3);
  auto del = cli_->Del(ctx_, keys);
  ASSERT_TRUE(del.ok()) << del.err.Text();
  EXPECT_EQ(del.value(), 8);
  EXPECT_EQ(cli_->Exists(ctx_, keys).value(), 0);
}

TEST_P(Ops, Hashes) {
  const std::string h = K("0");
  auto missKey = cli_->HGet(ctx_, h, "f");
  EXPECT_TRUE(errors::Is(missKey.err, ErrNil));
  // A missing key reads as an empty hash without an error, unlike HGet, which reports ErrNil.
  auto all0 = cli_->HGetAll(ctx_, h);
  ASSERT_TRUE(all0.ok());
  EXPECT_TRUE(all0.value().empty());

  auto created = cli_->HSet(ctx_, h, std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(created.ok()) << created.err.Text();
  EXPECT_EQ(created.value(), 2);
  // HSet counts only fields it creates: a is overwritten with 10 and c is new, so the answer is 1.
  EXPECT_EQ(cli_->HSet(ctx_, h, FieldValues::InTurn({"a", 10, "c", 3})).value(), 1);  // a existed

  auto missField = cli_->HGet(ctx_, h, "nope");
  EXPECT_TRUE(errors::Is(missField.err, ErrNil));
  EXPECT_EQ(cli_->HGet(ctx_, h, "a").value(), "10");

  // A zero byte and 0xff, given with their length, show that values travel as raw bytes.
  auto ok = cli_->HMSet(ctx_, h, FieldValues{{"d", std::string("\x00\xff", 2)}});
  ASSERT_TRUE(ok.ok()) << ok.err.Text();
  EXPECT_TRUE(ok.value());
  EXPECT_EQ(cli_->HGet(ctx_, h, "d").value(), std::string("\x00\xff", 2));

  auto nxOld = cli_->HSetNX(ctx_, h, "a", "other");
  auto nxNew = cli_->HSetNX(ctx_, h, "e", "5");
  ASSERT_TRUE(nxOld.ok() && nxNew.ok());
  EXPECT_FALSE(nxOld.value());
  EXPECT_TRUE(nxNew.value());
  EXPECT_EQ(cli_->HGet(ctx_, h, "a").value(), "10");

  // Values come back in the order asked, with an empty optional holding the place of the missing
  // field.
  auto got = cli_->HMGet(ctx_, h, {"a", "nope", "c"});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().size(), 3u);
  EXPECT_EQ(got.value()[0], "10");
  EXPECT_FALSE(got.value()[1].has_value());
  EXPECT_EQ(got.value()[2], "3");

  auto all = cli_->HGetAll(ctx_, h);
  // By now the hash holds a, b, c, d and e.
  EXPECT_EQ(all.value().size(), 5u);
  EXPECT_EQ(all.value()["c"], "3");

  EXPECT_EQ(cli_->HDel(ctx_, h, {"a", "nope", "c"}).value(), 2);

  // A hash command on a text key is a failure, not the no-value outcome.
  ASSERT_TRUE(cli_->Set(ctx_, K("1"), "text", 0ms).ok());
  auto wrong = cli_->HGet(ctx_, K("1"), "f");
  EXPECT_TRUE(wrong.err);
  EXPECT_FALSE(errors::Is(wrong.err, ErrNil));
  EXPECT_EQ(wrong.err.Text().rfind("WRONGTYPE", 0), 0u) << wrong.err.Text();
}

TEST_P(Ops, Pipeline) {
  auto p = cli_->Pipeline();
  std::vector<Pending<std::string>> sets;
  for (int i = 0; i < 6; ++i) sets.push_back(p->Set(K(std::to_string(i)), i * 10, 0ms));
  auto get = p->Get(K("4"));
  auto miss = p->HGet(K("6"), "f");
  auto incr = p->Do({"INCR", K("5")});
  auto hs = p->HSet(K("7"), {{"f", "v"}});
  // Six sets and four more commands, queued and not yet sent.
  EXPECT_EQ(p->Len(), 10u);
  // The no-value outcome of one command is not the pipeline's failure.
  EXPECT_FALSE(p->Exec(ctx_));
  // Exec empties the queue, so the same pipeline can be filled again below, while the earlier
  // pending results stay readable.
  EXPECT_EQ(p->Len(), 0u);
  for (auto& s : sets) EXPECT_EQ(s->value(), "OK");
  EXPECT_EQ(get->value(), "40");
  EXPECT_TRUE(errors::Is(miss->err, ErrNil));
  // Set to 5 * 10 = 50 earlier in this pipeline, then incremented: commands on one key must run in
  // the order they were queued.
  EXPECT_EQ(incr->value().integer, 51);
  EXPECT_EQ(hs->value(), 1);

  // A failing command fails the pipeline; the others still ran.
  auto bad = p->HGet(K("0"), "f");  // K("0") holds text
  auto good = p->Get(K("1"));
  Error err = p->Exec(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("WRONGTYPE", 0), 0u) << err.Text();
  EXPECT_TRUE(bad->err);
  EXPECT_EQ(good->value(), "10");
}

TEST_P(Ops, TxPipeline) {
  auto tx = cli_->TxPipeline();
  auto set = tx->Set(K("{t}a"), 1, 0ms);
  auto incr = tx->Do({"INCRBY", K("{t}a"), "5"});
  auto hs = tx->HSet(K("{t}b"), {{"f", "v"}});
  auto get = tx->HGet(K("{t}b"), "f");
  ASSERT_FALSE(tx->Exec(ctx_));
  EXPECT_EQ(set->value(), "OK");
  // The transaction's own Set put 1 there, and 5 more makes 6.
  EXPECT_EQ(incr->value().integer, 6);
  EXPECT_EQ(hs->value(), 1);
  EXPECT_EQ(get->value(), "v");

  // A command that fails inside EXEC fails alone.
  auto wrongType = tx->HGet(K("{t}a"), "f");
  auto after = tx->Get(K("{t}a"));
  // Exec reports the failure, yet the Get queued after it still ran: Redis does not stop or roll
  // back a transaction for an error at run time.
  EXPECT_TRUE(tx->Exec(ctx_));
  EXPECT_EQ(wrongType->err.Text().rfind("WRONGTYPE", 0), 0u) << wrongType->err.Text();
  EXPECT_EQ(after->value(), "6");

  // A command refused while queueing aborts the whole transaction.
  auto refused = tx->Do({"SET", K("{t}a")});
  // The SET before this one lacks its value, so the server rejects it on queueing and this valid
  // command is dropped with it. The key stays 6 and never becomes 99.
  auto skipped = tx->Set(K("{t}a"), 99, 0ms);
  EXPECT_TRUE(tx->Exec(ctx_));
  EXPECT_TRUE(refused->err);
  EXPECT_NE(skipped->err.Text().find("EXECABORT"), std::string::npos) << skipped->err.Text();
  EXPECT_EQ(cli_->Get(ctx_, K("{t}a")).value(), "6");
}

TEST_P(Ops, ContextEnds) {
  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(cli_->Get(cctx, K("0")).err.Text(), "context canceled");

  // A blocking command ends with the deadline, and the client stays usable.
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto p = cli_->Pipeline();
  // The list does not exist, so the server would block for 5 s; the 100 ms deadline has to end the
  // call first.
  auto blocked = p->Do({"BLPOP", K("0"), "5"});
  EXPECT_EQ(p->Exec(dctx).Text(), "context deadline exceeded");
  EXPECT_EQ(blocked->err.Text(), "context deadline exceeded");
  dcancel();
  // The BLPOP reply is still outstanding on its connection. Reusing that connection could hand a
  // later caller the wrong answer, so these two calls check that replies still match their
  // commands.
  ASSERT_TRUE(cli_->Set(ctx_, K("1"), "still", 0ms).ok());
  EXPECT_EQ(cli_->Get(ctx_, K("1")).value(), "still");
}

TEST_P(Ops, ClosedClient) {
  // Close is reached through BaseClient; the cast to a reference throws if the client is not one.
  ASSERT_FALSE(dynamic_cast<BaseClient&>(*cli_).Close());
  EXPECT_TRUE(errors::Is(cli_->Get(ctx_, K("0")).err, ErrClosed));
  EXPECT_TRUE(errors::Is(cli_->Set(ctx_, K("0"), "x", 0ms).err, ErrClosed));
  // Dropped here so that tear-down does not send its Del through a closed client.
  cli_ = nullptr;
}

// The parameter picks the server in SetUp and also serves as the test's name suffix, so a new
// value may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Redis, Ops, ::testing::Values("single", "cluster"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dms::redisdb

// The user cache over the test Redis and the fake data facade: the hashes and markers `Set` leaves, and the
// read-through of `Get`.
#include "service/cache/user/user.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "service/interfaces/fake/fake.h"
#include "tests/service/cache/readthrough/redis_fixture.h"

namespace dms::cache::user {
namespace {

using interfaces::fake::Answer;
using interfaces::fake::Recorder;
using Hashes = std::map<std::string, std::map<std::string, std::string>>;

// The groups carry nothing but their ids, which is what the names of the department and role
// hashes are made from. The password is set so that a test can check that it does not reach Redis.
entitys::UserSchema UserWith(std::vector<std::string> depts, std::vector<std::string> roles) {
  entitys::UserSchema u;
  u.ID = "u1";
  u.Name = "alice";
  u.Password = "secret";
  for (auto& d : depts) u.Department.emplace_back().ID = d;
  for (auto& r : roles) u.Roles.emplace_back().ID = r;
  return u;
}

class UserCacheTest : public testing::RedisTest {
 protected:
  // With the rest "d1:dept" this gives the full name of the department's hash within the project.
  std::string Key(const std::string& rest) { return project_ + ":" + rest; }
  Recorder platform_;
};

// A user is stored whole in its own hash and in one hash for each department and role. Each of
// these has a companion ending in ":lock" whose field for the user marks the write as done, and
// that marker makes a second Set do nothing.
TEST_F(UserCacheTest, SetFilesTheUserUnderItsDepartmentsAndRolesOnce) {
  entitys::UserSchema u = UserWith({"d1", "d2"}, {"r1"});
  ASSERT_FALSE(Set(ctx_, *real_, project_, "user", "u1", u));

  // The expected text is built from a stripped copy, so the test demands that Set removes the
  // secrets itself, although it was handed the full record.
  entitys::UserSchema stored = u;
  stored.StripSecrets();
  const std::string body = json::Marshal(stored).value();
  EXPECT_EQ(body.find("secret"), std::string::npos);
  const std::map<std::string, std::string> data{{"u1", body}}, marker{{"u1", "0"}};
  // One user hash, two departments and one role make four data hashes; with their markers that is
  // eight. Comparing the complete snapshot also catches any hash that should not exist.
  const Hashes want{{Key("user"), data},           {Key("user:lock"), marker},   {Key("d1:dept"), data},
                    {Key("d1:dept:lock"), marker}, {Key("d2:dept"), data},       {Key("d2:dept:lock"), marker},
                    {Key("r1:role"), data},        {Key("r1:role:lock"), marker}};
  EXPECT_EQ(Snapshot(), want);

  // A changed record written again changes nothing.
  entitys::UserSchema changed = u;
  // A different name makes a rewrite visible: the stored text would then say bob.
  changed.Name = "bob";
  ASSERT_FALSE(Set(ctx_, *real_, project_, "user", "u1", changed));
  EXPECT_EQ(Snapshot(), want);
}

TEST_F(UserCacheTest, UserWithoutGroupsWritesOnlyTheUserHash) {
  ASSERT_FALSE(Set(ctx_, *real_, project_, "user", "u1", UserWith({}, {})));
  auto snap = Snapshot();
  // With no groups the loops over departments and roles have nothing to write, which leaves the
  // user hash and its marker.
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_TRUE(snap.contains(Key("user")));
  EXPECT_TRUE(snap.contains(Key("user:lock")));
}

// A marker must not exist without its data, as it would keep later calls from ever writing them.
// The rows break one key each and show how far Set gets: user first, then departments, then roles,
// ending at the first failure.
TEST_F(UserCacheTest, FailedDataWriteLeavesNoMarker) {
  struct Case {
    std::string broken;  // a key made a text, so that writing a hash field into it fails
    std::string error_prefix;
    std::vector<std::string> unmarked;  // marker hashes without the user afterwards
    std::vector<std::string> marked;    // marker hashes with it
  };
  // In the second row, for example, the user is written and marked before d1:dept fails, so
  // user:lock has the user while the markers of d1 and the later role r1 do not.
  for (const Case& c : std::vector<Case>{
           {"user", "更新缓存数据错误, WRONGTYPE", {"user:lock", "d1:dept:lock"}, {}},
           {"d1:dept", "更新缓存模型资产数据错误, WRONGTYPE", {"d1:dept:lock", "r1:role:lock"}, {"user:lock"}},
           {"user:lock", "增加缓存锁错误, WRONGTYPE", {"d1:dept:lock"}, {}},
           {"r1:role:lock", "增加缓存数据锁错误, WRONGTYPE", {}, {"user:lock", "d1:dept:lock"}},
       }) {
    // Running the fixture's own steps again deletes the previous row's keys and gives a new
    // project name, so no marker carries over.
    TearDown();
    SetUp();
    ASSERT_FALSE(real_->Set(ctx_, Key(c.broken), "text", {}).err);
    Error err = Set(ctx_, *real_, project_, "user", "u1", UserWith({"d1"}, {"r1"}));
    ASSERT_TRUE(err) << c.broken;
    EXPECT_TRUE(err.Text().starts_with(c.error_prefix)) << c.broken << ": " << err.Text();
    for (const auto& k : c.unmarked) {
      if (k == c.broken) continue;
      EXPECT_FALSE(Hash(Key(k)).contains("u1")) << c.broken << " " << k;
    }
    for (const auto& k : c.marked) EXPECT_TRUE(Hash(Key(k)).contains("u1")) << c.broken << " " << k;

    // Once the key is mended, the next Set writes what the failed one could not.
    ASSERT_FALSE(real_->Del(ctx_, {Key(c.broken)}).err);
    // Groups already marked are passed over and the others are written, so repeating the same call
    // completes a half-finished one.
    ASSERT_FALSE(Set(ctx_, *real_, project_, "user", "u1", UserWith({"d1"}, {"r1"})));
    for (const auto& k : {"user", "d1:dept", "r1:role"}) EXPECT_TRUE(Hash(Key(k)).contains("u1")) << k;
  }
}

// On a full miss the cache fetches the user and files it through Set, so the department's hash is
// filled too. After that the process answers, and once the entry has expired, Redis does.
TEST_F(UserCacheTest, GetReadsThroughAndWritesBack) {
  Cache cache(clock_.Func());
  platform_.Set("Get", Answer::Of(R"({"id":"u1","name":"alice","password":"secret","department":[{"id":"d1"}]})"));

  auto first = cache.Get(ctx_, *real_, platform_, project_, "u1");
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value()->Name, "alice");
  EXPECT_EQ(first.value()->Password, "");
  ASSERT_EQ(platform_.Calls("Get").size(), 1u);
  EXPECT_EQ(platform_.Calls("Get")[0].args["tableName"], "user");
  EXPECT_TRUE(Hash(Key("user")).contains("u1"));
  EXPECT_TRUE(Hash(Key("d1:dept")).contains("u1"));
  // The copy in Redis has lost the password as well, not just the object handed to the caller.
  EXPECT_EQ(Hash(Key("user"))["u1"].find("secret"), std::string::npos);

  auto hit = cache.Get(ctx_, *counting_, platform_, project_, "u1");
  EXPECT_EQ(hit.value().get(), first.value().get());
  EXPECT_EQ(counting_->Commands(), 0);

  // The in-process entry lasts 60 seconds, so 61 put it just past its end. A new pointer with an
  // unchanged call count then points to Redis as the source.
  clock_.Advance(std::chrono::seconds(61));
  auto fromRedis = cache.Get(ctx_, *real_, platform_, project_, "u1");
  ASSERT_FALSE(fromRedis.err);
  EXPECT_NE(fromRedis.value().get(), first.value().get());
  EXPECT_EQ(fromRedis.value()->Name, "alice");
  EXPECT_EQ(platform_.Calls("Get").size(), 1u);
}

// With the marker present, Set takes the user as already written and stores no data. Redis
// therefore never gains the record, and each read after expiry ends at the platform, though it
// still succeeds.
TEST_F(UserCacheTest, MarkerWithoutDataMeansPlatformOnEveryMiss) {
  Cache cache(clock_.Func());
  ASSERT_FALSE(real_->HSet(ctx_, Key("user:lock"), {{"u1", "0"}}).err);
  platform_.Set("Get", Answer::Of(R"({"id":"u1","name":"alice"})"));
  for (int i = 0; i < 2; ++i) {
    auto got = cache.Get(ctx_, *real_, platform_, project_, "u1");
    ASSERT_FALSE(got.err) << got.err.Text();
    // Moving past the 60 seconds after each read keeps the second round from being answered in the
    // process.
    clock_.Advance(std::chrono::seconds(61));
  }
  EXPECT_EQ(platform_.Calls("Get").size(), 2u);
  EXPECT_FALSE(Hash(Key("user")).contains("u1"));
}

TEST_F(UserCacheTest, PlatformFailureStoresNothing) {
  Cache cache(clock_.Func());
  platform_.Set("Get", Answer::Fail("调用用户详情grpc错误,down"));
  auto got = cache.Get(ctx_, *real_, platform_, project_, "u1");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Text(), "查询接口错误,调用用户详情grpc错误,down");
  // Neither data nor a marker may be left; a stray marker would block the write-back of the next
  // good answer.
  EXPECT_TRUE(Snapshot().empty());
  // The second read fails afresh and raises the call count to two, so the failure itself was not
  // cached.
  EXPECT_TRUE(cache.Get(ctx_, *real_, platform_, project_, "u1").err);
  EXPECT_EQ(platform_.Calls("Get").size(), 2u);
}

// The platform's answer is good, but the department's hash cannot be written. The caller gets the
// error, with the prefix of the read before that of Set, rather than an unsaved user.
TEST_F(UserCacheTest, FailedWriteBackFailsTheRead) {
  Cache cache(clock_.Func());
  platform_.Set("Get", Answer::Of(R"({"id":"u1","department":[{"id":"d1"}]})"));
  ASSERT_FALSE(real_->Set(ctx_, Key("d1:dept"), "text", {}).err);
  auto got = cache.Get(ctx_, *real_, platform_, project_, "u1");
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err.Text().starts_with("更新内存数据库错误,更新缓存模型资产数据错误, WRONGTYPE")) << got.err.Text();
}

// On a cluster the marker and data hashes sit in different slots: the same outcome without a script.
TEST(UserCacheCluster, MarkersAndFailedWrites) {
  const std::string seeds = dms::testing::EnvOrEmpty("DMS_TEST_REDIS_CLUSTER");
  DMS_REQUIRE_SERVER(seeds.empty(), "DMS_TEST_REDIS_CLUSTER is not set");
  redisdb::Redis cfg;
  cfg.Type = "cluster";
  // Splits the list at commas and skips empty pieces. With "h1:1,,h2:2" the first piece is h1:1,
  // the next starts and ends at 5 and is dropped, and the last runs from 6 to the end at 10; from
  // then becomes 11 and the loop stops.
  for (size_t from = 0; from <= seeds.size();) {
    size_t comma = seeds.find(',', from);
    if (comma == std::string::npos) comma = seeds.size();
    if (comma > from) cfg.Addrs.push_back(seeds.substr(from, comma - from));
    from = comma + 1;
  }
  auto made = redisdb::NewRedisDB(cfg);
  ASSERT_FALSE(made.err) << made.err.Text();
  redisdb::ClientPtr cli = std::move(made.value());
  const Context ctx;
  // The random number is added to the process id because this test has no fixture to count its
  // runs, and an id may be used again by a later process.
  const std::string project = "tc" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
  const std::vector<std::string> keys{project + ":user",         project + ":user:lock", project + ":d1:dept",
                                      project + ":d1:dept:lock", project + ":r1:role",   project + ":r1:role:lock"};
  // One key per call: a cluster rejects a DEL whose keys lie in different slots.
  for (const auto& k : keys) ASSERT_FALSE(cli->Del(ctx, {k}).err);

  ASSERT_FALSE(cli->Set(ctx, project + ":d1:dept", "text", {}).err);
  Error failed = Set(ctx, *cli, project, "user", "u1", UserWith({"d1"}, {"r1"}));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.Text().starts_with("更新缓存模型资产数据错误, WRONGTYPE")) << failed.Text();
  EXPECT_FALSE(cli->HGetAll(ctx, project + ":d1:dept:lock").value().contains("u1"));
  // The user step came before the failing department and keeps its marker, just as on a single
  // server.
  EXPECT_TRUE(cli->HGetAll(ctx, project + ":user:lock").value().contains("u1"));

  ASSERT_FALSE(cli->Del(ctx, {project + ":d1:dept"}).err);
  ASSERT_FALSE(Set(ctx, *cli, project, "user", "u1", UserWith({"d1"}, {"r1"})));
  // Holds the state of all six hashes after the successful Set, to be compared once a changed
  // record has been offered.
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& k : keys) {
    before[k] = cli->HGetAll(ctx, k).value();
    EXPECT_TRUE(before[k].contains("u1")) << k;
  }
  entitys::UserSchema changed = UserWith({"d1"}, {"r1"});
  changed.Name = "bob";
  ASSERT_FALSE(Set(ctx, *cli, project, "user", "u1", changed));
  // The markers are in place, so the new name must not have reached any hash.
  for (const auto& k : keys) EXPECT_EQ(cli->HGetAll(ctx, k).value(), before[k]) << k;

  for (const auto& k : keys) (void)cli->Del(ctx, {k});
}

}  // namespace
}  // namespace dms::cache::user

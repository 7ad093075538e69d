// The department and system-variable caches over the test Redis and the fake data facade.
#include <gtest/gtest.h>

#include <string>

#include "service/cache/department/department.h"
#include "service/cache/system_variable/system_variable.h"
#include "service/interfaces/fake/fake.h"
#include "tests/service/cache/readthrough/redis_fixture.h"

namespace dms::cache {
namespace {

using interfaces::fake::Answer;
using interfaces::fake::Recorder;

// The clients, the project name and the clock come from RedisTest; this adds the platform whose
// answers each test scripts.
class RecordCacheTest : public testing::RedisTest {
 protected:
  Recorder platform_;
};

// Bytes with blanks and a key no record has: Redis must hold them as the platform sent them.
constexpr const char* kDeptBytes = R"({"id": "d1", "name": "Dept One", "unknownKey": 1,
  "users": [{"id": "u1", "password": "secret"}]})";

TEST_F(RecordCacheTest, DepartmentMissReadsPlatformStoresBytesAndServesTheSameObject) {
  // The cache reads its time from the hand-moved clock, so expiry can be tested without waiting.
  department::Cache cache(clock_.Func());
  platform_.Set("Get", Answer::Of(kDeptBytes));

  auto first = cache.Get(ctx_, *real_, platform_, project_, "d1");
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value()->Name, "Dept One");
  ASSERT_EQ(first.value()->User.size(), 1u);
  EXPECT_EQ(first.value()->User[0].Password, "");  // the users' passwords stay out of the process
  auto calls = platform_.Calls("Get");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args["tableName"], "dept");
  EXPECT_EQ(calls[0].args["project"], project_);
  EXPECT_EQ(calls[0].args["id"], "d1");
  // The whole hash is compared, so a reformatted text, a dropped unknownKey or an additional field
  // would each fail here.
  EXPECT_EQ(Hash(project_ + ":dept"), (std::map<std::string, std::string>{{"d1", kDeptBytes}}));

  // This read goes through the counting client, so a count of zero proves that the hit sent
  // nothing to Redis.
  auto second = cache.Get(ctx_, *counting_, platform_, project_, "d1");
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.value().get(), first.value().get());
  EXPECT_EQ(counting_->Commands(), 0);
  EXPECT_EQ(platform_.Calls("Get").size(), 1u);

  // Past the 60 seconds the record comes from Redis, not from the platform.
  ASSERT_FALSE(real_->HSet(ctx_, project_ + ":dept", {{"d1", R"({"id":"d1","name":"Renamed"})"}}).err);
  clock_.Advance(std::chrono::seconds(61));
  auto third = cache.Get(ctx_, *real_, platform_, project_, "d1");
  ASSERT_FALSE(third.err);
  EXPECT_NE(third.value().get(), first.value().get());
  EXPECT_EQ(third.value()->Name, "Renamed");
  EXPECT_EQ(platform_.Calls("Get").size(), 1u);
}

// The platform table is called systemVariable but the Redis hash ends in system_variable. The two
// spellings are separate names and must both stay as they are.
TEST_F(RecordCacheTest, SystemVariableUsesItsOwnNames) {
  system_variable::Cache cache(clock_.Func());
  const std::string bytes = R"({"id":"limit","type":"list","value":[1,"x",{"k":true}]})";
  platform_.Set("Get", Answer::Of(bytes));

  auto v = cache.Get(ctx_, *real_, platform_, project_, "limit");
  ASSERT_FALSE(v.err) << v.err.Text();
  // The stored text has 1 while the expected one has 1.0; the two must compare equal once parsed.
  EXPECT_EQ(v.value()->Value, json::Value::parse(R"([1.0,"x",{"k":true}])"));
  EXPECT_EQ(platform_.Calls("Get").at(0).args["tableName"], "systemVariable");
  EXPECT_EQ(Hash(project_ + ":system_variable"), (std::map<std::string, std::string>{{"limit", bytes}}));
}

// Texts already in Redis are decoded as they are. A broken one is an error for the caller here,
// not a reason to ask the platform as the table record cache does.
TEST_F(RecordCacheTest, StoredTextsDecodeOrFail) {
  struct Case {
    std::string stored;
    std::string error_prefix;  // empty: success
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":"d1","name":"From Redis"})", "", "From Redis"},
           {"null", "", ""},  // an empty record, cached like any other
           {"{not json", "解析内存数据库数据错误,", ""},
       }) {
    // A new cache for each row is needed, as the id is always d1 and an entry from the previous
    // row would hide the text just stored.
    department::Cache cache(clock_.Func());
    ASSERT_FALSE(real_->HSet(ctx_, project_ + ":dept", {{"d1", c.stored}}).err);
    auto got = cache.Get(ctx_, *real_, platform_, project_, "d1");
    if (c.error_prefix.empty()) {
      ASSERT_FALSE(got.err) << c.stored << ": " << got.err.Text();
      EXPECT_EQ(got.value()->Name, c.name);
      // The same pointer again shows that the result was kept in the process, which matters most
      // for "null", whose name is empty.
      auto again = cache.Get(ctx_, *real_, platform_, project_, "d1");
      EXPECT_EQ(again.value().get(), got.value().get()) << c.stored;
    } else {
      ASSERT_TRUE(got.err) << c.stored;
      EXPECT_TRUE(got.err.Text().starts_with(c.error_prefix)) << got.err.Text();
    }
  }
  // This covers all three rows, so the undecodable text did not lead to a fetch either.
  EXPECT_TRUE(platform_.Calls("Get").empty());
}

TEST_F(RecordCacheTest, FailuresStoreNothing) {
  system_variable::Cache cache(clock_.Func());

  // The platform fails: nothing in Redis, and the next call asks again.
  platform_.Set("Get", Answer::Fail("调用系统变量详情grpc错误,down"));
  auto failed = cache.Get(ctx_, *real_, platform_, project_, "v1");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err.Text(), "查询接口错误,调用系统变量详情grpc错误,down");
  EXPECT_TRUE(Snapshot().empty());

  // The write-back fails: the read fails too and the process keeps nothing.
  platform_.Set("Get", Answer::Of(R"({"id":"v1","value":3})"));
  // The key must equal the full hash name, project included. The client then answers HMSET itself,
  // which also shows that the write-back uses that command.
  counting_->FailHMSet(project_ + ":system_variable", "OOM command not allowed");
  auto unsaved = cache.Get(ctx_, *counting_, platform_, project_, "v1");
  ASSERT_TRUE(unsaved.err);
  EXPECT_EQ(unsaved.err.Text(), "更新内存数据库错误,更新缓存数据错误, OOM command not allowed");
  auto ok = cache.Get(ctx_, *real_, platform_, project_, "v1");
  ASSERT_FALSE(ok.err) << ok.err.Text();
  // Three reads made three calls: the failed one, the one that could not be saved and the last.
  // Had the unsaved record been kept in the process, the last read would have added no call.
  EXPECT_EQ(platform_.Calls("Get").size(), 3u);
}

// This needs no test server, since the client points at a port that refuses connections. A Redis
// error ends the read, so the recorder must stay empty.
TEST(RecordCacheNoServer, UnreachableRedisDoesNotFallBackToThePlatform) {
  Recorder platform;
  department::Cache cache;
  auto cli = testing::Unreachable();
  auto got = cache.Get(Context::Background(), *cli, platform, "p", "d1");
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err.Text().starts_with("查询内存数据库错误,")) << got.err.Text();
  EXPECT_TRUE(platform.Calls().empty());
}

}  // namespace
}  // namespace dms::cache

/*
 * Follows cached reads through their layers: in-process entries first, then a Redis hash of the
 * project, then the platform, with the fetched text written back to Redis. Redis is real and sits
 * behind a Journal that lists commands, while the platform is a Recorder with scripted answers, so
 * a test can show which layers a read touched. Seeding and checking go through the bare client and
 * so leave no trace in the journal. The flow test needs no Redis, as its cache stands directly in
 * front of the platform.
 */
#include <gtest/gtest.h>

#include "service/cache/flow/flow.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/entitys/table.h"
#include "service/interfaces/fake/fake.h"
#include "tests/service/cache/redis_support.h"

namespace dms::cache {
namespace {

using interfaces::fake::Answer;
using interfaces::fake::Recorder;

// The in-process layer with no sweep.
Options unswept() {
  Options o;
  o.sweep_interval = Clock::duration::zero();
  return o;
}

class ReadThroughTest : public ::testing::Test {
 protected:
  // The order matters: the journal is built from *redis_, so the null check has to come before it.
  void SetUp() override {
    redis_ = testing::ConnectRedis();
    DMS_REQUIRE_SERVER(redis_ == nullptr, "DMS_TEST_REDIS names no running Redis");
    journal_ = std::make_unique<testing::Journal>(*redis_);
    // The project is the prefix of each hash name used here, so a fresh one keeps a test from
    // hitting what another test stored.
    project_ = testing::FreshProject("rt");
  }
  void TearDown() override {
    // The journal holds a plain reference to the client, so it is released first.
    journal_.reset();
    redis_.reset();
  }
  // What Redis holds, read past the journal; nullopt for a missing field.
  std::optional<std::string> held(const std::string& key, const std::string& field) {
    // ErrNil alone stands for absence. Any other error fails the test, so a broken connection
    // cannot pass for an empty field.
    auto r = redis_->HGet(ctx_, key, field);
    if (errors::Is(r.err, redisdb::ErrNil)) return std::nullopt;
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value();
  }

  Context ctx_;
  redisdb::ClientPtr redis_;
  std::unique_ptr<testing::Journal> journal_;
  // gtest builds a new fixture object for each test, so the recorded calls and both in-process
  // layers start out empty.
  Recorder platform_;
  std::string project_;
  // The in-process layers, as the flow triggers own them; no sweep.
  EntryCache tables_{unswept()};
  EntryCache records_{unswept()};
};

TEST_F(ReadThroughTest, RecordMissWritesTheExactTextBackThenServesFromMemory) {
  // The double blank after the comma is deliberate: parsing and printing the JSON again would lose
  // it, so the checks below show that the platform's own text is stored.
  const std::string text = R"({"id": 12,  "name":"pump"})";
  platform_.Set("GetData", Answer::Of(text));

  // The id is the number 12 here. It becomes the text "12" both as the hash field and as the
  // platform's id argument.
  auto first = table_data::Get(ctx_, records_, *journal_, platform_, project_, "t1", json::Value(12));
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ((*first.value())["name"], "pump");
  std::string hash = project_ + ":t1";
  // A full miss costs exactly two commands: the lookup that finds nothing and the write-back of
  // the fetched text.
  EXPECT_EQ(journal_->Commands(), (std::vector<std::string>{"HGET " + hash + " 12", "HMSET " + hash + " 12 " + text}));
  EXPECT_EQ(held(hash, "12"), text);
  ASSERT_EQ(platform_.Calls("GetData").size(), 1u);
  EXPECT_EQ(platform_.Calls("GetData")[0].args["id"], "12");

  // The text "12" addresses the same entry: no Redis command, no platform call, the same shared value.
  journal_->Clear();
  auto second = table_data::Get(ctx_, records_, *journal_, platform_, project_, "t1", json::Value("12"));
  ASSERT_FALSE(second.err) << second.err.Text();
  // Comparing the raw pointers shows that the hit hands out the same object rather than an equal
  // copy.
  EXPECT_EQ(second.value().get(), first.value().get());
  EXPECT_TRUE(journal_->Commands().empty());
  EXPECT_EQ(platform_.Calls("GetData").size(), 1u);

  // A typed caller decodes into its own variable.
  std::map<std::string, json::Value> mine;
  // The floating-point id 12.0 must also turn into the text "12"; the field "12.0" would miss and
  // show up in the journal as another HGET. With an output pointer the call returns a bare Error
  // instead of a result.
  ASSERT_FALSE(table_data::Get(ctx_, records_, *journal_, platform_, project_, "t1", json::Value(12.0), &mine));
  EXPECT_EQ(mine["name"], "pump");
  EXPECT_TRUE(journal_->Commands().empty());
}

TEST_F(ReadThroughTest, RecordHeldInRedisIsServedWithoutThePlatform) {
  // Seeding through redis_ puts the text in Redis while the in-process layer is still empty, so
  // the first read has to take it from there.
  ASSERT_FALSE(redis_->HMSet(ctx_, project_ + ":t1", {{"r1", R"({"id":"r1"})"}}).err);
  auto r = table_data::Get(ctx_, records_, *journal_, platform_, project_, "t1", json::Value("r1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ((*r.value())["id"], "r1");
  EXPECT_TRUE(platform_.Calls().empty());

  // A stored "null" is a record like any other for the record cache.
  ASSERT_FALSE(redis_->HMSet(ctx_, project_ + ":t1", {{"r2", "null"}}).err);
  // The variable starts with content, so ending up null proves that the decoding overwrote it and
  // did not merely leave it alone.
  json::Value rec = json::Value::object({{"stale", 1}});
  ASSERT_FALSE(table_data::Get(ctx_, records_, *journal_, platform_, project_, "t1", json::Value("r2"), &rec));
  EXPECT_TRUE(rec.is_null());
  EXPECT_TRUE(platform_.Calls().empty());
}

// A missing field sends the read on to the platform, but a failing command does not: the error is
// returned with a prefix of its own, for records and definitions alike.
TEST_F(ReadThroughTest, RedisFailureEndsTheReadBeforeThePlatform) {
  journal_->Stop();
  auto rec = table_data::Get(ctx_, records_, *journal_, platform_, project_, "t1", json::Value("r1"));
  ASSERT_TRUE(rec.err);
  // A match found by rfind at position 0 means the text starts with the prefix. The rest is the
  // client's own message and is left open.
  EXPECT_EQ(rec.err.Text().rfind("查询内存数据库错误,", 0), 0u) << rec.err.Text();
  auto def = table::Get(ctx_, tables_, *journal_, platform_, project_, "t1");
  ASSERT_TRUE(def.err);
  EXPECT_EQ(def.err.Text().rfind("查询内存数据库错误,", 0), 0u) << def.err.Text();
  EXPECT_TRUE(platform_.Calls().empty());
}

TEST_F(ReadThroughTest, PlatformFailuresAndUndecodableTexts) {
  // Records are fetched with the platform's GetData and definitions with its Get, so the two
  // answers are scripted separately.
  platform_.Set("GetData", Answer::Fail("no such record"));
  auto failed = table_data::Get(ctx_, records_, *journal_, platform_, project_, "t1", json::Value("r1"));
  EXPECT_EQ(failed.err.Text(), "查询接口错误,no such record");

  // An undecodable answer is neither kept in Redis nor in memory.
  platform_.Set("GetData", Answer::Of("{broken"));
  // This asks for the same record as the failed read above. Had that failure been cached, the old
  // error would come back here instead of the decoding error.
  auto bad = table_data::Get(ctx_, records_, *journal_, platform_, project_, "t1", json::Value("r1"));
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text().rfind("解序列化工作表记录错误,", 0), 0u) << bad.err.Text();
  EXPECT_EQ(held(project_ + ":t1", "r1"), std::nullopt);

  platform_.Set("Get", Answer::Of("[1,"));
  auto badDef = table::Get(ctx_, tables_, *journal_, platform_, project_, "t1");
  ASSERT_TRUE(badDef.err);
  EXPECT_EQ(badDef.err.Text().rfind("解序列化工作表详情错误,", 0), 0u) << badDef.err.Text();
  EXPECT_EQ(held(project_ + ":table", "t1"), std::nullopt);

  // A text that decodes but not into the caller's record is not stored either.
  platform_.Set("Get", Answer::Of(R"({"schema":"not an object"})"));
  entitys::TableSchema schema;
  // The answer is valid JSON, but its schema is a text where TableSchema needs an object. The
  // empty field checked below shows that decoding for the caller comes before the write-back. The
  // id t2 keeps this case apart from t1 above.
  Error typed = table::Get(ctx_, tables_, *journal_, platform_, project_, "t2", &schema);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed.Text().rfind("解序列化工作表详情错误,", 0), 0u) << typed.Text();
  EXPECT_EQ(held(project_ + ":table", "t2"), std::nullopt);
}

// Two kinds of bad text are told apart. One that is no JSON at all is useless to any reader and
// gets replaced, while one that merely does not fit the caller's type is left in place and
// reported.
TEST_F(ReadThroughTest, UndecodableTextInRedisIsDroppedAndFetchedAgain) {
  ASSERT_FALSE(redis_->HMSet(ctx_, project_ + ":t1", {{"r1", "{broken"}}).err);
  platform_.Set("GetData", Answer::Of(R"({"id":"r1"})"));
  auto r = table_data::Get(ctx_, records_, *journal_, platform_, project_, "t1", json::Value("r1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ((*r.value())["id"], "r1");
  // The fetched text has taken the place of the broken one, so later readers find a good record in
  // Redis.
  EXPECT_EQ(held(project_ + ":t1", "r1"), R"({"id":"r1"})");
  EXPECT_EQ(platform_.Calls("GetData").size(), 1u);

  // A held text that is JSON but not the typed caller's record stays for the other readers.
  const std::string def = R"({"id":"t1","title":5})";
  ASSERT_FALSE(redis_->HMSet(ctx_, project_ + ":table", {{"t1", def}}).err);
  entitys::TableSchema schema;
  // The number 5 as title does not decode into TableSchema, so this typed read fails, yet the
  // stored text must survive it.
  Error typed = table::Get(ctx_, tables_, *journal_, platform_, project_, "t1", &schema);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed.Text().rfind("解序列化工作表详情错误,", 0), 0u) << typed.Text();
  EXPECT_EQ(held(project_ + ":table", "t1"), def);
  // The same entry read without a type succeeds, which it could not do if the failed typed read
  // had dropped it. The platform is not asked in either case.
  auto untyped = table::Get(ctx_, tables_, *journal_, platform_, project_, "t1");
  ASSERT_FALSE(untyped.err) << untyped.err.Text();
  EXPECT_EQ((*untyped.value())["title"], 5);
  EXPECT_TRUE(platform_.Calls("Get").empty());
}

// For definitions the stored text "null" counts as absent, unlike in the record cache, where it is
// a value. The read goes on to the platform and overwrites it.
TEST_F(ReadThroughTest, DefinitionTreatsStoredNullAsAMiss) {
  ASSERT_FALSE(redis_->HMSet(ctx_, project_ + ":table", {{"t1", "null"}}).err);
  const std::string text = R"({"id":"t1","schema":{"properties":{}}})";
  platform_.Set("Get", Answer::Of(text));
  entitys::TableSchema def;
  ASSERT_FALSE(table::Get(ctx_, tables_, *journal_, platform_, project_, "t1", &def));
  EXPECT_EQ(def.ID, "t1");
  EXPECT_EQ(held(project_ + ":table", "t1"), text);
  ASSERT_EQ(platform_.Calls("Get").size(), 1u);
  EXPECT_EQ(platform_.Calls("Get")[0].args["tableName"], "table");

  // A hit for a typed caller decodes afresh; an untyped one shares the parsed value.
  journal_->Clear();
  // The journal was cleared before these two reads, so the empty list below shows that both were
  // answered in memory, whether they decode or share.
  entitys::TableSchema again;
  ASSERT_FALSE(table::Get(ctx_, tables_, *journal_, platform_, project_, "t1", &again));
  EXPECT_EQ(again.ID, "t1");
  auto shared = table::Get(ctx_, tables_, *journal_, platform_, project_, "t1");
  ASSERT_FALSE(shared.err);
  EXPECT_EQ((*shared.value())["id"], "t1");
  EXPECT_TRUE(journal_->Commands().empty());
  EXPECT_EQ(platform_.Calls("Get").size(), 1u);
}

// GetShared keeps the decoded object with the cache entry, so repeated reads return the same
// pointer instead of decoding once more.
TEST_F(ReadThroughTest, SharedDefinitionIsDecodedOncePerEntry) {
  // Fetched from the platform, from Redis, or held in Redis as JSON that is no table record.
  platform_.Set("Get", Answer::Of(R"({"id":"t1","schema":{"properties":{"a":{"type":"string"}}}})"));
  ASSERT_FALSE(
      redis_->HMSet(ctx_, project_ + ":table", {{"t2", R"({"id":"t2"})"}, {"t3", R"({"id":"t3","title":5})"}}).err);
  // t1 is not in Redis and comes from the platform; t2 was seeded above and comes from Redis.
  // Sharing must work the same for both origins.
  for (const char* id : {"t1", "t2"}) {
    auto first = table::GetShared<entitys::TableSchema>(ctx_, tables_, *journal_, platform_, project_, id);
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.value()->ID, id);
    auto again = table::GetShared<entitys::TableSchema>(ctx_, tables_, *journal_, platform_, project_, id);
    ASSERT_FALSE(again.err) << again.err.Text();
    EXPECT_EQ(again.value().get(), first.value().get()) << id;
  }
  // One call covers both ids, because t2 never got as far as the platform.
  EXPECT_EQ(platform_.Calls("Get").size(), 1u);
  // A failed decoding is not kept: each read fails alike.
  for (int i = 0; i < 2; ++i) {
    auto bad = table::GetShared<entitys::TableSchema>(ctx_, tables_, *journal_, platform_, project_, "t3");
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(bad.err.Text().rfind("解序列化工作表详情错误,", 0), 0u) << bad.err.Text();
  }
}

// Failed queries leave no entry, while a successful one is kept per project and type. The scripted
// answers change between calls, so the call count tells which reads reached the platform.
TEST(FlowCacheTest, QueriesOncePerProjectAndTypeAndNeverCachesAFailure) {
  Recorder platform;
  const std::string project = testing::FreshProject("fc");
  Context ctx;
  flow::TypeCache flows{unswept()};
  platform.Set("Query", Answer::Fail("flow service down"));
  auto failed = flow::GetByType(ctx, flows, platform, project, "驱动事件");
  // Each layer puts its own prefix before the message it received, so the text reads from the
  // outermost step to the platform's cause.
  EXPECT_EQ(failed.err.Text(), "按类型查询流程错误,查询接口错误,flow service down");

  platform.Set("Query", Answer::Of(R"([{"id":"f1","status":"published"},{"id":"f2"}])"));
  auto first = flow::GetByType(ctx, flows, platform, project, "驱动事件");
  ASSERT_FALSE(first.err) << first.err.Text();
  ASSERT_EQ(first.value()->size(), 2u);
  EXPECT_EQ((*first.value())[0].ID, "f1");
  auto second = flow::GetByType(ctx, flows, platform, project, "驱动事件");
  EXPECT_EQ(second.value().get(), first.value().get());
  // The count is two after three reads: the failed one and the first good one. The third was
  // served from memory with the same pointer.
  ASSERT_EQ(platform.Calls("Query").size(), 2u);

  // Index 1 is the successful query; index 0 is the one that failed.
  const json::Value call = platform.Calls("Query")[1].args;
  const json::Value& q = call["query"];
  EXPECT_EQ(call["tableName"], "flow");
  EXPECT_EQ(q["filter"], json::Value::object({{"type", "驱动事件"}}));
  // The names are collected in iteration order, so the comparison below checks the order of the
  // columns as well as their set.
  std::vector<std::string> cols;
  for (const auto& [k, v] : q["project"].items()) {
    cols.push_back(k);
    EXPECT_EQ(v, 1) << k;
  }
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "name", "flow", "settings", "type", "disable", "isDelete", "invalid",
                                            "createTime", "modifyTime", "startTime", "endTime", "extra", "publishFlow",
                                            "status"}));
  // Filter and project are the two members checked above, so a size of 2 rules out any further
  // query option.
  EXPECT_EQ(q.size(), 2u);
  // This looks at the printed text: the column flags have to go out as 1 and not as 1.0.
  EXPECT_EQ(json::Marshal(q["project"]).value().find(".0"), std::string::npos);

  // The other type of the same project has an entry of its own.
  platform.Set("Query", Answer::Of("[]"));
  auto other = flow::GetByType(ctx, flows, platform, project, "指令事件");
  ASSERT_FALSE(other.err);
  // An empty array is a valid answer and gives an empty list, not an error.
  EXPECT_TRUE(other.value()->empty());
  EXPECT_EQ(platform.Calls("Query").size(), 3u);
}

}  // namespace
}  // namespace dms::cache

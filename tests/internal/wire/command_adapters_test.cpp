// The command road's ports over the real script runner and the driver object.
#include "internal/wire/command_adapters.h"

#include <gtest/gtest.h>

#include "internal/wire/adapters.h"
#include "internal/wire/pool_runner.h"
#include "service/entitys/table.h"
#include "tests/apiclient/platform_fixture.h"
#include "tests/internal/bll/driver/no_group.h"
#include "tests/support/error_matchers.h"

namespace dms::bll {
namespace {

TEST(JsParamScriptsTest, RunsTheHandlerOnOneValue) {
  jsrun::Options o;
  o.engine.threads = 1;
  auto runner = jsrun::Runner::New(o);
  ASSERT_FALSE(runner.err) << runner.err.Text();
  internal::wire::JsParamScripts scripts(*runner.value());
  const std::string doubling = "function handler(v){return v*2}";
  for (int i = 0; i < 2; ++i) {  // the same value gives the same answer: the engine keeps no parameter state
    Result<json::Value> r = scripts.Run(Context::Background(), "JsParamScriptsTest", doubling, json::Value(3));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value(), json::Value(6));
  }
  Result<json::Value> u = scripts.Run(Context::Background(), "JsParamScriptsTest", "function handler(v){}", 1);
  ASSERT_FALSE(u.err);
  EXPECT_TRUE(u.value().is_null());
  EXPECT_TRUE(scripts.Run(Context::Background(), "JsParamScriptsTest", "function other(v){}", 1).err);
}

TEST(DriverStreamLinkTest, UnknownRouteAndService) {
  exec::WorkerPool pool(exec::kReloadThread, 1, exec::kDefaultWorkQueue);
  internal::wire::PoolTaskRunner reloads(pool, "reload pool stopped");
  testing::NoGroup group;
  Driver d(group, group, nullptr, reloads);
  internal::wire::DriverStreamLink link(d);
  EXPECT_FALSE(link.Route("p1", "t1").has_value());
  // Each request answers at once, on this thread, when the instance is unknown.
  const auto code = [](const std::function<void(Done<json::Value>)>& op) {
    return testing::CodeOf(Wait<json::Value>(op).err);
  };
  const Context bg = Context::Background();
  EXPECT_EQ(code([&](auto d) { link.GrpcRun(bg, "p1", "nobody", "t1", "r1", "s", "{}", std::move(d)); }), 130010012);
  EXPECT_EQ(code([&](auto d) { link.GrpcWriteTag(bg, "p1", "nobody", "t1", "r1", "s", "{}", std::move(d)); }),
            130010012);
  EXPECT_EQ(code([&](auto d) { link.GrpcBatchRun(bg, "p1", "nobody", "t1", {"r1"}, "s", "{}", std::move(d)); }),
            130010012);
}

// The table read against fake-platform: every read reaches the platform, an unchanged answer shares its decoding, and
// a changed one is seen at once.
class ClientCommandPlatformTest : public apiclient::testing::PlatformTest {
 protected:
  static constexpr const char* kGet = "/core.TableSchemaService/Get";
  int Reads() {
    int n = 0;
    for (const auto& c : Calls()) n += c["method"] == kGet;
    return n;
  }
  static std::string CommandsOf(const TableStruct& t) { return json::Marshal(t.Device.Commands).value(); }
};

TEST_F(ClientCommandPlatformTest, AnUnchangedAnswerSharesItsDecodingAndAChangedOneIsSeenAtOnce) {
  internal::wire::ClientCommandPlatform platform(C());
  ClearJournal();
  std::shared_ptr<const TableStruct> first, second, changed, bad, again;
  ASSERT_FALSE(platform.GetTableSchema(Ctx(), "p1", "t1", first));
  ASSERT_FALSE(platform.GetTableSchema(Ctx(), "p1", "t1", second));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ID, "t1");
  EXPECT_NE(CommandsOf(*first).find("\"start\""), std::string::npos) << CommandsOf(*first);
  EXPECT_EQ(first.get(), second.get());

  Script(kGet, R"([{"result":{"id":"t1","device":{"commands":[{"name":"other"}]}}},)"
               R"({"result":"not json"},)"
               R"({"result":{"id":"t1","device":{"commands":[{"name":"other"}]}}}])");
  ASSERT_FALSE(platform.GetTableSchema(Ctx(), "p1", "t1", changed));
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(CommandsOf(*changed), R"([{"name":"other"}])");
  EXPECT_TRUE(platform.GetTableSchema(Ctx(), "p1", "t1", bad)) << "an answer that is no table fails";
  EXPECT_EQ(bad, nullptr);
  // The failed text left the last good decoding in place for the same text.
  ASSERT_FALSE(platform.GetTableSchema(Ctx(), "p1", "t1", again));
  EXPECT_EQ(again.get(), changed.get());
  // Another project's read of the same table is its own.
  std::shared_ptr<const TableStruct> other;
  ASSERT_FALSE(platform.GetTableSchema(Ctx(), "p2", "t1", other));
  EXPECT_NE(other.get(), again.get());
  EXPECT_EQ(Reads(), 6);
}

TEST_F(ClientCommandPlatformTest, TheBusinessObjectsTableReadSeesAChangedDefinitionAtOnce) {
  std::unique_ptr<Platform> platform = internal::wire::PlatformOf(C());
  ClearJournal();
  entitys::TableSchema first, second, changed;
  ASSERT_FALSE(platform->GetTableSchema(Ctx(), "p1", "t1", first));
  ASSERT_FALSE(platform->GetTableSchema(Ctx(), "p1", "t1", second));
  EXPECT_EQ(json::Marshal(first).value(), json::Marshal(second).value());
  EXPECT_EQ(first.Title, "Pumps");
  Script(kGet, R"({"result":{"id":"t1","title":"Valves"}})");
  ASSERT_FALSE(platform->GetTableSchema(Ctx(), "p1", "t1", changed));
  EXPECT_EQ(changed.Title, "Valves");
  EXPECT_EQ(Reads(), 3);
}

}  // namespace
}  // namespace dms::bll

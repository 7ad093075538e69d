// The command road's ports over the real script runner and the driver object.
#include "internal/wire/command_adapters.h"

#include <gtest/gtest.h>

#include "internal/wire/pool_runner.h"
#include "tests/support/error_matchers.h"

namespace dms::bll {
namespace {

TEST(JsParamScriptsTest, RunsTheHandlerOnOneValue) {
  jsrun::Options o;
  o.engine.threads = 1;
  if (Error err = jsrun::Start(o)) FAIL() << err.Text();
  struct Stop {
    ~Stop() { jsrun::Stop(); }
  } stop;
  internal::wire::JsParamScripts scripts;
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
  Driver d(nullptr, nullptr, nullptr, reloads);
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

}  // namespace
}  // namespace dms::bll

// The recording facade: calls are journaled with their arguments, answers are played in order, errors are plain.
#include "service/interfaces/fake/fake.h"

#include <gtest/gtest.h>

namespace dms::interfaces::fake {
namespace {

struct User {
  std::string id;
  std::string name;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("id", "id", &User::id), json::Field("name", "name", &User::name));
  }
};

// Answers are set per operation by name. UpdateData gets none here, and its call still succeeds,
// so a test needs to set only the answers it cares about.
TEST(Recorder, RecordsArgumentsAndDecodesAnswers) {
  Recorder r;
  r.Set("Get", Answer::Of(R"({"id":"u1","name":"n"})"));
  DataAquisitionClient& facade = r;
  User u;
  auto got = facade.Get(Context::Background(), "user", "p1", "u1", &u);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value(), R"({"id":"u1","name":"n"})");
  EXPECT_EQ(u.name, "n");
  ASSERT_FALSE(facade.UpdateData(Context::Background(), "p1", "t1", "r1", {{"v", 1}}, nullptr));
  auto calls = r.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "Get");
  // The whole argument object is compared, so an added key would fail too. Neither the context nor
  // the output pointer is journaled.
  EXPECT_EQ(calls[0].args, (json::Value{{"tableName", "user"}, {"project", "p1"}, {"id", "u1"}}));
  EXPECT_EQ(calls[1].args["data"], (json::Value{{"v", 1}}));
  EXPECT_EQ(r.Calls("UpdateData").size(), 1u);
}

TEST(Recorder, PlaysAnswersInOrderAndTheLastStays) {
  Recorder r;
  // The first call takes the failure. Calls two and three both get the second answer, because the
  // last one is not used up.
  r.Set("Query", {Answer::Fail("查询失败"), Answer::Of("[]", 3)});
  std::vector<User> users;
  auto first = r.Query(Context::Background(), "user", "p", json::Value::object(), &users);
  EXPECT_EQ(first.err.Text(), "查询失败");
  for (int i = 0; i < 2; ++i) {
    auto next = r.Query(Context::Background(), "user", "p", json::Value::object(), &users);
    ASSERT_FALSE(next.err);
    // The value is the 3 given beside the bytes, not the length of the decoded list, which is
    // empty.
    EXPECT_EQ(next.value(), 3);
  }
  Answer bad;
  // The bytes matter only when there is a target to decode into: the same answer fails with &u and
  // succeeds with nullptr.
  bad.bytes = "not json";
  r.Set("GetData", bad);
  User u;
  EXPECT_TRUE(r.GetData(Context::Background(), "p", "t", "id", &u).err);
  EXPECT_FALSE(r.GetData(Context::Background(), "p", "t", "id", nullptr).err);
}

TEST(Recorder, ProxyAnswersItsResult) {
  Recorder r;
  Answer a;
  a.proxy.Code = 201;
  a.proxy.Body = "b";
  r.Set("DataSourceProxy", a);
  auto got = r.DataSourceProxy(Context::Background(), "p", "op", {{"k", "v"}});
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value()->Code, 201);
  EXPECT_EQ(got.value()->Body, "b");
}

}  // namespace
}  // namespace dms::interfaces::fake

/*
 * Checks how the caller's project id and token are read from a context's incoming metadata and how
 * that metadata is swapped for another set. GetMetaData turns the entries into a MetaData value or
 * an error, and GetGrpcInContext builds a context that GetMetaData can read back. The last test
 * fixes the JSON key names and their order.
 */
#include "apiclient/metadata/metadata.h"

#include <gtest/gtest.h>

#include "service/json/json.h"

namespace dms::apiclient::metadata {
namespace {

TEST(GetMetaData, ReadsFirstValues) {
  struct Case {
    const char* name;
    Metadata md;
    std::string project;
    std::string token;
  };
  // A key may occur twice: with t1 then t2 under authorization, t1 is returned. A missing key
  // gives an empty text, not an error.
  const Case cases[] = {
      {"both", {{"authorization", "t1"}, {"x-request-project", "p1"}}, "p1", "t1"},
      {"first value wins", {{"authorization", "t1"}, {"authorization", "t2"}}, "", "t1"},
      {"missing keys are empty", {{"lang", "en"}}, "", ""},
      {"empty metadata", {}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = GetMetaData(Context::Background().WithIncomingMetadata(c.md));
    ASSERT_FALSE(got.err) << c.name;
    EXPECT_EQ(got.value().ProjectId, c.project) << c.name;
    EXPECT_EQ(got.value().Token, c.token) << c.name;
  }
}

TEST(GetMetaData, NoMetadataIsAnError) {
  auto got = GetMetaData(Context::Background());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Text(), "无法获取元数据");
  // Outgoing metadata is not the caller's.
  got = GetMetaData(Context::Background().WithOutgoingMetadata({{"authorization", "t"}}));
  EXPECT_TRUE(got.err);
}

TEST(GetGrpcInContext, ReplacesIncomingMetadata) {
  Context in = Context::Background().WithIncomingMetadata({{"authorization", "old"}, {"lang", "en"}});
  Context out = GetGrpcInContext(in, {{"Authorization", "new"}, {"X-Request-Project", "p3"}});
  const Metadata* md = out.IncomingMetadata();
  ASSERT_NE(md, nullptr);
  // Comparing the whole map shows that keys are lowercased and that the old lang entry is gone, so
  // nothing is merged.
  EXPECT_EQ(*md, (Metadata{{"authorization", "new"}, {"x-request-project", "p3"}}));
  auto got = GetMetaData(out);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value().Token, "new");
  EXPECT_EQ(got.value().ProjectId, "p3");
  // The original context is untouched.
  EXPECT_EQ(in.IncomingMetadata()->count("lang"), 1u);
}

TEST(MetaData, JsonKeys) {
  auto s = json::Marshal(MetaData{"p1", "t1"});
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.value(), R"({"projectId":"p1","token":"t1"})");
}

}  // namespace
}  // namespace dms::apiclient::metadata

// The pieces of the API client that need no server.
#include <gtest/gtest.h>

#include "apiclient/client.h"
#include "apiclient/decode_memo.h"
#include "apiclient/errors/errors.h"
#include "apiclient/filter/filter.h"
#include "apiclient/metadata/metadata.h"

namespace dms::apiclient {
namespace {

using Map = std::map<std::string, std::string>;

// Every pair of the instance must be in the filter, not the other way round: filter {a:1, b:2}
// keeps {a:1}, while filter {a:1} drops {a:1, b:2} because of b. An instance without pairs is
// dropped by a filter that has some, and an empty filter keeps everything. Keys are compared with
// their case.
TEST(NodeFilter, KeepsInstancesWhosePairsAreAllInTheFilter) {
  struct Case {
    Map filter, node;
    bool kept;
  } cases[] = {
      {{{"a", "1"}}, {{"a", "1"}}, true},
      {{{"a", "1"}}, {{"a", "1"}, {"b", "2"}}, false},
      {{{"a", "1"}}, {}, false},
      {{{"a", "1"}, {"b", "2"}}, {{"a", "1"}}, true},
      {{{"a", "1"}}, {{"a", "2"}}, false},
      {{{"a", "1"}}, {{"A", "1"}}, false},
      {{}, {}, true},
      {{}, {{"a", "1"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter::Keep(c.filter, c.node), c.kept) << config::MapText(c.filter) << " " << config::MapText(c.node);
  }
}

TEST(NodeFilter, KeepsOrderAndAnEmptyFilterKeepsAll) {
  std::vector<filter::Node> nodes(3);
  nodes[0].ID = "x";
  nodes[0].Metadata = {{"zone", "a"}};
  nodes[1].ID = "y";
  nodes[2].ID = "z";
  nodes[2].Metadata = {{"zone", "a"}, {"rack", "1"}};
  // Joins the one-letter IDs, so that one string checks both which nodes are left and their order.
  auto ids = [](const std::vector<filter::Node>& v) {
    std::string s;
    for (const auto& n : v) s += n.ID;
    return s;
  };
  EXPECT_EQ(ids(filter::Metadata({})({"core.UserService"}, nodes)), "xyz");
  EXPECT_EQ(ids(filter::Metadata({{"zone", "a"}})({"core.UserService"}, nodes)), "x");
  // x has only the zone and z has both pairs; both lie within this filter. y has no metadata, so a
  // non-empty filter drops it.
  EXPECT_EQ(ids(filter::Metadata({{"zone", "a"}, {"rack", "1"}})({"core.UserService"}, nodes)), "xz");
  EXPECT_EQ(ids(filter::Metadata({{"zone", "b"}})({"core.UserService"}, nodes)), "");
}

// A service's filter replaces the global one as a whole: "core" gets {rack:1} without the zone. An
// empty entry ("flow"), no entry ("report") and a name in another case ("Core") all fall back to
// {zone:a}.
TEST(Settings, ServiceEntryReplacesTheGlobalFilterOnlyWhenNonEmpty) {
  Config cfg;
  cfg.Metadata = {{"zone", "a"}};
  cfg.Services["core"].Metadata = {{"rack", "1"}};
  cfg.Services["flow"].Metadata = {};
  EXPECT_EQ(config::FilterMetadata(cfg, "core"), (Map{{"rack", "1"}}));
  EXPECT_EQ(config::FilterMetadata(cfg, "flow"), (Map{{"zone", "a"}}));
  EXPECT_EQ(config::FilterMetadata(cfg, "report"), (Map{{"zone", "a"}}));
  EXPECT_EQ(config::FilterMetadata(cfg, "Core"), (Map{{"zone", "a"}}));
}

TEST(Settings, LogTextLeavesTheSecretsOut) {
  Config cfg;
  cfg.AK = "the-access-key";
  cfg.SK = "the-secret-key";
  cfg.Type = "tenant";
  const std::string text = config::LogText(cfg);
  EXPECT_EQ(text.find("the-access-key"), std::string::npos);
  EXPECT_EQ(text.find("the-secret-key"), std::string::npos);
  // An empty text would pass the two checks above; this one makes sure that the other settings are
  // still written.
  EXPECT_NE(text.find("Type:tenant"), std::string::npos);
}

// The message wins; the cause's text is used only when the message is empty, and with neither the
// text is empty. Unwrap gives nothing even in the rows that have a cause.
TEST(ResponseError, Text) {
  struct Case {
    std::string message;
    Error cause;
    std::string text;
  } cases[] = {
      {"m", dms::errors::Plain("c"), "m"},
      {"", dms::errors::Plain("c"), "c"},
      {"", nullptr, ""},
      {"m", nullptr, "m"},
  };
  for (const auto& c : cases) {
    Error e = errors::New(c.message, c.cause);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_FALSE(e.Unwrap());
  }
}

// The new pairs replace those the base context carried, so "old" is gone; keys become lower case
// and values stay as given. The deadline must survive the replacement.
TEST(Metadata, OutgoingIsLowerCasedAndReplaced) {
  Context base = Context::Background().WithOutgoingMetadata({{"old", "1"}});
  auto [dl, cancel] = Context::WithTimeout(base, std::chrono::hours(1));
  Context ctx = metadata::GetGrpcContext(dl, {{"X-Request-Project", "p1"}, {"Authorization", "user"}});
  ASSERT_NE(ctx.OutgoingMetadata(), nullptr);
  EXPECT_EQ(*ctx.OutgoingMetadata(), (Metadata{{"authorization", "user"}, {"x-request-project", "p1"}}));
  EXPECT_TRUE(ctx.Deadline().has_value());
  cancel();
}

TEST(Metadata, IncomingIsReplacedAndRead) {
  // Having no incoming metadata at all is an error. Metadata that merely lacks the two keys, as at
  // the end of this test, is not, and gives empty strings.
  EXPECT_EQ(metadata::GetMetaData(Context::Background()).err.Text(), "无法获取元数据");
  EXPECT_NE(metadata::GetMetaData(Context::Background()).err.As<errors::ResponseError>(), nullptr);
  // The keys are given in mixed case and still found; the token comes back whole, "Bearer "
  // included.
  Context in = metadata::GetGrpcInContext(Context::Background().WithIncomingMetadata({{"a", "b"}}),
                                          {{"Authorization", "Bearer t"}, {"X-REQUEST-PROJECT", "p"}});
  auto md = metadata::GetMetaData(in);
  ASSERT_FALSE(md.err);
  EXPECT_EQ(md.value().Token, "Bearer t");
  EXPECT_EQ(md.value().ProjectId, "p");
  auto empty = metadata::GetMetaData(Context::Background().WithIncomingMetadata({{"other", "x"}}));
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(empty.value().Token, "");
  EXPECT_EQ(empty.value().ProjectId, "");
}

TEST(DecodeMemo, AKeysDecodingIsTakenOnlyForTheTextItWasMadeFrom) {
  DecodeMemo<int> memo;
  EXPECT_EQ(memo.Find("t1", "{\"a\":1}"), nullptr);
  memo.Keep("t1", "{\"a\":1}", std::make_shared<const int>(1));
  auto hit = memo.Find("t1", "{\"a\":1}");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, 1);
  EXPECT_EQ(memo.Find("t1", "{\"a\":2}"), nullptr) << "a changed answer is decoded afresh";
  EXPECT_EQ(memo.Find("t2", "{\"a\":1}"), nullptr) << "another key's text says nothing of this key";
  // A new text replaces the old one: the old text no longer finds anything.
  memo.Keep("t1", "{\"a\":2}", std::make_shared<const int>(2));
  EXPECT_EQ(memo.Find("t1", "{\"a\":1}"), nullptr);
  ASSERT_NE(memo.Find("t1", "{\"a\":2}"), nullptr);
  EXPECT_EQ(*memo.Find("t1", "{\"a\":2}"), 2);
  // Two Keeps under "t1" count as one entry, since a key holds one text at a time.
  EXPECT_EQ(memo.Size(), 1u);
}

TEST(DecodeMemo, KeepsWithinItsBytesDroppingTheLeastLatelyUsed) {
  // Each entry is a 1-byte key and a 9-byte text: three fit in 30 bytes.
  DecodeMemo<int> memo(30);
  const std::string text(9, 'x');
  memo.Keep("a", text, std::make_shared<const int>(1));
  memo.Keep("b", text, std::make_shared<const int>(2));
  // This makes 3 * 10 = 30 bytes, exactly the bound, which still fits.
  memo.Keep("c", text, std::make_shared<const int>(3));
  ASSERT_NE(memo.Find("a", text), nullptr);  // "b" is now the least lately used
  // A fourth entry would make 40 bytes; dropping one brings the total back to 30.
  memo.Keep("d", text, std::make_shared<const int>(4));
  EXPECT_EQ(memo.Size(), 3u);
  EXPECT_EQ(memo.Find("b", text), nullptr);
  for (const char* k : {"a", "c", "d"}) EXPECT_NE(memo.Find(k, text), nullptr) << k;
  // A text larger than the whole bound is not kept, and leaves nothing of its key behind.
  memo.Keep("a", std::string(40, 'y'), std::make_shared<const int>(5));
  EXPECT_EQ(memo.Find("a", std::string(40, 'y')), nullptr);
  EXPECT_EQ(memo.Find("a", text), nullptr);
  EXPECT_EQ(memo.Size(), 2u);
}

}  // namespace
}  // namespace dms::apiclient

/*
 * Checks the helpers a handler calls on a single request: finding the token and project, decoding
 * a JSON body within limits, and writing results and errors. Most tests build a Ctx straight from
 * a request, with no engine or routes, call one helper and inspect what it returned or wrote.
 * ParseJSON and ResJSON are counterparts: the first may store a quote as "u+0027" and the
 * project's id as "__project_id__", and the second turns these markers back in the answer.
 */
#include "service/httpx/httpx.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/schema/schema.h"
#include "tests/service/httpx/fake_request.h"

namespace dms::httpx {
namespace {

using testing::MakeRequest;

// The request context is a background one, so it never ends unless a test replaces it.
Ctx makeCtx(std::string_view method, std::string_view target, std::string body = {},
            std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  return Ctx(MakeRequest(method, target, std::move(body), headers), Context::Background());
}

// An Authorization header decides alone once it is present, even if it yields no token. The prefix
// is matched with its case, so "bearer abc" fails. In the query the prefix is optional:
// "Bearer%20q" and "q" both give "q".
TEST(GetToken, HeaderFirstThenQuery) {
  struct Case {
    const char* target;
    const char* auth;  // nullptr: no header
    const char* want;
  } cases[] = {
      {"/x", "Bearer abc", "abc"},
      {"/x?token=q", "Bearer abc", "abc"},
      {"/x?token=q", "abc", ""},  // a header without the prefix hides the query
      {"/x?token=q", "bearer abc", ""},
      {"/x?token=q", nullptr, "q"},
      {"/x?token=Bearer%20q", nullptr, "q"},
      {"/x", nullptr, ""},
  };
  for (const auto& c : cases) {
    // A null auth must leave the header out altogether, since a header that is present would hide
    // the query.
    Ctx ctx = c.auth ? makeCtx("GET", c.target, "", {{"Authorization", c.auth}}) : makeCtx("GET", c.target);
    EXPECT_EQ(GetToken(ctx), c.want) << c.target << " " << (c.auth ? c.auth : "-");
  }
}

TEST(GetProjectID, HeaderThenQueryThenDefault) {
  // Header and query disagree on purpose: "h" shows that the header wins.
  EXPECT_EQ(GetProjectID(makeCtx("GET", "/x?x-request-project=q", "", {{"X-Request-Project", "h"}})), "h");
  EXPECT_EQ(GetProjectID(makeCtx("GET", "/x?x-request-project=q")), "q");
  EXPECT_EQ(GetProjectID(makeCtx("GET", "/x")), "default");
  EXPECT_EQ(GetProjectName(makeCtx("GET", "/x", "", {{"x-request-project", ""}})), "default");
}

struct Item {
  std::string Name;
  std::string Note;
  // Ties the lower-case JSON keys to the members, for decoding and encoding alike.
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Name", "name", &Item::Name), json::Field("Note", "note", &Item::Note));
  }
};

// The same body, with "it's p1" sent for project "p1", goes through two separate replacements. The
// quote becomes "u+0027" except under "/core/data". The project's id becomes the marker for POST
// to "/report" and PATCH to "/core", but not for GET to "/report" or POST to "/driver".
TEST(ParseJSON, QuotesAndProjectMarkersByPathAndMethod) {
  struct Case {
    const char* method;
    const char* target;
    const char* want_name;
  } cases[] = {
      {"POST", "/driver/x", "itu+0027s p1"},
      {"POST", "/core/data/x", "it's p1"},
      {"POST", "/report/x", "itu+0027s __project_id__"},
      {"PATCH", "/core/x", "itu+0027s __project_id__"},
      {"GET", "/report/x", "itu+0027s p1"},
  };
  for (const auto& c : cases) {
    Ctx ctx = makeCtx(c.method, c.target, R"({"name":"it's p1","note":"n"})", {{"x-request-project", "p1"}});
    Item it;
    ASSERT_FALSE(ParseJSON(ctx, it)) << c.target;
    EXPECT_EQ(it.Name, c.want_name) << c.method << " " << c.target;
    EXPECT_EQ(it.Note, "n");
  }
}

TEST(ParseJSON, UnreadableBodiesAre400WithTheBindCode) {
  // The last body is valid JSON, but its number does not fit the string member.
  for (const char* body : {"", "{", R"({"name": 5})"}) {
    Ctx ctx = makeCtx("POST", "/driver/x", body);
    Item it;
    Error e = ParseJSON(ctx, it);
    ASSERT_TRUE(e) << body;
    const auto* re = errors::AsResponse(e);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->StatusCode, 400);
    EXPECT_EQ(re->Code, 100020001);
    // Only the start is compared, since the cause that follows may differ between bodies.
    EXPECT_TRUE(re->Message.starts_with("解析请求参数发生错误 - ")) << re->Message;
  }
}

TEST(ParseJSON, BodiesBeyondTheLimitsAre400WithTheBindCode) {
  // The array starts with one element and the loop adds one fewer than the default limit, so it
  // alone holds exactly that many. The root object, "name" and "x" then take the document over it.
  std::string wide = R"({"name":"a","x":[0)";
  for (size_t i = 1; i < BodyLimits::kDefaultElements; ++i) wide += ",0";
  wide += "]}";
  // Limits are given as elements, then depth. The root and each value inside it count as elements:
  // the object with "name" and "note" makes 3, while "name", "x" and the 1 inside its array make 4
  // and are refused. For depth, {"x":{"y":1}} nests two objects and {"x":{"y":{}}} three.
  struct Case {
    const char* name;
    std::string body;
    std::optional<BodyLimits> limits;  // none: the defaults
    std::string cause;                 // empty: bound
  } cases[] = {
      {"at the element limit", R"({"name":"a","note":"b"})", BodyLimits{3, 64}, ""},
      {"unknown keys count too", R"({"name":"a","x":[1]})", BodyLimits{3, 64},
       "json: document exceeds the limit of 3 elements"},
      {"at the depth limit", R"({"name":"a","x":{"y":1}})", BodyLimits{100, 2}, ""},
      {"too deep", R"({"name":"a","x":{"y":{}}})", BodyLimits{100, 2}, "json: exceeded max depth 2"},
      {"default element limit", wide, std::nullopt, "json: document exceeds the limit of 100000 elements"},
  };
  for (const auto& c : cases) {
    Ctx ctx = makeCtx("POST", "/driver/x", c.body);
    if (c.limits) ctx.SetLimits(*c.limits);
    Item it;
    Error e = ParseJSON(ctx, it);
    if (c.cause.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
      EXPECT_EQ(it.Name, "a") << c.name;
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    const auto* re = errors::AsResponse(e);
    ASSERT_NE(re, nullptr) << c.name;
    EXPECT_EQ(re->StatusCode, 400) << c.name;
    EXPECT_EQ(re->Code, 100020001) << c.name;
    EXPECT_EQ(re->Message, "解析请求参数发生错误 - " + c.cause) << c.name;
  }
}

// A body within its bounds whose request has ended is not decoded to its end.
TEST(ParseJSON, ABodyOfAnEndedRequestIsNotDecoded) {
  // 50000 elements stay below the default limit of 100000, so the size cannot be what stops the
  // decoding.
  std::string wide = R"({"name":"a","x":[0)";
  for (size_t i = 1; i < 50000; ++i) wide += ",0";
  wide += "]}";
  Ctx ctx = makeCtx("POST", "/driver/x", wide);
  // Cancelled before ParseJSON is called, so the decoder meets a context that has already ended.
  auto [ended, cancel] = dms::Context::WithCancel(ctx.RequestContext());
  cancel();
  ctx.SetRequestContext(ended);
  Item it;
  Error e = ParseJSON(ctx, it);
  const auto* re = errors::AsResponse(e);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, 100020001);
  EXPECT_EQ(re->Message, "解析请求参数发生错误 - json: decoding stopped: the request has ended");
  // The limits themselves are unchanged; the refusal came from the ended context alone.
  EXPECT_EQ(DecodeLimits(ctx).max_elements, BodyLimits::kDefaultElements);
}

TEST(ResJSON, TurnsMarkersBackAndKeepsTheBody) {
  Ctx get = makeCtx("GET", "/driver/x", "", {{"x-request-project", "p7"}});
  // The GET names project "p7", so the marker comes back as "p7" and "u+0027" as a plain quote.
  // The POST further down names no project and its marker stays.
  ResJSON(get, 200, Item{"a u+0027 b", "__project_id__"});
  EXPECT_EQ(get.Res().body(), R"({"name":"a ' b","note":"p7"})");
  EXPECT_EQ(get.Res()[boost::beast::http::field::content_type], "application/json; charset=utf-8");
  // The context keeps a copy of the body as it was sent, after the markers were turned back. The
  // answer also aborts the chain, so later handlers do not run.
  ASSERT_NE(get.GetAs<std::string>(kResBodyKey), nullptr);
  EXPECT_EQ(*get.GetAs<std::string>(kResBodyKey), get.Res().body());
  EXPECT_TRUE(get.IsAborted());

  Ctx post = makeCtx("POST", "/driver/x");
  ResJSON(post, 201, Item{"", "__project_id__"});
  EXPECT_EQ(post.StatusCode(), 201);
  EXPECT_EQ(post.Res().body(), R"({"name":"","note":"__project_id__"})");
}

// Has a text for the id "400" only, so the localised case with code 100030003 shows that an error
// without a translation keeps its own message.
class FixedLocalizer : public Localizer {
 public:
  std::string Localize(std::string_view id, const std::any&) const override {
    return id == "400" ? "bad, localised" : "";
  }
};

TEST(ResError, BodiesStatusesAndMessages) {
  // Without an explicit status the error's own is used, such as 404, and a plain error gets 400.
  // An override changes the HTTP status but not the code in the body: 403 goes out with code 401.
  // Localising replaces the message while the detail keeps the original "boom". An error that
  // names a field puts its message under that name instead of the "field" key.
  struct Case {
    const char* name;
    Error err;
    std::optional<int> status;
    bool localised;
    int want_status;
    std::string want_body;
  } cases[] = {
      {"no error", nullptr, std::nullopt, false, 500,
       R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})"},
      {"plain error", errors::Plain("boom"), std::nullopt, false, 400,
       R"({"code":400,"message":"boom","field":"","detail":"boom"})"},
      {"plain error, localised", errors::Plain("boom"), std::nullopt, true, 400,
       R"({"code":400,"message":"bad, localised","field":"","detail":"boom"})"},
      {"response error", errors::NewResponse(404, 100030003, errors::EmptyData(), "未找到请求路由"), std::nullopt, true,
       404, R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})"},
      {"status override", errors::ErrNoPerm, 403, false, 403,
       R"({"code":401,"message":"无访问权限","field":"","detail":"无访问权限"})"},
      {"wrapped cause", errors::WrapResponseWithField(errors::Plain("db down"), 400, "", 100030001, std::any(), ""),
       std::nullopt, false, 400, R"({"code":100030001,"message":"db down","field":"","detail":"db down"})"},
      {"field", errors::NewResponseWithField(400, "name", 130010001, std::any(), "名称错误"), std::nullopt, false, 400,
       R"({"code":130010001,"detail":"名称错误","message":"名称错误","name":"名称错误"})"},
  };
  for (auto& c : cases) {
    Ctx ctx = makeCtx("GET", "/driver/x");
    // The localizer travels in the context, so only the cases that set it are translated.
    if (c.localised) ctx.Set(std::string(kLocalizerKey), LocalizerPtr(std::make_shared<FixedLocalizer>()));
    ResError(ctx, c.err, c.status);
    EXPECT_EQ(ctx.StatusCode(), c.want_status) << c.name;
    EXPECT_EQ(ctx.Res().body(), c.want_body) << c.name;
  }
  // The shared errors are what they were.
  const auto* bad = errors::AsResponse(errors::ErrBadRequest);
  EXPECT_EQ(bad->Message, "请求发生错误");
  EXPECT_EQ(bad->StatusCode, 400);
  // The table answered with this shared error under 403. Its own status must still be 401, because
  // writing the override into it would change later answers too.
  EXPECT_EQ(errors::AsResponse(errors::ErrNoPerm)->StatusCode, 401);
}

// The keys are compared exactly, including the capitals of "InsertedID".
TEST(Schema, AnswerBodies) {
  EXPECT_EQ(json::Marshal(schema::StatusResult{schema::kOKStatus}).value(), R"({"status":"OK"})");
  EXPECT_EQ(json::Marshal(schema::InsertedIDResult{"0123456789abcdef01234567"}).value(),
            R"({"InsertedID":"0123456789abcdef01234567"})");
  EXPECT_EQ(json::Marshal(schema::IDResult{"x"}).value(), R"({"id":"x"})");
}

}  // namespace
}  // namespace dms::httpx

/*
 * Drives the unary middlewares one by one with a fake token service, recording handlers and
 * message catalogues written to a temporary directory. A test builds a Context with callContext(),
 * passes it through call() to the middleware under test, and reads the outcome from the UnaryReply
 * and from what the handler recorded. The token tests also take the server's two-step path through
 * prefetchThenCall(), where a prefetch may hold a call until its token lookup is answered. The
 * UnaryError tests write their YAML files first, because the catalogues are loaded when the
 * middleware is made, and a bad directory or file fails there.
 */
#include "service/grpc/middleware/middleware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "api/api.pb.h"
#include "apiclient/api/status.h"
#include "apiclient/driver/server.h"
#include "driver/driver.pb.h"
#include "service/logger/logger.h"

namespace dms::grpcserver::middleware {
namespace {

namespace api = apiclient::api;
using google::protobuf::Message;

// Tokens are "<type>:<project>"; "bad" fails to parse.
class FakeAuther : public auth::Auther {
 public:
  // A generated token carries no more than its text; the other getters return fixed values.
  struct Info : auth::TokenInfo {
    std::string tok;
    Result<std::string> EncodeToJSON() const override { return std::string("{}"); }
    std::string GetAccessToken() const override { return tok; }
    int64_t GetExpiresAt() const override { return 0; }
    std::string GetTokenType() const override { return "Bearer"; }
  };
  Error DestroyToken(const Context&, const std::string&) override { return nullptr; }
  Result<auth::TokenInfoPtr> GenerateToken(const Context&, const auth::Custom& custom, const std::string& projectID,
                                           const std::string& userID) override {
    if (fail_generate) return errors::NewResponse(401, 100010004, {}, "sign failed");
    auto i = std::make_unique<Info>();
    // The user is appended as a third part, so a token made by an exchange can be told from one a
    // caller sent: type "project", project "p3" and user "root" give "project:p3:root".
    i->tok = custom.TokenType + ":" + projectID + ":" + userID;
    return auth::TokenInfoPtr(std::move(i));
  }
  Result<auth::UserClaims> ParseUserID(const Context&, const std::string& token) override {
    // Counted before answering, so failed lookups count too.
    ++blocking;
    return answer(token);
  }
  // With `async` set, each lookup is held until the test answers it with AnswerHeld.
  bool ParseUserIDAsync(const Context&, const std::string& token,
                        std::function<void(Result<auth::UserClaims>)> done) override {
    // Returning false without calling done tells the prefetch that no answer will come this way;
    // the lookup is then left to ParseUserID.
    if (!async) return false;
    held.emplace_back(token, std::move(done));
    return true;
  }
  // Answers the held lookups as ParseUserID would; returns how many there were.
  size_t AnswerHeld() {
    // The list is moved out before any callback runs, so a callback that starts another lookup
    // appends to held and does not disturb this loop. The clear() is needed because a moved-from
    // vector has no guaranteed content.
    auto answering = std::move(held);
    held.clear();
    for (auto& [token, done] : answering) done(answer(token));
    return answering.size();
  }
  static Result<auth::UserClaims> answer(const std::string& token) {
    // The one token that is refused; its message is the text the callers are expected to see.
    if (token == "bad") return errors::NewResponse(401, 100010001, {}, "signature is invalid");
    auto colon = token.find(':');
    auth::UserClaims c;
    c.Custom.TokenType = token.substr(0, colon);
    // Splits at the first colon: "project:p1" gives type "project" and project "p1". Without a
    // colon the whole token is the type and the project is empty.
    c.ProjectID = colon == std::string::npos ? "" : token.substr(colon + 1);
    // A fixed user that no token contains, so finding "u7" in a handler proves that the claims
    // came from this lookup.
    c.UserID = "u7";
    return c;
  }
  bool fail_generate = false;
  bool async = false;
  int blocking = 0;  // ParseUserID calls
  std::vector<std::pair<std::string, std::function<void(Result<auth::UserClaims>)>>> held;
};

// The context has metadata even when md is empty, which differs from a context that was never
// given any.
Context callContext(std::string method, Metadata md) {
  return Context::Background()
      .WithIncomingMetadata(std::move(md))
      .WithValue(std::string(kFullMethodKey), std::move(method));
}

// A handler that records what it saw and answers an empty api.Response.
struct Recorder {
  int calls = 0;
  Metadata seen;
  std::optional<std::string> checked_user;  // the user of the token the check left for this call's own token
  UnaryHandler handler() {
    // The handler captures this, so the Recorder must outlive the call.
    return [this](const Context& c, const Message&) -> UnaryReply {
      ++calls;
      // Absent metadata is recorded as an empty map, so seen alone can't tell the two apart.
      seen = c.IncomingMetadata() ? *c.IncomingMetadata() : Metadata{};
      auto token = seen.find("authorization");
      // Looks the claims up under the authorization value as the handler sees it, which after an
      // exchange is the new token and not the caller's. A null result leaves checked_user unset.
      const auth::UserClaims* claims =
          auth::CheckedClaims(c.Value(auth::kCheckedTokenKey), token == seen.end() ? "" : token->second);
      if (claims != nullptr) checked_user = claims->UserID;
      return {std::make_unique<::api::Response>(), nullptr};
    };
  }
};

// The same request message serves whatever method the context names; the method reaches the
// middleware through both the context and the server info.
UnaryReply call(const Middleware& m, const Context& ctx, const UnaryHandler& h) {
  ::api::UpdateRequest req;
  return m(ctx, req, UnaryServerInfo{nullptr, FullMethod(ctx)}, h);
}

// The call as the server runs it: the prefetch first, then, with the context it queued, the middleware. Counts
// the lookups the prefetch left held and whether it queued the call before they were answered.
struct PrefetchRun {
  size_t lookups = 0;
  bool queued_at_once = false;
  UnaryReply reply;
};
PrefetchRun prefetchThenCall(const UnaryPrefetch& prefetch, FakeAuther& auther, const Middleware& m, const Context& ctx,
                             const UnaryHandler& h) {
  PrefetchRun out;
  // The prefetch's callback refers to this local, so held lookups have to be answered before the
  // function returns.
  std::optional<Context> queued;
  prefetch(ctx, [&queued](Context c) { queued = std::move(c); });
  // Must be read before AnswerHeld, since answering is what queues a call that was held.
  out.queued_at_once = queued.has_value();
  out.lookups = auther.AnswerHeld();
  // If the prefetch never queued the call, the middleware doesn't run and the reply stays
  // default-constructed.
  if (queued) out.reply = call(m, *queued, h);
  return out;
}

// Prefers the message of a status error over the error's full text, so that refusals can be
// compared with the bare wording.
std::string statusText(const UnaryReply& r) {
  const auto* se = r.err.As<api::StatusError>();
  return se ? se->Message() : r.err.Text();
}

TEST(AllowOperationSkipper, MatchesMethodPrefixes) {
  auto skip = AllowOperationSkipper({"/driver.DriverService/HealthCheck", "/driver.DriverService/Event"});
  struct Case {
    std::string method;
    bool want;
  };
  const Case cases[] = {
      {"/driver.DriverService/HealthCheck", true},
      {"/driver.DriverService/Event", true},
      {"/driver.DriverService/EventX", true},  // a prefix rule, as configured
      {"/driver.DriverService/ChangeCommand", false},
      {"/grpc.health.v1.Health/Check", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skip(callContext(c.method, {})), c.want) << c.method;
  // A context that names no method is not skipped, so such a call still has to pass the token
  // check.
  EXPECT_FALSE(skip(Context::Background()));
}

// Run alone, and behind its prefetch with a token service that answers without a thread and with one that cannot:
// the same answers, and each token is asked about once.
TEST(TokenMiddleware, DecidesByTokenKindAndProject) {
  struct Case {
    const char* name;
    std::string method;
    Metadata md;
    std::string refusal;  // empty: reaches the handler
  };
  const std::string cmd = "/driver.DriverService/ChangeCommand";
  const Case cases[] = {
      {"skipped method without metadata", "/driver.DriverService/HealthCheck", {}, ""},
      {"skipped method with a token", "/driver.DriverService/HealthCheck", {{"authorization", "bad"}}, ""},
      {"no token", cmd, {{"x-request-project", "p1"}}, "元数据中无Token认证信息"},
      {"no metadata", cmd, {}, "无法获取元数据"},
      {"token fails to parse", cmd, {{"authorization", "bad"}}, "signature is invalid"},
      {"project token of its project", cmd, {{"authorization", "project:p1"}, {"x-request-project", "p1"}}, ""},
      {"project token of another project",
       cmd,
       {{"authorization", "project:p1"}, {"x-request-project", "p2"}},
       "元数据中项目id与认证中项目id不一致"},
      {"project token without project", cmd, {{"authorization", "project:p1"}}, "元数据中无项目id信息"},
      {"unknown kind", cmd, {{"authorization", "other:p1"}, {"x-request-project", "p1"}}, "未知token类型"},
  };
  // prefetch chooses between the middleware alone and the two-step path; async decides whether the
  // fake takes lookups through ParseUserIDAsync.
  struct Mode {
    const char* name;
    bool prefetch;
    bool async;
  };
  const Mode modes[] = {{"alone", false, false},
                        {"prefetched without a thread", true, true},
                        {"prefetch by a token service that cannot", true, false}};
  for (const auto& mode : modes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode.name);
      // A new fake for each case starts the lookup counters at zero.
      auto auther = std::make_shared<FakeAuther>();
      auther->async = mode.async;
      // The prefetch and the middleware get the same skippers, so a skipped method causes no
      // lookup in either step.
      const std::vector<SkipperFunc> skippers = {AllowOperationSkipper({"/driver.DriverService/HealthCheck"})};
      auto mw = TokenMiddleware(auther, "root", skippers);
      Recorder rec;
      // An empty md here means no metadata at all, which is what the "no metadata" refusal is
      // about; callContext would attach an empty map instead.
      Context ctx = c.md.empty() ? Context::Background().WithValue(std::string(kFullMethodKey), c.method)
                                 : callContext(c.method, c.md);
      UnaryReply got;
      // A lookup is expected just when there is a token and the method is not skipped. "skipped
      // method with a token" carries "bad" and still passes, because nobody asks about it.
      const bool asks = c.md.contains("authorization") && c.method == cmd;
      if (!mode.prefetch) {
        got = call(mw, ctx, rec.handler());
      } else {
        auto p = prefetchThenCall(TokenPrefetch(auther, skippers), *auther, mw, ctx, rec.handler());
        got = std::move(p.reply);
        const bool held = mode.async && asks;
        // For "token fails to parse" with async set, one lookup is held, the call is queued after
        // the answer, and the middleware refuses it from that answer. With async off nothing is
        // held, and the call is queued at once.
        EXPECT_EQ(p.lookups, held ? 1u : 0u) << c.name;
        EXPECT_EQ(p.queued_at_once, !held) << c.name << ": a held lookup holds the call";
      }
      // Together with the held count this shows that a token is asked about once: a lookup
      // answered during the prefetch is not repeated by the middleware, and one the prefetch could
      // not make is done there.
      EXPECT_EQ(auther->blocking, asks && !mode.async ? 1 : 0) << c.name;
      if (c.refusal.empty()) {
        EXPECT_FALSE(got.err) << c.name << ": " << got.err.Text();
        EXPECT_EQ(rec.calls, 1) << c.name;
        EXPECT_EQ(rec.seen, c.md) << c.name << ": metadata must pass unchanged";
        // A checked token is left for the handler, so that it does not ask the blacklist again.
        EXPECT_EQ(rec.checked_user, asks ? std::optional<std::string>("u7") : std::nullopt) << c.name;
      } else {
        // A refused call must not reach the handler, and the refusal has the same status code
        // whatever its reason.
        EXPECT_EQ(rec.calls, 0) << c.name;
        EXPECT_EQ(api::CodeOf(got.err), grpc::StatusCode::UNAUTHENTICATED) << c.name;
        EXPECT_EQ(statusText(got), c.refusal) << c.name;
      }
    }
  }
}

TEST(TokenMiddleware, ExchangesSpmTokenForRootProjectToken) {
  {
    // Without a project the call still reaches its handler, which refuses it with its own text.
    auto auther = std::make_shared<FakeAuther>();
    auto mw = TokenMiddleware(auther, "root", {});
    Recorder rec;
    auto got = call(mw, callContext("/driver.DriverService/ChangeCommand", {{"authorization", "spm:"}}), rec.handler());
    ASSERT_FALSE(got.err) << got.err.Text();
    // The empty project goes into both the generated token, hence the two colons in a row, and the
    // project entry, which is added although the caller sent none.
    EXPECT_EQ(rec.seen, (Metadata{{"authorization", "project::root"}, {"x-request-project", ""}}));
  }
  auto auther = std::make_shared<FakeAuther>();
  auto mw = TokenMiddleware(auther, "root", {});
  Recorder rec;
  auto got = call(mw,
                  callContext("/driver.DriverService/BatchCommand",
                              {{"authorization", "spm:"}, {"x-request-project", "p3"}, {"lang", "en"}}),
                  rec.handler());
  ASSERT_FALSE(got.err) << got.err.Text();
  // The metadata is replaced, not amended: the caller's "lang" is gone and the two entries the
  // exchange sets are all that remain.
  EXPECT_EQ(rec.seen, (Metadata{{"authorization", "project:p3:root"}, {"x-request-project", "p3"}}));
  // "root" and not "u7": the claims left for the handler are those the new token was made for, not
  // the result of a lookup through the fake.
  EXPECT_EQ(rec.checked_user, std::optional<std::string>("root"));

  // The middleware shares this auther, so the flag takes effect on the next call without building
  // a new one.
  auther->fail_generate = true;
  Recorder rec2;
  got = call(
      mw, callContext("/driver.DriverService/BatchCommand", {{"authorization", "spm:"}, {"x-request-project", "p3"}}),
      rec2.handler());
  // When no token can be generated the call stops there and the caller gets the generator's
  // message.
  EXPECT_EQ(rec2.calls, 0);
  EXPECT_EQ(statusText(got), "sign failed");
}

TEST(Chain, RunsOutermostFirstAndPassesContexts) {
  std::string order;
  auto tag = [&order](char name) -> Middleware {
    return [&order, name](const Context& ctx, const Message& req, const UnaryServerInfo&, const UnaryHandler& next) {
      order += name;
      // Each layer overwrites the same key, so the value the handler finds names the layer closest
      // to it.
      return next(ctx.WithValue("last", std::string(1, name)), req);
    };
  };
  std::string last;
  UnaryHandler h = [&](const Context& c, const Message&) -> UnaryReply {
    order += 'h';
    last = c.StringValue("last");
    return {};
  };
  // The null entry is passed over, which lets a middleware that is switched off stay in the list.
  call(Chain({tag('a'), nullptr, tag('b'), tag('c')}), Context::Background(), h);
  EXPECT_EQ(order, "abch");
  EXPECT_EQ(last, "c");
  order.clear();
  // An empty chain still yields a callable middleware that goes straight to the handler.
  call(Chain({}), Context::Background(), h);
  EXPECT_EQ(order, "h");
}

TEST(Recovery, AnswersInternalAndKeepsServing) {
  auto mw = Recovery();
  // The second one throws an int, so catching std::exception alone would not be enough.
  const UnaryHandler throwers[] = {
      [](const Context&, const Message&) -> UnaryReply { throw std::runtime_error("boom"); },
      [](const Context&, const Message&) -> UnaryReply { throw 42; },
  };
  for (const auto& h : throwers) {
    auto got = call(mw, callContext("/driver.DriverService/Event", {}), h);
    EXPECT_EQ(api::CodeOf(got.err), grpc::StatusCode::INTERNAL);
    // The exception's own text, "boom", must not appear in the answer.
    EXPECT_EQ(statusText(got), "unknown request error");
  }
  Recorder rec;
  // The same middleware is used again after the throws, now with a context that names no method.
  auto got = call(mw, Context::Background(), rec.handler());
  EXPECT_FALSE(got.err);
  EXPECT_NE(got.reply, nullptr);
}

TEST(Timeout, GivesTheCallADeadline) {
  std::optional<Clock::time_point> seen;
  UnaryHandler h = [&](const Context& c, const Message&) -> UnaryReply {
    seen = c.Deadline();
    return {};
  };
  const auto before = Clock::now();
  call(Timeout(std::chrono::seconds(2)), Context::Background(), h);
  ASSERT_TRUE(seen.has_value());
  // The deadline is taken somewhere between before and the check, so it must lie within two
  // seconds after those two moments; an exact comparison would depend on timing.
  EXPECT_GE(*seen, before + std::chrono::seconds(2));
  EXPECT_LE(*seen, Clock::now() + std::chrono::seconds(2));
  // A zero timeout gives a null middleware, which Chain passes over, rather than a deadline that
  // has already expired.
  EXPECT_EQ(Timeout(std::chrono::seconds(0)), nullptr);
}

TEST(CanonicalLanguageTag, Forms) {
  struct Case {
    std::string in;
    std::string want;  // empty: not a tag
  };
  // Underscores become hyphens, the language is lowered, a script such as "hans" gets a capital
  // and a region is raised, so "zh-hans-cn" becomes "zh-Hans-CN". An empty part or a dot makes the
  // tag invalid.
  const Case cases[] = {
      {"zh", "zh"},         {"EN", "en"}, {"en-us", "en-US"}, {"zh_TW", "zh-TW"}, {"zh-hans-cn", "zh-Hans-CN"},
      {"es-419", "es-419"}, {"", ""},     {"e", ""},          {"en--US", ""},     {"en.yml", ""},
      {"123", ""},
  };
  for (const auto& c : cases) {
    auto got = CanonicalLanguageTag(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(got.err) << c.in;
    } else {
      // ASSERT and not EXPECT, because value() is read next and needs a result without an error.
      ASSERT_FALSE(got.err) << c.in << ": " << got.err.Text();
      EXPECT_EQ(got.value(), c.want) << c.in;
    }
  }
}

class UnaryErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apiclient::driver::RegisterFailureReplies();  // the service's replies, as its start-up registers them
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("unary_error_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // UnaryError reads it. Writing a name again replaces its content.
  void write(const std::string& name, const std::string& body) { std::ofstream(dir_ / name) << body; }

  std::filesystem::path dir_;
};

TEST_F(UnaryErrorTest, LocalisesByCodeAndLanguage) {
  // The file name gives the language and the keys are error codes. A text may stand directly after
  // its code or, as in the English file, under "other".
  write("zh.yaml", "130010012: 驱动不存在\n400: 请求错误\n130010013: \"设备{{.Name}}离线\"\n");
  write("en.yaml", "130010012:\n  other: driver not found\n");
  std::filesystem::create_directory(dir_ / "sub");  // directories are passed over
  auto mw = UnaryError(dir_.string());
  ASSERT_FALSE(mw.err) << mw.err.Text();

  // The error's own message differs from the catalogue's text for the same code, so the reply
  // shows which of the two was used.
  const Error coded = errors::NewResponse(400, 130010012, errors::EmptyData(), "驱动未找到");
  const Error templated = errors::NewResponse(400, 130010013, errors::TemplateData{{"Name", "d1"}}, "设备离线");
  struct Case {
    const char* name;
    Error err;
    Metadata md;
    int32_t code;
    std::string info;
  };
  // The missing piece decides the code. With no "fr" catalogue the reply falls back to 400 and the
  // error's message; with an English catalogue that merely lacks 130010013 the code stays and just
  // the text falls back. A plain error is looked up as 400, which the Chinese file has and the
  // English one does not.
  const Case cases[] = {
      {"english", coded, {{"lang", "en"}}, 130010012, "driver not found"},
      {"no catalogue for the language", coded, {{"lang", "fr"}}, 400, "驱动未找到"},
      {"default chinese", coded, {}, 130010012, "驱动不存在"},
      {"empty lang is chinese", coded, {{"lang", ""}}, 130010012, "驱动不存在"},
      {"code without text keeps the message", coded, {{"lang", "en"}}, 130010012, "driver not found"},
      {"template data", templated, {}, 130010013, "设备d1离线"},
      {"english without that code", templated, {{"lang", "en"}}, 130010013, "设备离线"},
      {"plain error", errors::Plain("boom"), {}, 400, "请求错误"},
      {"plain error in english", errors::Plain("boom"), {{"lang", "en"}}, 400, "boom"},
  };
  for (const auto& c : cases) {
    const Error handler_err = c.err;
    UnaryHandler h = [&](const Context&, const Message&) -> UnaryReply { return {nullptr, handler_err}; };
    auto got = call(mw.value(), callContext("/driver.DriverService/ChangeCommand", c.md), h);
    // A handler's error turns into an ordinary reply with status false, so the call itself
    // succeeds.
    ASSERT_FALSE(got.err) << c.name;
    auto* r = dynamic_cast<::api::Response*>(got.reply.get());
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_FALSE(r->status()) << c.name;
    EXPECT_EQ(r->code(), c.code) << c.name;
    EXPECT_EQ(r->info(), c.info) << c.name;
    // detail keeps the handler's text in all languages, even where info was translated.
    EXPECT_EQ(r->detail(), handler_err.Text()) << c.name;
  }
}

TEST_F(UnaryErrorTest, ReplyTypeFollowsTheMethod) {
  write("zh.yaml", "400: 请求错误\n");
  auto mw = UnaryError(dir_.string());
  ASSERT_FALSE(mw.err);
  UnaryHandler fail = [](const Context&, const Message&) -> UnaryReply { return {nullptr, errors::Plain("boom")}; };
  for (std::string m :
       {"/driver.DriverService/Event", "/driver.DriverService/CommandLog", "/driver.DriverService/UpdateTableData"}) {
    auto got = call(mw.value(), callContext(m, {}), fail);
    // These methods answer failures with driver::Response. The cast gives null for another message
    // type, so it checks the type itself and not just its fields.
    auto* r = dynamic_cast<::driver::Response*>(got.reply.get());
    ASSERT_NE(r, nullptr) << m;
    EXPECT_EQ(r->detail(), "boom");
  }
  auto got = call(mw.value(), callContext("/driver.DriverService/BatchCommand", {}), fail);
  EXPECT_NE(dynamic_cast<::api::Response*>(got.reply.get()), nullptr);

  // Success passes unchanged.
  Recorder rec;
  got = call(mw.value(), callContext("/driver.DriverService/Event", {}), rec.handler());
  EXPECT_FALSE(got.err);
  // The handler's api::Response comes back for Event although a failure of that method would be a
  // driver::Response: the type is chosen for errors alone.
  EXPECT_NE(dynamic_cast<::api::Response*>(got.reply.get()), nullptr);
}

TEST_F(UnaryErrorTest, ConcurrentCallsKeepTheirOwnTexts) {
  // The calls name no language and so want Chinese, for which there is no file; each reply must
  // therefore carry its own error's message in info.
  write("en.yaml", "1: one\n");
  auto mw = UnaryError(dir_.string());
  ASSERT_FALSE(mw.err);
  const int64_t level = logger::GetLevel();
  logger::SetLevel(0);  // 800 error entries say nothing here
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them thanks to the join below.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "boom-" + std::to_string(t) + "-" + std::to_string(i);
        UnaryHandler h = [&](const Context&, const Message&) -> UnaryReply { return {nullptr, errors::Plain(text)}; };
        auto got = call(mw.value(), callContext("/driver.DriverService/ChangeCommand", {}), h);
        auto* r = dynamic_cast<::api::Response*>(got.reply.get());
        // Mismatches are added up in an atomic and checked once after the join. A text from
        // another call would differ in its thread or loop number.
        if (r == nullptr || r->info() != text || r->detail() != text) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  // The level is global to the process, so it is put back for later tests, after the last thread
  // has finished logging.
  logger::SetLevel(level);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(UnaryErrorTest, SetUpFailures) {
  EXPECT_TRUE(UnaryError((dir_ / "missing").string()).err);
  write("not a tag.yaml", "1: x\n");
  EXPECT_TRUE(UnaryError(dir_.string()).err);
  // Removed so that the next failures can come from the content of en.yaml alone.
  std::filesystem::remove(dir_ / "not a tag.yaml");
  // Valid YAML, but a list where a map from codes to texts is needed; the write after it replaces
  // the file with text that doesn't parse at all.
  write("en.yaml", "- a list\n");
  EXPECT_TRUE(UnaryError(dir_.string()).err);
  write("en.yaml", "1: [broken\n");
  EXPECT_TRUE(UnaryError(dir_.string()).err);
}

}  // namespace
}  // namespace dms::grpcserver::middleware

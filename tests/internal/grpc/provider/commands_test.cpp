// The platform-facing command calls over a fake command road: the identity checks in their order, the decoding
// of the request, what the road is handed, and the answers.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/metadata/metadata.h"
#include "internal/codes/codes.h"
#include "internal/grpc/provider/provider.h"
#include "service/grpc/status/status.h"
#include "tests/support/error_matchers.h"

namespace dms::internal::provider {
namespace {

namespace md = apiclient::metadata;

// Stands in for the token service. A token counts as valid only if it is a key of users, and the
// user id found there shows the tests which token a call was judged by.
class Auther final : public auth::Auther {
 public:
  Error DestroyToken(const Context&, const std::string&) override { return nullptr; }
  Result<auth::TokenInfoPtr> GenerateToken(const Context&, const auth::Custom&, const std::string&,
                                           const std::string&) override {
    return errors::New("not here");
  }
  Result<auth::UserClaims> ParseUserID(const Context&, const std::string& token) override {
    // Counted before the lookup, so a refused token counts as a question to the token service too.
    ++parsed;
    auto it = users.find(token);
    // A token such as "revoked" ends here, and the refusal cases expect this very error back from
    // the call.
    if (it == users.end()) return auth::ErrInvalidToken;
    auth::UserClaims claims;
    claims.ProjectID = "token-project";  // never used: the call's project wins
    claims.UserID = it->second;
    return claims;
  }
  // Each token has a user of its own, so the user id a call arrives with tells which token was
  // read.
  std::map<std::string, std::string> users{{"good", "u1"}, {"exchanged", "root"}};
  int parsed = 0;
};

// Records what the road was handed and answers what the test set.
class Commands final : public bll::Commands {
 public:
  // One record serves both kinds of call: Run leaves batch at its defaults and BatchRun leaves cmd
  // at its defaults.
  struct Call {
    std::string trigger, clientIp, projectId, userId;
    entity::Command cmd;
    entity::BatchRunConfig batch;
  };
  void Run(const Context&, const bll::Caller& c, const entity::Command& cmd, bll::Done<json::Value> done) override {
    // Recorded before the answer is given, so a call answered with an error is still seen. The
    // answer comes before Run returns, which lets a test read calls as soon as the provider call
    // is back.
    calls.push_back({c.TriggerType, c.ClientIp, c.ProjectId, c.UserId, cmd, {}});
    done(runAnswer);
  }
  void WriteTag(const Context&, const bll::Caller&, const entity::WriteTag&, bll::Done<json::Value> done) override {
    // Not recorded in calls, as the tests here send no tag writes.
    done(errors::New("not here"));
  }
  void BatchRun(const Context&, const bll::Caller& c, const entity::BatchRunConfig& cfg,
                bll::Done<std::string> done) override {
    calls.push_back({c.TriggerType, c.ClientIp, c.ProjectId, c.UserId, {}, cfg});
    done(batchAnswer);
  }
  Result<json::Value> GetBatchRunLog(const Context&, const std::string&, const std::string&) override {
    return json::Value::object();
  }
  std::vector<Call> calls;
  // Each test may replace this with another value or an error before it calls; the answer stays in
  // place until it is set again.
  Result<json::Value> runAnswer = json::Value{{"ok", 1}};
  Result<std::string> batchAnswer = std::string("3f2b6c1e-0000-4000-8000-000000000001");
};

// Even an empty map gives a context that carries metadata, which is not the same as a bare
// Context(): the first is refused for its missing token, the second with ErrNoMetadata.
Context withMeta(std::map<std::string, std::string> meta) { return md::GetGrpcInContext(Context(), meta); }

class CommandCallsTest : public ::testing::Test {
 protected:
  // A new provider for each call. What must last from one call to the next, the recorded calls and
  // the count of token lookups, is kept in the fixture's auther and commands.
  DriverProvider provider() { return DriverProvider(Deps{}, auther, commands); }

  Error change(const Context& ctx, const std::string& data, ::api::Response* reply) {
    ::api::UpdateRequest req;
    // No expectation depends on this id; the record a command is for is read from the data, as in
    // "tableData":"r1".
    req.set_id("ignored");
    req.set_data(data);
    return provider().ChangeCommand(ctx, req, reply);
  }
  Error batch(const Context& ctx, const std::string& data, ::api::Response* reply) {
    ::api::CreateRequest req;
    req.set_data(data);
    return provider().BatchCommand(ctx, req, reply);
  }

  Auther auther;
  Commands commands;
};

// Cases with two faults fix the order of the checks: with neither token nor project the token's
// text must come back, and with a revoked token and no project, ErrInvalidToken. Every case runs
// against both calls, apart from the retry cases, which run for the batch only.
TEST_F(CommandCallsTest, RefusalsInTheirOrderReachNothing) {
  const std::string cmd = R"({"table":"t1","tableData":"r1","name":"open"})";
  // The expected error is chosen by the first member set, in the order same, code, text. With none
  // of them set, the error must be a decoding error.
  struct Refusal {
    const char* name;
    Context ctx;
    std::string data;
    std::string text;  // a plain error's text, or
    Error same;        // the very error
    int64_t code = 0;  // a coded error
    std::string field;
  };
  // In the "no project" case the token is good and its claims even hold a project, yet the call is
  // refused: the project is taken from the metadata alone.
  const std::vector<Refusal> cases = {
      {"no metadata", Context(), cmd, "", md::ErrNoMetadata, 0, ""},
      {"empty token before a missing project", withMeta({}), cmd, "无Token认证信息", nullptr, 0, ""},
      {"empty token", withMeta({{"x-request-project", "p1"}, {"authorization", ""}}), cmd, "无Token认证信息", nullptr,
       0, ""},
      {"token before project", withMeta({{"authorization", "revoked"}}), cmd, "", auth::ErrInvalidToken, 0, ""},
      {"no project", withMeta({{"authorization", "good"}}), cmd, "无项目信息", nullptr, 0, ""},
      {"bad data", withMeta({{"authorization", "good"}, {"x-request-project", "p1"}}), "{", "", nullptr, 0, ""},
      {"negative retry", withMeta({{"authorization", "good"}, {"x-request-project", "p1"}}),
       R"({"name":"open","retry":-1})", "", nullptr, 400, "retry"},
      {"retry above 100", withMeta({{"authorization", "good"}, {"x-request-project", "p1"}}),
       R"({"name":"open","retry":101})", "", nullptr, 400, "retry"},
      {"params a text", withMeta({{"authorization", "good"}, {"x-request-project", "p1"}}),
       R"({"name":"open","params":"x"})", "", nullptr, 0, ""},
      {"params a number", withMeta({{"authorization", "good"}, {"x-request-project", "p1"}}),
       R"({"name":"open","params":7})", "", nullptr, 0, ""},
      {"retry not an integer", withMeta({{"authorization", "good"}, {"x-request-project", "p1"}}),
       R"({"name":"open","retry":3.0})", "", nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity cases need a batch document that is valid, so that nothing but the identity can
    // cause the refusal. Broken data such as "{" is sent to both calls as it is.
    std::string batchData = c.data == cmd ? R"({"tableId":"t1","type":"sync"})" : c.data;
    // In a batch the retry count sits inside "command". The case with 101 sends 101 there, the
    // negative one sends -2.
    if (c.field == "retry") {
      batchData = std::string(R"({"tableId":"t1","command":)") +
                  (c.data.find("101") != std::string::npos ? R"({"retry":101})" : R"({"retry":-2})") + "}";
    }
    // Wraps the single command as the batch's command, giving for example
    // {"tableId":"t1","command":{"name":"open","params":7}}, so the fault is met one level deeper.
    if (c.data.find("params") != std::string::npos || c.data.find("3.0") != std::string::npos) {
      batchData = R"({"tableId":"t1","command":)" + c.data + "}";
    }
    // 0 is ChangeCommand, 1 is BatchCommand.
    for (int which = 0; which < 2; ++which) {
      // A command's retry count is the road's to refuse (below).
      if (c.field == "retry" && which == 0) continue;
      ::api::Response reply;
      Error err = which == 0 ? change(c.ctx, c.data, &reply) : batch(c.ctx, batchData, &reply);
      // Fatal, because the checks below read the error.
      ASSERT_TRUE(err);
      if (c.same) {
        EXPECT_TRUE(errors::Is(err, c.same)) << err.Text();
      } else if (c.code != 0) {
        EXPECT_THAT(err, testing::HasCode(c.code));
        const auto* r = errors::AsResponse(err);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->StatusCode, 400);
        EXPECT_EQ(r->Field, c.field);
      } else if (!c.text.empty()) {
        EXPECT_EQ(err.Text(), c.text);
        EXPECT_EQ(errors::AsResponse(err), nullptr) << "a plain error";
      } else {
        // rfind with position 0 can match only at the start, so this is a test for the prefix;
        // what follows it is left open.
        EXPECT_EQ(err.Text().rfind("unmarshal req data err,", 0), 0u) << err.Text();
        if (c.data.find("params") != std::string::npos) {
          EXPECT_NE(err.Text().find("params of type object"), std::string::npos) << err.Text();
        }
      }
      if (c.code == 400) {
        EXPECT_EQ(err.Text(), c.data.find("101") != std::string::npos ? "retry不能大于100" : "retry不能小于0");
      }
      EXPECT_FALSE(reply.status());
    }
  }
  // The calls are not cleared between cases, so this one check covers all of them.
  EXPECT_TRUE(commands.calls.empty());
}

TEST_F(CommandCallsTest, ACommandsRetryCountGoesToTheRoadWhoseRefusalIsTheCallsError) {
  const Context ctx = withMeta({{"authorization", "good"}, {"x-request-project", "p1"}});
  // The nearest values outside the accepted range of 0 to 100.
  for (int64_t retry : {-1, 101}) {
    SCOPED_TRACE(retry);
    commands.calls.clear();
    // The fake road does not judge the count itself, so it is given the answer that the road's own
    // rule has for this value.
    commands.runAnswer = bll::CheckRetry(retry);
    ::api::Response reply;
    Error err = change(ctx, R"({"name":"open","retry":)" + std::to_string(retry) + "}", &reply);
    EXPECT_THAT(err, testing::HasCode(400));
    EXPECT_EQ(err.Text(), retry < 0 ? "retry不能小于0" : "retry不能大于100");
    EXPECT_FALSE(reply.status());
    // One recorded call with the count unchanged shows that the provider passed it on instead of
    // refusing it.
    ASSERT_EQ(commands.calls.size(), 1u);
    EXPECT_EQ(commands.calls[0].cmd.Retry, retry);
  }
}

TEST_F(CommandCallsTest, ChangeCommandRunsAsServiceAndAnswersTheResult) {
  // The host's token check replaced the caller's token: the exchanged one names the user.
  Context original = withMeta({{"authorization", "spm-token"}, {"x-request-project", "p1"}});
  // Built on top of the original context, so the newer metadata must win. "spm-token" is unknown
  // to the token fake, and reading it would fail the call.
  Context exchanged = md::GetGrpcInContext(original, {{"authorization", "exchanged"}, {"x-request-project", "p1"}});
  ::api::Response reply;
  ASSERT_OK(change(exchanged, R"({"table":"t1","tableData":"r1","name":"open","retry":2,"params":{"v":50}})", &reply));
  EXPECT_TRUE(reply.status());
  EXPECT_EQ(reply.code(), 200);
  EXPECT_EQ(reply.info(), "");
  EXPECT_EQ(reply.result(), R"({"ok":1})");
  ASSERT_EQ(commands.calls.size(), 1u);
  const auto& call = commands.calls[0];
  EXPECT_EQ(call.trigger, "service");
  EXPECT_EQ(call.clientIp, "");
  // The project of the metadata, not the "token-project" of the token's claims.
  EXPECT_EQ(call.projectId, "p1");
  EXPECT_EQ(call.userId, "root");
  EXPECT_EQ(call.cmd.TableData, "r1");
  EXPECT_EQ(call.cmd.Retry, 2);
  EXPECT_EQ(call.cmd.Params, (json::Value{{"v", 50.0}}));

  commands.runAnswer = json::Value();
  ASSERT_OK(change(exchanged, R"({"name":"open"})", &reply));
  // An empty result goes out as the JSON text null, and it replaces the result left in the reused
  // reply by the call before.
  EXPECT_EQ(reply.result(), "null");

  commands.runAnswer = errors::New400Response(130010030, "设备离线");
  Error err = change(exchanged, R"({"name":"open"})", &reply);
  // The road's code and text reach the caller unchanged.
  EXPECT_THAT(err, testing::HasCode(130010030));
  EXPECT_EQ(err.Text(), "设备离线");
}

// The host's token check leaves the token it passed: the call takes its user from there and does not ask the token
// service (and its blacklist) a second time; a checked token that is not the call's own counts for nothing.
TEST_F(CommandCallsTest, TheUserOfATokenTheCheckPassedIsNotAskedAgain) {
  const Context ctx = withMeta({{"authorization", "good"}, {"x-request-project", "p1"}});
  struct Case {
    const char* name;
    std::string checked;
    std::string user;
    int parsed;
  } cases[] = {
      {"its own token", "good", "checked-user", 0},
      {"another token", "other", "u1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counters live in the fixture, so each case starts them afresh.
    auther.parsed = 0;
    commands.calls.clear();
    // The claims left by the check name "checked-user", while the token service would answer "u1"
    // for "good"; the recorded user therefore shows which of the two was used.
    const Context checked = ctx.WithValue(std::string(auth::kCheckedTokenKey),
                                          auth::CheckedToken{c.checked, auth::UserClaims{{}, "p1", "checked-user"}});
    ::api::Response reply;
    ASSERT_OK(change(checked, R"({"table":"t1","tableData":"r1","name":"open"})", &reply));
    ASSERT_EQ(commands.calls.size(), 1u);
    EXPECT_EQ(commands.calls[0].userId, c.user);
    EXPECT_EQ(auther.parsed, c.parsed);
  }
}

// The busy answer of a project whose queue on the road is full goes out as RESOURCE_EXHAUSTED with its text.
TEST_F(CommandCallsTest, AProjectsBusyAnswerIsResourceExhausted) {
  const Context ctx = withMeta({{"authorization", "good"}, {"x-request-project", "p1"}});
  commands.runAnswer = codes::ProjectBusy("p1");
  commands.batchAnswer = codes::ProjectBusy("p1");
  ::api::Response reply;
  // Both calls are made while the list is built, before the first pass of the loop, and they share
  // one reply. The check after the loop therefore holds for both.
  for (Error err : {change(ctx, R"({"name":"open"})", &reply),
                    batch(ctx, R"({"type":"sync","tableId":"t1","tableDataIds":["r1"]})", &reply)}) {
    const grpc::Status st = grpcserver::ToStatus(err);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "项目 p1 的指令排队已满,请稍后重试");
  }
  EXPECT_FALSE(reply.status());
}

TEST_F(CommandCallsTest, BatchCommandAnswersTheIdAsAJsonText) {
  ::api::Response reply;
  // A project other than p1, which must reach the road as given.
  Context ctx = withMeta({{"authorization", "good"}, {"x-request-project", "p2"}});
  ASSERT_OK(batch(ctx, R"({"tableId":"t1","tableDataIds":["a","b"],"type":"sync","command":{"name":"open"}})", &reply));
  EXPECT_TRUE(reply.status());
  EXPECT_EQ(reply.code(), 200);
  // The id is sent as a JSON string, so its quotes are part of the result.
  EXPECT_EQ(reply.result(), "\"3f2b6c1e-0000-4000-8000-000000000001\"");
  ASSERT_EQ(commands.calls.size(), 1u);
  const auto& call = commands.calls[0];
  EXPECT_EQ(call.trigger, "service");
  EXPECT_EQ(call.projectId, "p2");
  EXPECT_EQ(call.userId, "u1");
  EXPECT_EQ(call.batch.TableDataIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(call.batch.Command.Name, "open");

  // The fake road does not look at the batch type; the error expected below is the one set here.
  commands.batchAnswer = errors::New400Response(130010018, "批量类型错误");
  EXPECT_THAT(batch(ctx, R"({"type":"ALL"})", &reply), testing::HasCode(130010018));
}

}  // namespace
}  // namespace dms::internal::provider

/*
 * Checks that response errors keep the status, code, field, message and data they were built with,
 * while their text and identity follow the error they wrap. The response tests build an error,
 * reach its ResponseError through Resp and compare the members. The predefined errors are shared
 * objects listed in kTable; CheckTable compares them before and after several threads wrap them,
 * so a wrapper that changed what it wraps would show. The last tests cover Result, which can carry
 * a value and an error together and must not be read through value() after a failure.
 */
#include "service/errors/errors.h"

#include <gtest/gtest.h>

#include <thread>

namespace dms::errors {
namespace {

// The pointer form of any_cast gives null for an empty any or another type instead of throwing, so
// false covers missing data as well as a map with entries.
bool HasEmptyMap(const std::any& data) {
  auto* d = std::any_cast<TemplateData>(&data);
  return d != nullptr && d->empty();
}

// The reference is borrowed from the error, so the error must live as long as it is used; calls on
// a temporary read the member within the same expression.
const ResponseError& Resp(const Error& err) {
  const ResponseError* r = AsResponse(err);
  EXPECT_NE(r, nullptr);
  static const ResponseError kNone(0, "", 0, nullptr, "", {});
  return r ? *r : kNone;
}

TEST(ResponseErrors, WrapWithAndWithoutCause) {
  Error db = New("duplicate key");
  // The two texts part here: the error's own text stays that of the cause, "duplicate key", and
  // the formatted "保存设备失败" is found only in Message.
  Error wrapped = WrapResponseWithField(db, 400, "name", 100030001, EmptyData(), "保存%s失败", "设备");
  const ResponseError& r = Resp(wrapped);
  EXPECT_EQ(wrapped.Text(), "duplicate key");
  EXPECT_EQ(r.Message, "保存设备失败");
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_EQ(r.Code, 100030001);
  EXPECT_EQ(r.Field, "name");
  EXPECT_TRUE(Is(wrapped, db));
  // The cause carries the stack of the wrapping point in the full text.
  EXPECT_EQ(r.ERR.Text(), "duplicate key");
  EXPECT_GT(wrapped.FullText().size(), wrapped.Text().size());

  // Without a cause the message becomes the text and ERR stays empty. Data given as {} counts as
  // no data, unlike the empty map of EmptyData().
  Error bare = WrapResponseWithField(nullptr, 404, "", 100030002, {}, "资源%s", "不存在");
  EXPECT_EQ(bare.Text(), "资源不存在");
  EXPECT_FALSE(Resp(bare).ERR);
  EXPECT_FALSE(HasData(Resp(bare).Data));
}

TEST(ResponseErrors, Constructors) {
  // The constructors take no cause and make one from the message, so ERR is set here and has the
  // same text, where wrapping null leaves it empty.
  Error e = New400Response(100020001, "解析请求参数发生错误 - %s", "unexpected EOF");
  const ResponseError& r = Resp(e);
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_EQ(r.Code, 100020001);
  EXPECT_EQ(r.Message, "解析请求参数发生错误 - unexpected EOF");
  EXPECT_EQ(e.Text(), r.Message);
  EXPECT_EQ(r.ERR.Text(), r.Message);
  EXPECT_TRUE(HasEmptyMap(r.Data));
  EXPECT_EQ(r.Field, "");

  Error f = NewResponseWithField(422, "age", 130010001, TemplateData{{"min", "1"}}, "%d", 5);
  EXPECT_EQ(Resp(f).Field, "age");
  EXPECT_EQ(Resp(f).Message, "5");
  // TemplateData is read by position as a sequence of pairs, and any_cast by value throws if the
  // data has another type.
  EXPECT_EQ(std::any_cast<TemplateData>(Resp(f).Data).at(0).second, "1");
  EXPECT_EQ(Resp(NewResponse(500, 1, {}, "x")).Field, "");
}

// A format that does not fit its arguments comes back unchanged: "100%" ends in a lone percent
// sign, and "%s and %s" has no arguments. When it fits, "%d%%" with 7 gives "7%".
TEST(ResponseErrors, FormatNeverThrows) {
  struct Case {
    const char* msg;
    std::string want;
  };
  const Case cases[] = {{"100%", "100%"}, {"%s and %s", "%s and %s"}, {"%d%%", "7%"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    Error e = std::string(c.msg) == "%d%%" ? New400Response(1, c.msg, 7) : New400Response(1, c.msg);
    EXPECT_EQ(Resp(e).Message, c.want) << c.msg;
  }
  EXPECT_EQ(Resp(NewResponse(400, 1, {}, "%s", "%d")).Message, "%d");  // outside text in args stays as it is
}

TEST(ResponseErrors, GoValueVerbsPrintInDefaultForm) {
  struct Case {
    const char* msg;
    std::string want;
  };
  // In "100%%v" the first two signs form an escaped percent, so the v after them is plain text and
  // the result is "100%v"; replacing "%v" blindly would damage it. The argument passed with that
  // row is left over and does no harm.
  const Case cases[] = {{"更新缓存数据错误, %v", "更新缓存数据错误, boom"},
                        {"[%+v]:%s", "[boom]:boom"},
                        {"100%%v", "100%v"},
                        {"%v%", "%v%"}};  // a stray "%" still leaves the text unchanged
  for (const auto& c : cases) {
    // Only the row containing ":%s" takes two arguments; the others get one.
    const bool two = std::string(c.msg).find(":%s") != std::string::npos;
    EXPECT_EQ(two ? Sprintf(c.msg, "boom", "boom") : Sprintf(c.msg, "boom"), c.want) << c.msg;
  }
}

TEST(PlainErrors, WrapStackAndIs) {
  Error base = New("boom");
  EXPECT_EQ(base.Text(), "boom");
  EXPECT_NE(base.FullText(), "boom");  // New records the stack
  EXPECT_EQ(Plain("quiet").FullText(), "quiet");

  // WithStack adds nothing to the text, so only the two Wrap calls show up as prefixes, the
  // outermost first.
  Error chain = Wrap(WithStack(Wrap(base, "inner")), "outer");
  EXPECT_EQ(chain.Text(), "outer: inner: boom");
  EXPECT_TRUE(Is(chain, base));
  EXPECT_FALSE(Is(chain, New("boom")));  // same text, another error
  EXPECT_FALSE(Is(nullptr, base));
  EXPECT_TRUE(Is(nullptr, nullptr));
  // Wrapping null gives null, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(Wrap(nullptr, "x"));
  EXPECT_FALSE(WithStack(nullptr));

  // Through a response wrapper as well.
  Error resp = WrapResponseWithField(Wrap(ErrNotFound, "lookup"), 400, "", 1, {}, "m");
  EXPECT_TRUE(Is(resp, ErrNotFound));
  EXPECT_FALSE(Is(resp, ErrBadRequest));
  // ErrNotFound further down the chain is a response error too, with code 100030002; the search
  // stops at the first one it meets, hence 1.
  EXPECT_EQ(AsResponse(resp)->Code, 1);  // the outermost one
}

struct Predef {
  // A pointer, so that Is compares with the shared object itself. It is followed only while tests
  // run, so the table does not depend on the errors being constructed before it.
  const Error* err;
  int status;
  // Equal to the status in each row but ErrNotFound, which answers 400 with a code of its own.
  int64_t code;
  const char* message;
  bool empty_map;
};

const Predef kTable[] = {
    {&ErrBadRequest, 400, 400, "请求发生错误", true},
    {&ErrInvalidParent, 400, 400, "无效的父级节点", true},
    {&ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除", true},
    {&ErrNotAllowDelete, 400, 400, "资源不允许删除", true},
    {&ErrInvalidUserName, 400, 400, "无效的用户名", true},
    {&ErrInvalidPassword, 400, 400, "无效的密码", true},
    {&ErrInvalidUser, 400, 400, "无效的用户", true},
    {&ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true},
    {&ErrNoPerm, 401, 401, "无访问权限", false},
    {&ErrInvalidToken, 401, 401, "令牌失效", false},
    {&ErrNotToken, 401, 401, "未找到令牌", false},
    {&ErrNotFound, 400, 100030002, "资源不存在", false},
    {&ErrMethodNotAllow, 405, 405, "方法不被允许", false},
    {&ErrTooManyRequests, 429, 429, "请求过于频繁", false},
    {&ErrInternalServer, 500, 500, "服务器发生错误", false},
};

void CheckTable() {
  for (const auto& p : kTable) {
    const ResponseError& r = Resp(*p.err);
    EXPECT_EQ(r.StatusCode, p.status) << p.message;
    EXPECT_EQ(r.Code, p.code) << p.message;
    EXPECT_EQ(r.Message, p.message);
    EXPECT_EQ(r.Field, "");
    EXPECT_EQ(p.err->Text(), p.message);
    // Ends only CheckTable, not the calling test, and keeps the next line from reading the text of
    // a missing cause.
    ASSERT_TRUE(r.ERR) << p.message;
    EXPECT_EQ(r.ERR.Text(), p.message);
    EXPECT_EQ(HasEmptyMap(r.Data), p.empty_map) << p.message;
    EXPECT_EQ(HasData(r.Data), p.empty_map) << p.message;
  }
}

TEST(PredefinedErrors, TableAndUnchangedAfterUse) {
  CheckTable();
  // Only the not-found cause carries a stack.
  EXPECT_NE(ErrNotFound.FullText(), ErrNotFound.Text());
  EXPECT_EQ(ErrBadRequest.FullText(), ErrBadRequest.Text());

  // Many answers built on them, from several threads at once.
  std::vector<std::thread> threads;
  // Four threads with 200 rounds over 15 rows make 12000 wrapped errors on the same shared
  // objects.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        for (const auto& p : kTable) {
          // Status 404, field "f" and code 7 occur in no row, so a write into the shared error
          // would be caught by the second CheckTable.
          Error e = WrapResponseWithField(*p.err, 404, "f", 7, TemplateData{{"k", "v"}}, "variant %d", i);
          EXPECT_TRUE(Is(e, *p.err));
          EXPECT_EQ(e.Text(), p.message);
          (void)Wrap(*p.err, "more").FullText();
        }
      }
    });
  }
  // All threads must be joined before the table is read again; destroying one that is still
  // joinable would end the process.
  for (auto& t : threads) t.join();
  CheckTable();
}

TEST(ResultValue, PartialResultsAreReadUncheckedOrByBinding) {
  Result<std::string> r(std::string("partial"), New("cut short"));
  // Has to come before the move below, which takes the value and the error out of r.
  EXPECT_EQ(r.unchecked_value(), "partial");
  auto [value, err] = std::move(r);
  EXPECT_EQ(value, "partial");
  EXPECT_EQ(err.Text(), "cut short");
  Result<std::string> ok(std::string("whole"));
  EXPECT_EQ(ok.value(), "whole");
}

TEST(ResultValueDeathTest, ReadingAFailedResultsValueAbortsNamingTheCaller) {
  Result<int> r(New("boom"));
  // The statement runs in a child process and its error output is matched. The pattern leaves the
  // line number open but demands this file's name, so the report must point at the caller of
  // value().
  EXPECT_DEATH((void)r.value(), "errors_test.cpp:[0-9]+: value\\(\\) read from a Result that holds an error: boom");
}

}  // namespace
}  // namespace dms::errors

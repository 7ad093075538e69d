// Secrets are dropped from records, at any depth, before they are cached or sent out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service/entitys/entitys.h"
#include "service/json/json.h"

namespace dms::entitys {
namespace {

// The documents below spell this text out inside their literals, so changing it here means
// changing each of them too. No text in a `keep` field may contain it.
constexpr const char* kSecret = "s3cret";

// Decodes `doc` (whose secrets all hold kSecret) into T, strips it and returns what it writes.
template <class T>
std::string StrippedText(const std::string& doc, const std::function<void(T&)>& strip) {
  T v;
  // Non-fatal checks are used because this function returns a string, and the fatal ASSERT macros
  // work only in functions returning void.
  Error err = json::Unmarshal(doc, v);
  EXPECT_FALSE(err) << err.Text();
  // Guards against a case that passes for nothing. If a secret's key were misspelled, the record
  // could come out without any secret, and the search after stripping would succeed without
  // proving a thing.
  EXPECT_NE(json::Marshal(v).value().find(kSecret), std::string::npos) << "fixture holds no secret";
  strip(v);
  return json::Marshal(v).value();
}

TEST(StripSecrets, DropsEverySecretAndKeepsTheRest) {
  struct Case {
    const char* name;
    // Hides the record type, which differs from row to row, so that one loop can run them all. The
    // type is named explicitly in each StrippedText call because it cannot be deduced from a
    // lambda passed as a std::function.
    std::function<std::string()> run;
    std::string keep;  // a text that must survive
  };
  // One user with all four password fields set, spliced as JSON into the larger documents below.
  // The lambdas that need it capture it by reference and run later in this same function.
  const std::string user = R"({"id":"u1","name":"张三","password":"s3cret","old_password":"s3cret",)"
                           R"("new_password":"s3cret","password2":"s3cret"})";
  const std::vector<Case> cases = {
      {"user shape", [&] { return StrippedText<UserSchema>(user, [](auto& u) { u.StripSecrets(); }); }, "张三"},
      {"users inside a user's roles and departments",
       [&] {
         // Places one user below a role and another below a department, so stripping only the
         // outer user would leave both secrets in the output.
         return StrippedText<UserSchema>(
             R"({"id":"u0","roles":[{"id":"r1","users":[)" + user + R"(]}],"department":[{"users":[)" + user + "]}]}",
             [](auto& u) { u.StripSecrets(); });
       },
       "r1"},
      {"stored user",
       [] {
         return StrippedText<User>(R"({"id":"u1","password":"s3cret","roles":[{"users":[{"password":"s3cret"}]}]})",
                                   [](auto& u) { u.StripSecrets(); });
       },
       "u1"},
      {"operator account shape",
       [] {
         // Besides the account's own four fields, the owner inside its project carries an sk,
         // which takes the stripping from account to project and back to an account.
         return StrippedText<SpmUserSchema>(
             R"({"id":"a1","password":"s3cret","password1":"s3cret","ak":"s3cret","sk":"s3cret",)"
             R"("projects":[{"id":"p1","user":{"id":"a1","sk":"s3cret"}}]})",
             [](auto& a) { a.StripSecrets(); });
       },
       "p1"},
      {"stored operator account",
       [] {
         return StrippedText<SpmUser>(R"({"id":"a1","password":"s3cret","ak":"s3cret","sk":"s3cret"})",
                                      [](auto& a) { a.StripSecrets(); });
       },
       "a1"},
      {"project owner",
       [] {
         return StrippedText<ProjectSchema>(R"({"id":"p1","user":{"id":"a1","ak":"s3cret","sk":"s3cret"}})",
                                            [](auto& p) { StripSecrets(p); });
       },
       "a1"},
      {"users in a log entry",
       [&] {
         // Six copies of the user sit in this entry: three directly, and one each behind the
         // table, the warning and the report.
         return StrippedText<LogSchema>(R"({"type":"发送指令","user":)" + user + R"(,"userops":)" + user +
                                            R"(,"confirmUser":)" + user + R"(,"table":{"id":"t1","creator":)" + user +
                                            R"(},"warning":{"handleUser":)" + user + R"(},"report":{"printUser":)" +
                                            user + "}}",
                                        [](auto& l) { StripSecrets(l); });
       },
       "发送指令"},
      {"users reached through dashboards and sites",
       [&] {
         // Three users are reached only through a dashboard: its own, that of the dashboard inside
         // its site, and that of its catalog.
         return StrippedText<TableSchema>(R"({"id":"t1","dashboard":[{"user":)" + user +
                                              R"(,"site":{"dashboard":{"user":)" + user + R"(}},"catalog":{"user":)" +
                                              user + "}}]}",
                                          [](auto& t) { StripSecrets(t); });
       },
       "t1"},
      {"stored users in a stored log entry",
       [] {
         return StrippedText<Log>(
             R"({"userID":"u1","user":{"password":"s3cret"},"department":[{"users":[{"password":"s3cret"}]}]})",
             [](auto& l) { StripSecrets(l); });
       },
       "u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = c.run();
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
    // Without this check, a strip that wiped the whole record would pass, since an empty output
    // holds no secret either.
    EXPECT_NE(out.find(c.keep), std::string::npos) << out;
  }
}

TEST(StripSecrets, PasswordChangeKeysStayAsEmptyTexts) {
  UserSchema u;
  u.ID = "u1";
  u.Password = u.OldPassword = u.NewPassword = u.Password2 = kSecret;
  u.StripSecrets();
  // All four fields are cleared, but they are written differently: an empty password is left out,
  // while the three password-change keys remain as empty texts.
  EXPECT_EQ(json::Marshal(u).value(), R"({"id":"u1","old_password":"","new_password":"","password2":""})");
}

}  // namespace
}  // namespace dms::entitys

// Users, departments, roles, operator accounts and projects through the JSON codec.
#include <gtest/gtest.h>

#include "service/entitys/dept.h"
#include "service/entitys/project.h"
#include "service/entitys/role.h"
#include "service/entitys/spm_user.h"
#include "service/entitys/user.h"
#include "tests/service/entitys/round_trip.h"

namespace dms::entitys {
namespace {

using testing::Case;
using testing::CheckRoundTrips;

// The three password-change keys every user shape writes.
constexpr const char* kPwKeys = R"("old_password":"","new_password":"","password2":"")";

// Builds the exact text expected of a user shape, whose three password-change keys sit in the
// middle of the key order. `before` takes the keys written ahead of them and `after` those that
// follow, both without braces or outer commas. With "id":"u1" as `before` the result is
// {"id":"u1","old_password":"","new_password":"","password2":""}. CheckRoundTrips compares whole
// strings, so a key passed on the wrong side fails its case even when its value is right.
std::string UserText(const std::string& before, const std::string& after = "") {
  std::string s = "{" + before;
  // A comma is added only beside a part that holds keys, so two empty parts still give valid JSON.
  if (!before.empty()) s += ",";
  s += kPwKeys;
  if (!after.empty()) s += "," + after;
  return s + "}";
}

TEST(UserSchemaJson, KeyRules) {
  // Expected texts follow the order in which the record writes its keys, not the order of the
  // input: "disabled" comes in second in the false-and-0 case and goes out last. A null optional
  // disappears, while a false or 0 that was present is kept, so unset and zero stay distinct after
  // a round trip.
  CheckRoundTrips<UserSchema>({
      {"empty writes only the password-change keys", "{}", UserText("")},
      {"only id", R"({"id":"u1"})", UserText(R"("id":"u1")")},
      {"empty texts, lists, objects and null optionals are left out",
       R"({"id":"u1","name":"","email":"","rolesIds":[],"roles":[],"pageSetting":{},"mainmenu":[],)"
       R"("warningfilter":[],"isSuper":null,"expireUse":null,"pwdExpireConfig":null,"custom":null})",
       UserText(R"("id":"u1")")},
      {"present false and 0 are written", R"({"isSuper":false,"disabled":false,"expireUse":0,"expires":0})",
       UserText("", R"("isSuper":false,"expireUse":0,"expires":0,"disabled":false)")},
      {"password-change keys keep their values", R"({"old_password":"a","new_password":"b","password2":"b"})",
       R"({"old_password":"a","new_password":"b","password2":"b"})"},
      {"alarm grouping under the lower-case key", R"({"warningfilter":[{"group":"a"}]})",
       UserText("", R"("warningfilter":[{"group":"a"}])")},
      {"password expiry with default values writes both keys", R"({"pwdExpireConfig":{}})",
       UserText("", R"("pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0})")},
      {"documents write their keys sorted, numbers as decoded",
       R"({"extra":{"b":1,"a":[true,null,2.5]},"settings":{"z":{"y":1,"x":"t"}}})",
       UserText("", R"("extra":{"a":[true,null,2.5],"b":1},"settings":{"z":{"x":"t","y":1}})")},
      {"nested roles and departments",
       R"({"id":"u1","rolesIds":["r1"],"roles":[{"id":"r1","users":[{"id":"u2"}]}],)"
       R"("departmentIds":["d1"],"department":[{"id":"d1","name":"运维"}]})",
       UserText(R"("id":"u1")", std::string(R"("rolesIds":["r1"],"roles":[{"id":"r1","users":[{"id":"u2",)") + kPwKeys +
                                    R"(}]}],"departmentIds":["d1"],"department":[{"id":"d1","name":"运维"}])")},
      {"table settings", R"({"tableSetting":[{"id":"t1","title":"泵"}]})",
       UserText("", R"("tableSetting":[{"id":"t1","title":"泵"}])")},
      {"times stay texts", R"({"createTime":"2024-01-02 03:04:05","pwdTimeouttime":"x"})",
       UserText("", R"("createTime":"2024-01-02 03:04:05","pwdTimeouttime":"x")")},
  });
}

TEST(UserJson, KeyRules) {
  // The stored user follows other rules than the user shape. An empty record gives {} because the
  // password-change keys are not written. warningFilter is a text here, so "[]" is two characters
  // that survive, not an empty list that is dropped. An empty email is written once present, yet
  // an empty id, name or password vanishes.
  CheckRoundTrips<User>({
      {"empty", "{}", "{}"},
      {"alarm grouping under the camel-case key", R"({"warningFilter":"[]"})", R"({"warningFilter":"[]"})"},
      {"a present empty text is written", R"({"email":"","pageSetting":""})", R"({"email":"","pageSetting":""})"},
      {"empty required texts are left out", R"({"id":"","name":"","password":""})", "{}"},
      {"custom is a JSON document, written even when empty", R"({"custom":{}})", R"({"custom":{}})"},
      {"loaded departments and ids", R"({"departmentIds":["d1"],"department":[{"id":"d1","parent":"d0"}]})",
       R"({"departmentIds":["d1"],"department":[{"id":"d1","parent":"d0"}]})"},
  });
}

TEST(UserJson, TimesKeepTheirInstant) {
  User u;
  // The half second makes a codec that keeps only whole seconds fail the count below. The null
  // must leave its optional without a value, not set to the epoch.
  ASSERT_FALSE(json::Unmarshal(R"({"createTime":"2024-03-01T10:20:30.5Z","timeoutTimeUse":null})", u));
  ASSERT_TRUE(u.CreateTime.has_value());
  // The whole seconds of the input lie 1709288430 after the epoch and the .5 adds 500
  // milliseconds, which gives 1709288430500.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(u.CreateTime->time_since_epoch()).count(),
            1709288430500);
  EXPECT_FALSE(u.TimeoutTimeUse.has_value());
  User again;
  // A fresh record is decoded, so no earlier value can make the comparison pass. The instants are
  // compared, which leaves the written time format free to differ from the input.
  ASSERT_FALSE(json::Unmarshal(json::Marshal(u).value(), again));
  EXPECT_EQ(again.CreateTime, u.CreateTime);
}

TEST(DeptJson, KeyRules) {
  // A user nested in a department writes its password-change keys as a top-level one does, hence
  // kPwKeys inside the expected list. For "parent" the test is null or not null: false is a value
  // and is written, null is left out.
  CheckRoundTrips<DeptSchema>({
      {"empty", "{}", "{}"},
      {"users under the key users", R"({"userIds":["u1"],"users":[{"id":"u1"}]})",
       std::string(R"({"userIds":["u1"],"users":[{"id":"u1",)") + kPwKeys + "}]}"},
      {"parent object and id", R"({"parentId":"d0","parent":{"id":"d0","name":"总部"}})",
       R"({"parentId":"d0","parent":{"id":"d0","name":"总部"}})"},
      {"a parent of any value but null is written", R"({"parent":false})", R"({"parent":false})"},
      {"null parent is left out", R"({"parent":null,"dataSetting":[]})", "{}"},
  });
  // In the stored department "parent" is the id text and the loaded record sits under "parentObj",
  // whereas the shape above uses "parentId" and "parent". A fatal failure inside CheckRoundTrips
  // ends only that call, so these cases run even if the ones above stopped early.
  CheckRoundTrips<Dept>({
      {"empty", "{}", "{}"},
      {"parent id and loaded parent", R"({"parent":"d0","parentObj":{"id":"d0"}})",
       R"({"parent":"d0","parentObj":{"id":"d0"}})"},
      {"stored record selection is text", R"({"dataSetting":"[]","fullName":""})",
       R"({"fullName":"","dataSetting":"[]"})"},
  });
}

TEST(RoleJson, KeyRules) {
  // Empty objects and lists are dropped whatever their key, but "disabled":false is kept because
  // it was present.
  CheckRoundTrips<RoleSchema>({
      {"empty", "{}", "{}"},
      {"empty documents are left out", R"({"dashboard":{},"mainmenu":[],"permission":[],"users":[]})", "{}"},
      {"permissions and menu", R"({"id":"r1","permission":["a","b"],"disabled":false,"mainmenu":[{"k":"v"}]})",
       R"({"id":"r1","permission":["a","b"],"disabled":false,"mainmenu":[{"k":"v"}]})"},
  });
  // Here permission and dashboard are texts that contain JSON. The text "{}" is not empty, so it
  // is written, while the object {} of the role shape is not.
  CheckRoundTrips<Role>({
      {"empty", "{}", "{}"},
      {"stored documents are texts", R"({"permission":"[\"a\"]","dashboard":"{}","disabled":true})",
       R"({"permission":"[\"a\"]","dashboard":"{}","disabled":true})"},
  });
}

TEST(SpmUserJson, KeyRules) {
  // Unlike the user shape, an empty operator account writes nothing at all. Type 0, status false
  // and an empty industry each count as present and are written.
  CheckRoundTrips<SpmUserSchema>({
      {"empty", "{}", "{}"},
      {"type 0 and status false are written", R"({"type":0,"status":false,"industry":""})",
       R"({"type":0,"industry":"","status":false})"},
      {"privileges and projects", R"({"id":"a1","privileges":[1,2],"projects":[{"id":"p1"}]})",
       R"({"id":"a1","privileges":[1,2],"projects":[{"id":"p1"}]})"},
      {"credential keys", R"({"ak":"k","sk":"s","password1":"p"})", R"({"password1":"p","ak":"k","sk":"s"})"},
  });
  // The same privileges are a list of numbers in the shape, [1,2], and one text in the stored
  // account, "[1,2]".
  CheckRoundTrips<SpmUser>({
      {"empty", "{}", "{}"},
      {"stored privileges are text", R"({"privileges":"[1,2]","type":3})", R"({"type":3,"privileges":"[1,2]"})"},
  });
}

TEST(ProjectJson, KeyRules) {
  // An owner given as {} stays as {}, since being set is what counts for it, while the empty
  // collections list is dropped.
  CheckRoundTrips<ProjectSchema>({
      {"empty", "{}", "{}"},
      {"owner as an object", R"({"id":"p1","user":{"id":"a1"}})", R"({"id":"p1","user":{"id":"a1"}})"},
      {"an owner without fields is an empty object", R"({"user":{}})", R"({"user":{}})"},
      {"optional flags and texts", R"({"status":false,"default":false,"bgColor":"","collections":[]})",
       R"({"status":false,"bgColor":"","default":false})"},
  });
  CheckRoundTrips<Project>({
      {"empty", "{}", "{}"},
      {"owner id under user", R"({"id":"p1","user":"a1","default":true})", R"({"id":"p1","user":"a1","default":true})"},
  });
}

TEST(ProjectJson, DecodesFromAGenericMap) {
  // Generic maps hold their numbers as doubles.
  json::Value map;
  // The document goes through a generic value first, so type 2 and privilege 7 reach the record as
  // doubles and FromValue has to turn them into an enum and an int64_t. Decoding straight into
  // ProjectSchema would not exercise that conversion.
  ASSERT_FALSE(json::Unmarshal(R"({"id":"p1","name":"厂区","user":{"id":"a1","type":2,"privileges":[7]}})", map));
  ProjectSchema p;
  Error err = json::FromValue(map, p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.Name, "厂区");
  // Fatal on purpose, because the next two lines dereference the owner.
  ASSERT_TRUE(p.User);
  EXPECT_EQ(p.User->Type, UserType{2});
  EXPECT_EQ(p.User->Privileges.items(), std::vector<int64_t>{7});
}

TEST(PeopleJson, WrongTypesFailWithTheirField) {
  struct Bad {
    const char* in;
    const char* field;
  };
  // `field` is a piece of the error text, not necessarily the key. Wrong scalars are reported with
  // their key, a text given for a list with "[]string", and a list given for an object with
  // "map[string]". For the numeric id inside a role, the outer key "roles" must appear.
  for (const auto& c : std::vector<Bad>{{R"({"isSuper":"yes"})", "isSuper"},
                                        {R"({"expireUse":"10"})", "expireUse"},
                                        {R"({"rolesIds":"r1"})", "[]string"},
                                        {R"({"pageSetting":[1]})", "map[string]"},
                                        {R"({"roles":[{"id":1}]})", "roles"}}) {
    SCOPED_TRACE(c.in);
    // A new record for each input keeps values from one failed decode out of the next.
    UserSchema u;
    Error err = json::Unmarshal(c.in, u);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.field), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace dms::entitys

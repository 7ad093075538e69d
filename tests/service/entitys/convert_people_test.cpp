// Conversions of users, departments, roles, operator accounts and projects; toString and the table names.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>

#include "tests/service/entitys/convert_cases.h"

namespace dms::entitys {
namespace {

using testing::BadList;
using testing::BadObject;
using testing::BadTimeCause;
using testing::CheckErrors;
using testing::CheckFromStored;
using testing::CheckRoundTrips;
using testing::From;
using testing::FromNull;
using testing::kBadTime;
using testing::To;
using testing::With;

// The second text of a row is the stored user, the third what a fresh shape gets from it, so
// comparing them shows what is lost. The password is stored but not handed back, while the three
// helper passwords return as empty strings. Role and department lists and createTime do not reach
// the stored form. Documents and lists are stored as JSON text, except custom, which stays an
// object. Times keep their clock digits whatever zone the input names: "2024-01-02T03:04:09Z" is
// stored as 03:04:09+08:00.
TEST(UserConvert, RoundTrip) {
  // The expected texts are adjacent raw literals that the compiler joins, often cut in the middle
  // of a key. They are compared byte for byte, so an edit must not add spaces or reorder keys. A
  // literal ends at the first closing parenthesis followed by a quote, so that pair cannot appear
  // inside one. A user without a password expiry setting still gets a default object for it on the
  // way back, which is why even the id-only row returns more than it was given.
  CheckRoundTrips<UserSchema>({
      {"every user field",
       R"({"id":"u1","name":"alice","password":"pw","old_password":"o","new_password":"n","password2":"n",)"
       R"("isSuper":true,"isShare":false,"rolesIds":["r1"],"roles":[{"id":"r1"}],"departmentIds":["d1"],)"
       R"("department":[{"id":"d1"}],"tableSetting":[{"id":"t1","title":"T"}],)"
       R"("tableDataSetting":[{"table":{"id":"t1","title":"T"},"selectType":"all","selectRecord":[{"id":1}],)"
       R"("query":{"a":1}}],"email":"a@b.c","type":"admin","openid":"oid","openName":"on","nickName":"nn",)"
       R"("dduserid":"dd","phone":"123","permission":["p1"],"timeoutTimeUse":"2024-01-02 03:04:05",)"
       R"("createTime":"2024-01-01 00:00:00","adminAccess":true,"pageSetting":{"a":1},"extra":{"b":2},)"
       R"("industry":"ind","remark":"rm","onlyNode":false,"expireUse":60,"expires":30,"dashboard":{"id":"db"},)"
       R"("startTime":{"s":1},"noChildDept":true,"disabled":false,"binddingtalk":true,"mainmenu":[{"m":1}],)"
       R"("shareUserType":"st","warningfilter":[{"w":1}],"noOpTimeouttime":"2024-01-02 03:04:06",)"
       R"("noOpTimeouttimeAdmin":"2024-01-02 03:04:07","pwdTimeouttime":"2024-01-02T03:04:08",)"
       R"("pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":90},"errorLoginTimeouttime":"2024-01-02T03:04:09Z",)"
       R"("errorLoginTimeouttimeAdmin":"2024-01-02T03:04:10+00:00","custom":{"c":1},"settings":{"s":1},)"
       R"("bindwechatee":true,"wechateeuserid":"wx","tableFieldsSetting":{"f":1},"tableSizeSetting":{"z":1},)"
       R"("status":"on","isFirstLogin":false})",
       R"({"id":"u1","name":"alice","password":"pw","isSuper":true,"isShare":false,"tableSetting":"[{\"id\)"
       R"(":\"t1\",\"title\":\"T\"}]","tableDataSetting":"[{\"table\":{\"id\":\"t1\",\"title\":\"T\"},\"se)"
       R"(lectType\":\"all\",\"selectRecord\":[{\"id\":1}],\"query\":{\"a\":1}}]","email":"a@b.c","type":")"
       R"(admin","openid":"oid","openName":"on","nickName":"nn","dduserid":"dd","phone":"123","industry":")"
       R"(ind","permission":"[\"p1\"]","extra":"{\"b\":2}","remark":"rm","onlyNode":false,"expireUse":60,")"
       R"(expires":30,"dashboard":"{\"id\":\"db\"}","startTime":"{\"s\":1}","noChildDept":true,"disabled":)"
       R"(false,"binddingtalk":true,"adminAccess":true,"pageSetting":"{\"a\":1}","mainmenu":"[{\"m\":1}]",)"
       R"("shareUserType":"st","timeoutTimeUse":"2024-01-02T03:04:05+08:00","warningFilter":"[{\"w\":1}]",)"
       R"("noOpTimeouttime":"2024-01-02T03:04:06+08:00","noOpTimeouttimeAdmin":"2024-01-02T03:04:07+08:00")"
       R"(,"pwdTimeouttime":"2024-01-02T03:04:08+08:00","pwdExpireConfig":"{\"hasPwdExpire\":true,\"pwdExp)"
       R"(ire\":90}","errorLoginTimeouttime":"2024-01-02T03:04:09+08:00","errorLoginTimeouttimeAdmin":"202)"
       R"(4-01-02T03:04:10+08:00","custom":{"c":1},"settings":"{\"s\":1}","bindwechatee":true,"wechateeuse)"
       R"(rid":"wx","tableFieldsSetting":"{\"f\":1}","tableSizeSetting":"{\"z\":1}","status":"on","isFirst)"
       R"(Login":false})",
       R"({"id":"u1","name":"alice","old_password":"","new_password":"","password2":"","isSuper":true,"isS)"
       R"(hare":false,"tableSetting":[{"id":"t1","title":"T"}],"tableDataSetting":[{"table":{"id":"t1","ti)"
       R"(tle":"T"},"selectType":"all","selectRecord":[{"id":1}],"query":{"a":1}}],"email":"a@b.c","type":)"
       R"("admin","openid":"oid","openName":"on","nickName":"nn","dduserid":"dd","phone":"123","permission)"
       R"(":["p1"],"timeoutTimeUse":"2024-01-02T03:04:05+08:00","adminAccess":true,"pageSetting":{"a":1},")"
       R"(extra":{"b":2},"industry":"ind","remark":"rm","onlyNode":false,"expireUse":60,"expires":30,"dash)"
       R"(board":{"id":"db"},"startTime":{"s":1},"noChildDept":true,"disabled":false,"binddingtalk":true,")"
       R"(mainmenu":[{"m":1}],"shareUserType":"st","warningfilter":[{"w":1}],"noOpTimeouttime":"2024-01-02)"
       R"(T03:04:06+08:00","noOpTimeouttimeAdmin":"2024-01-02T03:04:07+08:00","pwdTimeouttime":"2024-01-02)"
       R"(T03:04:08+08:00","pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":90},"errorLoginTimeouttime":)"
       R"("2024-01-02T03:04:09+08:00","errorLoginTimeouttimeAdmin":"2024-01-02T03:04:10+08:00","custom":{")"
       R"(c":1},"settings":{"s":1},"bindwechatee":true,"wechateeuserid":"wx","tableFieldsSetting":{"f":1},)"
       R"("tableSizeSetting":{"z":1},"status":"on","isFirstLogin":false})"},
      {"only an id", R"({"id":"u1"})", R"({"id":"u1"})",
       R"({"id":"u1","old_password":"","new_password":"","password2":"","pwdExpireConfig":{"hasPwdExpire":)"
       R"(false,"pwdExpire":0}})"},
      {"empty permission stays absent, empty main menu is stored as []", R"({"permission":[],"mainmenu":[]})",
       R"({"mainmenu":"[]"})",
       R"({"old_password":"","new_password":"","password2":"","pwdExpireConfig":{"hasPwdExpire":false,"pwd)"
       R"(Expire":0}})"},
  });
}

// Starts from the entity because the round trip does not carry loaded roles, departments or the
// creation time. Ids are handed over only when the matching records are loaded; the second row has
// ids alone and loses them. The department's parent id "d0" disappears for the same kind of
// reason, as no parent object came with it. An empty tableSetting text counts as absent here,
// whereas an empty Extra text is a decode error in the department rows of the error table.
TEST(UserConvert, FromStoredLists) {
  CheckFromStored<UserSchema, User>({
      {"departments and roles with their ids",
       R"({"id":"u1","departmentIds":["d1"],"department":[{"id":"d1","name":"D","parent":"d0"}],)"
       R"("rolesIds":["r1"],"roles":[{"id":"r1","permission":"[\"p\"]"}],"createTime":"2024-01-02T03:04:05+08:00",)"
       R"("settings":"{\"a\":1}","tableSetting":"","tableDataSetting":""})",
       R"({"id":"u1","old_password":"","new_password":"","password2":"","rolesIds":["r1"],"roles":[{"id":")"
       R"(r1","permission":["p"]}],"departmentIds":["d1"],"department":[{"id":"d1","name":"D"}],"createTim)"
       R"(e":"2024-01-02T03:04:05+08:00","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0},"settings")"
       R"(:{"a":1}})"},
      {"ids without loaded records are not taken over", R"({"id":"u1","departmentIds":["d1"],"rolesIds":["r1"]})",
       R"({"id":"u1","old_password":"","new_password":"","password2":"","pwdExpireConfig":{"hasPwdExpire":)"
       R"(false,"pwdExpire":0}})"},
  });
}

// A parent travels as an object in the shape but is stored as its id next to the loaded object.
// For parent {"id":"d0","name":"Top"} the entity gets parent "d0" and parentObj, and the way back
// fills both parentId and parent. The parentId of the incoming shape plays no part: the first row
// sends "ignored" and "d0" comes out. A parent that is plain text, or whose id is the number 7, is
// dropped without an error. Users and both times are not written to the stored form.
TEST(DeptConvert, RoundTripAndFromStored) {
  CheckRoundTrips<DeptSchema>({
      {"every dept field",
       R"({"id":"d1","name":"D","fullName":"Top/D","dataSetting":[{"table":{"id":"t1","title":"T"},)"
       R"("selectType":"some","selectRecord":[{"id":"r1","name":"R"}],"query":null}],"userIds":["u1"],)"
       R"("users":[{"id":"u1"}],"parentId":"ignored","parent":{"id":"d0","name":"Top"},)"
       R"("createTime":"2024-01-02 03:04:05","modifyTime":"2024-01-02 03:04:05"})",
       R"({"id":"d1","name":"D","fullName":"Top/D","dataSetting":"[{\"table\":{\"id\":\"t1\",\"title\":\"T)"
       R"(\"},\"selectType\":\"some\",\"selectRecord\":[{\"id\":\"r1\",\"name\":\"R\"}],\"query\":null}]",)"
       R"("parent":"d0","parentObj":{"id":"d0","name":"Top"}})",
       R"({"id":"d1","name":"D","fullName":"Top/D","dataSetting":[{"table":{"id":"t1","title":"T"},"select)"
       R"(Type":"some","selectRecord":[{"id":"r1","name":"R"}],"query":null}],"parentId":"d0","parent":{"i)"
       R"(d":"d0","name":"Top"}})"},
      {"a parent that is no object, or whose id is no text, is passed over", R"({"id":"d1","parent":"d0"})",
       R"({"id":"d1"})", R"({"id":"d1"})"},
      {"numeric parent id", R"({"id":"d1","parent":{"id":7}})", R"({"id":"d1"})", R"({"id":"d1"})"},
  });
  // Covers what the round trip drops. Here times are instants, not clock digits: midnight UTC on 3
  // January is shown as 08:00+08:00. A stored parent id yields neither parentId nor parent until
  // the parent object is loaded too.
  CheckFromStored<DeptSchema, Dept>({
      {"users and times",
       R"({"id":"d1","userIds":["u1"],"users":[{"id":"u1","name":"U"}],)"
       R"("createTime":"2024-01-02T03:04:05+08:00","modifyTime":"2024-01-03T00:00:00Z"})",
       R"({"id":"d1","userIds":["u1"],"users":[{"id":"u1","name":"U","old_password":"","new_password":"",")"
       R"(password2":"","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}}],"createTime":"2024-01-02T)"
       R"(03:04:05+08:00","modifyTime":"2024-01-03T08:00:00+08:00"})"},
      {"a parent id without the loaded parent sets neither", R"({"id":"d1","parent":"d0"})", R"({"id":"d1"})"},
  });
}

// An empty permission list is stored as the text "[]", unlike on a user, where it stays absent.
// Coming back, the empty list is omitted again, so the shape cannot tell it from a list that was
// never set. User links and createTime are left out of the stored form.
TEST(RoleConvert, RoundTripAndFromStored) {
  CheckRoundTrips<RoleSchema>({
      {"every role field",
       R"({"id":"r1","name":"R","description":"desc","userIds":["u1"],"users":[{"id":"u1"}],)"
       R"("permission":["a","b"],"createTime":"2024-01-02 03:04:05","dashboard":{"id":"db"},"disabled":true,)"
       R"("mainmenu":[{"m":1}]})",
       R"({"id":"r1","name":"R","description":"desc","permission":"[\"a\",\"b\"]","dashboard":"{\"id\":\"d)"
       R"(b\"}","disabled":true,"mainmenu":"[{\"m\":1}]"})",
       R"({"id":"r1","name":"R","description":"desc","permission":["a","b"],"dashboard":{"id":"db"},"disab)"
       R"(led":true,"mainmenu":[{"m":1}]})"},
      {"empty permission list is stored as []", R"({"id":"r1","permission":[]})", R"({"id":"r1","permission":"[]"})",
       R"({"id":"r1"})"},
  });
  // Loaded users are converted in full, so each brings its own empty helper passwords and default
  // expiry setting into the nested output. The time 03:04:05Z becomes 11:04:05+08:00.
  CheckFromStored<RoleSchema, Role>({
      {"users and time", R"({"id":"r1","userIds":["u1"],"users":[{"id":"u1"}],"createTime":"2024-01-02T03:04:05Z"})",
       R"({"id":"r1","userIds":["u1"],"users":[{"id":"u1","old_password":"","new_password":"","password2":)"
       R"("","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}}],"createTime":"2024-01-02T11:04:05+08)"
       R"(:00"})"},
  });
}

// The password is stored but not returned; its repeat in password1 and the project list are not
// stored at all. Privileges become the text "[1,2]" and are decoded to numbers on the way back.
// Unlike for users, the creation time given in the shape is stored, and a status of false is kept
// rather than treated as unset.
TEST(SpmUserConvert, RoundTrip) {
  CheckRoundTrips<SpmUserSchema>({
      {"every spm user field",
       R"({"id":"a1","name":"op","password":"pw","password1":"pw","ak":"AK","sk":"SK","type":2,"industry":"i",)"
       R"("telephone":"t","company":"c","remarks":"r","createTime":"2024-01-02 03:04:05","status":false,)"
       R"("privileges":[1,2],"projects":[{"id":"p1"}]})",
       R"({"id":"a1","name":"op","password":"pw","ak":"AK","sk":"SK","type":2,"industry":"i","telephone":")"
       R"(t","company":"c","remarks":"r","privileges":"[1,2]","createTime":"2024-01-02T03:04:05+08:00","st)"
       R"(atus":false})",
       R"({"id":"a1","name":"op","ak":"AK","sk":"SK","type":2,"industry":"i","telephone":"t","company":"c")"
       R"(,"remarks":"r","createTime":"2024-01-02T03:04:05+08:00","status":false,"privileges":[1,2]})"},
  });
}

// The owner is reduced to its id, so {"id":"a1","name":"op"} comes back as {"id":"a1"}. The url
// and collections of the shape do not reach the entity. When the owner has no id, nothing is
// stored for it, yet the returned shape holds an empty user object instead of leaving the key out.
TEST(ProjectConvert, RoundTrip) {
  CheckRoundTrips<ProjectSchema>({
      {"every project field",
       R"({"id":"p1","name":"P","user":{"id":"a1","name":"op"},"industry":"i","status":true,"remarks":"r",)"
       R"("bgColor":"#fff","projectType":"t","planId":"plan","createTime":"2024-01-02 03:04:05","default":false,)"
       R"("url":"http://x","collections":["c"]})",
       R"({"id":"p1","name":"P","user":"a1","industry":"i","remarks":"r","createTime":"2024-01-02T03:04:05)"
       R"(+08:00","default":false,"status":true,"bgColor":"#fff","projectType":"t","planId":"plan"})",
       R"({"id":"p1","name":"P","user":{"id":"a1"},"industry":"i","status":true,"remarks":"r","bgColor":"#)"
       R"(fff","projectType":"t","planId":"plan","createTime":"2024-01-02T03:04:05+08:00","default":false})"},
      {"an owner without id, and no owner, give an empty owner object", R"({"id":"p1","user":{"name":"op"}})",
       R"({"id":"p1"})", R"({"id":"p1","user":{}})"},
  });
}

// Wording tells the direction of a failure: "userSchema field" comes from building the entity,
// "user field" from reading it back, and the field name that follows is not spelled uniformly.
// Nested records put their own message after the outer one, so a bad role inside a user names the
// user field, the index and then the role field. Rows are built first and run later by
// CheckErrors.
TEST(PeopleConvert, Errors) {
  // Takes the cause from the time parser itself, so time rows can compare the whole message
  // without copying that parser's wording.
  const std::string bad_time = BadTimeCause();
  // Makes a function that damages one stored field of a user, chosen by name. It saves a separate
  // lambda for each of the many fields that hold JSON as text.
  auto bad_user = [](const char* field) {
    // Only the pointer is captured and the inner lambda runs later, so the name must outlive the
    // table. The rows pass string literals, which do.
    return [field](User& e) {
      if (std::string_view(field) == "Custom") {
        // Custom is held as a JSON value, not as text, so it is damaged by giving it the wrong
        // kind. The resulting message is fixed, and its row compares the whole text instead of a
        // prefix.
        e.Custom = json::Value::array();
      } else {
        // Stays null unless the name matches an optional string member, and it is dereferenced
        // after the walk. A new row must therefore use the name exactly as the field descriptor
        // spells it, such as "PageSetting".
        std::optional<std::string>* f = nullptr;
        // Visits the members of e by reference, so the address taken here is still good once the
        // walk is over.
        json::ForEachField(e, [&](const auto& d, auto& m) {
          // The visitor is instantiated for every member type. Without the compile-time test,
          // assigning &m would not compile for booleans, numbers or lists.
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::optional<std::string>>) {
            if (d.name == field) f = &m;
          }
        });
        *f = "x";
      }
    };
  };
  // A trailing true means that the expected text is just the start and that some cause must follow
  // it; without it the whole message has to match. Rows expecting "json: " alone cover fields
  // whose codec error is passed on without a field name, such as settings and the two table layout
  // fields.
  CheckErrors({
      // UserSchema to stored.
      {"user timeoutTimeUse", To<UserSchema>([](auto& s) { s.TimeoutTimeUse = kBadTime; }),
       "userSchema field timeoutTimeUse err, " + bad_time},
      {"user noOpTimeouttime", To<UserSchema>([](auto& s) { s.NoOpTimeouttime = kBadTime; }),
       "userSchema field noOpTimeouttime err, " + bad_time},
      {"user noOpTimeouttimeAdmin", To<UserSchema>([](auto& s) { s.NoOpTimeouttimeAdmin = kBadTime; }),
       "userSchema field noOpTimeouttimeAdmin err, " + bad_time},
      {"user pwdTimeouttime", To<UserSchema>([](auto& s) { s.PwdTimeouttime = kBadTime; }),
       "userSchema field pwdTimeouttime err, " + bad_time},
      {"user errorLoginTimeouttime", To<UserSchema>([](auto& s) { s.ErrorLoginTimeouttime = kBadTime; }),
       "userSchema field ErrorLoginTimeouttime err, " + bad_time},
      {"user errorLoginTimeouttimeAdmin", To<UserSchema>([](auto& s) { s.ErrorLoginTimeouttimeAdmin = kBadTime; }),
       "userSchema field ErrorLoginTimeouttimeAdmin err, " + bad_time},
      {"the first failing field is reported", To<UserSchema>([](auto& s) {
         // Breaks two fields at once. pwdTimeouttime is reported although pageSetting is assigned
         // first, so the order of checks inside ToEntity decides, not the order of assignment
         // here.
         s.PageSetting = BadObject();
         s.PwdTimeouttime = kBadTime;
       }),
       "userSchema field pwdTimeouttime err, " + bad_time},
      {"user pageSetting", To<UserSchema>([](auto& s) { s.PageSetting = BadObject(); }),
       "userSchema field pageSetting err, ", true},
      {"user extra", To<UserSchema>([](auto& s) { s.Extra = BadObject(); }), "userSchema field extra err, ", true},
      {"user dashboard", To<UserSchema>([](auto& s) { s.Dashboard = BadObject(); }), "userSchema field dashboard err, ",
       true},
      {"user startTime", To<UserSchema>([](auto& s) { s.StartTime = BadObject(); }), "userSchema field startTime err, ",
       true},
      {"user mainmenu", To<UserSchema>([](auto& s) { s.Mainmenu = BadList(); }), "userSchema field mainmenu err, ",
       true},
      {"user warningfilter", To<UserSchema>([](auto& s) { s.WarningFilter = BadList(); }),
       "userSchema field warningFilter err, ", true},
      {"user tableDataSetting", To<UserSchema>([](auto& s) {
         // Hides the NaN inside the query of one list element, which shows that a failure deep in
         // the list surfaces under the name of the outer field.
         DataSetting d;
         d.Query = BadObject().value();
         s.TableDataSetting = List<DataSetting>{d};
       }),
       "userSchema field TableDataSetting err, ", true},
      {"user custom", To<UserSchema>([](auto& s) { s.Custom = BadObject(); }), "userSchema field Custom err, ", true},
      {"user settings: the codec's error alone", To<UserSchema>([](auto& s) { s.Settings = BadObject(); }),
       "json: ", true},
      {"user tableFieldsSetting", To<UserSchema>([](auto& s) { s.TableFieldsSetting = BadObject(); }), "json: ", true},
      {"user tableSizeSetting", To<UserSchema>([](auto& s) { s.TableSizeSetting = BadObject(); }), "json: ", true},
      // UserSchema from stored.
      {"user missing", FromNull<UserSchema, User>(), "user is nil"},
      {"user PageSetting", From<UserSchema, User>(bad_user("PageSetting")), "user field pageSetting err, ", true},
      {"user Extra", From<UserSchema, User>(bad_user("Extra")), "user field extra err, ", true},
      {"user Dashboard", From<UserSchema, User>(bad_user("Dashboard")), "user field dashboard err, ", true},
      {"user StartTime", From<UserSchema, User>(bad_user("StartTime")), "user field startTime err, ", true},
      {"user Mainmenu", From<UserSchema, User>(bad_user("Mainmenu")), "user field mainmenu err, ", true},
      {"user Permission", From<UserSchema, User>(bad_user("Permission")), "user field permission err, ", true},
      {"user WarningFilter", From<UserSchema, User>(bad_user("WarningFilter")), "user field warningFilter err, ", true},
      {"user TableSetting", From<UserSchema, User>(bad_user("TableSetting")), "user field TableSetting err, ", true},
      {"user TableDataSetting", From<UserSchema, User>(bad_user("TableDataSetting")),
       "user field TableDataSetting err, ", true},
      {"user Department", From<UserSchema, User>([](auto& e) {
         // Two departments, of which the second is broken: the message must say [1], which shows
         // that the index counts from zero and that the untouched first one converts without
         // error.
         e.Department.resize(2);
         // An object that is opened but not closed, so decoding fails on syntax rather than on
         // type.
         e.Department[1].DataSetting = "{";
       }),
       "user field department index [1] err, dept field dataSetting err, ", true},
      {"user Roles",
       From<UserSchema, User>([](auto& e) { e.Roles.resize(1, With<Role>([](Role& r) { r.Permission = "x"; })); }),
       "user field roles index [0] err, role field permission err, ", true},
      {"user PwdExpireConfig", From<UserSchema, User>(bad_user("PwdExpireConfig")), "user field pwdExpireConfig err, ",
       true},
      {"user Custom that is no object", From<UserSchema, User>(bad_user("Custom")),
       "user field Custom err, json: cannot unmarshal array into value of type map[string]value"},
      {"user Settings", From<UserSchema, User>(bad_user("Settings")), "user field settings err, ", true},
      {"user TableSizeSetting", From<UserSchema, User>(bad_user("TableSizeSetting")),
       "user field TableSizeSetting err, ", true},
      {"user TableFieldsSetting", From<UserSchema, User>(bad_user("TableFieldsSetting")),
       "user field TableFieldsSetting err, ", true},
      // Departments.
      {"dept dataSetting", To<DeptSchema>([](auto& s) {
         // The id of a selected record is a JSON value and can hold a number. Infinity has no JSON
         // form, so writing the list fails.
         DataSetting d;
         d.SelectRecord.push_back({json::Value(std::numeric_limits<double>::infinity()), "r"});
         s.DataSetting = List<DataSetting>{d};
       }),
       "deptSchema field dataSetting err, ", true},
      {"dept missing", FromNull<DeptSchema, Dept>(), "dept is nil"},
      {"dept DataSetting", From<DeptSchema, Dept>([](auto& e) { e.DataSetting = "{}"; }),
       "dept field dataSetting err, ", true},
      {"dept User",
       From<DeptSchema, Dept>([](auto& e) { e.User.resize(1, With<User>([](User& u) { u.Extra = ""; })); }),
       "dept field user index [0] err, user field extra err, ", true},
      // Roles.
      {"role dashboard", To<RoleSchema>([](auto& s) { s.Dashboard = BadObject(); }), "roleSchema field dashboard err, ",
       true},
      {"role mainmenu", To<RoleSchema>([](auto& s) { s.Mainmenu = BadList(); }), "roleSchema field mainmenu err, ",
       true},
      {"role missing", FromNull<RoleSchema, Role>(), "role is nil"},
      {"role Permission", From<RoleSchema, Role>([](auto& e) { e.Permission = "[1]"; }), "role field permission err, ",
       true},
      {"role Dashboard", From<RoleSchema, Role>([](auto& e) { e.Dashboard = "[]"; }), "role field dashboard err, ",
       true},
      {"role User",
       From<RoleSchema, Role>([](auto& e) { e.User.resize(3, With<User>([](User& u) { u.Dashboard = "1"; })); }),
       "role field user index [0] err, user field dashboard err, ", true},
      {"role Mainmenu", From<RoleSchema, Role>([](auto& e) { e.Mainmenu = "{}"; }), "role field mainmenu err, ", true},
      // Operator accounts and projects: the text of a field error is its cause's.
      {"spm user createTime", To<SpmUserSchema>([](auto& s) { s.CreateTime = kBadTime; }), bad_time},
      {"spm user missing", FromNull<SpmUserSchema, SpmUser>(), "用户对象为空"},
      {"spm user Privileges", From<SpmUserSchema, SpmUser>([](auto& e) { e.Privileges = "[\"a\"]"; }), "json: ", true},
      {"project createTime", To<ProjectSchema>([](auto& s) { s.CreateTime = kBadTime; }), bad_time},
      {"project missing", FromNull<ProjectSchema, Project>(), "项目对象为空"},
  });
}

// The platform's error values of operator accounts and projects.
TEST(PeopleConvert, ResponseErrors) {
  // Checks the structured side of errors whose text the previous test compares: status, code,
  // field and cause.
  struct Case {
    const char* name;
    std::function<Error()> run;
    // Field failures of one kind of record share a code, so createTime and privileges of an
    // operator account differ in Field alone. A missing record has a code of its own.
    int64_t code;
    // Empty when the error concerns the whole record; this also selects which check runs at the
    // end of the loop.
    std::string field;
  };
  const std::vector<Case> cases = {
      {"spm user createTime", To<SpmUserSchema>([](auto& s) { s.CreateTime = kBadTime; }), 110080020, "createTime"},
      {"spm user privileges", From<SpmUserSchema, SpmUser>([](auto& e) { e.Privileges = "{"; }), 110080020,
       "privileges"},
      {"spm user missing", FromNull<SpmUserSchema, SpmUser>(), 110080021, ""},
      {"project createTime", To<ProjectSchema>([](auto& s) { s.CreateTime = kBadTime; }), 110050025, "createTime"},
      {"project missing", FromNull<ProjectSchema, Project>(), 110050026, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a named variable so that the error outlives the pointer taken from it on the next
    // line.
    Error err = c.run();
    const auto* re = errors::AsResponse(err);
    // Stops the test if the error is of another kind, since the lines below dereference re.
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->StatusCode, 400);
    EXPECT_EQ(re->Code, c.code);
    EXPECT_EQ(re->Field, c.field);
    // An error about the whole record carries its text in Message. A field error keeps the
    // underlying error instead, and its text is that cause's.
    if (c.field.empty()) {
      EXPECT_EQ(re->Message, err.Text());
    } else {
      EXPECT_TRUE(re->ERR);  // the parse or decode error
    }
  }
}

// Numbers come out in plain decimal digits, never with an exponent: 1e21 is written with all its
// zeros and 1e-7 as 0.0000001. A value with no scalar text gives an empty string rather than an
// error, so callers cannot tell it from an empty input.
TEST(ToString, Scalars) {
  // Stands for any class type that the conversion has no rule for.
  struct Own {
    int v = 1;
  };
  // Has an int underneath, yet must give an empty string and not "1": enums are not treated as
  // integers.
  enum class Level : int { kOne = 1 };
  EXPECT_EQ(toString(int64_t{42}), "42");
  // An 8-bit integer is a character type in C++, so streaming it would print a character; the
  // digits are wanted.
  EXPECT_EQ(toString(int8_t{-8}), "-8");
  // The largest 64-bit value. Passing through a signed type would turn it into -1.
  EXPECT_EQ(toString(uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(toString(uintptr_t{7}), "7");
  EXPECT_EQ(toString(1e21), "1000000000000000000000");
  EXPECT_EQ(toString(2.5), "2.5");
  EXPECT_EQ(toString(1e-7), "0.0000001");
  // The float is widened to double before printing, which exposes the digits of its rounding
  // error.
  EXPECT_EQ(toString(0.1f), "0.10000000149011612");
  EXPECT_EQ(toString(true), "true");
  EXPECT_EQ(toString(std::string("abc")), "abc");
  EXPECT_EQ(toString("lit"), "lit");
  EXPECT_EQ(toString(json::Value()), "");
  // A whole number held as a double loses its fraction part, so an id decoded from JSON as 3.0
  // reads "3".
  EXPECT_EQ(toString(json::Value(3.0)), "3");
  EXPECT_EQ(toString(json::Value(-3)), "-3");
  EXPECT_EQ(toString(json::Value("id7")), "id7");
  EXPECT_EQ(toString(json::Value::array({1})), "");
  EXPECT_EQ(toString(json::Value::object()), "");
  EXPECT_EQ(toString(Own{}), "");
  EXPECT_EQ(toString(Level::kOne), "");
  // The std::any is unwrapped and its content converted; an empty one gives an empty string.
  EXPECT_EQ(toString(std::any(int64_t{5})), "5");
  EXPECT_EQ(toString(std::any()), "");
  EXPECT_EQ(toString(nullptr), "");
}

// Table names are fixed by type and do not depend on the record's content. User and SpmUser both
// map to "user", so the name alone does not identify the type.
TEST(TableName, EveryStoredKind) {
  EXPECT_EQ(TableName(User{}), "user");
  EXPECT_EQ(TableName(SpmUser{}), "user");
  EXPECT_EQ(TableName(Dept{}), "dept");
  EXPECT_EQ(TableName(Role{}), "role");
  EXPECT_EQ(TableName(Project{}), "project");
  EXPECT_EQ(TableName(Catalog{}), "catalog");
  EXPECT_EQ(TableName(Dashboard{}), "dashboard");
  EXPECT_EQ(TableName(Event{}), "event");
  EXPECT_EQ(TableName(EventHandler{}), "event_handler");
  EXPECT_EQ(TableName(Flow{}), "flow");
  EXPECT_EQ(TableName(Log{}), "log");
  EXPECT_EQ(TableName(Report{}), "report");
  EXPECT_EQ(TableName(Site{}), "site");
  EXPECT_EQ(TableName(SystemVariable{}), "system_variable");
  EXPECT_EQ(TableName(Table{}), "table");
  EXPECT_EQ(TableName(Theme{}), "theme");
  EXPECT_EQ(TableName(Warning{}), "warning");
  const Warning w;
  // Passing a const reference checks that qualifiers do not get in the way of finding the name.
  const Warning& ref = w;
  // The name is also usable at compile time, so a wrong value here stops the build instead of
  // failing the run.
  static_assert(kTableName<Warning> == "warning");
  EXPECT_EQ(TableName(ref), "warning");
}

}  // namespace
}  // namespace dms::entitys

// Conversions of flows, audit log entries, alarms and reports.
#include <gtest/gtest.h>

#include <chrono>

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

// Flows read "now" for their end time; a fixed clock keeps the tables stable.
class TraceConvert : public ::testing::Test {
 protected:
  // The pinned instant is midnight on 1 January 2030 in the zone the tables print as +08:00. Every
  // flow end time in this file is placed around it: 2031 lies ahead, 2029-12-31T23:59:59+08:00
  // lies one second behind. Moving this date means checking the expected "invalid" values again,
  // since reading a flow compares its end with this clock.
  void SetUp() override {
    timex::SetNowFunc([] { return timex::Date(2030, 1, 1, 0, 0, 0); });
  }
  // GoogleTest calls this even when an assertion in the test body has failed, so the replaced
  // clock does not leak into later tests of the same binary.
  void TearDown() override { timex::SetNowFunc(nullptr); }
};

// A case holds a name and three JSON texts: the schema as a client sends it, the record it is
// stored as, and the schema read back from that record. The third often differs from the first,
// because times are rewritten and references shrink to ids on the way. Long texts are adjacent raw
// strings that the compiler joins, and the breaks may fall inside a word ("comman" followed by
// "d"), so edit the joined text and not a single piece.
TEST_F(TraceConvert, RoundTrips) {
  // Nested objects and lists of a flow are kept as JSON text, so {"n":1} becomes the string
  // "{\"n\":1}" and is parsed again on the way back. Times keep their clock digits and are printed
  // with +08:00: both "2024-01-02 03:04:05" and "2024-01-02T03:04:05Z" give 03:04:05+08:00. The
  // second case sets the rule for empty objects: empty settings are not stored at all, while an
  // empty flow is stored as "{}" and then left out when read back.
  CheckRoundTrips<FlowSchema>({
      {"every flow field",
       R"({"id":"f1","name":"F","flow":{"n":1},"settings":{"table":{"id":"t1"}},"type":"command","disable":false,)"
       R"("isDelete":false,"invalid":false,"createTime":"2024-01-02 03:04:05","modifyTime":"2024-01-02T03:04:05Z",)"
       R"("startTime":"2029-01-01 00:00:00","endTime":"2031-01-01 00:00:00+08:00","extra":{"e":1},)"
       R"("publishFlow":[{"p":1}],"status":"published"})",
       R"({"id":"f1","name":"F","flow":"{\"n\":1}","settings":"{\"table\":{\"id\":\"t1\"}}","type":"comman)"
       R"(d","disable":false,"isDelete":false,"invalid":false,"createTime":"2024-01-02T03:04:05+08:00","mo)"
       R"(difyTime":"2024-01-02T03:04:05+08:00","startTime":"2029-01-01T00:00:00+08:00","endTime":"2031-01)"
       R"(-01T00:00:00+08:00","extra":"{\"e\":1}","publishFlow":"[{\"p\":1}]","status":"published"})",
       R"({"id":"f1","name":"F","flow":{"n":1},"settings":{"table":{"id":"t1"}},"type":"command","disable")"
       R"(:false,"isDelete":false,"invalid":false,"createTime":"2024-01-02T03:04:05+08:00","modifyTime":"2)"
       R"(024-01-02T03:04:05+08:00","startTime":"2029-01-01T00:00:00+08:00","endTime":"2031-01-01T00:00:00)"
       R"(+08:00","extra":{"e":1},"publishFlow":[{"p":1}],"status":"published"})"},
      {"empty settings stay absent, an empty flow is stored as {}", R"({"id":"f1","flow":{},"settings":{}})",
       R"({"id":"f1","flow":"{}"})", R"({"id":"f1"})"},
  });
  // Log times are read as UTC and printed in +08:00, so 03:04:05 turns into 11:04:05, unlike the
  // times of the other kinds. Records such as table or flow are reduced to an id. When only ids
  // are present, user and userops come back as stubs holding that id, and the other references
  // disappear. The values data and oldData stay JSON objects in the record, whereas ext, extra,
  // signatures, authorizers and dataSetting become text. A dataSetting with empty defaults is
  // returned even when none was stored.
  CheckRoundTrips<LogSchema>({
      {"what this service writes",
       R"({"remoteAddr":"10.0.0.1","time":"2024-01-02 03:04:05","type":"发送指令","message":"发送数据点",)"
       R"("table":{"id":"t1"},"user":{"id":"u1"},"tableData":{"id":"r1"},"data":{"name":"open","params":{}},)"
       R"("signatures":[{"user":"u2"}],"authorizers":["u3"]})",
       R"({"remoteAddr":"10.0.0.1","time":"2024-01-02T11:04:05+08:00","message":"发送数据点","data":{"name":"op)"
       R"(en","params":{}},"userID":"u1","tableID":"t1","tableDataID":"r1","type":"发送指令","signatures":"[{\)"
       R"("user\":\"u2\"}]","authorizers":"[\"u3\"]"})",
       R"({"remoteAddr":"10.0.0.1","time":"2024-01-02T11:04:05+08:00","message":"发送数据点","data":{"name":"op)"
       R"(en","params":{}},"user":{"id":"u1","old_password":"","new_password":"","password2":""},"dataSett)"
       R"(ing":{"table":{"id":"","title":""},"selectType":"","selectRecord":[],"query":null},"type":"发送指令")"
       R"(,"signatures":[{"user":"u2"}],"authorizers":["u3"]})"},
      {"every other log field",
       R"({"id":"l1","oldData":{"o":1},"userops":{"id":"u2"},"tableDatas":[{"id":"r1"},{"id":2},{"name":"x"},)"
       R"({"id":null}],"dataSetting":{"table":{"id":"t1","title":"T"},"selectType":"s","selectRecord":[],)"
       R"("query":{}},"flow":{"id":"f1"},"role":{"id":"ro1"},"confirmUser":{"id":"u3"},"warning":{"id":"w1"},)"
       R"("dashboard":{"id":"d1"},"event":{"id":"e1"},"eventHandler":{"id":"h1"},"report":{"id":"rp1"},)"
       R"("systemVariable":{"id":"v1"},"diff":"d","needPermission":"p","extName":"x","userName":"un",)"
       R"("departmentIds":["d1"],"department":[{"id":"d1","name":"D"}],"ext":{"x":1},"extra":{"y":2}})",
       R"({"id":"l1","oldData":{"o":1},"useropsID":"u2","tableDatas":"[\"r1\",\"2\"]","dataSetting":"{\"ta)"
       R"(ble\":{\"id\":\"t1\",\"title\":\"T\"},\"selectType\":\"s\",\"selectRecord\":[],\"query\":{}}","f)"
       R"(lowID":"f1","roleID":"ro1","confirmUserID":"u3","warningID":"w1","dashboardID":"d1","eventID":"e)"
       R"(1","eventHandlerID":"h1","reportID":"rp1","systemVariableID":"v1","departmentIds":["d1"],"depart)"
       R"(ment":[{"id":"d1","name":"D"}],"ext":"{\"x\":1}","extName":"x","userName":"un","diff":"d","needP)"
       R"(ermission":"p","extra":"{\"y\":2}"})",
       R"({"id":"l1","oldData":{"o":1},"userops":{"id":"u2","old_password":"","new_password":"","password2)"
       R"(":""},"tableDatas":[{"id":"r1"},{"id":"2"}],"dataSetting":{"table":{"id":"t1","title":"T"},"sele)"
       R"(ctType":"s","selectRecord":[],"query":{}},"diff":"d","needPermission":"p","extName":"x","userNam)"
       R"(e":"un","departmentIds":["d1"],"department":[{"id":"d1","name":"D"}],"ext":{"x":1},"extra":{"y":)"
       R"(2}})"},
      {"a time with an offset is still read in UTC", R"({"time":"2024-01-02T03:04:05+08:00","extra":{}})",
       R"({"time":"2024-01-02T11:04:05+08:00"})",
       R"({"time":"2024-01-02T11:04:05+08:00","dataSetting":{"table":{"id":"","title":""},"selectType":"",)"
       R"("selectRecord":[],"query":null}})"},
  });
  // A list of types is packed into one text, "[\"hot\",\"loud\"]", and unpacked on reading; a
  // plain text such as "hot,loud" passes through both ways without being split at the comma. The
  // expected record has no time, department or departmentIds although the request sends them.
  // Unlike a log entry, an alarm gives no user stub back for a bare id: handleUserID and
  // confirmUserID are stored, yet handleUser and confirmUser are absent from the third text.
  CheckRoundTrips<WarningSchema>({
      {"every alarm field",
       R"({"id":"w1","level":"high","uid":"A-1","type":["hot","loud"],"status":"new","processed":"no",)"
       R"("desc":"d","remark":"r","audio":"a","interval":5,"ruleid":"rule","table":{"id":"t1"},)"
       R"("tableData":{"id":"r1"},"fields":[{"f":1}],"departmentIds":["d1"],"department":[{"id":"d1"}],)"
       R"("recoveryFields":[{"f":0}],"time":"2024-01-02 03:04:05","recoveryTime":"2024-01-02 03:04:06",)"
       R"("confirmTime":"2024-01-02 03:04:07","handleTime":"2024-01-02 03:04:08","other":{"o":1},)"
       R"("warnTag":{"tag":"t"},"timesOfPlay":{"n":3},"handle":true,"alert":false,"handleUser":{"id":"u1"},)"
       R"("confirmUser":{"id":"u2"}})",
       R"({"id":"w1","level":"high","uid":"A-1","type":"[\"hot\",\"loud\"]","status":"new","processed":"no)"
       R"(","desc":"d","audio":"a","interval":5,"ruleid":"rule","remark":"r","tableID":"t1","tableDataID":)"
       R"("r1","fields":"[{\"f\":1}]","recoveryFields":"[{\"f\":0}]","recoveryTime":"2024-01-02T03:04:06+0)"
       R"(8:00","confirmTime":"2024-01-02T03:04:07+08:00","handleTime":"2024-01-02T03:04:08+08:00","other")"
       R"(:"{\"o\":1}","warnTag":"{\"tag\":\"t\"}","timesOfPlay":"{\"n\":3}","handle":true,"alert":false,")"
       R"(handleUserID":"u1","confirmUserID":"u2"})",
       R"({"id":"w1","level":"high","uid":"A-1","type":["hot","loud"],"status":"new","processed":"no","des)"
       R"(c":"d","remark":"r","audio":"a","interval":5,"ruleid":"rule","fields":[{"f":1}],"recoveryFields")"
       R"(:[{"f":0}],"recoveryTime":"2024-01-02T03:04:06+08:00","confirmTime":"2024-01-02T03:04:07+08:00",)"
       R"("handleTime":"2024-01-02T03:04:08+08:00","other":{"o":1},"warnTag":{"tag":"t"},"timesOfPlay":{"n)"
       R"(":3},"handle":true,"alert":false})"},
      {"a single type is stored unchanged", R"({"id":"w1","type":"hot,loud"})", R"({"id":"w1","type":"hot,loud"})",
       R"({"id":"w1","type":"hot,loud"})"},
  });
  // The start time of a report is free text: "08:00" goes through unchanged, while createTime,
  // modifyTime, printTime and exportTime are parsed and printed with +08:00. The catalog, table
  // and user references are stored as ids and do not return from ids alone. The second case shows
  // which fields ignore the rule that empty values are left out: name and startTime appear as ""
  // even if the record never had them.
  CheckRoundTrips<ReportSchema>({
      {"every report field",
       R"({"id":"rp1","name":"R","type":"sum","reportType":"day","catalog":{"id":"c1"},"tableData":{"id":"r1"},)"
       R"("tableInfo":{"id":"t1"},"focus":true,"interval":"day","interval_num":2,"canEdit":"yes",)"
       R"("startTime":"08:00","createTime":"2024-01-02 03:04:05","table":{"t":1},"creator":{"id":"u1"},)"
       R"("modifyUser":{"id":"u2"},"exportUser":{"id":"u3"},"printUser":{"id":"u4"},)"
       R"("modifyTime":"2024-01-02 03:04:06","printTime":"2024-01-02 03:04:07","exportTime":"2024-01-02 03:04:08",)"
       R"("dataList":[{"v":1}]})",
       R"({"id":"rp1","name":"R","interval":"day","interval_num":2,"type":"sum","reportType":"day","canEdi)"
       R"(t":"yes","startTime":"08:00","createTime":"2024-01-02T03:04:05+08:00","catalogID":"c1","tableInf)"
       R"(oID":"t1","tableDataID":"r1","table":"{\"t\":1}","creatorID":"u1","modifyUserID":"u2","exportUse)"
       R"(rID":"u3","printUserID":"u4","modifyTime":"2024-01-02T03:04:06+08:00","printTime":"2024-01-02T03)"
       R"(:04:07+08:00","exportTime":"2024-01-02T03:04:08+08:00","dataList":"[{\"v\":1}]"})",
       R"({"id":"rp1","name":"R","type":"sum","reportType":"day","interval":"day","interval_num":2,"canEdi)"
       R"(t":"yes","startTime":"08:00","createTime":"2024-01-02T03:04:05+08:00","table":{"t":1},"modifyTim)"
       R"(e":"2024-01-02T03:04:06+08:00","printTime":"2024-01-02T03:04:07+08:00","exportTime":"2024-01-02T)"
       R"(03:04:08+08:00","dataList":[{"v":1}]})"},
      {"name and start time are always read back", R"({"id":"rp1"})", R"({"id":"rp1"})",
       R"({"id":"rp1","name":"","startTime":""})"},
  });
}

// These cases start from the record, with a name, the stored JSON and the schema expected from it.
// They reach what a round trip cannot: related records that were loaded together with the row, and
// column contents that the conversion to a record does not produce, such as a list mixing ids and
// objects.
TEST_F(TraceConvert, FromStored) {
  // The stored flag is false in both cases, so a true in the result can only come from comparing
  // endTime with the pinned clock. 23:59:59 is one second before it and turns the flag on.
  // 00:00:00.5 is half a second after it and leaves the flag off; its fraction is dropped when the
  // time is printed, so the output shows 00:00:00.
  CheckFromStored<FlowSchema, Flow>({
      {"an end one second ago lapses the flow", R"({"id":"f1","invalid":false,"endTime":"2029-12-31T23:59:59+08:00"})",
       R"({"id":"f1","invalid":true,"endTime":"2029-12-31T23:59:59+08:00"})"},
      {"an end within the current second does not",
       R"({"id":"f1","invalid":false,"endTime":"2030-01-01T00:00:00.5+08:00"})",
       R"({"id":"f1","invalid":false,"endTime":"2030-01-01T00:00:00+08:00"})"},
  });
  // The first case has bare ids and the second has loaded records, and the user objects tell the
  // two paths apart: one converted from a loaded record carries pwdExpireConfig, a stub made from
  // an id does not. Loaded records go through the conversion of their own kind, which is why the
  // alarm's type text "[\"a\"]" becomes a list and the report gains an empty name and startTime.
  // In tableDatas a bare "r1" is wrapped as {"id":"r1"}, next to an entry that already is an
  // object.
  CheckFromStored<LogSchema, Log>({
      {"ids without loaded records: only the users come back",
       R"({"id":"l1","userID":"u1","useropsID":"u2","flowID":"f1","tableID":"t1","type":"t"})",
       R"({"id":"l1","user":{"id":"u1","old_password":"","new_password":"","password2":""},"userops":{"id")"
       R"(:"u2","old_password":"","new_password":"","password2":""},"dataSetting":{"table":{"id":"","title)"
       R"(":""},"selectType":"","selectRecord":[],"query":null},"type":"t"})"},
      {"loaded log records",
       R"({"id":"l1","user":{"id":"u1","name":"U"},"flow":{"id":"f1"},"role":{"id":"ro1"},)"
       R"("confirmUser":{"id":"u3"},"warning":{"id":"w1","type":"[\"a\"]"},"dashboard":{"id":"d1"},)"
       R"("table":{"id":"t1"},"event":{"id":"e1"},"eventHandler":{"id":"h1"},"report":{"id":"rp1"},)"
       R"("systemVariable":{"id":"v1"},"tableData":{"id":"r1"},"tableDatas":"[\"r1\",{\"id\":\"r2\"}]"})",
       R"({"id":"l1","table":{"id":"t1"},"user":{"id":"u1","name":"U","old_password":"","new_password":"",)"
       R"("password2":"","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}},"tableData":{"id":"r1"},")"
       R"(tableDatas":[{"id":"r1"},{"id":"r2"}],"dataSetting":{"table":{"id":"","title":""},"selectType":")"
       R"(","selectRecord":[],"query":null},"flow":{"id":"f1"},"role":{"id":"ro1"},"confirmUser":{"id":"u3)"
       R"(","old_password":"","new_password":"","password2":"","pwdExpireConfig":{"hasPwdExpire":false,"pw)"
       R"(dExpire":0}},"warning":{"id":"w1","type":["a"]},"dashboard":{"id":"d1"},"event":{"id":"e1"},"eve)"
       R"(ntHandler":{"id":"h1"},"report":{"id":"rp1","name":"","startTime":""},"systemVariable":{"id":"v1)"
       R"("}})"},
  });
  // The related row sits in the record as JSON text here, "{\"id\":\"r1\"}", and is parsed into an
  // object, whereas the log case above holds it as an object already. Both users come back in full
  // because their records are loaded, in contrast to the round trip, where ids alone gave nothing.
  CheckFromStored<WarningSchema, Warning>({
      {"loaded alarm records",
       R"({"id":"w1","table":{"id":"t1"},"tableData":"{\"id\":\"r1\"}",)"
       R"("confirmUser":{"id":"u1"},"handleUser":{"id":"u2"}})",
       R"({"id":"w1","table":{"id":"t1"},"tableData":{"id":"r1"},"handleUser":{"id":"u2","old_password":"")"
       R"(,"new_password":"","password2":"","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}},"confi)"
       R"(rmUser":{"id":"u1","old_password":"","new_password":"","password2":"","pwdExpireConfig":{"hasPwd)"
       R"(Expire":false,"pwdExpire":0}}})"},
  });
  // The four user references take the same nested conversion, so each shows the same empty
  // password fields and default pwdExpireConfig around its own id. A default added to the user
  // schema therefore changes four places in this expected text, and the log and alarm texts above
  // as well.
  CheckFromStored<ReportSchema, Report>({
      {"loaded report records",
       R"({"id":"rp1","catalog":{"id":"c1"},"tableInfo":{"id":"t1"},"tableData":"{\"id\":\"r1\"}",)"
       R"("creator":{"id":"u1"},"modifyUser":{"id":"u2"},"exportUser":{"id":"u3"},"printUser":{"id":"u4"}})",
       R"({"id":"rp1","name":"","catalog":{"id":"c1"},"tableData":{"id":"r1"},"tableInfo":{"id":"t1"},"sta)"
       R"(rtTime":"","creator":{"id":"u1","old_password":"","new_password":"","password2":"","pwdExpireCon)"
       R"(fig":{"hasPwdExpire":false,"pwdExpire":0}},"modifyUser":{"id":"u2","old_password":"","new_passwo)"
       R"(rd":"","password2":"","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}},"exportUser":{"id")"
       R"(:"u3","old_password":"","new_password":"","password2":"","pwdExpireConfig":{"hasPwdExpire":false)"
       R"(,"pwdExpire":0}},"printUser":{"id":"u4","old_password":"","new_password":"","password2":"","pwdE)"
       R"(xpireConfig":{"hasPwdExpire":false,"pwdExpire":0}}})"},
  });
}

// A row names the case, builds the failing call and gives the expected message. To rows spoil a
// schema before it is stored, From rows spoil a record before it is read, and FromNull rows pass
// no record. Rows ending in true give just the leading part of the message, up to a field label,
// because the parser or serializer adds its own wording after it; the other rows spell out the
// whole text.
TEST_F(TraceConvert, Errors) {
  // The cause is obtained at run time and joined to the field labels, so these rows check that the
  // parse error is passed on in full without copying its wording here.
  const std::string bad_time = BadTimeCause();
  // Log times are parsed in UTC and not in local time, so their error is produced separately, with
  // the same bad text and the layout derived from it. The row using it expects no field label in
  // front, unlike the other time rows.
  const std::string bad_utc_time =
      timex::ConvertStringToTime(timex::FormatTimeFormat(kBadTime), kBadTime, timex::Location::UTC()).err.Text();
  // An empty text is not the same as an absent one: it is handed to the JSON parser and rejected,
  // which makes the user's extra field fail. Being a lambda, it builds a fresh user for each row
  // that needs one.
  auto bad_user = [] { return With<User>([](User& u) { u.Extra = ""; }); };
  // Nested failures are reported from the outside in, each level adding its own label. A log entry
  // with a bad user thus starts with "log field user err, user field extra err, ", followed by the
  // parser's cause.
  const std::string user_cause = "user field extra err, ";
  // On the reading side three kinds of bad text appear: an empty string, text that is not JSON
  // ("x"), and valid JSON of the wrong shape, such as "[]" where an object is expected, "{}" where
  // a list is expected or "[1]" where texts are expected. On the writing side the values are ones
  // that must fail to serialize, such as infinity or NaN. Labels are compared letter for letter
  // and their case varies between fields ("UserOps", "Role", "TableDatas"), so copy them from the
  // conversion when adding a row.
  CheckErrors({
      // Flows.
      {"flow flow", To<FlowSchema>([](auto& s) { s.Flow = BadObject(); }), "flowSchema field flow err, ", true},
      {"flow settings", To<FlowSchema>([](auto& s) { s.Settings = BadObject(); }), "flowSchema field settings err, ",
       true},
      {"flow createTime", To<FlowSchema>([](auto& s) { s.CreateTime = kBadTime; }),
       "flowSchema field createTime err, " + bad_time},
      {"flow modifyTime", To<FlowSchema>([](auto& s) { s.ModifyTime = kBadTime; }),
       "flowSchema field modifyTime err, " + bad_time},
      {"flow startTime", To<FlowSchema>([](auto& s) { s.StartTime = kBadTime; }),
       "flowSchema field startTime err, " + bad_time},
      {"flow endTime", To<FlowSchema>([](auto& s) { s.EndTime = "2024-01-02 3:04"; }),
       "flowSchema field endTime err, " + timex::ParseLocalTime("2024-01-02 3:04").err.Text()},
      {"flow extra", To<FlowSchema>([](auto& s) { s.Extra = BadObject(); }), "flowSchema field extra err, ", true},
      {"flow publishFlow", To<FlowSchema>([](auto& s) { s.PublishFlow = BadList(); }),
       "flowSchema field publishFlow err, ", true},
      {"flow missing", FromNull<FlowSchema, Flow>(), "flow is nil"},
      {"flow flow text", From<FlowSchema, Flow>([](auto& e) { e.Flow = "x"; }), "flow field flow err, ", true},
      {"flow settings text", From<FlowSchema, Flow>([](auto& e) { e.Settings = ""; }), "flow field settings err, ",
       true},
      {"flow extra text", From<FlowSchema, Flow>([](auto& e) { e.Extra = "[]"; }), "flow field extra err, ", true},
      {"flow publishFlow text", From<FlowSchema, Flow>([](auto& e) { e.PublishFlow = "{}"; }),
       "flow field publishFlow err, ", true},
      // Log entries.
      {"log time: the parse error alone", To<LogSchema>([](auto& s) { s.Time = kBadTime; }), bad_utc_time},
      {"log data", To<LogSchema>([](auto& s) { s.Data = BadObject(); }), "logSchema field data err, ", true},
      {"log oldData", To<LogSchema>([](auto& s) { s.OldData = BadObject(); }), "logSchema field oldData err, ", true},
      {"log extra", To<LogSchema>([](auto& s) { s.Extra = BadObject(); }), "logSchema field extra err, ", true},
      {"log signatures",
       To<LogSchema>([](auto& s) { s.Signature = json::Value(std::numeric_limits<double>::infinity()); }),
       "logSchema field signature err, ", true},
      {"log ext", To<LogSchema>([](auto& s) { s.Ext = BadObject(); }), "logSchema field ext err, ", true},
      {"log department", To<LogSchema>([](auto& s) {
         // Two departments with only the second one spoiled prove two things: an empty department
         // converts without error, and the index in the message counts from zero, giving [1].
         s.Department.resize(2);
         // The fault lies in the query of a setting inside the department's list. The message
         // names the department's index and the dataSetting field, but the expected prefix ends
         // before any detail of the inner setting.
         s.Department[1].DataSetting =
             List<DataSetting>{With<DataSetting>([](DataSetting& d) { d.Query = BadObject().value(); })};
       }),
       "logSchema field department index [1] err, deptSchema field dataSetting err, ", true},
      {"log dataSetting", To<LogSchema>([](auto& s) {
         // The same unserializable query placed in the entry's own dataSetting must be reported
         // without a department label, which keeps the two sources distinguishable.
         s.DataSetting = With<DataSetting>([](DataSetting& d) { d.Query = BadObject().value(); });
       }),
       "logSchema field dataSetting err, ", true},
      {"log missing", FromNull<LogSchema, Log>(), "log is nil"},
      {"log data column", From<LogSchema, Log>([](auto& e) { e.Data = json::Value::array(); }), "log field data err, ",
       true},
      {"log oldData column", From<LogSchema, Log>([](auto& e) { e.OldData = "text"; }), "log field oldData err, ",
       true},
      {"log extra text", From<LogSchema, Log>([](auto& e) { e.Extra = "x"; }), "log field extra err, ", true},
      {"log signature text", From<LogSchema, Log>([](auto& e) { e.Signature = "{"; }), "log field signature err, ",
       true},
      {"log user", From<LogSchema, Log>([&](auto& e) { e.User = bad_user(); }), "log field user err, " + user_cause,
       true},
      {"log userops", From<LogSchema, Log>([&](auto& e) { e.UserOps = bad_user(); }),
       "log field UserOps err, " + user_cause, true},
      {"log flow", From<LogSchema, Log>([](auto& e) { e.Flow = With<Flow>([](Flow& f) { f.Flow = ""; }); }),
       "log field flow err, flow field flow err, ", true},
      {"log role", From<LogSchema, Log>([](auto& e) { e.Role = With<Role>([](Role& r) { r.Mainmenu = ""; }); }),
       "log field Role err, role field mainmenu err, ", true},
      {"log ext text", From<LogSchema, Log>([](auto& e) { e.Ext = "[]"; }), "log field ext err, ", true},
      {"log confirmUser", From<LogSchema, Log>([&](auto& e) { e.ConfirmUser = bad_user(); }),
       "log field confirmUser err, " + user_cause, true},
      {"log warning",
       From<LogSchema, Log>([](auto& e) { e.Warning = With<Warning>([](Warning& w) { w.Other = ""; }); }),
       "log field warning err, warning field other err, ", true},
      {"log dashboard",
       From<LogSchema, Log>([](auto& e) { e.Dashboard = With<Dashboard>([](Dashboard& d) { d.Settings = ""; }); }),
       "log field dashboard err, dashboard field Settings err, ", true},
      {"log table", From<LogSchema, Log>([](auto& e) { e.Table = With<Table>([](Table& t) { t.Draft = ""; }); }),
       "log field table err, table field Draft err, ", true},
      {"log event", From<LogSchema, Log>([](auto& e) { e.Event = With<Event>([](Event& v) { v.Settings = ""; }); }),
       "log field event err, event field settings err, ", true},
      {"log eventHandler", From<LogSchema, Log>([](auto& e) {
         // The handler itself is present and only its settings text is empty, so the error must
         // arise in the nested conversion and carry both labels.
         e.EventHandler = With<EventHandler>([](EventHandler& h) { h.Settings = ""; });
       }),
       "log field eventHandler err, eventHandler field settings err, ", true},
      {"log report", From<LogSchema, Log>([](auto& e) { e.Report = With<Report>([](Report& r) { r.Table = ""; }); }),
       "log field report err, report field table err, ", true},
      {"log systemVariable", From<LogSchema, Log>([](auto& e) {
         // This is the deepest chain in the table: log entry, system variable, catalog, user.
         // Every level has to pass the inner error up with its own label, or the expected prefix
         // breaks off.
         e.SystemVariable = With<SystemVariable>([](SystemVariable& v) {
           // The user is built in place because the enclosing lambdas capture nothing, so bad_user
           // is out of reach here.
           v.Catalog = With<Catalog>([](Catalog& c) { c.User = With<User>([](User& u) { u.Extra = ""; }); });
         });
       }),
       "log field SystemVariable err, systemVariable field catalog err, catalog field user err, ", true},
      {"log department entry", From<LogSchema, Log>([](auto& e) {
         // In a record the department's dataSetting is text, while in the schema case it is a list
         // of objects. One entry is enough here, and it is reported as index [0].
         e.Department.resize(1);
         e.Department[0].DataSetting = "";
       }),
       "log field department index [0] err, dept field dataSetting err, ", true},
      {"log tableDatas text", From<LogSchema, Log>([](auto& e) { e.TableDatas = "{}"; }), "log field TableDatas err, ",
       true},
      {"log dataSetting text", From<LogSchema, Log>([](auto& e) { e.DataSetting = "[]"; }),
       "log field dataSetting err, ", true},
      {"log authorizers text", From<LogSchema, Log>([](auto& e) { e.Authorizers = "[1]"; }),
       "log field Authorizers err, ", true},
      // Alarms.
      {"alarm type", To<WarningSchema>([](auto& s) { s.Type = json::Value::array({std::nan("")}); }),
       "序列化报警类型失败:", true},
      {"alarm recoveryTime", To<WarningSchema>([](auto& s) { s.RecoveryTime = kBadTime; }),
       "warningSchema field recoveryTime err, " + bad_time},
      {"alarm confirmTime", To<WarningSchema>([](auto& s) { s.ConfirmTime = kBadTime; }),
       "warningSchema field confirmTime err, " + bad_time},
      {"alarm handleTime", To<WarningSchema>([](auto& s) { s.HandleTime = kBadTime; }),
       "warningSchema field handleTime err, " + bad_time},
      {"alarm other", To<WarningSchema>([](auto& s) { s.Other = BadObject(); }), "warningSchema field other err, ",
       true},
      {"alarm warnTag", To<WarningSchema>([](auto& s) { s.WarnTag = BadObject(); }),
       "warningSchema field warnTag err, ", true},
      {"alarm timesOfPlay", To<WarningSchema>([](auto& s) { s.TimesOfPlay = BadObject(); }),
       "warningSchema field timesOfPlay err, ", true},
      {"alarm fields", To<WarningSchema>([](auto& s) { s.FieldData = BadList(); }), "warningSchema field fields err, ",
       true},
      {"alarm recoveryFields", To<WarningSchema>([](auto& s) { s.RecoveryFields = BadList(); }),
       "warningSchema field recoveryFields err, ", true},
      {"alarm missing", FromNull<WarningSchema, Warning>(), "warning is nil"},
      {"alarm type list that is no list of texts", From<WarningSchema, Warning>([](auto& e) { e.Type = "[1,2]"; }),
       "解序列化报警类型失败:", true},
      {"alarm department", From<WarningSchema, Warning>([](auto& e) {
         // Departments are converted when an alarm is read, so a broken one fails the whole alarm.
         // The label has the same form as for log entries, with "warning" in front.
         e.Department.resize(1);
         e.Department[0].DataSetting = "x";
       }),
       "warning field department index [0] err, dept field dataSetting err, ", true},
      {"alarm other text", From<WarningSchema, Warning>([](auto& e) { e.Other = "x"; }), "warning field other err, ",
       true},
      {"alarm warnTag text", From<WarningSchema, Warning>([](auto& e) { e.WarnTag = "x"; }),
       "warning field warnTag err, ", true},
      {"alarm timesOfPlay text", From<WarningSchema, Warning>([](auto& e) { e.TimesOfPlay = "x"; }),
       "warning field timesOfPlay err, ", true},
      {"alarm fields text", From<WarningSchema, Warning>([](auto& e) { e.FieldData = "x"; }),
       "warning field fields err, ", true},
      {"alarm recoveryFields text", From<WarningSchema, Warning>([](auto& e) { e.RecoveryFields = "x"; }),
       "warning field recoveryFields err, ", true},
      {"alarm table",
       From<WarningSchema, Warning>([](auto& e) { e.Table = With<Table>([](Table& t) { t.Schema = ""; }); }),
       "warning field table err, table field schema err, ", true},
      {"alarm tableData text", From<WarningSchema, Warning>([](auto& e) { e.TableData = "x"; }),
       "warning field tableData err, ", true},
      {"alarm confirmUser", From<WarningSchema, Warning>([&](auto& e) { e.ConfirmUser = bad_user(); }),
       "warning field confirmUser err, " + user_cause, true},
      {"alarm handleUser", From<WarningSchema, Warning>([&](auto& e) { e.HandleUser = bad_user(); }),
       "warning field handleUser err, " + user_cause, true},
      // Reports.
      {"report modifyTime", To<ReportSchema>([](auto& s) { s.ModifyTime = kBadTime; }),
       "reportSchema field modifyTime err, " + bad_time},
      {"report exportTime", To<ReportSchema>([](auto& s) { s.ExportTime = kBadTime; }),
       "reportSchema field exportTime err, " + bad_time},
      {"report printTime", To<ReportSchema>([](auto& s) { s.PrintTime = kBadTime; }),
       "reportSchema field printTime err, " + bad_time},
      {"report table", To<ReportSchema>([](auto& s) { s.Table = BadObject(); }), "reportSchema field table err, ",
       true},
      {"report createTime", To<ReportSchema>([](auto& s) { s.CreateTime = kBadTime; }),
       "reportSchema field createTime err, " + bad_time},
      {"report dataList", To<ReportSchema>([](auto& s) { s.DataList = BadList(); }),
       "reportSchema field DataList err, ", true},
      {"report missing", FromNull<ReportSchema, Report>(), "report is nil"},
      {"report creator", From<ReportSchema, Report>([&](auto& e) { e.Creator = bad_user(); }),
       "report field creator err, " + user_cause, true},
      {"report modifyUser", From<ReportSchema, Report>([&](auto& e) { e.ModifyUser = bad_user(); }),
       "report field modifyUser err, " + user_cause, true},
      {"report exportUser", From<ReportSchema, Report>([&](auto& e) { e.ExportUser = bad_user(); }),
       "report field exportUser err, " + user_cause, true},
      {"report printUser", From<ReportSchema, Report>([&](auto& e) { e.PrintUser = bad_user(); }),
       "report field printUser err, " + user_cause, true},
      {"report catalog", From<ReportSchema, Report>([&](auto& e) {
         // Both lambdas capture by reference so that the inner one can call bad_user. The
         // catalog's label comes between the report's label and the user's.
         e.Catalog = With<Catalog>([&](Catalog& c) { c.User = bad_user(); });
       }),
       "report field catalog err, catalog field user err, " + user_cause, true},
      {"report tableInfo",
       From<ReportSchema, Report>([](auto& e) { e.TableInfo = With<Table>([](Table& t) { t.Permission = ""; }); }),
       "report field tableInfo err, table field permission err, ", true},
      {"report tableData text", From<ReportSchema, Report>([](auto& e) { e.TableData = "x"; }),
       "report field tableData err, ", true},
      {"report table text", From<ReportSchema, Report>([](auto& e) { e.Table = "x"; }), "report field table err, ",
       true},
      {"report dataList text", From<ReportSchema, Report>([](auto& e) { e.DataList = "x"; }),
       "report field DataList err, ", true},
  });
}

}  // namespace
}  // namespace dms::entitys

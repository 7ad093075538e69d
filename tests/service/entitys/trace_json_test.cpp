// Flows, audit log entries, alarms and reports through the JSON codec.
#include <gtest/gtest.h>

#include "service/entitys/flow.h"
#include "service/entitys/log.h"
#include "service/entitys/report.h"
#include "service/entitys/warning.h"
#include "tests/service/entitys/round_trip.h"

namespace dms::entitys {
namespace {

using testing::CheckRoundTrips;

// Each case gives a name, the JSON that is read and the JSON expected back. The expected text has
// its own key order: here type is read before settings but written after it, and inside the
// settings document table and event come back sorted as event, table.
TEST(FlowJson, KeyRules) {
  // Emptiness decides what is dropped here, not falsehood: empty objects and an empty publishFlow
  // list vanish, while disable is written although it is false.
  CheckRoundTrips<FlowSchema>({
      {"empty", "{}", "{}"},
      {"empty documents are left out", R"({"flow":{},"settings":{},"extra":{},"publishFlow":[]})", "{}"},
      {"trigger settings",
       R"({"id":"f1","type":"driverEvent","status":"published","disable":false,)"
       R"("settings":{"table":{"id":"t1"},"event":{"id":"e1"}},"endTime":"2030-01-01 00:00:00"})",
       R"({"id":"f1","settings":{"event":{"id":"e1"},"table":{"id":"t1"}},"type":"driverEvent","disable":false,)"
       R"("endTime":"2030-01-01 00:00:00","status":"published"})"},
  });
  // The stored form holds flow and settings as plain texts. The flow value is thus a string of two
  // characters rather than an empty object, and both it and an empty settings text are written
  // back, where FlowSchema drops empty documents.
  CheckRoundTrips<Flow>({
      {"empty", "{}", "{}"},
      {"stored documents are texts", R"({"flow":"{}","settings":"","isDelete":false})",
       R"({"flow":"{}","settings":"","isDelete":false})"},
  });
}

TEST(LogJson, KeyRules) {
  // Signatures take any JSON value, so only null counts as absent: false and an empty text both
  // come back. The lists and documents follow the other rule and disappear once empty, as the case
  // with tableDatas and authorizers shows.
  CheckRoundTrips<LogSchema>({
      {"empty", "{}", "{}"},
      {"a command entry as this service writes it",
       R"({"type":"发送指令","table":{"id":"t1"},"tableData":{"id":"r1"},"remoteAddr":"10.0.0.1",)"
       R"("data":{"name":"start","params":{"speed":3}},"signatures":[{"user":"u2"}],"authorizers":["u3"]})",
       R"({"remoteAddr":"10.0.0.1","data":{"name":"start","params":{"speed":3}},"table":{"id":"t1"},)"
       R"("tableData":{"id":"r1"},"type":"发送指令","signatures":[{"user":"u2"}],"authorizers":["u3"]})"},
      // A user shape always carries its password-change keys, also inside a log entry.
      {"a user with only its id", R"({"user":{"id":"u1"}})",
       R"({"user":{"id":"u1","old_password":"","new_password":"","password2":""}})"},
      {"a batch names its records", R"({"tableDatas":[{"id":"r1"},{"id":"r2"}]})",
       R"({"tableDatas":[{"id":"r1"},{"id":"r2"}]})"},
      {"signatures of any value but null are written", R"({"signatures":false})", R"({"signatures":false})"},
      {"empty signatures text is written", R"({"signatures":""})", R"({"signatures":""})"},
      {"null signatures and empty documents are left out",
       R"({"signatures":null,"data":{},"oldData":{},"ext":{},"extra":{},"tableDatas":[],"authorizers":[]})", "{}"},
      {"nested kinds",
       R"({"flow":{"id":"f1"},"role":{"id":"r1"},"warning":{"id":"w1"},"dashboard":{"id":"d1"},)"
       R"("event":{"id":"e1"},"eventHandler":{"handlername":"h"},"report":{"id":"p1"},)"
       R"("systemVariable":{"id":"v1"},"department":[{"id":"d1"}],"departmentIds":["d1"]})",
       R"({"flow":{"id":"f1"},"role":{"id":"r1"},"warning":{"id":"w1"},"dashboard":{"id":"d1"},)"
       R"("event":{"id":"e1"},"eventHandler":{"handlername":"h"},"report":{"id":"p1"},)"
       R"("systemVariable":{"id":"v1"},"departmentIds":["d1"],"department":[{"id":"d1"}]})"},
  });
  // In the stored form data and oldData are written even when empty, and oldData may be an array;
  // LogSchema leaves both out when they are empty objects. Keys that were never read still stay
  // out, so an empty object gives an empty object. The list columns are texts that contain JSON:
  // tableDatas comes back as the same escaped string and is not parsed into a list.
  CheckRoundTrips<Log>({
      {"empty", "{}", "{}"},
      {"references are id keys next to the loaded records",
       R"({"userID":"u1","user":{"id":"u1"},"tableID":"t1","tableDataID":"r1","flowID":"f1",)"
       R"("confirmUserID":"u2","systemVariableID":"v1","eventHandlerID":"h1"})",
       R"({"userID":"u1","user":{"id":"u1"},"tableID":"t1","tableDataID":"r1","flowID":"f1",)"
       R"("confirmUserID":"u2","eventHandlerID":"h1","systemVariableID":"v1"})"},
      {"data columns are documents, written even when empty", R"({"data":{},"oldData":[]})",
       R"({"data":{},"oldData":[]})"},
      {"stored texts", R"({"tableDatas":"[\"r1\"]","signatures":"[]","authorizers":"[]","type":"批量发送指令"})",
       R"({"tableDatas":"[\"r1\"]","type":"批量发送指令","signatures":"[]","authorizers":"[]"})"},
      {"a loaded record object", R"({"tableData":{"id":"r1"}})", R"({"tableData":{"id":"r1"}})"},
  });
}

// Checks the decoded member and one key of the written value instead of comparing the whole text,
// so this test does not depend on which other keys dataSetting writes.
TEST(LogJson, DataSettingIsWrittenWhenPresent) {
  LogSchema l;
  ASSERT_FALSE(json::Unmarshal(R"({"dataSetting":{"selectType":"all"}})", l));
  // This has to be an ASSERT: it ends the test before the next line reads through a setting that
  // is not there.
  ASSERT_TRUE(l.DataSetting.has_value());
  EXPECT_EQ(l.DataSetting->SelectType, "all");
  auto v = json::ToValue(l);
  ASSERT_FALSE(v.err);
  EXPECT_EQ(v.value()["dataSetting"]["selectType"], "all");
}

TEST(WarningJson, KeyRules) {
  // The type is written in the form it was read in, text or list. An interval of 0 and a false
  // handle are values and are kept, whereas an empty fields list is dropped. The handleUser case
  // also gains the three password keys of the user shape, while the table and tableData beside it
  // come back with just their id.
  CheckRoundTrips<WarningSchema>({
      {"empty", "{}", "{}"},
      {"a single type is a text", R"({"type":"超限"})", R"({"type":"超限"})"},
      {"a list of types stays a list", R"({"type":["超限","离线"]})", R"({"type":["超限","离线"]})"},
      {"alarm data under fields", R"({"fields":[{"tag":"t1","value":3}],"recoveryFields":[{"value":1}]})",
       R"({"fields":[{"tag":"t1","value":3}],"recoveryFields":[{"value":1}]})"},
      {"flags and interval", R"({"handle":false,"alert":true,"interval":0})",
       R"({"interval":0,"handle":false,"alert":true})"},
      {"users and the asset", R"({"tableData":{"id":"r1"},"handleUser":{"id":"u1"},"table":{"id":"t1"}})",
       R"({"table":{"id":"t1"},"tableData":{"id":"r1"},"handleUser":{"id":"u1","old_password":"",)"
       R"("new_password":"","password2":""}})"},
      {"empty documents are left out", R"({"other":{},"warnTag":{},"timesOfPlay":{},"fields":[]})", "{}"},
  });
  // Here type is a text column, so a list of types travels as one escaped string; the fields text
  // "[]" is likewise kept, although WarningSchema drops an empty list.
  CheckRoundTrips<Warning>({
      {"empty", "{}", "{}"},
      {"a list of types is stored as its JSON text", R"({"type":"[\"超限\",\"离线\"]"})",
       R"({"type":"[\"超限\",\"离线\"]"})"},
      {"stored alarm data", R"({"fields":"[]","tableID":"t1","handleUserID":"u1"})",
       R"({"tableID":"t1","fields":"[]","handleUserID":"u1"})"},
  });
}

// Both documents are read into the same object, so the second read must replace the list left by
// the first. The text "a,b" stays one text and is not split at the comma.
TEST(WarningJson, TypeMayBeTextOrList) {
  WarningSchema w;
  ASSERT_FALSE(json::Unmarshal(R"({"type":["a","b"]})", w));
  EXPECT_TRUE(w.Type.is_array());
  ASSERT_FALSE(json::Unmarshal(R"({"type":"a,b"})", w));
  EXPECT_EQ(w.Type, "a,b");
}

TEST(ReportJson, KeyRules) {
  // A zero interval_num and an empty startTime are written back once they have been read. The
  // table key holds a free document, here {"k":1}, next to the tableInfo record.
  CheckRoundTrips<ReportSchema>({
      {"empty", "{}", "{}"},
      {"focus is kept in the shape", R"({"focus":false})", R"({"focus":false})"},
      {"period keys", R"({"interval":"day","interval_num":0,"startTime":"","canEdit":"all"})",
       R"({"interval":"day","interval_num":0,"canEdit":"all","startTime":""})"},
      {"nested kinds", R"({"catalog":{"id":"c1"},"tableInfo":{"id":"t1"},"dataList":[{"a":1}],"table":{"k":1}})",
       R"({"catalog":{"id":"c1"},"tableInfo":{"id":"t1"},"table":{"k":1},"dataList":[{"a":1}]})"},
  });
  // Reading a focus key into the stored report is no error: the key is ignored and missing from
  // the output, while ReportSchema keeps it even when false.
  CheckRoundTrips<Report>({
      {"empty", "{}", "{}"},
      {"the stored report has no focus", R"({"focus":true,"name":"日报"})", R"({"name":"日报"})"},
      {"references", R"({"catalogID":"c1","tableInfoID":"t1","creatorID":"u1","printUserID":"u2"})",
       R"({"catalogID":"c1","tableInfoID":"t1","creatorID":"u1","printUserID":"u2"})"},
  });
}

}  // namespace
}  // namespace dms::entitys

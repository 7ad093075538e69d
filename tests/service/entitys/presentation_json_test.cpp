// Tables, catalogs, dashboards, sites, system variables, events and themes through the JSON codec.
#include <gtest/gtest.h>

#include "service/entitys/catalog.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/event.h"
#include "service/entitys/event_handler.h"
#include "service/entitys/site.h"
#include "service/entitys/system_variable.h"
#include "service/entitys/table.h"
#include "service/entitys/theme.h"
#include "tests/service/entitys/round_trip.h"

namespace dms::entitys {
namespace {

using testing::CheckRoundTrips;

TEST(TableJson, KeyRules) {
  // One key in a data source is enough to make it write all ten, the other nine as empty texts, so
  // {"get":"api1"} grows on output. Elsewhere in the table shape empty objects and lists are
  // dropped, and "order" is dropped for null but written for 0.
  CheckRoundTrips<TableSchema>({
      {"empty", "{}", "{}"},
      {"only id", R"({"id":"t1"})", R"({"id":"t1"})"},
      {"empty documents and lists are left out",
       R"({"id":"t1","schema":{},"permission":{},"function":[],"dashboard":[],"draft":{},"order":null})",
       R"({"id":"t1"})"},
      {"order 0 is written", R"({"order":0})", R"({"order":0})"},
      {"a data source writes all its keys", R"({"dataSource":{"get":"api1"}})",
       R"({"dataSource":{"create":"","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"",)"
       R"("replace":"","get":"api1","getMany":"","count":""}})"},
      {"schema properties", R"({"schema":{"properties":{"speed":{"type":"number"}}},"showField":"name"})",
       R"({"schema":{"properties":{"speed":{"type":"number"}}},"showField":"name"})"},
      {"dashboards and catalog", R"({"dashboardIds":["d1"],"dashboard":[{"id":"d1"}],"catalog":{"id":"c1"}})",
       R"({"dashboardIds":["d1"],"dashboard":[{"id":"d1"}],"catalog":{"id":"c1"}})"},
  });
  // In the stored table "schema" and "dataSource" are texts. The data source is therefore written
  // even as "", without the ten keys of the shape, and "schema" comes out ahead of the references
  // whatever the input order.
  CheckRoundTrips<Table>({
      {"empty", "{}", "{}"},
      {"references and stored texts", R"({"creatorID":"u1","catalogID":"c1","schema":"{}","dataSource":""})",
       R"({"schema":"{}","creatorID":"u1","catalogID":"c1","dataSource":""})"},
  });
}

TEST(CatalogJson, KeyRules) {
  // "order" takes fractions, and 1.5 must come back unchanged. The nested user gains its three
  // password-change keys on output although the input gave only an id.
  CheckRoundTrips<CatalogSchema>({
      {"empty", "{}", "{}"},
      {"parent id and object", R"({"parentId":"c0","parent":{"id":"c0"},"order":1.5})",
       R"({"parentId":"c0","parent":{"id":"c0"},"order":1.5})"},
      {"user and site", R"({"user":{"id":"u1"},"site":{"id":"s1"}})",
       R"({"user":{"id":"u1","old_password":"","new_password":"","password2":""},"site":{"id":"s1"}})"},
  });
  // As with departments, the stored catalog has the id text under "parent" and the loaded record
  // under "parentObj", while the shape uses "parentId" and "parent".
  CheckRoundTrips<Catalog>({
      {"empty", "{}", "{}"},
      {"stored references", R"({"userID":"u1","parent":"c0","parentObj":{"id":"c0"},"siteID":"s1"})",
       R"({"userID":"u1","parent":"c0","parentObj":{"id":"c0"},"siteID":"s1"})"},
  });
}

TEST(DashboardJson, KeyRules) {
  // "data" accepts any JSON value. A text stays a text with its quotes escaped, and an empty
  // object is written as {}, unlike the typed documents of other kinds, which are dropped when
  // empty. In the nested case "tableData" is written before "table", the reverse of the input.
  CheckRoundTrips<DashboardSchema>({
      {"empty", "{}", "{}"},
      {"data as text", R"({"data":"{\"w\":1}"})", R"({"data":"{\"w\":1}"})"},
      {"data of any value but null is written", R"({"data":{}})", R"({"data":{}})"},
      {"autosave and apply style", R"({"autosave":false,"applyStyle":""})", R"({"autosave":false,"applyStyle":""})"},
      {"nested kinds", R"({"site":{"id":"s1"},"table":{"id":"t1"},"tableData":{"id":"r1"},"catalog":{"id":"c1"}})",
       R"({"site":{"id":"s1"},"tableData":{"id":"r1"},"table":{"id":"t1"},"catalog":{"id":"c1"}})"},
  });
  // The id and the loaded record use separate keys, so "tableDataID" and "tableData" can stand
  // side by side without one replacing the other.
  CheckRoundTrips<Dashboard>({
      {"empty", "{}", "{}"},
      {"the site reference ends in ID", R"({"siteID":"s1","userID":"u1","tableID":"t1","catalogID":"c1"})",
       R"({"siteID":"s1","userID":"u1","tableID":"t1","catalogID":"c1"})"},
      {"a loaded record object", R"({"tableDataID":"r1","tableData":{"id":"r1"}})",
       R"({"tableDataID":"r1","tableData":{"id":"r1"}})"},
  });
}

TEST(SiteJson, KeyRules) {
  // An empty homeRoute is dropped while isDefault false is kept. "terminalSize" moves to the front
  // because the record's own key order decides the output.
  CheckRoundTrips<SiteSchema>({
      {"empty", "{}", "{}"},
      {"dashboard and theme", R"({"dashboard":{"id":"d1"},"theme":{"id":"th1","config":{"c":"#fff"}}})",
       R"({"dashboard":{"id":"d1"},"theme":{"id":"th1","config":{"c":"#fff"}}})"},
      {"routes and flags", R"({"routes":[{"path":"/"}],"homeRoute":{},"isDefault":false,"terminalSize":{"w":1}})",
       R"({"terminalSize":{"w":1},"routes":[{"path":"/"}],"isDefault":false})"},
  });
  // The two references differ in spelling, "dashboardId" against "themeID". Making them uniform
  // would change the stored keys and fail this case.
  CheckRoundTrips<Site>({
      {"empty", "{}", "{}"},
      {"the dashboard reference is dashboardId", R"({"dashboardId":"d1","themeID":"th1"})",
       R"({"dashboardId":"d1","themeID":"th1"})"},
  });
}

TEST(SystemVariableJson, KeyRules) {
  // The value may be of any JSON type, and false, 0 and "" are real settings here. A rule that
  // drops empty values, as for lists and documents elsewhere, would lose them.
  CheckRoundTrips<SystemVariableSchema>({
      {"empty", "{}", "{}"},
      {"false is written", R"({"type":"boolean","value":false})", R"({"type":"boolean","value":false})"},
      {"0 and the empty text are written", R"({"value":0})", R"({"value":0})"},
      {"the empty text is written", R"({"value":""})", R"({"value":""})"},
      {"a list value", R"({"type":"array","value":[1,"a"]})", R"({"type":"array","value":[1,"a"]})"},
      {"catalog", R"({"uid":"V1","catalog":{"id":"c1"}})", R"({"uid":"V1","catalog":{"id":"c1"}})"},
  });
  // The stored variable holds its value as text, so the boolean false of the shape appears here as
  // "false" in quotes.
  CheckRoundTrips<SystemVariable>({
      {"empty", "{}", "{}"},
      {"the stored value is text", R"({"type":"boolean","value":"false","catalogID":"c1"})",
       R"({"type":"boolean","value":"false","catalogID":"c1"})"},
  });
}

TEST(EventJson, HandlerNameIsHandlername) {
  // The key is all lower case in the shape and in the stored handler alike. A handler nested in an
  // event must use the same spelling as one written alone.
  CheckRoundTrips<EventSchema>({
      {"empty", "{}", "{}"},
      {"handlers", R"({"id":"e1","handlers":[{"id":"h1","handlername":"通知"}],"handlersIds":["h1"]})",
       R"({"id":"e1","handlers":[{"id":"h1","handlername":"通知"}],"handlersIds":["h1"]})"},
  });
  // The empty settings object is dropped, and the event is written as an object with no separate
  // id key.
  CheckRoundTrips<EventHandlerSchema>({
      {"name and event", R"({"handlername":"通知","event":{"id":"e1"},"settings":{}})",
       R"({"handlername":"通知","event":{"id":"e1"}})"},
  });
  CheckRoundTrips<EventHandler>({
      {"stored name and event id", R"({"handlername":"通知","eventID":"e1","event":{"id":"e1"}})",
       R"({"handlername":"通知","eventID":"e1","event":{"id":"e1"}})"},
  });
  // Settings is a text in the stored event, so "{}" survives here, while the handler shape above
  // drops the object {}.
  CheckRoundTrips<Event>({
      {"stored", R"({"id":"e1","settings":"{}","handlers":[{"id":"h1"}]})",
       R"({"id":"e1","settings":"{}","handlers":[{"id":"h1"}]})"},
  });
}

TEST(ThemeJson, KeyRules) {
  // A config without keys is left out, so a theme with only a name stays that short.
  CheckRoundTrips<ThemeSchema>({
      {"empty", "{}", "{}"},
      {"empty config is left out", R"({"name":"暗色","config":{}})", R"({"name":"暗色"})"},
  });
  // Two empty texts behave differently in the stored theme: "config" is left out when empty,
  // "themeType" is written once it was present.
  CheckRoundTrips<Theme>({
      {"empty config text is left out", R"({"config":"","themeType":""})", R"({"themeType":""})"},
      {"config text", R"({"config":"{\"c\":1}"})", R"({"config":"{\"c\":1}"})"},
  });
}

// Kinds that name each other are held by reference: a dashboard's site may name the dashboard again.
TEST(PresentationJson, MutualReferencesNest) {
  DashboardSchema d;
  // The inner dashboard repeats the id d1 but alone carries a name. Finding that name below shows
  // that the nested record was decoded on its own, not linked back to the outer one.
  ASSERT_FALSE(json::Unmarshal(R"({"id":"d1","site":{"id":"s1","dashboard":{"id":"d1","name":"总览"}}})", d));
  // Both links must be set before the chain is followed; a fatal check stops here instead of
  // dereferencing an empty reference.
  ASSERT_TRUE(d.Site);
  ASSERT_TRUE(d.Site->Dashboard);
  EXPECT_EQ(d.Site->Dashboard->Name, "总览");
  // Copying a record must copy what it refers to, down through the site to the inner dashboard. If
  // the copy shared those records, the change made through `copy` would show up in `d` and the
  // last check would read "changed".
  DashboardSchema copy = d;
  copy.Site->Dashboard->Name = "changed";
  EXPECT_EQ(d.Site->Dashboard->Name, "总览");
}

}  // namespace
}  // namespace dms::entitys

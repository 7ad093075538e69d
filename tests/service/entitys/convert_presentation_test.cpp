// Conversions of tables, catalogs, dashboards, sites, events, event handlers, themes and system variables.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tests/service/entitys/convert_cases.h"

namespace dms::entitys {
namespace {

using testing::BadList;
using testing::BadObject;
using testing::CheckErrors;
using testing::CheckFromStored;
using testing::CheckRoundTrips;
using testing::From;
using testing::FromNull;
using testing::To;
using testing::With;

// Each case reads as a name, the shape's JSON, the stored record's JSON and the shape's JSON after
// reading the record back. The long texts are adjacent raw literals joined by the compiler, often
// split in the middle of a key such as "fun" and "ction", so an edit must not add a space or a
// break at a seam.
TEST(PresentationConvert, RoundTrips) {
  // Nested values are stored as JSON text, while creator and catalog shrink to creatorID and
  // catalogID. The last text lacks both because an ID alone does not bring the loaded record back.
  // dashboardIds, dashboard and createTime are not stored either. A dataSource that names only get
  // is stored with its other operations as empty strings, and these stay after reading back. An
  // empty schema is stored as {} but is left out again when the shape is written.
  CheckRoundTrips<TableSchema>({
      {"every table field",
       R"({"id":"t1","title":"T","schema":{"properties":{"a":{"type":"number"}}},"permission":{"p":1},)"
       R"("dashboardIds":["d1"],"dashboard":[{"id":"d1"}],"createTime":"2024-01-02 03:04:05",)"
       R"("creator":{"id":"u1"},"function":["f"],"catalog":{"id":"c1"},"defaultProperties":{"d":1},"order":1.5,)"
       R"("showField":"name","icon":"i","draft":{"x":1},"dataSource":{"get":"api"}})",
       R"({"id":"t1","title":"T","schema":"{\"properties\":{\"a\":{\"type\":\"number\"}}}","permission":"{)"
       R"(\"p\":1}","creatorID":"u1","function":"[\"f\"]","catalogID":"c1","defaultProperties":"{\"d\":1}")"
       R"(,"order":1.5,"showField":"name","icon":"i","draft":"{\"x\":1}","dataSource":"{\"create\":\"\",\")"
       R"(createMany\":\"\",\"delete\":\"\",\"deleteMany\":\"\",\"update\":\"\",\"updateMany\":\"\",\"repl)"
       R"(ace\":\"\",\"get\":\"api\",\"getMany\":\"\",\"count\":\"\"}"})",
       R"({"id":"t1","title":"T","schema":{"properties":{"a":{"type":"number"}}},"permission":{"p":1},"fun)"
       R"(ction":["f"],"defaultProperties":{"d":1},"order":1.5,"showField":"name","icon":"i","draft":{"x":)"
       R"(1},"dataSource":{"create":"","createMany":"","delete":"","deleteMany":"","update":"","updateMany)"
       R"(":"","replace":"","get":"api","getMany":"","count":""}})"},
      {"empty default properties stay absent, an empty schema is stored as {}",
       R"({"id":"t1","schema":{},"defaultProperties":{}})", R"({"id":"t1","schema":"{}"})", R"({"id":"t1"})"},
  });
  // The handlers and their ID list are absent from the stored record, so reading it back cannot
  // restore them. Only settings changes form, from an object to text.
  CheckRoundTrips<EventSchema>({
      {"every event field",
       R"({"id":"e1","name":"E","settings":{"s":1},"type":"alarm","handlers":[{"id":"h1"}],"handlersIds":["h1"]})",
       R"({"id":"e1","name":"E","settings":"{\"s\":1}","type":"alarm"})",
       R"({"id":"e1","name":"E","settings":{"s":1},"type":"alarm"})"},
  });
  // The event is reduced to eventID, and that ID alone does not rebuild the event object. Empty
  // settings are left out of the record altogether, unlike the empty table schema above, which is
  // stored as {}.
  CheckRoundTrips<EventHandlerSchema>({
      {"every handler field", R"({"id":"h1","handlername":"H","settings":{"s":1},"type":"t","event":{"id":"e1"}})",
       R"({"id":"h1","handlername":"H","settings":"{\"s\":1}","type":"t","eventID":"e1"})",
       R"({"id":"h1","handlername":"H","settings":{"s":1},"type":"t"})"},
      {"empty handler settings stay absent", R"({"id":"h1","settings":{}})", R"({"id":"h1"})", R"({"id":"h1"})"},
  });
  CheckRoundTrips<ThemeSchema>({
      {"every theme field", R"({"id":"th1","name":"Th","config":{"color":"red"},"themeType":"dark"})",
       R"({"id":"th1","name":"Th","config":"{\"color\":\"red\"}","themeType":"dark"})",
       R"({"id":"th1","name":"Th","config":{"color":"red"},"themeType":"dark"})"},
      {"no configuration leaves the text empty", R"({"id":"th1"})", R"({"id":"th1"})", R"({"id":"th1"})"},
  });
  // The stored key for the dashboard is dashboardId but the one for the theme is themeID, and the
  // two spellings must stay as they are to match the record. routes is a list and is stored as
  // list text, while terminalSize, homeRoute and settings hold object text.
  CheckRoundTrips<SiteSchema>({
      {"every site field",
       R"({"id":"s1","name":"S","terminal":"pc","terminalType":"x","terminalSize":{"w":1},"dashboard":{"id":"d1"},)"
       R"("theme":{"id":"th1"},"createTime":"2024-01-02 03:04:05","routes":[{"r":1}],"homeRoute":{"h":1},)"
       R"("isDefault":true,"settings":{"s":1}})",
       R"({"id":"s1","name":"S","terminal":"pc","terminalType":"x","terminalSize":"{\"w\":1}","dashboardId)"
       R"(":"d1","themeID":"th1","routes":"[{\"r\":1}]","homeRoute":"{\"h\":1}","isDefault":true,"settings)"
       R"(":"{\"s\":1}"})",
       R"({"id":"s1","name":"S","terminal":"pc","terminalType":"x","terminalSize":{"w":1},"routes":[{"r":1)"
       R"(}],"homeRoute":{"h":1},"isDefault":true,"settings":{"s":1}})"},
  });
  // The text value x passes through unchanged because the type is string; the other types are
  // covered in SystemVariableConvert. createTime is dropped and the catalog becomes catalogID.
  CheckRoundTrips<SystemVariableSchema>({
      {"every variable field",
       R"({"id":"v1","name":"V","type":"string","uid":"u","value":"x","createTime":"2024-01-02 03:04:05",)"
       R"("catalog":{"id":"c1"}})",
       R"({"id":"v1","name":"V","type":"string","uid":"u","value":"x","catalogID":"c1"})",
       R"({"id":"v1","name":"V","type":"string","uid":"u","value":"x"})"},
  });
}

// Catalogs and dashboards cannot fail; their round trips are checked here.
TEST(PresentationConvert, CatalogAndDashboard) {
  // Three JSON texts for one trip: shape is parsed and converted, entity is the expected record,
  // and back is the expected shape read from that record.
  struct Case {
    const char* name;
    std::string shape, entity, back;
  };
  // The parent object wins over the plain parentId: the input has parentId "ignored" and parent.id
  // "c0", the record holds parent "c0", and reading back gives parentId "c0" with no parent
  // object.
  const std::vector<Case> catalogs = {
      {"every catalog field",
       R"({"id":"c1","name":"C","type":"table","user":{"id":"u1"},"parentId":"ignored","parent":{"id":"c0"},)"
       R"("order":2,"createTime":"2024-01-02 03:04:05","site":{"id":"s1"}})",
       R"({"id":"c1","name":"C","type":"table","userID":"u1","parent":"c0","order":2,"siteID":"s1"})",
       R"({"id":"c1","name":"C","type":"table","parentId":"c0","order":2})"},
  };
  for (const auto& c : catalogs) {
    // Adds the case name to a failure message, since each case runs through the same lines.
    SCOPED_TRACE(c.name);
    CatalogSchema s;
    // An ASSERT that fails leaves the whole test function, so a catalog that cannot be parsed also
    // stops the dashboard cases below. The EXPECT lines let the loop go on.
    ASSERT_FALSE(json::Unmarshal(c.shape, s));
    // ToEntity gives the record itself here, with no error to check first, unlike the system
    // variable conversion further down, whose result carries err and value().
    Catalog e = ToEntity(s);
    // The comparison is on written text, so the order of keys and the omission of absent fields
    // count as much as the values.
    EXPECT_EQ(json::Marshal(e).value(), c.entity);
    // A fresh shape is filled, so a field that the record lost cannot survive from s and hide the
    // loss.
    CatalogSchema back;
    ASSERT_FALSE(FromEntity(back, &e));
    EXPECT_EQ(json::Marshal(back).value(), c.back);
  }
  // tableData.id is the number 12 in the shape and the text "12" in the record. Flags set to
  // false, such as isDelete and autosave, are written rather than dropped, so false stays distinct
  // from absent. createTime and modifyTime are not stored. In the second case data is an object
  // and tableData has no id, so neither leaves a trace in the record.
  const std::vector<Case> dashboards = {
      {"every dashboard field",
       R"({"id":"d1","name":"D","cover":"c","needPermission":"p","remark":"r","draftStatus":"ds","draft":"dr",)"
       R"("data":"content","dashboardModel":"m","focus":true,"isDelete":false,"notShowCode":true,)"
       R"("createTime":"2024-01-02 03:04:05","modifyTime":"2024-01-02 03:04:05","site":{"id":"s1"},)"
       R"("user":{"id":"u1"},"tableData":{"id":12},"table":{"id":"t1"},"catalog":{"id":"c1"},"settings":{"s":1},)"
       R"("autosave":false,"applyStyle":"st","resource":"res"})",
       R"({"id":"d1","name":"D","cover":"c","needPermission":"p","remark":"r","draftStatus":"ds","draft":")"
       R"(dr","data":"content","dashboardModel":"m","focus":true,"isDelete":false,"notShowCode":true,"site)"
       R"(ID":"s1","userID":"u1","tableID":"t1","tableDataID":"12","catalogID":"c1","settings":"{\"s\":1}")"
       R"(,"autosave":false,"applyStyle":"st","resource":"res"})",
       R"({"id":"d1","name":"D","cover":"c","needPermission":"p","remark":"r","draftStatus":"ds","draft":")"
       R"(dr","data":"content","dashboardModel":"m","focus":true,"isDelete":false,"notShowCode":true,"sett)"
       R"(ings":{"s":1},"autosave":false,"applyStyle":"st","resource":"res"})"},
      {"data that is an object is not stored", R"({"id":"d1","data":{"a":1},"tableData":{"name":"no id"}})",
       R"({"id":"d1"})", R"({"id":"d1"})"},
  };
  for (const auto& c : dashboards) {
    SCOPED_TRACE(c.name);
    DashboardSchema s;
    ASSERT_FALSE(json::Unmarshal(c.shape, s));
    Dashboard e = ToEntity(s);
    EXPECT_EQ(json::Marshal(e).value(), c.entity);
    DashboardSchema back;
    ASSERT_FALSE(FromEntity(back, &e));
    EXPECT_EQ(json::Marshal(back).value(), c.back);
  }
  DashboardSchema s;
  s.Settings = BadObject();
  // Settings that cannot be written give a present but empty text. The explicit optional matters:
  // a comparison with nullopt would mean that the field was not set at all.
  EXPECT_EQ(ToEntity(s).Settings, std::optional<std::string>(""));
}

// Here the record comes first and the expected shape second, the reverse of the round trips. The
// records carry related records already loaded, which the round trips cannot show because ToEntity
// keeps only IDs.
TEST(PresentationConvert, FromStored) {
  // Loaded records go through their own conversions: the catalog's parent "c0" comes out as
  // parentId, and the creator gains empty password fields and a default pwdExpireConfig. The
  // createTime text keeps its +08:00 offset. An empty function text is read as absent, whereas an
  // empty permission text is an error in the Errors test.
  CheckFromStored<TableSchema, Table>({
      {"loaded creator, dashboards and catalog",
       R"({"id":"t1","creator":{"id":"u1","name":"U"},"dashboardIds":["d1"],"dashboard":[{"id":"d1","data":"x"}],)"
       R"("catalog":{"id":"c1","parent":"c0"},"createTime":"2024-01-02T03:04:05+08:00","function":""})",
       R"({"id":"t1","dashboardIds":["d1"],"dashboard":[{"id":"d1","data":"x"}],"createTime":"2024-01-02T0)"
       R"(3:04:05+08:00","creator":{"id":"u1","name":"U","old_password":"","new_password":"","password2":")"
       R"(","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}},"catalog":{"id":"c1","parentId":"c0"}})"},
  });
  // The handler's settings text is parsed into an object inside the list, which shows that list
  // elements are converted and not copied across.
  CheckFromStored<EventSchema, Event>({
      {"loaded handlers", R"({"id":"e1","handlersIds":["h1"],"handlers":[{"id":"h1","settings":"{\"a\":1}"}]})",
       R"({"id":"e1","handlers":[{"id":"h1","settings":{"a":1}}],"handlersIds":["h1"]})"},
  });
  // eventID has no place in the shape; only the loaded event object appears there.
  CheckFromStored<EventHandlerSchema, EventHandler>({
      {"loaded event", R"({"id":"h1","eventID":"e1","event":{"id":"e1","type":"t"}})",
       R"({"id":"h1","event":{"id":"e1","type":"t"}})"},
  });
  // The record keeps the parent's ID in parent and the loaded parent in parentObj. The shape names
  // them parentId and parent, so the key parent changes meaning between the two sides.
  CheckFromStored<CatalogSchema, Catalog>({
      {"loaded parent, user and site",
       R"({"id":"c1","parent":"c0","parentObj":{"id":"c0","name":"P"},"user":{"id":"u1"},"site":{"id":"s1"}})",
       R"({"id":"c1","user":{"id":"u1","old_password":"","new_password":"","password2":"","pwdExpireConfig)"
       R"(":{"hasPwdExpire":false,"pwdExpire":0}},"parentId":"c0","parent":{"id":"c0","name":"P"},"site":{)"
       R"("id":"s1"}})"},
  });
  // Each loaded relation becomes an object of the shape, including tableData, which the record
  // otherwise refers to by tableDataID.
  CheckFromStored<DashboardSchema, Dashboard>({
      {"loaded records",
       R"({"id":"d1","site":{"id":"s1"},"user":{"id":"u1"},"tableData":{"id":"r1"},"table":{"id":"t1"},)"
       R"("catalog":{"id":"c1"}})",
       R"({"id":"d1","site":{"id":"s1"},"user":{"id":"u1","old_password":"","new_password":"","password2":)"
       R"("","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0}},"tableData":{"id":"r1"},"table":{"id")"
       R"(:"t1"},"catalog":{"id":"c1"}})"},
  });
  // An empty config text is accepted for a theme and leaves config out. An event's or a
  // dashboard's settings do not get this treatment: an empty text there is an error.
  CheckFromStored<SiteSchema, Site>({
      {"loaded dashboard and theme", R"({"id":"s1","dashboard":{"id":"d1"},"theme":{"id":"th1","config":""}})",
       R"({"id":"s1","dashboard":{"id":"d1"},"theme":{"id":"th1"}})"},
  });
  // The type number makes the text "1e+06" a JSON number, which is then written as 1000000 without
  // quotes.
  CheckFromStored<SystemVariableSchema, SystemVariable>({
      {"loaded catalog", R"({"id":"v1","type":"number","value":"1e+06","catalog":{"id":"c1"}})",
       R"({"id":"v1","type":"number","value":1000000,"catalog":{"id":"c1"}})"},
  });
}

TEST(PresentationConvert, Errors) {
  // To cases damage a shape before it is stored, From cases damage a record before it is read, and
  // FromNull passes no record. Cases marked true give a text that stops where the codec's own
  // words follow; the nil cases give the whole message. Damage is not only broken JSON such as
  // "[": valid JSON of the wrong kind fails too, for example "{}" where function needs a list or
  // "[]" where defaultProperties needs an object.
  CheckErrors({
      // Tables.
      {"table schema", To<TableSchema>([](auto& s) { s.Schema = BadObject(); }), "tableSchema field schema err, ",
       true},
      {"table permission", To<TableSchema>([](auto& s) { s.Permission = BadObject(); }),
       "tableSchema field permission err, ", true},
      {"table defaultProperties", To<TableSchema>([](auto& s) { s.DefaultProperties = BadObject(); }),
       "tableSchema field DefaultProperties err, ", true},
      {"table draft", To<TableSchema>([](auto& s) { s.Draft = BadObject(); }), "tableSchema field Draft err, ", true},
      {"the first failing table field is reported", To<TableSchema>([](auto& s) {
         // Draft is set before Permission, yet the permission error is expected. The order of
         // checks in the conversion decides which error is reported, and reordering those checks
         // would change the message.
         s.Draft = BadObject();
         s.Permission = BadObject();
       }),
       "tableSchema field permission err, ", true},
      {"table missing", FromNull<TableSchema, Table>(), "table is nil"},
      {"table creator",
       From<TableSchema, Table>([](auto& e) { e.Creator = With<User>([](User& u) { u.Extra = "["; }); }),
       "table field creator err, user field extra err, ", true},
      {"table schema text", From<TableSchema, Table>([](auto& e) { e.Schema = "["; }), "table field schema err, ",
       true},
      {"table permission text", From<TableSchema, Table>([](auto& e) { e.Permission = ""; }),
       "table field permission err, ", true},
      {"table dataSource text", From<TableSchema, Table>([](auto& e) { e.DataSource = "1"; }),
       "table field dataSource err, ", true},
      {"table dashboard", From<TableSchema, Table>([](auto& e) {
         // Two dashboards are needed to prove the index: element 0 stays at its defaults and
         // converts, so the message must name [1].
         e.Dashboard.resize(2);
         e.Dashboard[1].Settings = "x";
       }),
       "table field dashboard index [1] err, dashboard field Settings err, ", true},
      {"table function text", From<TableSchema, Table>([](auto& e) { e.Function = "{}"; }),
       "table field function err, ", true},
      {"table catalog", From<TableSchema, Table>([](auto& e) {
         // The fault sits two records deep. Each level puts its own prefix in front of the inner
         // message, so the text reads from the outside in: table, catalog, then user.
         e.Catalog = With<Catalog>([](Catalog& c) { c.User = With<User>([](User& u) { u.Mainmenu = "{"; }); });
       }),
       "table field catalog err, catalog field user err, user field mainmenu err, ", true},
      {"table defaultProperties text", From<TableSchema, Table>([](auto& e) { e.DefaultProperties = "[]"; }),
       "table field DefaultProperties err, ", true},
      {"table draft text", From<TableSchema, Table>([](auto& e) { e.Draft = "nul"; }), "table field Draft err, ", true},
      // Events and handlers.
      {"event settings", To<EventSchema>([](auto& s) { s.Settings = BadObject(); }), "eventSchema field settings err, ",
       true},
      {"event missing", FromNull<EventSchema, Event>(), "event is nil"},
      {"event settings text", From<EventSchema, Event>([](auto& e) { e.Settings = "x"; }), "event field settings err, ",
       true},
      {"event handlers", From<EventSchema, Event>([](auto& e) {
         e.Handlers.resize(1);
         e.Handlers[0].Settings = "x";
       }),
       "event field handlers index [0] err, eventHandler field settings err, ", true},
      {"handler settings", To<EventHandlerSchema>([](auto& s) { s.Settings = BadObject(); }),
       "eventHandlerSchema field Settings err, ", true},
      {"handler missing", FromNull<EventHandlerSchema, EventHandler>(), "eventHandler is nil"},
      {"handler event", From<EventHandlerSchema, EventHandler>([](auto& e) {
         // An empty settings text is present and is not valid JSON, so it fails; a record with no
         // settings at all converts without an error, as the loaded event in FromStored does.
         e.Event = With<Event>([](Event& v) { v.Settings = ""; });
       }),
       "eventHandler field event err, event field settings err, ", true},
      // Catalogs and dashboards.
      {"catalog missing", FromNull<CatalogSchema, Catalog>(), "catalog is nil"},
      {"catalog user",
       From<CatalogSchema, Catalog>([](auto& e) { e.User = With<User>([](User& u) { u.Extra = ""; }); }),
       "catalog field user err, user field extra err, ", true},
      {"catalog site",
       From<CatalogSchema, Catalog>([](auto& e) { e.Site = With<Site>([](Site& v) { v.Routes = "{}"; }); }),
       "Catalog field Site err, site field Routes err, ", true},
      {"dashboard missing", FromNull<DashboardSchema, Dashboard>(), "dashboard is nil"},
      {"dashboard site",
       From<DashboardSchema, Dashboard>([](auto& e) { e.Site = With<Site>([](Site& v) { v.HomeRoute = "x"; }); }),
       "dashboard field Site err, site field HomeRoute err, ", true},
      {"dashboard user",
       From<DashboardSchema, Dashboard>([](auto& e) { e.User = With<User>([](User& u) { u.Permission = "{}"; }); }),
       "dashboard field user err, user field permission err, ", true},
      {"dashboard table",
       From<DashboardSchema, Dashboard>([](auto& e) { e.Table = With<Table>([](Table& t) { t.Schema = "x"; }); }),
       "dashboard field table err, table field schema err, ", true},
      {"dashboard catalog", From<DashboardSchema, Dashboard>([](auto& e) {
         // The same chain as for the table's catalog, entered through a dashboard, so only the
         // outermost prefix differs.
         e.Catalog = With<Catalog>([](Catalog& c) { c.User = With<User>([](User& u) { u.Extra = ""; }); });
       }),
       "dashboard field catalog err, catalog field user err, user field extra err, ", true},
      {"dashboard settings text", From<DashboardSchema, Dashboard>([](auto& e) { e.Settings = "x"; }),
       "dashboard field Settings err, ", true},
      // Sites and themes.
      {"site terminalSize", To<SiteSchema>([](auto& s) { s.TerminalSize = BadObject(); }),
       "site field TerminalSize err, ", true},
      {"site routes", To<SiteSchema>([](auto& s) { s.Routes = BadList(); }), "site field Routes err, ", true},
      {"site homeRoute", To<SiteSchema>([](auto& s) { s.HomeRoute = BadObject(); }), "site field HomeRoute err, ",
       true},
      {"site settings: the codec's error alone", To<SiteSchema>([](auto& s) { s.Settings = BadObject(); }),
       "json: ", true},
      {"site missing", FromNull<SiteSchema, Site>(), "site is nil"},
      {"site dashboard",
       From<SiteSchema, Site>([](auto& e) { e.Dashboard = With<Dashboard>([](Dashboard& d) { d.Settings = ""; }); }),
       "site field dashboard err, dashboard field Settings err, ", true},
      {"site theme", From<SiteSchema, Site>([](auto& e) { e.Theme = With<Theme>([](Theme& t) { t.Config = "[]"; }); }),
       "site field Theme err, theme field config err, ", true},
      {"site terminalSize text", From<SiteSchema, Site>([](auto& e) { e.TerminalSize = "x"; }),
       "site field TerminalSize err, ", true},
      {"site routes text", From<SiteSchema, Site>([](auto& e) { e.Routes = "x"; }), "site field Routes err, ", true},
      {"site homeRoute text", From<SiteSchema, Site>([](auto& e) { e.HomeRoute = "x"; }), "site field HomeRoute err, ",
       true},
      {"site settings text", From<SiteSchema, Site>([](auto& e) { e.Settings = "x"; }), "site field settings err, ",
       true},
      {"theme config", To<ThemeSchema>([](auto& s) { s.Config = BadObject(); }), "themeSchema field config err, ",
       true},
      {"theme missing", FromNull<ThemeSchema, Theme>(), "theme is nil"},
      {"theme config text", From<ThemeSchema, Theme>([](auto& e) { e.Config = "x"; }), "theme field config err, ",
       true},
      // System variables.
      {"variable missing", FromNull<SystemVariableSchema, SystemVariable>(), "systemVariable is nil"},
      {"variable catalog", From<SystemVariableSchema, SystemVariable>([](auto& e) {
         // The expected text has "Catalog field Site err" with capitals, while a failing user
         // gives "catalog field user err" in lower case. The prefixes are part of the checked
         // message, so their spelling must stay as it is for each field.
         e.Catalog = With<Catalog>([](Catalog& c) { c.Site = With<Site>([](Site& v) { v.Settings = ""; }); });
       }),
       "systemVariable field catalog err, Catalog field Site err, site field settings err, ", true},
  });
}

// Value checks and encodings of system variables, shape to stored and back.
TEST(SystemVariableConvert, Values) {
  // One row drives both directions. When error is set, stored and back are not compared, because
  // no record was produced.
  struct Case {
    const char* name;
    std::string type;
    json::Value value;      // the shape's value
    std::string stored;     // the stored text, when there is no error
    std::string error;      // the failure message
    json::Value back;       // the value that FromEntity reads from the stored text
    json::Value shape_now;  // the shape's value after ToEntity
  };
  // The discarded kind serves as a mark that the shape is not to be compared. The row holding NaN
  // needs it, as comparing that array with itself would fail.
  const json::Value kUnchecked(json::Value::value_t::discarded);  // NaN equals nothing
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numbers held as doubles switch to an exponent at a million and below 0.0001: 123456 gives
  // "123456", 1000000 gives "1e+06", 0.0001 stays plain and 0.00001 gives "1e-05". The same
  // million held as int64 gives "1000000". Number refuses an unsigned integer, while boolean
  // accepts 0 and 1 as integers and refuses 2, 1.0 and "true". Object keys are stored sorted, so
  // b, a becomes a, b. An array that cannot be written, an unknown type and a missing value each
  // give an empty text without an error.
  const std::vector<Case> cases = {
      {"date", "date", "2024-01-02", "2024-01-02", "", "2024-01-02", "2024-01-02"},
      {"date not validated", "date", "soon", "soon", "", "soon", "soon"},
      {"date refused", "date", 3.0, "", "传入值不是时间字符串", nullptr, 3.0},
      {"array", "array", json::Value::array({1.0, "a"}), R"([1,"a"])", "", json::Value::array({1.0, "a"}),
       json::Value::array({1.0, "a"})},
      {"array that cannot be written", "array", json::Value::array({nan}), "", "", nullptr, kUnchecked},
      {"array refused", "array", "[1]", "", "传入值不是数组", nullptr, "[1]"},
      {"number 1e6 from JSON", "number", 1000000.0, "1e+06", "", 1000000.0, 1000000.0},
      {"number 123456", "number", 123456.0, "123456", "", 123456.0, 123456.0},
      {"number 0.0001", "number", 0.0001, "0.0001", "", 0.0001, 0.0001},
      {"number 0.00001", "number", 0.00001, "1e-05", "", 0.00001, 0.00001},
      {"number 1.5e-7", "number", 1.5e-7, "1.5e-07", "", 1.5e-7, 1.5e-7},
      {"number 1234567.5", "number", 1234567.5, "1.2345675e+06", "", 1234567.5, 1234567.5},
      {"number held as an integer", "number", int64_t{1000000}, "1000000", "", 1000000.0, int64_t{1000000}},
      {"number refuses an unsigned integer", "number", uint64_t{18446744073709551615u}, "", "传入值不是数字", nullptr,
       uint64_t{18446744073709551615u}},
      {"number refused", "number", "12", "", "传入值不是数字", nullptr, "12"},
      {"object", "object", json::Value{{"b", 1.0}, {"a", 2.0}}, R"({"a":2,"b":1})", "",
       json::Value{{"a", 2.0}, {"b", 1.0}}, json::Value{{"b", 1.0}, {"a", 2.0}}},
      {"object refused", "object", json::Value::array(), "", "传入值不是对象", nullptr, json::Value::array()},
      {"string", "string", "text", "text", "", "text", "text"},
      {"string refused", "string", true, "", "传入值不是字符串", nullptr, true},
      {"boolean false", "boolean", false, "false", "", false, false},
      {"boolean true", "boolean", true, "true", "", true, true},
      {"boolean from the integer 1", "boolean", int64_t{1}, "true", "", true, true},
      {"boolean from the integer 0", "boolean", int64_t{0}, "false", "", false, false},
      {"boolean from the unsigned integer 1", "boolean", uint64_t{1}, "true", "", true, true},
      {"boolean refuses the integer 2", "boolean", int64_t{2}, "", "传入值不是布尔类型", nullptr, int64_t{2}},
      {"boolean refuses a double", "boolean", 1.0, "", "传入值不是布尔类型", nullptr, 1.0},
      {"boolean refuses a text", "boolean", "true", "", "传入值不是布尔类型", nullptr, "true"},
      {"unknown type stores nothing", "color", "red", "", "", nullptr, "red"},
      {"no type stores nothing", "", "red", "", "", nullptr, "red"},
      {"no value stores nothing", "number", nullptr, "", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemVariableSchema s;
    // The type selects the check and the encoding, so the same value may pass for one type and
    // fail for another: "12" is fine as a string and refused as a number.
    s.Type = c.type;
    s.Value = c.value;
    auto e = ToEntity(s);
    // In the rows compared here the expected shape equals the input, so this pins that ToEntity
    // leaves the caller's value as it was, after a refusal as well as after success.
    if (!c.shape_now.is_discarded()) {
      EXPECT_EQ(s.Value, c.shape_now);
    }
    // The full message is compared, not just its opening. The loop must move on here, since a
    // failed result has no record to read.
    if (!c.error.empty()) {
      ASSERT_TRUE(e.err);
      EXPECT_EQ(e.err.Text(), c.error);
      continue;
    }
    ASSERT_FALSE(e.err) << e.err.Text();
    EXPECT_EQ(e.value().Value, c.stored);
    SystemVariableSchema back;
    // The record made by ToEntity is read directly, so this checks that the two encodings agree,
    // for example that "1.5e-07" becomes 1.5e-7 again. An empty stored text gives a null value for
    // the types in these rows.
    ASSERT_FALSE(FromEntity(back, &e.value()));
    EXPECT_EQ(back.Value, c.back);
  }
}

// Stored texts that a variable's type cannot read leave the value absent without an error.
TEST(SystemVariableConvert, StoredTexts) {
  // want is null where the text cannot be read for the type.
  struct Case {
    const char* type;
    const char* stored;
    json::Value want;
  };
  // Reading booleans is wider than writing them: ToEntity writes "true" or "false", but 1, t, T,
  // TRUE and True and their false counterparts are read as well, while "yes" is not. For arrays
  // and objects, valid JSON of the other kind is dropped just like the broken text "[". A date is
  // taken as it stands, and an unknown type yields no value even though a text is stored.
  const std::vector<Case> cases = {
      {"boolean", "1", true},      {"boolean", "t", true},      {"boolean", "T", true},      {"boolean", "TRUE", true},
      {"boolean", "True", true},   {"boolean", "0", false},     {"boolean", "f", false},     {"boolean", "F", false},
      {"boolean", "FALSE", false}, {"boolean", "False", false}, {"boolean", "yes", nullptr}, {"number", "abc", nullptr},
      {"number", "2.5", 2.5},      {"array", "{}", nullptr},    {"array", "[", nullptr},     {"object", "[]", nullptr},
      {"date", "x", "x"},          {"other", "x", nullptr},
  };
  for (const auto& c : cases) {
    // Many rows share a type, so the trace joins type and text to tell them apart.
    SCOPED_TRACE(std::string(c.type) + " " + c.stored);
    SystemVariable e;
    e.Type = c.type;
    // The text is set by hand because ToEntity would not produce most of these spellings.
    e.Value = c.stored;
    SystemVariableSchema s;
    // Success is required even for rows that expect null: one unreadable value must not make the
    // whole variable fail to load. This differs from the JSON fields in the Errors test, where a
    // bad text is reported.
    ASSERT_FALSE(FromEntity(s, &e));
    EXPECT_EQ(s.Value, c.want);
  }
}

}  // namespace
}  // namespace dms::entitys

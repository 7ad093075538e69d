// Tables, catalogs, dashboards, sites, events, event handlers, themes and system variables.
#include <charconv>
#include <cmath>
#include <string>

#include "service/entitys/convert.h"
#include "service/entitys/convert_rules.h"
#include "service/util/numberx/numberx.h"

namespace dms::entitys {

using namespace rules;  // NOLINT: the field rules read as a table

Result<Table> ToEntity(const TableSchema& s) {
  Table e;
  e.ID = s.ID;
  e.Title = s.Title;
  NonEmpty(s.ShowField, e.ShowField);
  NonEmpty(s.Icon, e.Icon);
  // Only the id of a linked shape is stored, here and for the catalog; a missing shape leaves the
  // id at its default.
  Ref(s.Creator, e.CreatorID);
  e.Order = s.Order;
  if (Error err = Encoded(s.Schema, e.Schema, "tableSchema field schema err, %s")) return err;
  if (Error err = Encoded(s.Permission, e.Permission, "tableSchema field permission err, %s")) return err;
  if (Error err = Encoded(s.DataSource, e.DataSource, "tableSchema field dataSource err, %s")) return err;
  if (Error err = Encoded(s.Function, e.Function, "tableSchema field function err, %s")) return err;
  Ref(s.Catalog, e.CatalogID);
  if (Error err =
          Encoded(s.DefaultProperties, e.DefaultProperties, "tableSchema field DefaultProperties err, %s", true)) {
    return err;
  }
  if (Error err = Encoded(s.Draft, e.Draft, "tableSchema field Draft err, %s")) return err;
  return e;
}

Error FromEntity(TableSchema& s, const Table* e) {
  if (e == nullptr) return Missing("table");
  s.ID = e->ID;
  s.Title = e->Title;
  WhenPresent(e->ShowField, s.ShowField);
  WhenPresent(e->Icon, s.Icon);
  // Works from the loaded Creator record, not from CreatorID. If only the id was loaded, s.Creator
  // stays as it was.
  if (Error err = Nested(e->Creator, s.Creator, "table field creator err, %s")) return err;
  s.Order = e->Order;
  if (Error err = Decoded(e->Schema, s.Schema, "table field schema err, %s")) return err;
  if (Error err = Decoded(e->Permission, s.Permission, "table field permission err, %s")) return err;
  if (Error err = Decoded(e->DataSource, s.DataSource, "table field dataSource err, %s")) return err;
  // Each dashboard goes through its own FromEntity, which converts its site, user, table and
  // catalog if they are loaded. How far the records were loaded therefore sets how deep this goes.
  if (Error err = ListOf(e->Dashboard, s.Dashboard, e->DashboardIds, s.DashboardIds,
                         "table field dashboard index [%d] err, %s")) {
    return err;
  }
  AsText(e->CreateTime, s.CreateTime);
  // An empty stored text is skipped here, while the other decodes in this function fail on it.
  if (Error err = Decoded(e->Function, s.Function, "table field function err, %s", true)) return err;
  if (Error err = Nested(e->Catalog, s.Catalog, "table field catalog err, %s")) return err;
  if (Error err = Decoded(e->DefaultProperties, s.DefaultProperties, "table field DefaultProperties err, %s")) {
    return err;
  }
  if (Error err = Decoded(e->Draft, s.Draft, "table field Draft err, %s")) return err;
  return nullptr;
}

// The shape's handlers are not written here: the link is stored on the other side, as EventID in
// the handler's record.
Result<Event> ToEntity(const EventSchema& s) {
  Event e;
  e.ID = s.ID;
  e.Name = s.Name;
  if (Error err = Encoded(s.Settings, e.Settings, "eventSchema field settings err, %s")) return err;
  NonEmpty(s.Type, e.Type);
  return e;
}

Error FromEntity(EventSchema& s, const Event* e) {
  if (e == nullptr) return Missing("event");
  s.ID = e->ID;
  s.Name = e->Name;
  if (Error err = Decoded(e->Settings, s.Settings, "event field settings err, %s")) return err;
  WhenPresent(e->Type, s.Type);
  return ListOf(e->Handlers, s.Handlers, e->HandlersIds, s.HandlersIds, "event field handlers index [%d] err, %s");
}

Result<EventHandler> ToEntity(const EventHandlerSchema& s) {
  EventHandler e;
  e.ID = s.ID;
  e.Name = s.Name;
  if (Error err = Encoded(s.Settings, e.Settings, "eventHandlerSchema field Settings err, %s", true)) return err;
  NonEmpty(s.Type, e.Type);
  Ref(s.Event, e.EventID);
  return e;
}

Error FromEntity(EventHandlerSchema& s, const EventHandler* e) {
  if (e == nullptr) return Missing("eventHandler");
  s.ID = e->ID;
  s.Name = e->Name;
  WhenPresent(e->Type, s.Type);
  if (Error err = Decoded(e->Settings, s.Settings, "eventHandler field settings err, %s")) return err;
  return Nested(e->Event, s.Event, "eventHandler field event err, %s");
}

// Has no error to return: a parent that is not an object with a string id is passed over in
// silence and e.Parent keeps its default. Only the id is kept, so unlike Dept the parent object
// itself is not stored by this conversion.
Catalog ToEntity(const CatalogSchema& s) {
  Catalog e;
  e.ID = s.ID;
  e.Name = s.Name;
  NonEmpty(s.Type, e.Type);
  if (s.Parent.is_object()) {
    if (auto it = s.Parent.find("id"); it != s.Parent.end() && it->is_string()) e.Parent = it->get<std::string>();
  }
  Ref(s.User, e.UserID);
  e.Order = s.Order;
  Ref(s.Site, e.SiteID);
  return e;
}

Error FromEntity(CatalogSchema& s, const Catalog* e) {
  if (e == nullptr) return Missing("catalog");
  s.ID = e->ID;
  s.Name = e->Name;
  WhenPresent(e->Type, s.Type);
  // Copied even when ParentObj is null, unlike for Dept, so the parent's id is known without its
  // object.
  s.ParentID = e->Parent;
  if (!e->ParentObj.is_null()) s.Parent = e->ParentObj;
  if (Error err = Nested(e->User, s.User, "catalog field user err, %s")) return err;
  s.Order = e->Order;
  AsText(e->CreateTime, s.CreateTime);
  return Nested(e->Site, s.Site, "Catalog field Site err, %s");
}

Dashboard ToEntity(const DashboardSchema& s) {
  Dashboard e;
  e.ID = s.ID;
  e.Name = s.Name;
  NonEmpty(s.Cover, e.Cover);
  NonEmpty(s.NeedPermission, e.NeedPermission);
  NonEmpty(s.Remark, e.Remark);
  NonEmpty(s.Resource, e.Resource);
  NonEmpty(s.DraftStatus, e.DraftStatus);
  NonEmpty(s.Draft, e.Draft);
  // Only a non-empty JSON string is stored; an object or array in Data is dropped without an
  // error. The type test must come first, since get_ref throws on a value that is not a string.
  if (s.Data.is_string() && !s.Data.get_ref<const std::string&>().empty()) e.Data = s.Data.get<std::string>();
  NonEmpty(s.DashboardModel, e.DashboardModel);
  e.Focus = s.Focus;
  e.IsDelete = s.IsDelete;
  e.NotShowCode = s.NotShowCode;
  Ref(s.Site, e.SiteID);
  Ref(s.User, e.UserID);
  // TableData is a free-form record, not a shape with an ID member, so its id is looked up by key
  // and turned into text.
  e.TableDataID = RecordId(s.TableData);
  Ref(s.Table, e.TableID);
  Ref(s.Catalog, e.CatalogID);
  // The return type leaves no way to report an error, so settings that cannot be encoded become an
  // empty text and the rest of the dashboard is still converted.
  if (Error err = Encoded(s.Settings, e.Settings, "")) e.Settings = std::string();
  e.AutoSave = s.AutoSave;
  e.ApplyStyle = s.ApplyStyle;
  return e;
}

Error FromEntity(DashboardSchema& s, const Dashboard* e) {
  if (e == nullptr) return Missing("dashboard");
  s.ID = e->ID;
  s.Name = e->Name;
  WhenPresent(e->NeedPermission, s.NeedPermission);
  WhenPresent(e->Remark, s.Remark);
  WhenPresent(e->Resource, s.Resource);
  WhenPresent(e->Cover, s.Cover);
  WhenPresent(e->DraftStatus, s.DraftStatus);
  WhenPresent(e->Draft, s.Draft);
  // The stored text becomes a JSON string value and is not parsed, which matches what ToEntity
  // accepts.
  if (e->Data) s.Data = *e->Data;
  WhenPresent(e->DashboardModel, s.DashboardModel);
  s.Focus = e->Focus;
  s.IsDelete = e->IsDelete;
  s.NotShowCode = e->NotShowCode;
  if (Error err = Nested(e->Site, s.Site, "dashboard field Site err, %s")) return err;
  if (Error err = Nested(e->User, s.User, "dashboard field user err, %s")) return err;
  if (e->TableData.present()) s.TableData = e->TableData;
  if (Error err = Nested(e->Table, s.Table, "dashboard field table err, %s")) return err;
  if (Error err = Nested(e->Catalog, s.Catalog, "dashboard field catalog err, %s")) return err;
  if (Error err = Decoded(e->Settings, s.Settings, "dashboard field Settings err, %s")) return err;
  s.AutoSave = e->AutoSave;
  s.ApplyStyle = e->ApplyStyle;
  AsText(e->CreateTime, s.CreateTime);
  AsText(e->ModifyTime, s.ModifyTime);
  return nullptr;
}

Result<Site> ToEntity(const SiteSchema& s) {
  Site e;
  e.ID = s.ID;
  e.Name = s.Name;
  NonEmpty(s.Terminal, e.Terminal);
  NonEmpty(s.TerminalType, e.TerminalType);
  Ref(s.Dashboard, e.DashboardID);
  Ref(s.Theme, e.ThemeID);
  if (Error err = Encoded(s.TerminalSize, e.TerminalSize, "site field TerminalSize err, %s")) return err;
  if (Error err = Encoded(s.Routes, e.Routes, "site field Routes err, %s")) return err;
  e.IsDefault = s.IsDefault;
  if (Error err = Encoded(s.HomeRoute, e.HomeRoute, "site field HomeRoute err, %s")) return err;
  if (Error err = Encoded(s.Settings, e.Settings, "")) return err;
  return e;
}

Error FromEntity(SiteSchema& s, const Site* e) {
  if (e == nullptr) return Missing("site");
  s.ID = e->ID;
  s.Name = e->Name;
  WhenPresent(e->Terminal, s.Terminal);
  WhenPresent(e->TerminalType, s.TerminalType);
  if (Error err = Nested(e->Dashboard, s.Dashboard, "site field dashboard err, %s")) return err;
  if (Error err = Nested(e->Theme, s.Theme, "site field Theme err, %s")) return err;
  if (Error err = Decoded(e->TerminalSize, s.TerminalSize, "site field TerminalSize err, %s")) return err;
  if (Error err = Decoded(e->Routes, s.Routes, "site field Routes err, %s")) return err;
  AsText(e->CreateTime, s.CreateTime);
  s.IsDefault = e->IsDefault;
  if (Error err = Decoded(e->HomeRoute, s.HomeRoute, "site field HomeRoute err, %s")) return err;
  s.Settings = Object::Empty();
  return Decoded(e->Settings, s.Settings, "site field settings err, %s");
}

Result<Theme> ToEntity(const ThemeSchema& s) {
  Theme e;
  e.ID = s.ID;
  e.Name = s.Name;
  // Encoded writes to an optional while Config in the record is a plain string, hence the detour.
  // An absent config leaves e.Config empty, and FromEntity reads empty as no config.
  std::optional<std::string> config;
  if (Error err = Encoded(s.Config, config, "themeSchema field config err, %s")) return err;
  if (config) e.Config = std::move(*config);
  NonEmpty(s.ThemeType, e.ThemeType);
  return e;
}

Error FromEntity(ThemeSchema& s, const Theme* e) {
  if (e == nullptr) return Missing("theme");
  s.ID = e->ID;
  s.Name = e->Name;
  if (!e->Config.empty()) {
    Object config;
    if (Error err = json::Unmarshal(e->Config, config)) return Fail("theme field config err, %s", err);
    s.Config = std::move(config);
  }
  WhenPresent(e->ThemeType, s.ThemeType);
  return nullptr;
}

namespace {

// A double in the shortest text that reads back the same: exponent form (1e+06, 1.5e-07) when the decimal exponent
// is below -4 or 6 or more, plain form otherwise.
std::string NumberText(double v) {
  // v must be finite: inf and nan have no exponent to find, and std::stoi would then throw.
  // Scientific form comes first because its exponent decides the layout.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  const int exp = std::stoi(text.substr(e + 1));
  // 1000000 is written 1e+06 and stays so; 123456.5 is written 1.234565e+05, so its exponent 5
  // leads to the plain 123456.5. At the lower edge 0.0001 has exponent -4 and is plain too.
  if (exp < -4 || exp >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// The stored text of a variable's value by its type; no text for a type without a stored form.
Result<std::string> StoredValue(const std::string& type, json::Value& v) {
  if (type == "date") {
    if (!v.is_string()) return Result<std::string>(errors::New("传入值不是时间字符串"));
    return v.get<std::string>();
  }
  if (type == "array") {
    if (!v.is_array()) return Result<std::string>(errors::New("传入值不是数组"));
    auto text = json::Marshal(v);
    // A failed write is not reported: the variable gets an empty text, which FromEntity takes as
    // no value.
    return text.err ? std::string() : text.value();
  }
  if (type == "number") {
    auto n = numberx::GetFloatNumber(v);
    if (n.err) return Result<std::string>(errors::New("传入值不是数字"));
    // Integers skip the double so that no digits are lost: 9007199254740993 would round to
    // 9007199254740992. It also keeps them out of exponent form: 2000000 is stored as 2000000, but
    // 2000000.0 as 2e+06.
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return NumberText(n.value());
  }
  if (type == "object") {
    if (!v.is_object()) return Result<std::string>(errors::New("传入值不是对象"));
    auto text = json::Marshal(v);
    return text.err ? std::string() : text.value();
  }
  if (type == "string") {
    if (!v.is_string()) return Result<std::string>(errors::New("传入值不是字符串"));
    return v.get<std::string>();
  }
  if (type == "boolean") {
    // An integer 1 or 0, whether the JSON library holds it signed or unsigned.
    if (v.is_number_unsigned()) {
      // The unsigned test comes first because is_number_integer is true for unsigned values as
      // well. v refers to the caller's value, so a 1 is replaced by true in the shape too.
      const uint64_t u = v.get<uint64_t>();
      if (u == 1 || u == 0) v = (u == 1);
    } else if (v.is_number_integer()) {
      const int64_t i = v.get<int64_t>();
      if (i == 1 || i == 0) v = (i == 1);
    }
    // Other numbers, such as 2 or 1.0, were left alone above and fail here.
    if (!v.is_boolean()) return Result<std::string>(errors::New("传入值不是布尔类型"));
    return std::string(v.get<bool>() ? "true" : "false");
  }
  return std::string();
}

// The value of a stored text by its type; null when the text cannot be read.
json::Value ShapeValue(const std::string& type, const std::string& text) {
  if (type == "date" || type == "string") return text;
  if (type == "array" || type == "object") {
    json::Value v;
    // Valid JSON of the wrong kind counts as unreadable: [1] under type object gives null.
    if (json::Unmarshal(text, v) || (type == "array" ? !v.is_array() : !v.is_object())) return nullptr;
    return v;
  }
  if (type == "number") {
    double d = 0;
    const char* end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, d);
    // The whole text must be used up, so 12x gives null. The isfinite test is needed because
    // from_chars accepts inf and nan. The result is a double even for a text such as 5.
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return nullptr;
    return d;
  }
  if (type == "boolean") {
    // StoredValue writes only true and false; the other spellings are accepted on reading.
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
      return false;
    }
  }
  // Reached by an unknown type and by a boolean text outside the two lists, such as yes.
  return nullptr;
}

}  // namespace

// Takes s by non-const reference because StoredValue may rewrite s.Value, turning 1 or 0 into a
// boolean. Without a type, or with a null value, e.Value stays at its default and no type check
// runs.
Result<SystemVariable> ToEntity(SystemVariableSchema& s) {
  SystemVariable e;
  e.ID = s.ID;
  e.Name = s.Name;
  e.Type = s.Type;
  if (!s.Type.empty() && !s.Value.is_null()) {
    auto v = StoredValue(s.Type, s.Value);
    if (v.err) return v.err;
    e.Value = std::move(v.value());
  }
  e.Uid = s.Uid;
  Ref(s.Catalog, e.CatalogID);
  return e;
}

Error FromEntity(SystemVariableSchema& s, const SystemVariable* e) {
  if (e == nullptr) return Missing("systemVariable");
  s.ID = e->ID;
  s.Name = e->Name;
  s.Type = e->Type;
  // An empty text means no value, so a variable of type string that was stored empty leaves
  // s.Value as it was.
  if (!e->Value.empty()) s.Value = ShapeValue(e->Type, e->Value);
  s.Uid = e->Uid;
  AsText(e->CreateTime, s.CreateTime);
  return Nested(e->Catalog, s.Catalog, "systemVariable field catalog err, %s");
}

}  // namespace dms::entitys

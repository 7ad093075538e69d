/*
 * Turns the "properties" of a table schema into column descriptors. The string "type" of a
 * property decides what else is read: relations for arrays and objects, a database type for
 * numbers, format and choices for strings. A property without such a type is left out, and other
 * members that are absent or of an unexpected JSON type are passed over, so an odd schema gives a
 * sparser map, not an error. The table cache supplies the definition when the caller has only its
 * ID.
 */
#include "service/flow/column_map.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "service/cache/table/table.h"
#include "service/entitys/table.h"
#include "service/util/formatx/formatx.h"

namespace dms::flow {
namespace {

// The pointer leads into `obj`, so it must not outlive it; null covers a non-object, a missing key
// and a non-string alike.
const std::string* text(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A key holding JSON null still gives a non-null pointer, so callers check the type themselves.
const json::Value* member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The whole text in lower case, not only its ASCII letters.
std::string lower(const std::string& s) {
  std::string out;
  // The root locale keeps the result the same whatever the process's default locale is.
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

struct Kind {
  const char* relateTo;
  const char* relateName;
  const char* fieldType;
};

// The first source present wins: a "relateTo" string, then a "relate" object, then "fieldType".
// "Department" gives dept, name and department; a name outside the table, say "Foo", sets only
// FieldType, to "foo".
void applyRelation(const json::Value& v, ExcelColNameTypeExt& d) {
  if (const std::string* r = text(v, "relateTo")) {
    static const std::map<std::string, Kind> kinds = {
        {"Node", {"node", "name", "node"}}, {"Model", {"model", "name", "model"}},
        {"User", {"user", "name", "user"}}, {"Department", {"dept", "name", "department"}},
        {"Role", {"role", "name", "role"}}, {"Warning", {"warning", "desc", "warning"}},
    };
    if (auto it = kinds.find(*r); it != kinds.end()) {
      d.RelateTo = it->second.relateTo;
      d.RelateName = it->second.relateName;
      d.FieldType = it->second.fieldType;
    } else {
      d.FieldType = lower(*r);
    }
    return;
  }
  const json::Value* l = member(v, "relate");
  if (l != nullptr && l->is_object()) {
    const json::Value* fields = member(*l, "fields");
    bool fieldList = fields != nullptr && fields->is_array();
    if (const std::string* id = text(*l, "id")) {
      d.RelateTo = *id;
      d.FieldType = *id;
      if (fieldList) {
        // Runs through to the end, so the last key stays, while the RelateName fallback below
        // stops at the first: keys a, b give RelateField b and RelateName a.
        for (const auto& f : *fields) {
          if (const std::string* k = text(f, "key")) d.RelateField = *k;
        }
      }
    }
    if (const std::string* name = text(*l, "relateName")) {
      d.RelateName = *name;
    } else if (fieldList) {
      for (const auto& f : *fields) {
        if (const std::string* k = text(f, "key")) {
          d.RelateName = *k;
          break;
        }
      }
    }
    return;
  }
  // For arrays and objects this text goes to SpecialObj; only the string branch of the caller
  // copies it to FieldType.
  if (const std::string* ft = text(v, "fieldType")) d.SpecialObj = *ft;
}

}  // namespace

ColumnMap colsNameMapOfSchema(const json::Value& schema) {
  ColumnMap out;
  const json::Value* props = member(schema, "properties");
  if (props == nullptr || !props->is_object()) return out;
  for (const auto& [p, v] : props->items()) {
    const std::string* t = text(v, "type");
    if (t == nullptr) continue;
    ExcelColNameTypeExt d;
    d.Name = p;
    d.DataType = *t;
    if (const json::Value* need = member(v, "need"); need != nullptr && need->is_boolean())
      d.Required = need->get<bool>();
    if (*t == "array" || *t == "object") {
      applyRelation(v, d);
    } else if (*t == "number") {
      if (const std::string* db = text(v, "dbType")) d.DbType = *db;
    } else if (*t == "string") {
      if (const std::string* f = text(v, "format")) {
        d.Format = *f;
        if (*f == "custom") {
          if (const std::string* layout = text(v, "layout")) d.Layout = *layout;
        }
      }
      if (const std::string* ft = text(v, "fieldType")) {
        d.FieldType = *ft;
        if (*ft == "select") {
          if (const json::Value* e = member(v, "enum1"); e != nullptr && e->is_array()) {
            d.Enum1 = formatx::InterfaceListToStringList(*e);
          }
          if (const json::Value* e = member(v, "enum_title1"); e != nullptr && e->is_array()) {
            d.Enum_title1 = formatx::InterfaceListToStringList(*e);
          }
        }
      }
    }
    if (const json::Value* u = member(v, "unique"); u != nullptr && u->is_boolean() && u->get<bool>()) d.Unique = true;
    d.IsForeign = true;
    const std::string* key = text(v, "key");
    // Filed under the schema's own "key" if it has one, else under the property name, which d.Name
    // keeps either way. When two properties share a key, the one visited later replaces the
    // earlier.
    out.insert_or_assign(key != nullptr ? *key : p, std::move(d));
  }
  return out;
}

Result<ColumnMap> getTableSchemaColsNameMap(const Context& ctx, cache::EntryCache& tables, redisdb::Client& cli,
                                            interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                            const std::string& tableID) {
  auto def = cache::table::GetShared<entitys::TableSchema>(ctx, tables, cli, dataClient, project, tableID);
  // Only the text of the cache's error is passed on, in a new plain error.
  if (def.err) return errors::Plain(def.err.Text());
  return colsNameMapOfSchema(def.value()->Schema.value());
}

}  // namespace dms::flow

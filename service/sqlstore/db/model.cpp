/*
 * Translates between records in memory, their table's description and the rows of statements and
 * results. ParseAnnotation reads the settings text of a field, and Describe turns the parsed
 * columns into the TableDesc that Executor::Migrate works from. For writing, records are read
 * through the accessors of each ColumnInfo into insert rows, assignments or a key condition;
 * FillRecord and RowToJson go the other way. Building rows or assignments from a record also
 * changes it, since due time fields are stamped into it before its values are read.
 */
#include "service/sqlstore/db/model.h"

#include <algorithm>
#include <cctype>

namespace dms::sqlstore::db {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns at least one piece, even for empty input, which is why ParseIndex may use parts[0]
// unchecked. Empty pieces are kept: "a;;b" gives three.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Text that is no number, or one out of range, gives 0, which DefaultType treats as a size or
// precision not set.
int ToInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "name,sort:desc,unique" after "index:" or "uniqueIndex:".
Annotation::Index ParseIndex(std::string_view value, bool unique) {
  Annotation::Index ix;
  ix.unique = unique;
  auto parts = Split(value, ',');
  // The name may be empty, as in a plain "index"; Describe then makes one from the table and the
  // column.
  ix.name = std::string(Trim(parts[0]));
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string p = Lower(Trim(parts[i]));
    if (p == "sort:desc") ix.desc = true;
    if (p == "unique" || p == "class:unique") ix.unique = true;
  }
  return ix;
}

}  // namespace

Annotation ParseAnnotation(std::string_view text) {
  Annotation a;
  // Only a dash standing alone marks the field as ignored.
  if (Trim(text) == "-") {
    a.ignored = true;
    return a;
  }
  // A semicolon ends a setting wherever it stands, so no value can contain one. Unknown keys are
  // skipped. A repeated key replaces the earlier value, except that index settings add up.
  for (std::string_view setting : Split(text, ';')) {
    setting = Trim(setting);
    if (setting.empty()) continue;
    size_t colon = setting.find(':');
    std::string key = Lower(Trim(setting.substr(0, colon)));
    // Only the first colon separates key from value, so "default:12:30" keeps the value 12:30.
    std::string_view value = colon == std::string_view::npos ? std::string_view() : setting.substr(colon + 1);
    if (key == "column") {
      a.column = std::string(Trim(value));
    } else if (key == "primarykey" || key == "primary_key") {
      a.primary_key = true;
    } else if (key == "not null") {
      a.not_null = true;
    } else if (key == "autoincrement") {
      a.auto_increment = true;
    } else if (key == "autocreatetime") {
      a.auto_create_time = true;
    } else if (key == "autoupdatetime") {
      a.auto_update_time = true;
    } else if (key == "type") {
      a.type = std::string(Trim(value));
    } else if (key == "size") {
      a.size = ToInt(Trim(value));
    } else if (key == "precision") {
      a.precision = ToInt(Trim(value));
    } else if (key == "scale") {
      a.scale = ToInt(Trim(value));
    } else if (key == "default") {
      a.default_value = std::string(Trim(value));
    } else if (key == "comment") {
      a.comment = std::string(value);
    } else if (key == "unique") {
      Annotation::Index ix;
      ix.unique = true;
      // The control character sets this marker apart from an index name written by hand; Describe
      // looks for exactly this text.
      ix.name = "\x01uni";  // a unique constraint of its own, named when the table is known
      a.indexes.push_back(ix);
    } else if (key == "index") {
      a.indexes.push_back(ParseIndex(value, false));
    } else if (key == "uniqueindex") {
      a.indexes.push_back(ParseIndex(value, true));
    }
  }
  return a;
}

// Stricter than ParseAnnotation: the setting must begin with lower-case "column:" without a
// leading blank, and the name is returned untrimmed. A second colon, as in "column:a:b", makes
// three parts, and the setting is passed over.
std::optional<std::string> NamedColumn(std::string_view annotation) {
  if (annotation.empty()) return std::nullopt;
  for (std::string_view setting : Split(annotation, ';')) {
    if (setting.size() <= 6 || setting.substr(0, 7) != "column:") continue;
    auto parts = Split(setting, ':');
    if (parts.size() == 2 && !parts[1].empty()) return std::string(parts[1]);
  }
  return std::nullopt;
}

std::string DefaultType(Dialect d, const ColumnInfo& c) {
  const bool my = d == Dialect::kMySQL;
  switch (c.kind) {
    case FieldKind::kText:
      // An explicit size comes first, also for an indexed MySQL column, where it replaces the
      // fallback length of 191.
      if (c.ann.size > 0) return "varchar(" + std::to_string(c.ann.size) + ")";
      // MySQL indexes need a bounded length.
      if (my && (c.ann.primary_key || !c.ann.indexes.empty())) return "varchar(191)";
      return my ? "longtext" : "text";
    case FieldKind::kBool:
      return "boolean";
    case FieldKind::kInt:
    case FieldKind::kUint: {
      // PostgreSQL has no one-byte integer, so 8 bits take smallint there.
      std::string t = c.bits <= 8    ? (my ? "tinyint" : "smallint")
                      : c.bits <= 16 ? "smallint"
                      : c.bits <= 32 ? (my ? "int" : "integer")
                                     : "bigint";
      if (my && c.kind == FieldKind::kUint) t += " unsigned";
      return t;
    }
    case FieldKind::kFloat:
      // A precision turns the floating field into an exact decimal: precision 10 and scale 2 give
      // numeric(10,2), or decimal(10,2) under MySQL.
      if (c.ann.precision > 0) {
        return (my ? "decimal(" : "numeric(") + std::to_string(c.ann.precision) + "," + std::to_string(c.ann.scale) +
               ")";
      }
      if (c.bits <= 32) return my ? "float" : "real";
      return my ? "double" : "double precision";
    case FieldKind::kTime:
      return my ? "datetime(3)" : "timestamp(3) without time zone";
    case FieldKind::kJson:
      // PostgreSQL's json keeps the document's key order, which jsonb does not.
      return "json";
  }
  return "text";
}

namespace {

// A type written in an annotation, in the dialect's terms; abstract names take the field's default.
std::string AnnotatedType(Dialect d, const ColumnInfo& c) {
  // The lower-case copy serves the comparisons; a type matching none of them is returned as it was
  // written.
  std::string t = Lower(c.ann.type);
  const bool my = d == Dialect::kMySQL;
  // These names choose only the kind, while the field's bits and size still count: "int" on a
  // 64-bit field becomes bigint, and "string" with size 64 becomes varchar(64).
  if (t == "string" || t == "int" || t == "uint" || t == "float" || t == "bool" || t == "time") {
    ColumnInfo copy = c;
    copy.kind = t == "string"  ? FieldKind::kText
                : t == "int"   ? FieldKind::kInt
                : t == "uint"  ? FieldKind::kUint
                : t == "float" ? FieldKind::kFloat
                : t == "bool"  ? FieldKind::kBool
                               : FieldKind::kTime;
    return DefaultType(d, copy);
  }
  if (t == "jsonb" || t == "json") return "json";
  if (t == "bytes") return my ? "longblob" : "bytea";
  if ((t == "varchar" || t == "char") && c.ann.size > 0) return t + "(" + std::to_string(c.ann.size) + ")";
  if (!my) {
    // Keeps whatever follows the eight letters of "datetime", so "datetime(3)" becomes
    // "timestamp(3) without time zone".
    if (t.rfind("datetime", 0) == 0) return "timestamp" + t.substr(8) + " without time zone";
    if (t == "longtext" || t == "mediumtext" || t == "tinytext") return "text";
  }
  return c.ann.type;
}

}  // namespace

TableDesc TableInfo::Describe(Dialect d, std::string_view table) const {
  TableDesc desc;
  for (const ColumnInfo& c : columns) {
    ColumnDef def;
    def.name = c.name;
    def.type = c.ann.type.empty() ? DefaultType(d, c) : AnnotatedType(d, c);
    def.primary_key = c.ann.primary_key;
    def.not_null = c.ann.not_null;
    def.auto_increment = c.ann.auto_increment;
    def.default_value = c.ann.default_value;
    def.comment = c.ann.comment;
    desc.columns.push_back(std::move(def));
    // Columns that name the same index are joined into one, in the order of the fields. With
    // "index:ix_ab" on a and then on b, the result is one index over (a, b), unique as soon as
    // either column asks for it.
    for (const auto& ix : c.ann.indexes) {
      std::string name = ix.name;
      if (name == "\x01uni") {
        // The table name is part of a generated name because PostgreSQL keeps index names unique
        // across a schema, not per table.
        name = "uni_" + std::string(table) + "_" + c.name;
      } else if (name.empty()) {
        name = "idx_" + std::string(table) + "_" + c.name;
      }
      auto it =
          std::find_if(desc.indexes.begin(), desc.indexes.end(), [&](const IndexDef& x) { return x.name == name; });
      if (it == desc.indexes.end()) {
        desc.indexes.push_back(IndexDef{name, ix.unique, {}});
        // push_back may move the elements, so the iterator is taken anew.
        it = desc.indexes.end() - 1;
      }
      it->unique = it->unique || ix.unique;
      it->columns.emplace_back(c.name, ix.desc);
    }
  }
  return desc;
}

const ColumnInfo* TableInfo::Find(std::string_view column) const {
  // An exact match goes first, so that columns differing only in case are still told apart. The
  // pointer refers into columns and holds only while that vector is unchanged.
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  std::string l = Lower(column);
  for (const auto& c : columns) {
    if (Lower(c.name) == l) return &c;
  }
  return nullptr;
}

namespace detail {

Error ParseBool(std::string_view s, bool& out) {
  std::string l = Lower(s);
  if (l == "1" || l == "t" || l == "true" || l == "y" || l == "yes") {
    out = true;
  } else if (l == "0" || l == "f" || l == "false" || l == "n" || l == "no") {
    out = false;
  } else {
    // On failure out keeps its former value.
    return errors::Plain("cannot read \"" + std::string(s) + "\" as a boolean");
  }
  return nullptr;
}

}  // namespace detail

// Result columns the table does not know are skipped. The first value that cannot be read ends the
// work, with the fields before it already set. row must be a valid index into rs.rows.
Error FillRecord(const TableInfo& info, void* rec, const ResultSet& rs, size_t row) {
  for (size_t i = 0; i < rs.columns.size(); ++i) {
    const ColumnInfo* c = info.Find(rs.columns[i]);
    if (c == nullptr) continue;
    if (Error err = c->set(rec, rs.rows[row][i])) {
      return errors::Plain("sql: Scan error on column " + rs.columns[i] + ": " + err.Text());
    }
  }
  return nullptr;
}

// A cell that does not parse as its column type is kept as its text instead of failing the row. If
// two result columns share a name, the later one wins.
json::Value RowToJson(const ResultSet& rs, size_t row) {
  json::Value obj = json::Value::object();
  for (size_t i = 0; i < rs.columns.size(); ++i) {
    const auto& cell = rs.rows[row][i];
    if (!cell) {
      obj[rs.columns[i]] = nullptr;
      continue;
    }
    const std::string& s = *cell;
    switch (rs.types[i]) {
      case ColumnType::kInt: {
        int64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        obj[rs.columns[i]] = r.ec == std::errc() ? json::Value(v) : json::Value(s);
        break;
      }
      case ColumnType::kFloat: {
        double v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        obj[rs.columns[i]] = r.ec == std::errc() ? json::Value(v) : json::Value(s);
        break;
      }
      case ColumnType::kBool: {
        bool b = false;
        // ParseBool returns an error, so the true branch is the failure and keeps the text;
        // Unmarshal below is read the same way.
        obj[rs.columns[i]] = detail::ParseBool(s, b) ? json::Value(s) : json::Value(b);
        break;
      }
      case ColumnType::kJson: {
        json::Value v;
        obj[rs.columns[i]] = json::Unmarshal(s, v) ? json::Value(s) : std::move(v);
        break;
      }
      case ColumnType::kTime: {
        auto t = ParseTime(s);
        obj[rs.columns[i]] = t ? json::Value(FormatRFC3339(*t)) : json::Value(s);
        break;
      }
      default:
        obj[rs.columns[i]] = s;
    }
  }
  return obj;
}

namespace {

void StampTimes(const TableInfo& info, void* rec, Time now, bool creating) {
  for (const auto& c : info.columns) {
    if (!c.set_time) continue;
    // On creation a time the caller has set is kept and only zero ones are filled, the update time
    // included. On an update the update time is overwritten in any case.
    bool stamp = (creating && (c.ann.auto_create_time || c.ann.auto_update_time) && c.is_zero(rec)) ||
                 (!creating && c.ann.auto_update_time);
    if (stamp) c.set_time(rec, now);
  }
}

}  // namespace

std::vector<Param> RowOf(const TableInfo& info, void* rec, Time now, std::vector<std::string>* columns) {
  StampTimes(info, rec, now, true);
  std::vector<Param> row;
  for (const auto& c : info.columns) {
    // Left out so that the server assigns the number; a key set by the caller is sent.
    if (c.ann.auto_increment && c.is_zero(rec)) continue;
    if (columns) columns->push_back(c.name);
    row.push_back(c.get(rec));
  }
  return row;
}

Result<InsertStmt> InsertOf(const Model& m, const TableRef& t, Time now) {
  if (m.record() == nullptr) return errors::Plain("unsupported data type for insert");
  InsertStmt ins;
  ins.table = t;
  bool first = true;
  for (void* rec : m.Records()) {
    // The column list comes from the first record alone. The records of one insert must therefore
    // all have their auto-increment key set or all have it zero, so that every row matches the
    // list.
    ins.rows.push_back(RowOf(*m.record(), rec, now, first ? &ins.columns : nullptr));
    first = false;
  }
  return ins;
}

std::vector<Assignment> NonZeroOf(const TableInfo& info, void* rec, Time now) {
  // Stamping comes first, so the update time is no longer zero when the loop looks and is part of
  // the assignments.
  StampTimes(info, rec, now, false);
  std::vector<Assignment> set;
  for (const auto& c : info.columns) {
    // A zero field counts as not given, so this form cannot reset a column to zero; AllOf can.
    if (c.ann.primary_key || c.is_zero(rec)) continue;
    set.push_back(Assignment{c.name, c.get(rec)});
  }
  return set;
}

std::vector<Assignment> AllOf(const TableInfo& info, void* rec, Time now) {
  StampTimes(info, rec, now, false);
  std::vector<Assignment> set;
  for (const auto& c : info.columns) {
    if (c.ann.primary_key) continue;
    // A row is created once: a record without its creation time keeps the stored one (never a null in a NOT NULL
    // column); an insert that follows stamps it.
    if (c.ann.auto_create_time && !c.ann.auto_update_time && c.is_zero(rec)) continue;
    set.push_back(Assignment{c.name, c.get(rec)});
  }
  return set;
}

Cond KeyCond(const TableInfo& info, const void* rec) {
  std::vector<Cond> parts;
  for (size_t i : info.primary_key) {
    const ColumnInfo& c = info.columns[i];
    // One zero part drops the whole condition, because the remaining parts alone could match other
    // rows. An update or delete without a condition is refused, see ErrMissingWhereClause. A table
    // without a primary key ends up with the empty condition too.
    if (c.is_zero(rec)) return Cond::And({});
    parts.push_back(Cond::Of(Fragment().Ident(c.name).Sql(" = ").Bind(c.get(rec))));
  }
  return Cond::And(std::move(parts));
}

std::vector<Assignment> MapAssignments(const json::Value& obj) {
  std::vector<Assignment> set;
  // Anything but an object gives no assignments. The keys of an object become column names
  // unchecked against any table.
  if (!obj.is_object()) return set;
  for (const auto& [k, v] : obj.items()) set.push_back(Assignment{k, ParamFromJson(v)});
  return set;
}

}  // namespace dms::sqlstore::db

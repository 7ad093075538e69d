// Auto-migration: create a missing table; add missing columns, bring existing ones in line with their definition,
// add missing indexes. Creation statements tolerate a concurrent migration that got there first.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>

#include "service/logger/logger.h"
#include "service/sqlstore/db/db.h"

namespace dms::sqlstore::db {

namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One spelling per type, so that the declared and the reported type compare.
std::string NormalizeType(Dialect d, std::string t) {
  t = Lower(std::move(t));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (d == Dialect::kMySQL) {
    // Drops the display width, which does not change what the column holds: "int(11)" becomes
    // "int". The pattern is anchored at the front only, so "bigint(20) unsigned" keeps its suffix
    // and becomes "bigint unsigned".
    static const std::regex width(R"(^(smallint|mediumint|int|integer|bigint)\(\d+\))");
    t = std::regex_replace(t, width, "$1");
    static const std::regex tiny(R"(^tinyint\((\d+)\))");
    std::smatch m;
    // Width 1 is kept because tinyint(1) is how MySQL reports a boolean; "tinyint(4)" becomes
    // plain "tinyint".
    if (std::regex_search(t, m, tiny) && m[1] != "1") t = std::regex_replace(t, tiny, "tinyint");
    if (t == "boolean" || t == "bool") t = "tinyint(1)";
    if (t == "integer") t = "int";
    if (t == "double precision" || t == "real") t = "double";
    if (t == "json") t = "longtext";  // MariaDB keeps JSON as LONGTEXT
    return t;
  }
  // Maps the short PostgreSQL names to the long ones format_type reports, so "varchar(64)"
  // compares equal to "character varying(64)" and "timestamp(3)" to "timestamp(3) without time
  // zone". At most one alias is applied.
  static const std::vector<std::pair<std::regex, std::string>> aliases = {
      {std::regex(R"(^varchar)"), "character varying"},
      {std::regex(R"(^char\()"), "character("},
      {std::regex(R"(^(int|int4)$)"), "integer"},
      {std::regex(R"(^int8$)"), "bigint"},
      {std::regex(R"(^int2$)"), "smallint"},
      {std::regex(R"(^bool$)"), "boolean"},
      {std::regex(R"(^(float8|double)$)"), "double precision"},
      {std::regex(R"(^(float4|float)$)"), "real"},
      {std::regex(R"(^decimal)"), "numeric"},
      {std::regex(R"(^timestamptz(\(\d+\))?$)"), "timestamp$1 with time zone"},
      {std::regex(R"(^timestamp(\(\d+\))?$)"), "timestamp$1 without time zone"},
  };
  for (const auto& [re, rep] : aliases) {
    if (std::regex_search(t, re)) {
      t = std::regex_replace(t, re, rep);
      break;
    }
  }
  return t;
}

// What a normalized column type can hold, as far as a change of type has to know.
struct TypeShape {
  // A type ShapeOf does not know stays kOther, and Widens refuses every change from or to it.
  enum Family { kOther, kText, kFixedText, kInt, kFloat, kDecimal, kTime, kBool };
  Family family = kOther;
  uint64_t size = 0;  // text: bytes (0 unbounded); int and float: bytes; time: fraction digits
  bool is_unsigned = false;
  int precision = 0, scale = 0;  // decimal; precision 0 is unbounded
};

std::optional<uint64_t> Number(const std::string& t, size_t pos) {
  // The digit test turns away signs and blanks, which strtoull would accept. Parsing stops at the
  // first other character, so "10,2)" yields 10.
  if (pos >= t.size() || !std::isdigit(static_cast<unsigned char>(t[pos]))) return std::nullopt;
  return std::strtoull(t.c_str() + pos, nullptr, 10);
}

// Reads "name(n)" or "name(p,s)".
bool Args(const std::string& t, const std::string& name, uint64_t& a, std::optional<uint64_t>* b = nullptr) {
  // rfind from position 0 is a prefix test. For "numeric(10,2)" a becomes 10 and b 2; for
  // "numeric(10)" b is empty. Text after the arguments is not looked at, so "timestamp(3) without
  // time zone" is read as well.
  if (t.rfind(name + "(", 0) != 0) return false;
  auto n = Number(t, name.size() + 1);
  if (!n) return false;
  a = *n;
  if (b != nullptr) {
    size_t comma = t.find(',', name.size() + 1);
    *b = comma == std::string::npos ? std::nullopt : Number(t, comma + 1);
  }
  return true;
}

// Expects a type already passed through NormalizeType, as the comparisons are exact and in lower
// case.
TypeShape ShapeOf(Dialect d, const std::string& t) {
  TypeShape s;
  uint64_t n = 0;
  std::optional<uint64_t> scale;
  // Characters take up to four bytes in utf8mb4.
  if (Args(t, "character varying", n) || Args(t, "varchar", n)) return {TypeShape::kText, n * 4};
  if (t == "character varying" || t == "text") {
    s.family = TypeShape::kText;
    // MySQL's text ends at 65535 bytes, while PostgreSQL's text, and its character varying without
    // a length, have no declared limit, hence 0.
    s.size = d == Dialect::kMySQL ? 65535 : 0;
    return s;
  }
  if (t == "tinytext") return {TypeShape::kText, 255};
  if (t == "mediumtext") return {TypeShape::kText, 16777215};
  if (t == "longtext") return {TypeShape::kText, 4294967295ULL};
  if (Args(t, "character", n) || Args(t, "char", n)) return {TypeShape::kFixedText, n};
  // tinyint(1) gets a family of its own, so a change between it and an integer type does not count
  // as widening.
  if (t == "boolean" || t == "tinyint(1)") return {TypeShape::kBool};
  std::string base = t;
  // The suffix with its leading blank is nine characters long: "bigint unsigned" leaves the base
  // "bigint" and sets the flag.
  if (base.size() > 9 && base.substr(base.size() - 9) == " unsigned") {
    s.is_unsigned = true;
    base.resize(base.size() - 9);
  }
  static const std::vector<std::pair<std::string, uint64_t>> ints = {{"tinyint", 1}, {"smallint", 2}, {"mediumint", 3},
                                                                     {"int", 4},     {"integer", 4},  {"bigint", 8}};
  for (const auto& [name, bytes] : ints) {
    if (base == name) {
      s.family = TypeShape::kInt;
      s.size = bytes;
      return s;
    }
  }
  if (base == "real" || base == "float") return {TypeShape::kFloat, 4};
  if (base == "double precision" || base == "double") return {TypeShape::kFloat, 8};
  if (base == "numeric" || base == "decimal") {
    s.family = TypeShape::kDecimal;
    return s;
  }
  if (Args(base, "numeric", n, &scale) || Args(base, "decimal", n, &scale)) {
    s.family = TypeShape::kDecimal;
    s.precision = static_cast<int>(n);
    s.scale = static_cast<int>(scale.value_or(0));
    return s;
  }
  // PostgreSQL keeps microseconds when no precision is given, MySQL whole seconds.
  if (t == "timestamp without time zone") return {TypeShape::kTime, 6};
  // The zone is checked because a timestamp with time zone has to fall through to kOther, which
  // leaves such a column as it is.
  if (t.rfind("timestamp(", 0) == 0 && t.find(" without time zone") != std::string::npos && Args(t, "timestamp", n))
    return {TypeShape::kTime, n};
  if (t == "datetime") return {TypeShape::kTime, 0};
  if (Args(t, "datetime", n)) return {TypeShape::kTime, n};
  return s;
}

// Whether every value of a column of type `have` keeps its value in type `want` (both normalized).
bool Widens(Dialect d, const std::string& have, const std::string& want) {
  const TypeShape h = ShapeOf(d, have), w = ShapeOf(d, want);
  if (h.family == TypeShape::kOther || w.family == TypeShape::kOther) return false;
  switch (h.family) {
    case TypeShape::kText:
      // An unbounded text fits only another unbounded one. Under MySQL varchar(64) counts as 256
      // bytes and may become text (65535), but text may not become varchar(255), which counts as
      // 1020.
      return w.family == TypeShape::kText && (w.size == 0 || (h.size != 0 && w.size >= h.size));
    case TypeShape::kFixedText:
      return w.family == TypeShape::kFixedText && w.size >= h.size;
    case TypeShape::kInt:
      if (w.family == TypeShape::kInt) {
        if (h.is_unsigned == w.is_unsigned) return w.size >= h.size;
        // With differing signs only unsigned to signed can work, and it needs more bytes: int
        // unsigned fits bigint, bigint unsigned does not. Signed to unsigned would lose the
        // negative values.
        return h.is_unsigned && !w.is_unsigned && w.size > h.size;
      }
      if (w.family == TypeShape::kFloat) return w.size == 8 && h.size <= 4;  // exact below 2^53
      if (w.family == TypeShape::kDecimal) {
        // Compares the digits before the decimal point with the longest value of the integer: 5
        // for up to two bytes (65535), 10 for up to four (4294967295), 20 for eight. numeric(12,2)
        // leaves 10 and so takes an int but not a bigint.
        return w.precision == 0 || w.precision - w.scale >= (h.size <= 2 ? 5 : h.size <= 4 ? 10 : 20);
      }
      return false;
    case TypeShape::kFloat:
      return w.family == TypeShape::kFloat && w.size >= h.size;
    case TypeShape::kDecimal:
      if (w.family != TypeShape::kDecimal) return false;
      if (w.precision == 0) return true;
      // Both sides of the decimal point must have room. numeric(10,2) to numeric(12,4) keeps 8
      // integer digits and passes; numeric(10,4) would leave only 6 and is refused.
      return h.precision != 0 && w.scale >= h.scale && w.precision - w.scale >= h.precision - h.scale;
    case TypeShape::kTime:
      return w.family == TypeShape::kTime && w.size >= h.size;
    case TypeShape::kBool:
      return w.family == TypeShape::kBool;
    case TypeShape::kOther:
      break;
  }
  return false;
}

bool IsTextType(const std::string& t) {
  std::string l = Lower(t);
  return l.find("char") != std::string::npos || l.find("text") != std::string::npos;
}

// The column definition after its name.
Fragment Definition(Dialect d, const ColumnDef& c, bool for_add) {
  // for_add marks a column joining an existing table; CREATE TABLE and MySQL's MODIFY pass false
  // and get the full NOT NULL.
  Fragment f;
  f.Sql(" ").Sql(c.type);
  if (c.auto_increment && d == Dialect::kMySQL) f.Sql(" AUTO_INCREMENT");
  // BY DEFAULT lets an insert bring its own key. RowOf leaves a zero one out, and the server then
  // numbers the row.
  if (c.auto_increment && d == Dialect::kPostgres) f.Sql(" GENERATED BY DEFAULT AS IDENTITY");
  // PostgreSQL cannot add a NOT NULL column without a default to a table with rows: it comes in nullable.
  bool not_null = c.not_null || c.primary_key;
  // A column that came in nullable this way is tightened by Align in a later migration, provided
  // it holds no nulls by then.
  if (not_null && !(for_add && d == Dialect::kPostgres && !c.default_value)) f.Sql(" NOT NULL");
  if (c.default_value) {
    std::string v = *c.default_value;
    bool quoted = v.size() >= 2 && v.front() == '\'' && v.back() == '\'';
    // A bare word as the default of a text column becomes a literal: active turns into 'active'. A
    // value already in quotes stays as written, and one with a parenthesis is taken for an
    // expression such as a function call.
    if (IsTextType(c.type) && !quoted && v.find('(') == std::string::npos) v = QuoteLiteral(d, v);
    f.Sql(" DEFAULT ").Sql(v);
  }
  // MySQL keeps the comment inside the column definition, and a MODIFY without it would clear it.
  // PostgreSQL needs a statement of its own, see commentOn.
  if (d == Dialect::kMySQL && !c.comment.empty()) f.Sql(" COMMENT ").Sql(QuoteLiteral(d, c.comment));
  return f;
}

const SqlError* AsSql(const Error& e) { return e.As<SqlError>(); }

// MySQL without IF NOT EXISTS: a duplicate column (1060) or index name (1061) means someone else added it.
bool AlreadyThere(const Error& e) {
  const SqlError* s = AsSql(e);
  // An error that carries no SqlError gives null here and counts as a real failure.
  return s && s->dialect == Dialect::kMySQL && (s->number == 1060 || s->number == 1061);
}

// A column as the table has it.
struct HaveColumn {
  std::string type;
  bool nullable;
};

// The steps of one table's migration, each a statement or a few.
class TableMigration {
 public:
  // Holds references to the executor, the context and the table name, so an instance must not
  // outlive the Migrate call that makes it.
  TableMigration(Executor& x, const Context& ctx, const TableRef& t) : x_(x), ctx_(ctx), t_(t), d_(x.dialect()) {}

  // If another migration creates the table after TableExists has looked, IF NOT EXISTS makes the
  // statement succeed, and the columns are not compared until the next run.
  Error Create(const TableDesc& desc) {
    Fragment f;
    f.Sql("CREATE TABLE IF NOT EXISTS ").Append(TableFragment(t_)).Sql(" (");
    // The key columns are gathered for one clause at the end, since a key over several columns
    // cannot be declared column by column.
    std::vector<std::string> pk;
    for (size_t i = 0; i < desc.columns.size(); ++i) {
      const ColumnDef& c = desc.columns[i];
      if (i > 0) f.Sql(",");
      f.Ident(c.name).Append(Definition(d_, c, false));
      if (c.primary_key) pk.push_back(c.name);
    }
    if (!pk.empty()) {
      f.Sql(",PRIMARY KEY (");
      for (size_t i = 0; i < pk.size(); ++i) {
        if (i > 0) f.Sql(",");
        f.Ident(pk[i]);
      }
      f.Sql(")");
    }
    f.Sql(")");
    if (Error err = x_.Exec(ctx_, f).err) return err;
    for (const ColumnDef& c : desc.columns) {
      if (Error err = commentOn(c)) return err;
    }
    return nullptr;
  }

  // The columns the table has, by name (lower case under MySQL, whose names are case-blind).
  Result<std::map<std::string, HaveColumn>> Columns() {
    Fragment q;
    if (d_ == Dialect::kPostgres) {
      // format_type with atttypmod gives the type with its length or precision. Positive attnum
      // leaves out the system columns, and attisdropped the dropped ones, whose entries stay in
      // the catalog.
      q.Sql(
           "SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull FROM pg_attribute a "
           "JOIN pg_class c ON a.attrelid = c.oid JOIN pg_namespace n ON c.relnamespace = n.oid "
           "WHERE n.nspname = ")
          .Bind(t_.schema)
          .Sql(" AND c.relname = ")
          .Bind(t_.table)
          .Sql(" AND a.attnum > 0 AND NOT a.attisdropped");
    } else {
      q.Sql(
           "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE = 'YES' FROM information_schema.COLUMNS "
           "WHERE TABLE_SCHEMA = ")
          .Bind(t_.schema)
          .Sql(" AND TABLE_NAME = ")
          .Bind(t_.table);
    }
    Result<ResultSet> cols = x_.Raw(ctx_, q);
    if (cols.err) return cols.err;
    std::map<std::string, HaveColumn> have;
    for (const auto& row : cols.value().rows) {
      if (!row[0] || !row[1]) continue;
      // The truth value arrives as text, and its spelling depends on the server and the driver, so
      // three forms are accepted. A null counts as not nullable.
      have[Key(*row[0])] = HaveColumn{*row[1], row[2] && (*row[2] == "1" || *row[2] == "t" || *row[2] == "true")};
    }
    return have;
  }

  // Columns and Migrate must both build their keys here; otherwise a column stored as "ID" and
  // declared as "id" would look missing under MySQL.
  std::string Key(const std::string& column) const { return d_ == Dialect::kMySQL ? Lower(column) : column; }

  Error AddColumn(const ColumnDef& c) {
    Fragment f;
    f.Sql("ALTER TABLE ").Append(TableFragment(t_)).Sql(" ADD COLUMN ");
    if (d_ == Dialect::kPostgres) f.Sql("IF NOT EXISTS ");
    f.Ident(c.name).Append(Definition(d_, c, true));
    Error err = x_.Exec(ctx_, f).err;
    // Losing the race to another migration is no failure: PostgreSQL is covered by IF NOT EXISTS,
    // MySQL by its duplicate error. The comment is written either way.
    if (err && !AlreadyThere(err)) return err;
    return commentOn(c);
  }

  // Brings an existing column to its definition where that loses no stored value.
  Error Align(const ColumnDef& c, const HaveColumn& have) {
    // Only the comparison uses the normalized forms; the statements below carry the types as
    // declared or as reported.
    const std::string have_type = NormalizeType(d_, have.type), want_type = NormalizeType(d_, c.type);
    bool type_differs = have_type != want_type;
    if (type_differs && !Widens(d_, have_type, want_type)) {
      // A narrower or other type could cut or change stored values; the column stays as it is.
      logger::Warnf("sqlstore migrate: %s.%s column %s keeps its type %s, a change to %s could lose data", t_.schema,
                    t_.table, c.name, have.type, c.type);
      type_differs = false;
    }
    const bool want_null = !(c.not_null || c.primary_key);
    bool null_differs = want_null != have.nullable;
    // Only tightening needs a look at the data, because the server refuses NOT NULL on a column
    // that holds nulls. Loosening cannot fail on stored values.
    if (null_differs && !want_null) {
      Result<bool> nulls = hasNulls(c.name);
      if (nulls.err) return nulls.err;
      if (nulls.value()) {
        logger::Warnf("sqlstore migrate: %s.%s column %s stays nullable, it holds null values", t_.schema, t_.table,
                      c.name);
        null_differs = false;
      }
    }
    if (!type_differs && !null_differs) return nullptr;
    if (d_ == Dialect::kMySQL) {
      // MODIFY writes the whole definition: what is not to change is written as the table has it.
      ColumnDef def = c;
      if (!type_differs) def.type = have.type;
      if (!null_differs) {
        def.not_null = !have.nullable;
        // Definition writes NOT NULL for either flag, so the key flag has to go as well. Otherwise
        // a key column found to hold nulls would still be sent as NOT NULL.
        def.primary_key = def.primary_key && !have.nullable;
      }
      Fragment f;
      f.Sql("ALTER TABLE ")
          .Append(TableFragment(t_))
          .Sql(" MODIFY COLUMN ")
          .Ident(c.name)
          .Append(Definition(d_, def, false));
      return x_.Exec(ctx_, f).err;
    }
    // PostgreSQL changes type and nullability in separate statements. If the second fails, the
    // first stays in effect unless the executor is a transaction.
    if (type_differs) {
      Fragment f;
      f.Sql("ALTER TABLE ").Append(TableFragment(t_)).Sql(" ALTER COLUMN ").Ident(c.name).Sql(" TYPE ").Sql(c.type);
      f.Sql(" USING ").Ident(c.name).Sql("::").Sql(c.type);
      if (Error err = x_.Exec(ctx_, f).err) return err;
    }
    if (null_differs) {
      Fragment f;
      f.Sql("ALTER TABLE ")
          .Append(TableFragment(t_))
          .Sql(" ALTER COLUMN ")
          .Ident(c.name)
          .Sql(want_null ? " DROP NOT NULL" : " SET NOT NULL");
      if (Error err = x_.Exec(ctx_, f).err) return err;
    }
    return nullptr;
  }

  // Indexes are matched by name alone: one that exists under the same name but with other columns
  // or uniqueness is left as it is.
  Error AddMissingIndexes(const std::vector<IndexDef>& indexes) {
    if (indexes.empty()) return nullptr;
    Fragment q;
    if (d_ == Dialect::kPostgres) {
      q.Sql("SELECT indexname FROM pg_indexes WHERE schemaname = ")
          .Bind(t_.schema)
          .Sql(" AND tablename = ")
          .Bind(t_.table);
    } else {
      q.Sql("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ")
          .Bind(t_.schema)
          .Sql(" AND TABLE_NAME = ")
          .Bind(t_.table);
    }
    Result<ResultSet> idx = x_.Raw(ctx_, q);
    if (idx.err) return idx.err;
    std::vector<std::string> names;
    for (const auto& row : idx.value().rows) {
      if (row[0]) names.push_back(*row[0]);
    }
    for (const IndexDef& ix : indexes) {
      // The comparison minds case. A MySQL index whose name differs only in case is not found
      // here, and the duplicate error from CREATE INDEX is then tolerated.
      if (std::find(names.begin(), names.end(), ix.name) != names.end()) continue;
      Fragment f;
      f.Sql(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
      if (d_ == Dialect::kPostgres) f.Sql("IF NOT EXISTS ");
      f.Ident(ix.name).Sql(" ON ").Append(TableFragment(t_)).Sql(" (");
      for (size_t i = 0; i < ix.columns.size(); ++i) {
        if (i > 0) f.Sql(",");
        f.Ident(ix.columns[i].first);
        if (ix.columns[i].second) f.Sql(" DESC");
      }
      f.Sql(")");
      Error err = x_.Exec(ctx_, f).err;
      if (err && !AlreadyThere(err)) return err;
    }
    return nullptr;
  }

 private:
  Error commentOn(const ColumnDef& c) {
    // An empty comment sends nothing, so one already stored on the column stays.
    if (d_ != Dialect::kPostgres || c.comment.empty()) return nullptr;
    Fragment f;
    f.Sql("COMMENT ON COLUMN ")
        .Append(TableFragment(t_))
        .Sql(".")
        .Ident(c.name)
        .Sql(" IS ")
        .Sql(QuoteLiteral(d_, c.comment));
    return x_.Exec(ctx_, f).err;
  }

  Result<bool> hasNulls(const std::string& column) {
    Fragment f;
    // One row is enough for the answer, so the search stops at the first null.
    f.Sql("SELECT 1 FROM ").Append(TableFragment(t_)).Sql(" WHERE ").Ident(column).Sql(" IS NULL LIMIT 1");
    Result<ResultSet> r = x_.Raw(ctx_, f);
    if (r.err) return r.err;
    return !r.value().rows.empty();
  }

  Executor& x_;
  const Context& ctx_;
  const TableRef& t_;
  const Dialect d_;
};

}  // namespace

// Works in single statements and returns at the first error; steps already done are not undone
// here, and a new run finds them in place. Columns come before indexes because a new index may
// cover a column just added. Columns the table has beyond the description are left alone.
Error Executor::Migrate(const Context& ctx, const TableRef& t, const TableDesc& desc) {
  Result<bool> exists = TableExists(ctx, t);
  if (exists.err) return exists.err;
  TableMigration m(*this, ctx, t);
  if (!exists.value()) {
    if (Error err = m.Create(desc)) return err;
  } else {
    Result<std::map<std::string, HaveColumn>> have = m.Columns();
    if (have.err) return have.err;
    for (const ColumnDef& c : desc.columns) {
      auto it = have.value().find(m.Key(c.name));
      if (Error err = it == have.value().end() ? m.AddColumn(c) : m.Align(c, it->second)) return err;
    }
  }
  return m.AddMissingIndexes(desc.indexes);
}

}  // namespace dms::sqlstore::db

/*
 * Turns the grouping part of a query option into SQL. Aggregate calls, date buckets and plain
 * columns become select expressions in the option's working projection, while group keys go
 * straight onto the statement. Aggregates has to run before Groups: it resets the projection when
 * there are group fields, and Groups only adds to it. The scopes delay this work until a statement
 * executes, and the grouped count reads the projection back afterwards. The two checks walk the
 * raw group fields in the same way but build nothing; they return an error or nullptr.
 */
#include "service/sqlstore/group.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "service/errors/codes.h"
#include "service/sqlstore/store.h"

namespace dms::sqlstore {

namespace {

struct Aggregate {
  std::string_view key;
  std::string_view fn;
};
// Keys match exactly, case included. The function names written into SQL come from this table, so
// a key of the document serves only for the lookup.
constexpr std::array<Aggregate, 7> kAggregates = {{{"$avg", "avg"},
                                                   {"$sum", "sum"},
                                                   {"$max", "max"},
                                                   {"$min", "min"},
                                                   {"$last", "last"},
                                                   {"$count", "count"},
                                                   {"$first", "first"}}};

// The returned view points into the constant table and stays valid. Callers take nullopt as "not
// an aggregate" and pass over the key: "$sum" gives "sum", "$SUM" gives nothing.
std::optional<std::string_view> AggregateFn(std::string_view key) {
  for (const auto& a : kAggregates) {
    if (a.key == key) return a.fn;
  }
  return std::nullopt;
}

struct Pattern {
  std::string_view key;
  std::string_view mysql;
  std::string_view postgres;
};
// `$dayOfYear` buckets by month and day, so 5 March falls into "03-05" and not into a running day
// number.
constexpr std::array<Pattern, 7> kDateOperators = {{{"$hour", "%H", "HH24"},
                                                    {"$minute", "%i", "MI"},
                                                    {"$week", "%U", "WW"},
                                                    {"$month", "%m", "MM"},
                                                    {"$dayOfWeek", "%w", "D"},
                                                    {"$dayOfYear", "%m-%d", "MM-DD"},
                                                    {"$dayOfMonth", "%d", "DD"}}};
// A format is looked up as a whole text; one that is not listed leaves its group out. The last two
// put a space where the key has a T: 2024-03-05 14:07:33 falls into "2024-03-05 14:07:00" or
// "2024-03-05 14:00:00".
constexpr std::array<Pattern, 6> kFormats = {{{"%Y", "%Y", "YYYY"},
                                              {"%Y-%V", "%Y-%U", "YYYY-WW"},
                                              {"%Y-%m", "%Y-%m", "YYYY-MM"},
                                              {"%Y-%m-%d", "%Y-%m-%d", "YYYY-MM-DD"},
                                              {"%Y-%m-%dT%H:%M:00", "%Y-%m-%d %H:%i:00", "YYYY-MM-DD HH24:MI:00"},
                                              {"%Y-%m-%dT%H:00:00", "%Y-%m-%d %H:00:00", "YYYY-MM-DD HH24:00:00"}}};

// Takes a pointer range so that tables of different length share one lookup. Every dialect other
// than MySQL gets the PostgreSQL pattern.
std::optional<std::string_view> PatternOf(const Pattern* begin, const Pattern* end, std::string_view key,
                                          db::Dialect d) {
  for (const Pattern* p = begin; p != end; ++p) {
    if (p->key == key) return d == db::Dialect::kMySQL ? p->mysql : p->postgres;
  }
  return std::nullopt;
}

// Removes one dollar sign at most. The result is a view into the caller's text, which must outlive
// it.
std::string_view StripDollar(std::string_view ref) {
  if (!ref.empty() && ref.front() == '$') ref.remove_prefix(1);
  return ref;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Reads {"format": ..., "date": ...}; nullopt when a matched key holds anything but a text or null.
std::optional<GroupDateToString> ReadDateToString(const json::Value& m) {
  GroupDateToString out;
  for (const auto& [k, v] : m.items()) {
    std::string* dst = EqualFold(k, "format") ? &out.Format : EqualFold(k, "date") ? &out.Date : nullptr;
    if (dst == nullptr) continue;
    // Null counts as an empty text. Groups then skips the entry, since an empty format matches no
    // pattern and an empty date names no column.
    if (v.is_null()) {
      dst->clear();
    } else if (v.is_string()) {
      *dst = v.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The SQL text of a nested aggregate value: a number, or a quoted column; nullopt for anything else.
std::optional<std::string> NestedValue(const Store& s, const json::Value& v) {
  if (v.is_number()) return DefaultText(v);
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    if (!t.empty() && t.front() == '$') return s.GetField(StripDollar(t));
  }
  return std::nullopt;
}

// {"total": {"$sum": "$amount"}} becomes sum(amount) AS total, both names as GetField writes them.
// Entries of another shape are passed over without an error.
void Aggregates(const Store& s, QueryOption& o) {
  if (!HasEntries(o.GroupFields)) return;
  // Whatever the projection held is dropped, so the select list has just the aggregates and what
  // Groups adds later.
  o.project = json::Value::object();
  for (const auto& [alias, v] : o.GroupFields.items()) {
    if (!v.is_object()) continue;
    const std::string as = " AS " + s.GetField(alias);
    for (const auto& [k, w] : v.items()) {
      auto fn = AggregateFn(k);
      if (!fn) continue;
      if (w.is_string()) {
        // The temporary string lives until the end of the full expression, long enough for the
        // view that StripDollar returns.
        AddSelectExpression(o.project,
                            std::string(*fn) + "(" + s.GetField(StripDollar(w.get<std::string>())) + ")" + as);
      } else if (w.is_number()) {
        // A constant argument: {"$sum": 1} gives sum(1), which counts the rows of a group.
        AddSelectExpression(o.project, std::string(*fn) + "(" + DefaultText(w) + ")" + as);
      } else if (w.is_object()) {
        // Only the inner function is written; the outer key merely has to be a known aggregate.
        // {"$sum": {"$max": "$price"}} gives max(price) under the alias.
        for (const auto& [k2, w2] : w.items()) {
          auto fn2 = AggregateFn(k2);
          if (!fn2) continue;
          // Caller text never reaches the select list: CheckGroupFields refuses it before any statement runs.
          auto text = NestedValue(s, w2);
          if (!text) continue;
          AddSelectExpression(o.project, std::string(*fn2) + "(" + *text + ")" + as);
        }
      }
    }
  }
}

// `table` marks a table described by a column map. It selects Monday weeks on MySQL and a
// timestamp cast on PostgreSQL, and it leaves the sort alone.
void Groups(const Store& s, db::Query& stmt, QueryOption& o, bool table) {
  if (!HasEntries(o.GroupBy)) return;
  if (!o.project.is_object()) o.project = json::Value::object();
  const db::Dialect d = s.dialect();
  for (const auto& [alias, v] : o.GroupBy.items()) {
    const std::string a = s.GetField(alias);
    if (v.is_string()) {
      const std::string& t = v.get_ref<const std::string&>();
      // An empty text means the alias is itself the column: {"city": ""} groups by and selects
      // city, while {"town": "$city"} groups by city and selects it as town.
      if (t.empty()) {
        stmt.GroupBy(db::Fragment(a));
        AddSelectExpression(o.project, a);
      } else {
        const std::string c = s.GetField(StripDollar(t));
        stmt.GroupBy(db::Fragment(c));
        AddSelectExpression(o.project, c + " AS " + a);
      }
      continue;
    }
    if (!v.is_object()) continue;
    for (const auto& [k, w] : v.items()) {
      std::string_view column;
      std::optional<std::string_view> pattern;
      // Declared outside the branch because `column` becomes a view into its Date text and is
      // still read further down.
      std::optional<GroupDateToString> dts;
      if (k == "$dateToString") {
        if (!w.is_object()) continue;
        dts = ReadDateToString(w);
        if (!dts) continue;
        column = StripDollar(dts->Date);
        // Other cases take "%Y-%U" from kFormats, whose weeks start on Sunday.
        if (table && d == db::Dialect::kMySQL && dts->Format == "%Y-%V") {
          pattern = "%Y-%u";  // weeks starting on Monday
        } else {
          pattern = PatternOf(kFormats.data(), kFormats.data() + kFormats.size(), dts->Format, d);
        }
      } else {
        pattern = PatternOf(kDateOperators.data(), kDateOperators.data() + kDateOperators.size(), k, d);
        if (!pattern || !w.is_string()) continue;
        column = StripDollar(w.get_ref<const std::string&>());
      }
      if (column.empty() || !pattern) continue;
      const std::string c = s.GetField(column);
      std::string expr;
      // The pattern can stand between quotes as it is because it comes from constants; the
      // document's format text is only a lookup key.
      if (d == db::Dialect::kMySQL) {
        expr = "DATE_FORMAT(" + c + ",'" + std::string(*pattern) + "') AS " + a;
      } else if (table) {
        // A cast to DATE would zero the hour and minute groups.
        expr = "to_char(" + c + "::timestamp,'" + std::string(*pattern) + "') AS " + a;
      } else {
        expr = "to_char(" + c + ",'" + std::string(*pattern) + "') AS " + a;
      }
      // Groups by the alias, not the expression, so the select list must keep the expression that
      // defines it, even when only counting.
      stmt.GroupBy(db::Fragment(a));
      AddSelectExpression(o.project, expr);
      if (!table) {
        if (!o.Sort.is_object()) o.Sort = json::Value::object();
        // Only the first date group sets the default ascending sort. The sort then has an entry,
        // so later groups and repeated runs leave it as it is.
        if (o.Sort.empty()) o.Sort[alias] = 1;
      }
    }
  }
}

// The select list of a grouped count's subquery: grouping's expressions (GROUP BY may name their aliases), each
// output name once, since a derived table refuses duplicate column names. Plain projection keys add nothing to
// the number of groups.
void CountSelect(db::Query& stmt, const QueryOption& o) {
  if (!HasEntries(o.project)) return;
  std::vector<std::string_view> names;
  for (const auto& [k, v] : o.project.items()) {
    if (!IsExpressionMark(v)) continue;
    std::string_view name = k;
    // The output name is what follows the last " AS ", four characters long: "sum(amount) AS
    // total" gives "total". Without it the whole expression is the name.
    if (size_t as = name.rfind(" AS "); as != std::string_view::npos) name.remove_prefix(as + 4);
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    stmt.SelectExpr(db::Fragment(k));
  }
}

}  // namespace

// Conditions and group keys land in `stmt`; select expressions and the default sort stay in
// `option`, which is changed in place.
void queryOptionFilter(const Store& s, db::Query& stmt, QueryOption* option, FilterReport* report) {
  if (option == nullptr) return;
  queryFilter(s, stmt, option, report);
  Aggregates(s, *option);
  Groups(s, stmt, *option, false);
}

void queryOptionFilterTable(const Store& s, db::Query& stmt, QueryOption* option, const ColumnMap& columns,
                            FilterReport* report) {
  if (option == nullptr) return;
  queryFilterTable(s, stmt, option, columns, report);
  Aggregates(s, *option);
  Groups(s, stmt, *option, true);
}

// The store, the option and the report must all outlive the statement. The option is read when the
// scope runs, so changes made to it before then still count.
db::Query::Scope QueryOptionScope(const Store& s, QueryOption* option, FilterReport* report) {
  return [&s, option, report](db::Query& q) {
    if (option != nullptr) queryOptionFilter(s, q, option, report);
  };
}

db::Query::Scope QueryPageScope(const Store& s, QueryOption* option) {
  return [&s, option](db::Query& q) {
    if (option != nullptr) s.queryOptionPage(q, option);
  };
}

// Must be applied after the scope that adds the groups: group_by is tested when this one runs, and
// if still empty the select list stays unchanged.
db::Query::Scope GroupedCountScope(const Store& /*s*/, QueryOption* option) {
  return [option](db::Query& q) {
    if (option != nullptr && !q.group_by.empty()) CountSelect(q, *option);
  };
}

// Follows the path Aggregates takes, so entries that would be skipped there pass here too. The
// first bad value ends the walk: under {"total": {"$sum": {"$max": "price"}}} the text is refused,
// while "$price" or 5 would pass.
Error CheckGroupFields(const json::Value& groupFields) {
  if (!HasEntries(groupFields)) return nullptr;
  for (const auto& [alias, v] : groupFields.items()) {
    if (!v.is_object()) continue;
    for (const auto& [k, w] : v.items()) {
      if (!AggregateFn(k) || !w.is_object()) continue;
      for (const auto& [k2, w2] : w.items()) {
        if (!AggregateFn(k2)) continue;
        // The emptiness test must precede front(), which is undefined on an empty string.
        bool ok = w2.is_number() || (w2.is_string() && !w2.get_ref<const std::string&>().empty() &&
                                     w2.get_ref<const std::string&>().front() == '$');
        if (ok) continue;
        Error cause = errors::Plain("groupFields." + alias + "." + k + "." + k2 +
                                    ": only numbers and \"$column\" references are allowed");
        return errors::WrapResponseWithField(cause, 400, "", errors::codes::kBadRequest, errors::EmptyData(),
                                             "解析请求参数发生错误 - %s", cause.Text());
      }
    }
  }
  return nullptr;
}

// Without column information nothing can be judged, so a null `columns` accepts everything.
Error CheckAggregateKinds(const json::Value& groupFields, const db::TableInfo* columns) {
  if (columns == nullptr || !HasEntries(groupFields)) return nullptr;
  auto refuse = [](const std::string& where, std::string_view column) {
    Error cause = errors::Plain(where + ": the column \"" + std::string(column) + "\" holds no numbers");
    return errors::WrapResponseWithField(cause, 400, "", errors::codes::kBadRequest, errors::EmptyData(),
                                         "解析请求参数发生错误 - %s", cause.Text());
  };
  // A column reference under $sum or $avg, with where it stands; nullopt for anything else.
  auto numeric = [&](std::string_view fn, const json::Value& ref) -> std::optional<std::string_view> {
    // `fn` is the document's key with its dollar sign, not the SQL name. Other aggregates, such as
    // `$max` over a text column, pass.
    if ((fn != "$sum" && fn != "$avg") || !ref.is_string()) return std::nullopt;
    const std::string& t = ref.get_ref<const std::string&>();
    if (t.empty() || t.front() != '$') return std::nullopt;
    const db::ColumnInfo* c = columns->Find(StripDollar(t));
    if (c == nullptr || c->kind == db::FieldKind::kInt || c->kind == db::FieldKind::kUint ||
        c->kind == db::FieldKind::kFloat) {
      return std::nullopt;
    }
    return StripDollar(t);
  };
  for (const auto& [alias, v] : groupFields.items()) {
    if (!v.is_object()) continue;
    for (const auto& [k, w] : v.items()) {
      if (!AggregateFn(k)) continue;
      if (auto c = numeric(k, w)) return refuse("groupFields." + alias + "." + k, *c);
      if (!w.is_object()) continue;
      for (const auto& [k2, w2] : w.items()) {
        // Needs no AggregateFn test, since `numeric` reacts to `$sum` and `$avg` only. The inner
        // key is checked whatever the outer aggregate is, because the inner function is the one
        // written.
        if (auto c = numeric(k2, w2)) return refuse("groupFields." + alias + "." + k + "." + k2, *c);
      }
    }
  }
  return nullptr;
}

}  // namespace dms::sqlstore

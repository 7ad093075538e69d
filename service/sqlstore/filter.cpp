#include "service/sqlstore/filter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "service/sqlstore/db/value.h"
#include "service/sqlstore/store.h"
#include "service/util/formatx/formatx.h"

namespace dms::sqlstore {

namespace {

using db::Cond;
using db::Fragment;

// The shortest digits that read back as d; plain (1500, 0.0025) while the decimal exponent is from -4 to 5, else
// one digit, a point and the rest, then e, the sign and at least two exponent digits (1.5e+06, 2.5e-05).
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, whole);
  out.push_back('.');
  out.append(digits, whole);
  return out;
}

std::optional<db::Time> TimeOf(const json::Value& v) { return db::GetTime(v); }

void Drop(FilterReport* report, std::string_view key, std::string_view op = {}) {
  if (report == nullptr) return;
  std::string what(key);
  if (!op.empty()) {
    what += ".";
    what += op;
  }
  report->dropped.push_back(std::move(what));
}

// "^abc" -> "abc%", "abc$" -> "%abc", else "%abc%".
std::string LikePattern(const std::string& t) {
  if (!t.empty() && t.front() == '^') {
    if (t.size() == 1) return "^%";
    return t.substr(1) + "%";
  }
  if (!t.empty() && t.back() == '$') return "%" + t.substr(0, t.size() - 1);
  return "%" + t + "%";
}

bool AllDigits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A name's parts between its points: the column, then the path inside its JSON value.
std::vector<std::string_view> PathParts(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = name.find('.', start);
    parts.push_back(name.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return parts;
}

// MariaDB JSON paths for the parts after the column. PostgreSQL reads a part of digits as an array index where the
// value is an array and as a key where it is an object; MariaDB's path says which, so each such part gives both a
// key step and an index step (the key first, as PostgreSQL looks up an object's key). Past the first few such parts
// they are indexes alone, to keep the expression small.
std::vector<std::string> MySQLPaths(const std::vector<std::string_view>& parts) {
  constexpr size_t kMaxPaths = 16;
  std::vector<std::string> paths = {"$"};
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string key;
    for (char c : parts[i]) {
      if (c == '"' || c == '\\') key.push_back('\\');
      key.push_back(c);
    }
    const std::string keyStep = ".\"" + key + "\"";
    if (!AllDigits(parts[i])) {
      for (auto& p : paths) p += keyStep;
      continue;
    }
    const std::string indexStep = "[" + std::string(parts[i]) + "]";
    if (paths.size() * 2 > kMaxPaths) {
      for (auto& p : paths) p += indexStep;
      continue;
    }
    std::vector<std::string> both;
    both.reserve(paths.size() * 2);
    for (const auto& p : paths) {
      both.push_back(p + keyStep);
      both.push_back(p + indexStep);
    }
    paths = std::move(both);
  }
  return paths;
}

Cond Leaf(const std::string& column, std::string_view op) { return Cond::Of(Fragment().Sql(column).Sql(op)); }
Cond Compare(const std::string& column, std::string_view op, const json::Value& v) {
  return Cond::Of(Fragment().Sql(column).Sql(op).Bind(FilterParam(v)));
}
// Lists longer than this go to PostgreSQL as one array parameter: a statement binds at most 65,535 parameters.
constexpr size_t kPostgresArrayFrom = 1000;

Cond InList(db::Dialect d, const std::string& column, std::string_view op, const json::Value& list) {
  std::vector<db::Param> ps;
  ps.reserve(list.size());
  for (const auto& e : list) ps.push_back(FilterParam(e));
  if (d == db::Dialect::kPostgres && ps.size() >= kPostgresArrayFrom) {
    // The untyped array takes the column's type, as the elements of a parameter list do.
    const bool negated = op.find("not") != std::string_view::npos;
    return Cond::Of(
        Fragment().Sql(column).Sql(negated ? " <> ALL(" : " = ANY(").Bind(db::PostgresArrayText(ps)).Sql(")"));
  }
  return Cond::Of(Fragment().Sql(column).Sql(op).BindList(std::move(ps)));
}

class Translator {
 public:
  Translator(const Store& s, FilterReport* report) : s_(s), report_(report) {}

  void Entry(Cond& where, std::string_view f, std::string_view k, const json::Value& v) {
    const bool dotted = f.find('.') != std::string_view::npos;
    const std::string c = s_.GetFieldByValue(f, v);
    if (k == "$eq") {
      if (dotted) {
        where.Add(JsonEqual(f, v));
      } else if (v.is_null()) {
        where.Add(Leaf(c, " is null"));
      } else {
        where.Add(Compare(c, " = ", v));
      }
    } else if (k == "$ne") {
      where.Add(v.is_null() ? Leaf(c, " is not NULL") : Compare(c, " != ", v));
    } else if (k == "$gt") {
      where.Add(Compare(c, " > ", v));
    } else if (k == "$gte") {
      where.Add(Compare(c, " >= ", v));
    } else if (k == "$lt") {
      where.Add(Compare(c, " < ", v));
    } else if (k == "$lte") {
      where.Add(Compare(c, " <= ", v));
    } else if (k == "$in") {
      if (v.is_array()) {
        where.Add(InList(s_.dialect(), c, " in ", v));
      } else {
        Drop(report_, f, k);
      }
    } else if (k == "$nin") {
      NotIn(where, f, k, c, v);
    } else if (k == "$regex") {
      Like(where, f, k, c, v, " like ");
    } else if (k == "$not") {
      Not(where, f, v);
    } else if (k == "$exists") {
      if (v.is_boolean()) {
        where.Add(Leaf(c, v.get<bool>() ? " is not null" : " is null"));
      } else {
        Drop(report_, f, k);
      }
    } else if (k == "$or") {
      OrGroup(where, v);
    } else if (k == "$and") {
      AndGroup(where, v);
    } else {
      Plain(where, f, v, dotted);
    }
  }

  void OrGroup(Cond& where, const json::Value& v) {
    if (v.is_object()) {
      if (v.empty()) Drop(report_, "$or");
      where.Add(Equalities(v));
      return;
    }
    if (!v.is_array()) {
      Drop(report_, "$or");
      return;
    }
    std::vector<Cond> branches;
    bool everything = false;
    for (const auto& e : v) {
      if (!e.is_object()) {
        Drop(report_, "$or");
        continue;
      }
      Cond g = Group(e);
      // A branch without a condition matches every row, and so does the whole group.
      if (g.empty()) everything = true;
      branches.push_back(std::move(g));
    }
    if (everything || branches.empty()) {
      Drop(report_, "$or");
      return;
    }
    where.Add(Cond::Or(std::move(branches)));
  }

  void AndGroup(Cond& where, const json::Value& v) {
    if (v.is_object()) {
      if (v.empty()) Drop(report_, "$and");
      where.Add(Equalities(v));
      return;
    }
    if (!v.is_array() || v.empty()) {
      Drop(report_, "$and");
      return;
    }
    for (const auto& e : v) {
      if (!e.is_object()) {
        Drop(report_, "$and");
        continue;
      }
      where.Add(Group(e));
    }
  }

 private:
  // A sub-filter on a fresh condition set: each entry as a top-level entry, joined with AND.
  Cond Group(const json::Value& m) {
    Cond g = Cond::And({});
    for (const auto& [k, v] : m.items()) Entry(g, k, k, v);
    return g;
  }

  // The map form of `$or` and `$and`: plain equalities of quoted columns, no operators.
  Cond Equalities(const json::Value& m) {
    Cond g = Cond::And({});
    for (const auto& [k, v] : m.items()) {
      std::string c = s_.GetField(k);
      if (v.is_null()) {
        g.Add(Leaf(c, " IS NULL"));
      } else if (v.is_array()) {
        g.Add(InList(s_.dialect(), c, " IN ", v));
      } else {
        g.Add(Compare(c, " = ", v));
      }
    }
    return g;
  }

  void NotIn(Cond& where, std::string_view f, std::string_view k, const std::string& c, const json::Value& v) {
    if (!v.is_array()) {
      Drop(report_, f, k);
      return;
    }
    // Excluding nothing keeps every row.
    if (v.empty()) return;
    where.Add(InList(s_.dialect(), c, " not in ", v));
  }

  void Like(Cond& where, std::string_view f, std::string_view k, const std::string& c, const json::Value& v,
            std::string_view op) {
    std::string pattern;
    if (v.is_string()) {
      const std::string& t = v.get_ref<const std::string&>();
      if (t.empty()) {
        Drop(report_, f, k);
        return;
      }
      pattern = LikePattern(t);
    } else {
      pattern = "%" + DefaultText(v) + "%";
    }
    where.Add(Cond::Of(Fragment().Sql(c).Sql(op).Bind(std::move(pattern))));
  }

  void Not(Cond& where, std::string_view f, const json::Value& v) {
    if (v.is_object()) {
      // An empty map negates nothing and would leave the entry without a condition.
      if (v.empty()) Drop(report_, f, "$not");
      for (const auto& [k, w] : v.items()) {
        const std::string c = s_.GetFieldByValue(f, w);
        if (k == "$in") {
          NotIn(where, f, "$not.$in", c, w);
        } else if (k == "$regex") {
          Like(where, f, "$not.$regex", c, w, " not like ");
        } else {
          Drop(report_, f, "$not." + k);
        }
      }
      return;
    }
    const std::string c = s_.GetFieldByValue(f, v);
    if (v.is_null()) {
      where.Add(Leaf(c, " is not null"));
    } else if (v.is_array()) {
      NotIn(where, f, "$not", c, v);
    } else {
      where.Add(Compare(c, " <> ", v));
    }
  }

  void Plain(Cond& where, std::string_view f, const json::Value& v, bool dotted) {
    if (v.is_array()) {
      if (!dotted) {
        where.Add(InList(s_.dialect(), s_.GetField(f), " in ", v));
        return;
      }
      if (v.empty()) {
        Drop(report_, f);
        return;
      }
      std::vector<Cond> any;
      for (const auto& e : v) any.push_back(JsonEqual(f, e));
      where.Add(Cond::Or(std::move(any)));
      return;
    }
    if (v.is_object()) {
      // An empty operator map gives no condition at all.
      if (v.empty()) Drop(report_, f);
      // An inner key that is no operator still speaks of f.
      for (const auto& [k, w] : v.items()) Entry(where, f, k, w);
      return;
    }
    if (dotted) {
      where.Add(JsonEqual(f, v));
    } else if (v.is_null()) {
      where.Add(Leaf(s_.GetField(f), " IS NULL"));
    } else {
      where.Add(Compare(s_.GetField(f), " = ", v));
    }
  }

  // JSON column J (before the first point) read at the path of the further parts, compared with v.
  Cond JsonEqual(std::string_view f, const json::Value& v) {
    const std::vector<std::string_view> parts = PathParts(f);
    Fragment out;
    if (s_.dialect() == db::Dialect::kMySQL) {
      // MariaDB returns the JSON text of the value (quotes included): compare the unquoted value.
      const std::vector<std::string> paths = MySQLPaths(parts);
      out.Sql(paths.size() > 1 ? "JSON_UNQUOTE(COALESCE(" : "JSON_UNQUOTE(");
      for (size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out.Sql(", ");
        out.Sql("JSON_EXTRACT(").Sql(s_.GetField(parts[0])).Sql(", ").Bind(paths[i]).Sql(")");
      }
      out.Sql(paths.size() > 1 ? ")) = " : ") = ");
      if (v.is_boolean()) {
        out.Sql(v.get<bool>() ? "'true'" : "'false'");
      } else {
        out.Bind(FilterParam(v));
      }
    } else {
      out.Sql("json_extract_path_text(").Sql(s_.GetField(parts[0])).Sql("::json");
      for (size_t i = 1; i < parts.size(); ++i) out.Sql(", ").Bind(std::string(parts[i]));
      out.Sql(") = ");
      if (v.is_string()) {
        out.Bind(v.get<std::string>());
      } else {
        out.Bind(JsonText(v));
      }
    }
    return Cond::Of(std::move(out));
  }

  const Store& s_;
  FilterReport* report_;
};

}  // namespace

std::string DefaultText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::Value::value_t::number_float:
      return DoubleText(v.get<double>());
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return "<nil>";
    case json::Value::value_t::binary:
      if (auto t = TimeOf(v)) return db::FormatTime(*t, false);
      return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);  // never throws on bad UTF-8
    default:
      return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);  // never throws on bad UTF-8
  }
}

std::string JsonText(const json::Value& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e21) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
      std::string out(buf, r.ptr);
      return out == "-0" ? "0" : out;
    }
  }
  return DefaultText(v);
}

bool IsTimeValue(const json::Value& v) { return TimeOf(v).has_value(); }

db::Param FilterParam(const json::Value& v) {
  if (auto t = TimeOf(v)) return *t;
  return db::ParamFromJson(v);
}

void Operator(const Store& s, db::Cond& where, std::string_view column, std::string_view key, const json::Value& value,
              FilterReport* report) {
  Translator(s, report).Entry(where, column, key, value);
}

void Or(const Store& s, db::Cond& where, const json::Value& value, FilterReport* report) {
  Translator(s, report).OrGroup(where, value);
}

void Where(const Store& s, db::Cond& where, const json::Value& value, FilterReport* report) {
  Translator(s, report).AndGroup(where, value);
}

void queryFilter(const Store& s, db::Query& stmt, QueryOption* option, FilterReport* report) {
  if (option == nullptr || !HasEntries(option->Filter)) return;
  formatx::FormatDynamicTimeRangeMap(option->Filter);
  Translator t(s, report);
  db::Cond where = db::Cond::And({});
  for (const auto& [k, v] : option->Filter.items()) t.Entry(where, k, k, v);
  for (const auto& c : where.children()) stmt.Where(c);
}

void queryFilterTable(const Store& s, db::Query& stmt, QueryOption* option, const ColumnMap& columns,
                      FilterReport* report) {
  if (option == nullptr || !HasEntries(option->Filter)) return;
  formatx::FormatDynamicTimeRangeMap(option->Filter, columns);
  queryFilter(s, stmt, option, report);
}

std::string JsonFilter(db::Dialect d, std::string_view name) {
  const std::vector<std::string_view> parts = PathParts(name);
  if (parts.size() == 1) return std::string(name);
  if (d == db::Dialect::kPostgres) {
    std::string out = "json_extract_path_text(" + db::QuoteIdent(d, parts[0]) + "::json";
    for (size_t i = 1; i < parts.size(); ++i) out += "," + db::QuoteLiteral(d, parts[i]);
    return out + ")";
  }
  // Each path is a text literal holding double-quoted keys: a key escapes its quotes and backslashes with a
  // backslash, and the literal then doubles its own quote characters and backslashes.
  const std::vector<std::string> paths = MySQLPaths(parts);
  std::string out;
  for (const auto& path : paths) {
    out += out.empty() ? "" : ",";
    out += "JSON_EXTRACT(" + db::QuoteIdent(d, parts[0]) + "," + db::QuoteLiteral(d, path) + ")";
  }
  return paths.size() > 1 ? "COALESCE(" + out + ")" : out;
}

}  // namespace dms::sqlstore

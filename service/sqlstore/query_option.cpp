/*
 * Provides the mark that tells SQL select expressions from plain keys in a projection, and the
 * JSON form of a query option. An expression is a map key whose value is an empty binary with its
 * own subtype; JSON text has no binary values, so a parsed document cannot contain the mark.
 * Encoding writes only what is set. Decoding changes only the fields whose keys are present and
 * stops at the first wrong type, leaving fields read before it changed.
 */
#include "service/sqlstore/query_option.h"

#include <cmath>

#include "service/sqlstore/db/value.h"

namespace dms::sqlstore {

namespace {
constexpr std::uint64_t kExpressionSubtype = 0x45;
}

json::Value ExpressionMark() { return json::Value::binary({}, kExpressionSubtype); }

// The order of the tests matters: get_binary throws on a value that is not binary.
bool IsExpressionMark(const json::Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kExpressionSubtype;
}

// The whole SQL text is the key, so adding "sum(a) AS t" twice leaves one entry. A projection that
// is not a map is replaced.
void AddSelectExpression(json::Value& project, const std::string& expr) {
  if (!project.is_object()) project = json::Value::object();
  project[expr] = ExpressionMark();
}

}  // namespace dms::sqlstore

namespace dms::json {

namespace {

using sqlstore::QueryOption;

// Time values inside a filter go out as "YYYY-MM-DD HH:MM:SS" text, as filters write times.
Value Printable(const Value& v) {
  // Tested first, so that a time value is not taken for one of the general kinds below, however
  // the tree stores it.
  if (sqlstore::db::IsTime(v)) return sqlstore::db::FormatTime(*sqlstore::db::GetTime(v), false);
  // Binary has no JSON text form; an expression mark would come out as null as well.
  if (v.is_binary()) return nullptr;
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, e] : v.items()) out[k] = Printable(e);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(Printable(e));
    return out;
  }
  return v;
}

// The three number types share one word; null and binary fall under "value".
const char* KindName(const Value& j) {
  switch (j.type()) {
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_float:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// A text under "limit" reads "json: cannot unmarshal string into field QueryOption.limit of type
// int64".
Error TypeError(const Value& j, std::string_view key, std::string_view type) {
  return errors::Plain(
      fmt::format("json: cannot unmarshal {} into field QueryOption.{} of type {}", KindName(j), key, type));
}

// A JSON integer; a whole double passes too when the tree was made in memory, since untyped trees hold every number
// as a double (a text's own numbers are as it wrote them).
bool AsInt(const Value& j, int64_t& out) {
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return true;
  }
  if (j.is_number_unsigned()) {
    out = static_cast<int64_t>(j.get<uint64_t>());
    return true;
  }
  if (j.is_number_float() && !json::detail::TextDecode::Active()) {
    double d = j.get<double>();
    // The bound lies just below 2^63, about 9.223e18, because converting a double beyond the int64
    // range is undefined. 10.0 passes; 10.5, NaN and infinity do not.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  return false;
}

}  // namespace

// An error returns at once and leaves the object unclosed, so the output written so far must not
// be used.
Error Codec<QueryOption>::Encode(Writer& w, const QueryOption& o) {
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) w.Char(',');
    first = false;
    w.String(k);
    w.Char(':');
  };
  w.Char('{');
  // Tests presence, not value: a limit of 0 is written, as is a false flag further down.
  if (o.Limit) {
    key("limit");
    w.Int(*o.Limit);
  }
  if (o.Skip) {
    key("skip");
    w.Int(*o.Skip);
  }
  auto map = [&](std::string_view k, const Value& v) -> Error {
    // Maps without entries are left out, so reading the text back cannot tell an empty map from an
    // absent one.
    if (!sqlstore::HasEntries(v)) return nullptr;
    key(k);
    return w.Tree(Printable(v), false);
  };
  if (Error err = map("sort", o.Sort)) return err;
  if (Error err = map("filter", o.Filter)) return err;
  if (o.WithCount) {
    key("withCount");
    w.Bool(*o.WithCount);
  }
  if (Error err = map("project", o.Project)) return err;
  if (Error err = map("groupBy", o.GroupBy)) return err;
  if (Error err = map("groupFields", o.GroupFields)) return err;
  if (o.WithoutBody) {
    key("withoutBody");
    w.Bool(*o.WithoutBody);
  }
  if (o.WithTags) {
    key("withTags");
    w.Bool(*o.WithTags);
  }
  if (Error err = map("distinct", o.Distinct)) return err;
  w.Char('}');
  return nullptr;
}

// A null document leaves the option as it was, and so does each missing key, so values set
// beforehand act as defaults.
Error Codec<QueryOption>::Decode(const Value& j, QueryOption& o) {
  if (j.is_null()) return nullptr;
  if (!j.is_object())
    return errors::Plain(std::string("json: cannot unmarshal ") + KindName(j) + " into value of type QueryOption");
  static constexpr std::string_view kKeys[] = {"limit",       "skip",     "sort",    "filter",
                                               "withCount",   "project",  "groupBy", "groupFields",
                                               "withoutBody", "withTags", "distinct"};
  for (const auto& [k, v] : j.items()) {
    std::string_view name;
    // An exact match is preferred; only then is case ignored. If "limit" and "Limit" both occur,
    // both set the same field and the one visited later wins.
    for (auto cand : kKeys) {
      if (k == cand) name = cand;
    }
    if (name.empty()) {
      for (auto cand : kKeys) {
        if (detail::KeyEqualFold(k, cand)) {
          name = cand;
          break;
        }
      }
    }
    if (name.empty()) continue;
    if (name == "limit" || name == "skip") {
      std::optional<int64_t>& dst = name == "limit" ? o.Limit : o.Skip;
      int64_t n = 0;
      // An explicit null clears the field, unlike a missing key.
      if (v.is_null()) {
        dst.reset();
      } else if (AsInt(v, n)) {
        dst = n;
      } else {
        return TypeError(v, name, "int64");
      }
    } else if (name == "withCount" || name == "withoutBody" || name == "withTags") {
      std::optional<bool>& dst = name == "withCount" ? o.WithCount : name == "withoutBody" ? o.WithoutBody : o.WithTags;
      if (v.is_null()) {
        dst.reset();
      } else if (v.is_boolean()) {
        dst = v.get<bool>();
      } else {
        return TypeError(v, name, "bool");
      }
    } else if (name == "sort") {
      if (v.is_null()) {
        o.Sort = nullptr;
        continue;
      }
      if (!v.is_object()) return TypeError(v, name, "map[string]int");
      // Built aside and moved in at the end, so a bad direction such as {"age": "desc"} leaves the
      // old sort in place.
      Value out = Value::object();
      for (const auto& [sk, sv] : v.items()) {
        int64_t n = 0;
        if (!AsInt(sv, n)) return TypeError(sv, name, "int");
        out[sk] = n;
      }
      o.Sort = std::move(out);
    } else {
      // The last arm takes every name not handled before, at present only "distinct". A key added
      // to kKeys without its own branch would end up there.
      Value& dst = name == "filter"        ? o.Filter
                   : name == "project"     ? o.Project
                   : name == "groupBy"     ? o.GroupBy
                   : name == "groupFields" ? o.GroupFields
                                           : o.Distinct;
      if (v.is_null()) {
        dst = nullptr;
      } else if (v.is_object()) {
        dst = detail::WithDoubles(v);
      } else {
        return TypeError(v, name, "map[string]interface {}");
      }
    }
  }
  return nullptr;
}

}  // namespace dms::json

// Filter translation and grouping as statement text, on both dialects, without a server.
#include <gtest/gtest.h>

#include <regex>

#include "service/sqlstore/group.h"
#include "service/sqlstore/store.h"
#include "service/util/formatx/formatx.h"

namespace dms::sqlstore {
namespace {

using db::Dialect;

// Checks the SQL text and bound values that filters, groupings and counts turn into, as exact
// strings for both dialects. A JSON document becomes a QueryOption in Option; Select runs it
// through the list or the table step and then paging, on a query over p.t, and renders the
// statement, its parameters and the report of dropped conditions. WhereOf cuts that down to the
// condition for the filter cases. NoServer supplies the dialect and refuses to lend a connection,
// so nothing here can reach a database. The steps rewrite the option they are given, which is why
// several tests run the same option twice and expect the same text.
class NoServer final : public db::Executor {
 public:
  explicit NoServer(Dialect d) : Executor(d, std::make_shared<db::StatementLog>(1)) {}

 protected:
  Result<db::Lease> Take(const Context&) override { return errors::Plain("no server"); }
};

// A document that does not parse is recorded as a failure, yet the option is still returned: the
// ASSERT macros need a void function, so the caller carries on with whatever was filled in.
QueryOption Option(std::string_view doc) {
  QueryOption o;
  Error err = json::Unmarshal(doc, o);
  EXPECT_FALSE(err) << doc << ": " << err.Text();
  return o;
}

// Brings parameters of different types to text so that one list of strings can describe them. The
// comparison therefore cannot tell the number 5 from the text "5".
std::vector<std::string> Texts(const std::vector<db::Param>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(db::ParamText(p));
  return out;
}

// PostgreSQL text written for MySQL: backticks for identifiers, "?" for placeholders.
std::string ToMySQL(const std::string& pg) {
  // Placeholders go first, then quotes: "id" in ($1,$2) becomes `id` in (?,?). This holds only
  // while each double quote delimits an identifier; cases with a quote inside a name, or with
  // other functions per dialect, give their own MySQL text.
  return std::regex_replace(std::regex_replace(pg, std::regex("\""), "`"), std::regex("\\$[0-9]+"), "?");
}

struct Rendered {
  std::string sql;
  std::vector<std::string> params;
  FilterReport report;
};

// The option is taken by non-const reference because the filter step writes back into it; a caller
// can pass it again to see what a second run does. The column map matters only with `table` set.
Rendered Select(Dialect d, QueryOption& o, bool table = false, const ColumnMap& cols = {}) {
  // A new store for each call, so the option is the one thing that carries state from one call to
  // the next.
  Store s(std::make_shared<NoServer>(d));
  db::Query q(db::TableRef{"p", "t"});
  Rendered r;
  if (table) {
    queryOptionFilterTable(s, q, &o, cols, &r.report);
  } else {
    queryOptionFilter(s, q, &o, &r.report);
  }
  s.queryOptionPage(q, &o);
  db::Statement st = db::RenderSelect(d, q);
  r.sql = st.sql;
  r.params = Texts(st.params);
  return r;
}

// The WHERE part of the select of a filter document.
Rendered WhereOf(Dialect d, std::string_view filter) {
  QueryOption o = Option(std::string("{\"filter\":") + std::string(filter) + "}");
  Rendered r = Select(d, o);
  const std::string head = d == Dialect::kMySQL ? "SELECT * FROM `p`.`t`" : "SELECT * FROM \"p\".\"t\"";
  EXPECT_EQ(r.sql.substr(0, head.size()), head);
  r.sql = r.sql.substr(head.size());
  // Tests for a prefix, so a " WHERE " further on does not count; 7 is its length. With no
  // condition nothing follows the head and the text stays empty, as the cases with "" expect.
  if (r.sql.rfind(" WHERE ", 0) == 0) r.sql = r.sql.substr(7);
  return r;
}

// One filter and what it must become. The parameters are those PostgreSQL binds, in placeholder
// order. `dropped` names the conditions that were left out, as the path of keys down to the
// operator, such as s.$not.$gt.
struct FilterCase {
  const char* name;
  const char* filter;
  std::string pg;     // the WHERE text on PostgreSQL ("" is no condition)
  std::string mysql;  // "" derives it from pg
  std::vector<std::string> params;
  std::vector<std::string> dropped = {};
};

// Rules that are easy to miss: a $regex turns into LIKE with one anchor honoured, so ^abc gives
// abc% but ^abc$ gives abc$%. A dotted key is a JSON path for plain values and $eq, with the
// column before the first dot; under $gt the whole key is one column name. A key inside a column's
// map that is no operator is passed through, so {"n":{"x":{"$gt":5}}} tests n. A map under $or
// takes its values as they are, operators included. An $or with a branch that matches everything
// is dropped whole.
const std::vector<FilterCase>& FilterCases() {
  static const std::vector<FilterCase> cases = {
      {"plain text", R"({"name":"abc"})", R"("name" = $1)", "", {"abc"}},
      {"plain null", R"({"name":null})", R"("name" IS NULL)", "", {}},
      {"plain number and bool", R"({"n":2.5,"ok":true})", R"(("n" = $1) AND ("ok" = $2))", "", {"2.5", "true"}},
      {"plain list", R"({"id":["a","b"]})", R"("id" in ($1,$2))", "", {"a", "b"}},
      {"eq null", R"({"name":{"$eq":null}})", R"("name" is null)", "", {}},
      {"eq value", R"({"name":{"$eq":"x"}})", R"("name" = $1)", "", {"x"}},
      {"ne null", R"({"name":{"$ne":null}})", R"("name" is not NULL)", "", {}},
      {"ne value", R"({"name":{"$ne":"x"}})", R"("name" != $1)", "", {"x"}},
      {"range", R"({"n":{"$gt":5,"$lte":9}})", R"(("n" > $1) AND ("n" <= $2))", "", {"5", "9"}},
      {"gte lt", R"({"n":{"$gte":1,"$lt":2}})", R"(("n" >= $1) AND ("n" < $2))", "", {"1", "2"}},
      {"in over a text adds nothing", R"({"id":{"$in":"abc"}})", "", "", {}, {"id.$in"}},
      {"in empty matches nothing", R"({"id":{"$in":[]}})", R"("id" in (NULL))", "", {}},
      {"in list", R"({"id":{"$in":["a","b"]}})", R"("id" in ($1,$2))", "", {"a", "b"}},
      {"nin empty keeps every row", R"({"id":{"$nin":[]}})", "", "", {}},
      {"nin over a number", R"({"id":{"$nin":3}})", "", "", {}, {"id.$nin"}},
      {"nin list", R"({"id":{"$nin":["a"]}})", R"("id" not in ($1))", "", {"a"}},
      {"regex prefix", R"({"s":{"$regex":"^abc"}})", R"("s" like $1)", "", {"abc%"}},
      {"regex suffix", R"({"s":{"$regex":"abc$"}})", R"("s" like $1)", "", {"%abc"}},
      {"regex contains", R"({"s":{"$regex":"abc"}})", R"("s" like $1)", "", {"%abc%"}},
      {"regex both ends", R"({"s":{"$regex":"^abc$"}})", R"("s" like $1)", "", {"abc$%"}},
      {"regex caret alone", R"({"s":{"$regex":"^"}})", R"("s" like $1)", "", {"^%"}},
      {"regex number", R"({"s":{"$regex":12}})", R"("s" like $1)", "", {"%12%"}},
      {"regex empty", R"({"s":{"$regex":""}})", "", "", {}, {"s.$regex"}},
      {"not in", R"({"id":{"$not":{"$in":["a","b"]}}})", R"("id" not in ($1,$2))", "", {"a", "b"}},
      {"not regex", R"({"s":{"$not":{"$regex":"^a"}}})", R"("s" not like $1)", "", {"a%"}},
      {"not other key", R"({"s":{"$not":{"$gt":1}}})", "", "", {}, {"s.$not.$gt"}},
      {"not value", R"({"id":{"$not":"a"},"name":"n"})", R"(("id" <> $1) AND ("name" = $2))", "", {"a", "n"}},
      {"not null", R"({"id":{"$not":null}})", R"("id" is not null)", "", {}},
      {"not list", R"({"id":{"$not":["a"]}})", R"("id" not in ($1))", "", {"a"}},
      {"exists false", R"({"x":{"$exists":false}})", R"("x" is null)", "", {}},
      {"exists true", R"({"x":{"$exists":true}})", R"("x" is not null)", "", {}},
      {"exists text", R"({"x":{"$exists":"true"}})", "", "", {}, {"x.$exists"}},
      {"inner non-operator key", R"({"n":{"x":{"$gt":5}}})", R"("n" > $1)", "", {"5"}},
      {"dotted text",
       R"({"data.sensor.unit":"kg"})",
       R"(json_extract_path_text("data"::json, $1, $2) = $3)",
       "JSON_UNQUOTE(JSON_EXTRACT(`data`, ?)) = ?",
       {"sensor", "unit", "kg"}},
      {"dotted eq number",
       R"({"data.n":{"$eq":1000000}})",
       R"(json_extract_path_text("data"::json, $1) = $2)",
       "JSON_UNQUOTE(JSON_EXTRACT(`data`, ?)) = ?",
       {"n", "1000000"}},
      {"dotted bool",
       R"({"data.on":true})",
       R"(json_extract_path_text("data"::json, $1) = $2)",
       "JSON_UNQUOTE(JSON_EXTRACT(`data`, ?)) = 'true'",
       {"on", "true"}},
      {"dotted list",
       R"({"data.k":["a","b","c"],"name":"n"})",
       R"(((json_extract_path_text("data"::json, $1) = $2) OR (json_extract_path_text("data"::json, $3) = $4) OR )"
       R"((json_extract_path_text("data"::json, $5) = $6)) AND ("name" = $7))",
       "((JSON_UNQUOTE(JSON_EXTRACT(`data`, ?)) = ?) OR (JSON_UNQUOTE(JSON_EXTRACT(`data`, ?)) = ?) OR "
       "(JSON_UNQUOTE(JSON_EXTRACT(`data`, ?)) = ?)) AND (`name` = ?)",
       {"k", "a", "k", "b", "k", "c", "n"}},
      {"dotted empty list", R"({"data.k":[]})", "", "", {}, {"data.k"}},
      {"dotted other operator is one column", R"({"data.n":{"$gt":1}})", R"("data.n" > $1)", "", {"1"}},
      {"or of two maps",
       R"({"$or":[{"a":1},{"b":2,"c":{"$ne":3}}],"d":4})",
       R"((("a" = $1) OR (("b" = $2) AND ("c" != $3))) AND ("d" = $4))",
       "",
       {"1", "2", "3", "4"}},
      {"or of one map",
       R"({"$or":{"a":1,"b":null,"c":[5]}})",
       R"((("a" = $1) AND ("b" IS NULL) AND ("c" IN ($2))))",
       "",
       {"1", "5"}},
      {"or map knows no operators", R"({"$or":{"a":{"$gt":1}}})", R"(("a" = $1))", "", {R"({"$gt":1})"}},
      {"or with a match-all branch", R"({"$or":[{"a":1},{}]})", "", "", {}, {"$or"}},
      {"or with no list", R"({"$or":"x"})", "", "", {}, {"$or"}},
      {"and of maps",
       R"({"$and":[{"a":1},{"$or":[{"b":2},{"c":3}]}]})",
       R"(("a" = $1) AND ((("b" = $2) OR ("c" = $3))))",
       "",
       {"1", "2", "3"}},
      {"and map", R"({"$and":{"a":"x"}})", R"(("a" = $1))", "", {"x"}},
      {"groups at any level",
       R"({"ignored":{"$or":[{"a":1},{"b":2}]}})",
       R"((("a" = $1) OR ("b" = $2)))",
       "",
       {"1", "2"}},
      {"quote inside a key", R"({"we\"ird":1})", R"("we""ird" = $1)", "`we\"ird` = ?", {"1"}},
      {"injection text in a key stays an identifier",
       R"({"a` = 1 OR 1=1 -- ":"x"})",
       R"("a` = 1 OR 1=1 -- " = $1)",
       "`a`` = 1 OR 1=1 -- ` = ?",
       {"x"}},
  };
  return cases;
}

TEST(FilterTranslation, OperatorTableOnBothDialects) {
  for (const auto& c : FilterCases()) {
    for (Dialect d : {Dialect::kPostgres, Dialect::kMySQL}) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(db::DialectName(d)));
      Rendered r = WhereOf(d, c.filter);
      // An empty `mysql` also fits the cases without a condition, since translating an empty text
      // gives an empty text.
      std::string want = d == Dialect::kPostgres ? c.pg : (c.mysql.empty() ? ToMySQL(c.pg) : c.mysql);
      EXPECT_EQ(r.sql, want);
      // MySQL binds one "$.path" per JSON equality instead of one parameter per part (checked below).
      if (d == Dialect::kPostgres || c.mysql.find("JSON_") == std::string::npos) {
        // For data.sensor.unit PostgreSQL binds sensor, unit and kg, while MySQL binds one path
        // and kg, so a single list cannot serve both.
        EXPECT_EQ(r.params, c.params);
      }
      // This separates two kinds of empty condition: {"$nin":[]} rightly needs none and reports
      // nothing, while {"$in":"abc"} cannot be translated and must report id.$in.
      EXPECT_EQ(r.report.dropped, c.dropped);
    }
  }
}

TEST(FilterTranslation, MySQLJsonPathIsOneBoundText) {
  Rendered r = WhereOf(Dialect::kMySQL, R"({"data.sensor.unit":"kg","data.on":false,"data.n":2})");
  // Three conditions bind five values, not six: the boolean is written into the statement as the
  // literal 'false', so data.on contributes just its path. Each part of a path is quoted, which
  // keeps a part with special characters one key.
  EXPECT_EQ(r.params, (std::vector<std::string>{R"($."sensor"."unit")", "kg", R"($."on")", R"($."n")", "2"}));
  EXPECT_NE(r.sql.find("= 'false'"), std::string::npos) << r.sql;
  // A part of digits is an object's key or an array's index, as PostgreSQL reads it: one path for each.
  r = WhereOf(Dialect::kMySQL, R"({"data.arr.2":5})");
  // COALESCE takes the first path that finds something, so the object key "2" goes before the
  // array index [2]. Both paths are bound, which makes three values for one condition.
  EXPECT_EQ(r.sql, "JSON_UNQUOTE(COALESCE(JSON_EXTRACT(`data`, ?), JSON_EXTRACT(`data`, ?))) = ?");
  EXPECT_EQ(r.params, (std::vector<std::string>{R"($."arr"."2")", R"($."arr"[2])", "5"}));
}

TEST(FilterTranslation, TimeValuesCompareTheColumnsTimeForm) {
  const db::Time t = *db::ParseTime("2024-03-05 06:07:08");
  for (Dialect d : {Dialect::kPostgres, Dialect::kMySQL}) {
    QueryOption o;
    o.Filter = json::Value::object();
    // Both time wrappers have to be accepted, and mixing them in one range must not change the
    // form: t plus one hour binds as 2024-03-05 07:07:08.
    o.Filter["at"] = {{"$gte", formatx::TimeValue(t)}, {"$lt", db::TimeValue(t + std::chrono::hours(1))}};
    o.Filter["plain"] = db::TimeValue(t);
    Rendered r = Select(d, o);
    const std::string form =
        d == Dialect::kPostgres ? "to_char(\"at\",'YYYY-MM-DD HH24:MI:SS')" : "DATE_FORMAT(`at`,'%Y-%m-%d %H:%i:%s')";
    // Under an operator the column is formatted to text before comparing; with a plain value it is
    // compared as it stands. The number 3 follows from the two range bounds being bound first.
    const std::string plain = d == Dialect::kPostgres ? "\"plain\" = $3" : "`plain` = ?";
    EXPECT_EQ(r.sql.substr(r.sql.find(" WHERE ") + 7),
              "(" + form + (d == Dialect::kPostgres ? " >= $1) AND (" : " >= ?) AND (") + form +
                  (d == Dialect::kPostgres ? " < $2) AND (" : " < ?) AND (") + plain + ")");
    EXPECT_EQ(r.params,
              (std::vector<std::string>{"2024-03-05 06:07:08", "2024-03-05 07:07:08", "2024-03-05 06:07:08"}));
  }
}

TEST(FilterTranslation, RelativeTimeOfTimeFieldsBecomesARange) {
  // The same word, "today", stands under both keys. For createTime it must become a half-open
  // range from midnight to the next midnight; for name it is ordinary text and stays an equality.
  QueryOption o = Option(R"({"filter":{"createTime":"今天","name":"今天"}})");
  Rendered r = Select(Dialect::kPostgres, o);
  EXPECT_EQ(r.sql,
            "SELECT * FROM \"p\".\"t\" WHERE (to_char(\"createTime\",'YYYY-MM-DD HH24:MI:SS') >= $1) AND "
            "(to_char(\"createTime\",'YYYY-MM-DD HH24:MI:SS') < $2) AND (\"name\" = $3)");
  // Stops the test here if the count is off, because the checks below index into the list.
  ASSERT_EQ(r.params.size(), 3u);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  EXPECT_EQ(r.params[0], std::string(today) + " 00:00:00");
  EXPECT_EQ(r.params[2], "今天");
  // The filter was rewritten in place; a second run selects the same.
  EXPECT_TRUE(o.Filter["createTime"].is_object());
  EXPECT_EQ(Select(Dialect::kPostgres, o).sql, r.sql);

  // The table path converts the table's own time columns first; the time-field names are converted by the second
  // pass whatever the column map says.
  ColumnMap cols;
  // A non-empty Format marks a time column. made therefore gets a range, while label, with an
  // empty one, keeps its word as plain text.
  cols["made"].Format = "YYYY-MM-DD";
  cols["label"].Format = "";
  QueryOption t = Option(R"({"filter":{"made":"今天","label":"今天","createTime":"今天"}})");
  Rendered rt = Select(Dialect::kPostgres, t, true, cols);
  EXPECT_EQ(rt.sql,
            "SELECT * FROM \"p\".\"t\" WHERE (to_char(\"made\",'YYYY-MM-DD HH24:MI:SS') >= $1) AND "
            "(to_char(\"made\",'YYYY-MM-DD HH24:MI:SS') < $2) AND (\"label\" = $3) AND "
            "(to_char(\"createTime\",'YYYY-MM-DD HH24:MI:SS') >= $4) AND (to_char(\"createTime\",'YYYY-MM-DD "
            "HH24:MI:SS') < $5)");
  // Both columns must start from the same midnight, although one was converted through the column
  // map and the other by its name.
  EXPECT_EQ(rt.params[0], r.params[0]);
}

TEST(FilterTranslation, ProgramBuiltTextsThatAreNoUTF8StillBind) {
  QueryOption o;
  o.Filter = json::Value::object();
  // The bytes ff and fe cannot occur in UTF-8. The values are a list and a map, so they must be
  // written out as JSON text before they can be bound, and the bad byte is replaced rather than
  // refused.
  o.Filter["a"] = {{"$gt", json::Value::array({std::string("\xff")})}};
  o.Filter["b"] = {{"$regex", json::Value::object({{"k", std::string("\xfe")}})}};
  Rendered r = Select(Dialect::kPostgres, o);
  EXPECT_EQ(r.sql, "SELECT * FROM \"p\".\"t\" WHERE (\"a\" > $1) AND (\"b\" like $2)");
  // The replacement character appears in two forms: spelled as an ASCII escape in the value for
  // $gt, and as its three UTF-8 bytes within the $regex pattern.
  EXPECT_EQ(r.params, (std::vector<std::string>{"[\"\\ufffd\"]", "%{\"k\":\"\xEF\xBF\xBD\"}%"}));
}

TEST(FilterTranslation, DefaultTextForm) {
  // `text` is what DefaultText must give and `json` what JsonText must give for the same value.
  struct Case {
    json::Value v;
    std::string text;
    std::string json;
  };
  // The two forms differ for large floating-point numbers and negative zero. DefaultText switches
  // to an exponent at a million, so 123456.0 stays plain but 1234567.0 becomes 1.234567e+06;
  // JsonText still writes 1234567 and uses an exponent at 1e21. Small numbers switch in both
  // between 0.0001 and 0.00001. An integer such as 7 is written without an exponent by either.
  const std::vector<Case> cases = {
      {1000000.0, "1e+06", "1000000"},
      {0.00001, "1e-05", "1e-05"},
      {2.5, "2.5", "2.5"},
      {123456.0, "123456", "123456"},
      {1234567.0, "1.234567e+06", "1234567"},
      {0.0001, "0.0001", "0.0001"},
      {-1.5e-7, "-1.5e-07", "-1.5e-07"},
      {1e21, "1e+21", "1e+21"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {-0.0, "-0", "0"},
      {json::Value(int64_t{7}), "7", "7"},
      {true, "true", "true"},
      {nullptr, "<nil>", "<nil>"},
      {"text", "text", "text"},
      {db::TimeValue(*db::ParseTime("2024-01-02 03:04:05")), "2024-01-02 03:04:05", "2024-01-02 03:04:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultText(c.v), c.text) << c.v.dump();
    EXPECT_EQ(JsonText(c.v), c.json) << c.v.dump();
  }
}

TEST(FilterTranslation, JsonFilterExpressions) {
  // A name without a dot comes back as given, without quotes around it. With a dot, the path goes
  // into the expression as literals, whereas filter conditions bind it as parameters.
  EXPECT_EQ(JsonFilter(Dialect::kPostgres, "name"), "name");
  EXPECT_EQ(JsonFilter(Dialect::kPostgres, "data.a.b"), "json_extract_path_text(\"data\"::json,'a','b')");
  EXPECT_EQ(JsonFilter(Dialect::kMySQL, "data.a.b"), "JSON_EXTRACT(`data`,'$.\"a\".\"b\"')");
  // A part of digits is an object's key or an array's index, as PostgreSQL reads it.
  EXPECT_EQ(JsonFilter(Dialect::kMySQL, "data.a.2"),
            "COALESCE(JSON_EXTRACT(`data`,'$.\"a\".\"2\"'),JSON_EXTRACT(`data`,'$.\"a\"[2]'))");
  // Since the parts are literals, quotes have to be doubled by the rule of their place: the
  // identifier quote inside the column name, the single quote inside the path. Without that, it's
  // would end the literal early.
  EXPECT_EQ(JsonFilter(Dialect::kPostgres, "d\"x.it's"), "json_extract_path_text(\"d\"\"x\"::json,'it''s')");
  EXPECT_EQ(JsonFilter(Dialect::kMySQL, "d`x.it's"), "JSON_EXTRACT(`d``x`,'$.\"it''s\"')");
}

// `table` sends the option through the table step instead of the list step; the two differ in
// casts, week numbering and default sorting.
struct GroupCase {
  const char* name;
  const char* option;
  std::string pg;
  std::string mysql;  // "" derives it from pg
  bool table = false;
};

TEST(Grouping, SelectGroupAndSortText) {
  // Aggregates come first in the select list, and they replace a caller's projection. Date groups
  // are grouped by their alias, column groups by the column itself, so kind over $type gives GROUP
  // BY "type". On the list path the first date group also sorts the result unless the caller
  // sorts; the table path adds no sort and casts the column to timestamp on PostgreSQL. %V becomes
  // %U on MySQL's list path but %u on its table path. Groups with an unknown format, a missing
  // date or a value that is no column are left out; if none remain, the select is a plain one.
  const std::vector<GroupCase> cases = {
      {"sum of a column", R"({"groupFields":{"total":{"$sum":"$amount"}}})",
       R"(SELECT sum("amount") AS "total" FROM "p"."t")", ""},
      {"sum of one counts rows", R"({"groupFields":{"n":{"$sum":1}}})", R"(SELECT sum(1) AS "n" FROM "p"."t")", ""},
      {"aggregates replace the caller's projection",
       R"({"project":{"name":1},"groupFields":{"a":{"$max":"$x"},"b":{"$count":"$id","$bogus":"$y"}}})",
       R"(SELECT max("x") AS "a",count("id") AS "b" FROM "p"."t")", ""},
      {"nested aggregate map", R"({"groupFields":{"a":{"$sum":{"$avg":"$x","$max":2,"$no":1}}}})",
       R"(SELECT avg("x") AS "a",max(2) AS "a" FROM "p"."t")", ""},
      {"date group with default sort",
       R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$createTime"}}}})",
       R"(SELECT to_char("createTime",'YYYY-MM-DD') AS "day" FROM "p"."t" GROUP BY "day" ORDER BY "day" asc)",
       "SELECT DATE_FORMAT(`createTime`,'%Y-%m-%d') AS `day` FROM `p`.`t` GROUP BY `day` ORDER BY `day` asc"},
      {"caller sort kept",
       R"({"sort":{"n":-1},"groupBy":{"day":{"$dateToString":{"Format":"%Y","DATE":"$createTime"}}}})",
       R"(SELECT to_char("createTime",'YYYY') AS "day" FROM "p"."t" GROUP BY "day" ORDER BY "n" desc)",
       "SELECT DATE_FORMAT(`createTime`,'%Y') AS `day` FROM `p`.`t` GROUP BY `day` ORDER BY `n` desc"},
      {"only the first date group sorts", R"({"groupBy":{"h":{"$hour":"$t"},"m":{"$month":"$t"}}})",
       R"(SELECT to_char("t",'HH24') AS "h",to_char("t",'MM') AS "m" FROM "p"."t" GROUP BY "h","m" ORDER BY "h" asc)",
       "SELECT DATE_FORMAT(`t`,'%H') AS `h`,DATE_FORMAT(`t`,'%m') AS `m` FROM `p`.`t` GROUP BY `h`,`m` ORDER BY `h` "
       "asc"},
      {"column groups", R"({"groupBy":{"kind":"$type","other":""},"groupFields":{"n":{"$sum":1}}})",
       R"(SELECT sum(1) AS "n","type" AS "kind","other" FROM "p"."t" GROUP BY "type","other")", ""},
      {"skipped groups",
       R"({"groupBy":{"h":{"$hour":5},"x":{"$dateToString":{"format":"%H","date":"$t"}},)"
       R"("y":{"$dateToString":{"format":"%Y","date":7}},"z":{"$dateToString":{"format":"%Y"}},)"
       R"("w":{"$year":"$t"},"v":3}})",
       R"(SELECT * FROM "p"."t")", ""},
      {"every date operator",
       R"({"groupBy":{"g":{"$minute":"$t","$week":"$t","$dayOfWeek":"$t",)"
       R"("$dayOfYear":"$t","$dayOfMonth":"$t"}}})",
       R"(SELECT to_char("t",'MI') AS "g",to_char("t",'WW') AS "g",to_char("t",'D') AS "g",to_char("t",'MM-DD') AS )"
       R"("g",to_char("t",'DD') AS "g" FROM "p"."t" GROUP BY "g","g","g","g","g" ORDER BY "g" asc)",
       "SELECT DATE_FORMAT(`t`,'%i') AS `g`,DATE_FORMAT(`t`,'%U') AS `g`,DATE_FORMAT(`t`,'%w') AS `g`,"
       "DATE_FORMAT(`t`,'%m-%d') AS `g`,DATE_FORMAT(`t`,'%d') AS `g` FROM `p`.`t` GROUP BY `g`,`g`,`g`,`g`,`g` "
       "ORDER BY `g` asc"},
      {"minute and hour formats",
       R"({"groupBy":{"a":{"$dateToString":{"format":"%Y-%m-%dT%H:%M:00","date":"t"}},)"
       R"("b":{"$dateToString":{"format":"%Y-%m-%dT%H:00:00","date":"t"}}}})",
       R"(SELECT to_char("t",'YYYY-MM-DD HH24:MI:00') AS "a",to_char("t",'YYYY-MM-DD HH24:00:00') AS "b" FROM )"
       R"("p"."t" GROUP BY "a","b" ORDER BY "a" asc)",
       "SELECT DATE_FORMAT(`t`,'%Y-%m-%d %H:%i:00') AS `a`,DATE_FORMAT(`t`,'%Y-%m-%d %H:00:00') AS `b` FROM `p`.`t` "
       "GROUP BY `a`,`b` ORDER BY `a` asc"},
      {"table path week, no default sort",
       R"({"groupBy":{"w":{"$dateToString":{"format":"%Y-%V","date":"$createTime"}}}})",
       R"(SELECT to_char("createTime"::timestamp,'YYYY-WW') AS "w" FROM "p"."t" GROUP BY "w")",
       "SELECT DATE_FORMAT(`createTime`,'%Y-%u') AS `w` FROM `p`.`t` GROUP BY `w`", true},
      {"list path week", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y-%V","date":"$createTime"}}}})",
       R"(SELECT to_char("createTime",'YYYY-WW') AS "w" FROM "p"."t" GROUP BY "w" ORDER BY "w" asc)",
       "SELECT DATE_FORMAT(`createTime`,'%Y-%U') AS `w` FROM `p`.`t` GROUP BY `w` ORDER BY `w` asc"},
      {"table path hour keeps its hours", R"({"groupBy":{"h":{"$hour":"$t"}},"groupFields":{"n":{"$sum":1}}})",
       R"(SELECT sum(1) AS "n",to_char("t"::timestamp,'HH24') AS "h" FROM "p"."t" GROUP BY "h")",
       "SELECT sum(1) AS `n`,DATE_FORMAT(`t`,'%H') AS `h` FROM `p`.`t` GROUP BY `h`", true},
  };
  for (const auto& c : cases) {
    for (Dialect d : {Dialect::kPostgres, Dialect::kMySQL}) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(db::DialectName(d)));
      QueryOption o = Option(c.option);
      // Puts the document's projection into the field that the counting test below fills by hand,
      // so the projection case has something to replace.
      o.project = o.Project;
      Rendered first = Select(d, o, c.table);
      EXPECT_EQ(first.sql, d == Dialect::kPostgres ? c.pg : (c.mysql.empty() ? ToMySQL(c.pg) : c.mysql));
      // Column names and date formats are part of the statement text, so a grouping without a
      // filter binds nothing.
      EXPECT_TRUE(first.params.empty());
      // A count followed by a read runs the step twice on one option: nothing more is added.
      EXPECT_EQ(Select(d, o, c.table).sql, first.sql);
    }
  }
}

TEST(Grouping, CountOfAGroupedQueryCountsTheGroups) {
  Store s(std::make_shared<NoServer>(Dialect::kPostgres));
  QueryOption o = Option(R"({"filter":{"k":"x"},"groupBy":{"day":{"$dayOfMonth":"$t"}}})");
  db::Query q(db::TableRef{"p", "t"});
  // The order matters: the first scope puts the filter and the grouping on the query, and the
  // second prepares the grouped query for counting. A bare count(*) with GROUP BY would give one
  // number per group instead of the number of groups.
  q.AddScope(QueryOptionScope(s, &o)).AddScope(GroupedCountScope(s, &o));
  q.ApplyScopes();
  db::Statement st = db::RenderCount(Dialect::kPostgres, q);
  // The inner select has no ORDER BY, although a date group sorts by default on the list path;
  // order does not change how many groups there are.
  EXPECT_EQ(st.sql,
            "SELECT count(*) FROM (SELECT to_char(\"t\",'DD') AS \"day\" FROM \"p\".\"t\" WHERE \"k\" = $1 GROUP BY "
            "\"day\") AS dms_count");
  // A projection that repeats a grouped column: the subquery names each column once (a derived table refuses
  // duplicates), and plain projection keys add nothing to the number of groups.
  for (Dialect d : {Dialect::kPostgres, Dialect::kMySQL}) {
    Store ds(std::make_shared<NoServer>(d));
    QueryOption g = Option(R"({"groupBy":{"name":"","kind":"$k","again":""},"groupFields":{}})");
    // name is both projected and grouped, other is projected only. PostgreSQL would refuse other
    // in the subquery, since it is neither grouped nor aggregated.
    g.project = {{"name", 1}, {"other", 1}};
    db::Query gq(db::TableRef{"p", "t"});
    gq.AddScope(QueryOptionScope(ds, &g)).AddScope(GroupedCountScope(ds, &g));
    gq.ApplyScopes();
    // Within the loop q is the quote character and hides the query of the same name outside.
    const std::string q = d == Dialect::kMySQL ? "`" : "\"";
    auto id = [&](const char* n) { return q + n + q; };
    EXPECT_EQ(db::RenderCount(d, gq).sql, "SELECT count(*) FROM (SELECT " + id("name") + "," + id("k") + " AS " +
                                              id("kind") + "," + id("again") + " FROM " + id("p") + "." + id("t") +
                                              " GROUP BY " + id("name") + "," + id("k") + "," + id("again") +
                                              ") AS dms_count");
  }
  // A null option leaves the statement as it was.
  db::Query plain(db::TableRef{"p", "t"});
  QueryOptionScope(s, nullptr)(plain);
  QueryPageScope(s, nullptr)(plain);
  EXPECT_EQ(db::RenderSelect(Dialect::kPostgres, plain).sql, "SELECT * FROM \"p\".\"t\"");
}

TEST(Grouping, NestedAggregateValuesAreNumbersOrColumnsOnly) {
  // Inside a nested aggregate a value must be a number or a text starting with $. The list covers
  // the other shapes: text without the $, a boolean, null and an array.
  const char* refused[] = {
      R"({"x":{"$sum":{"$sum":"1) FROM t; DROP TABLE t; --"}}})",
      R"({"x":{"$sum":{"$max":"amount"}}})",
      R"({"x":{"$avg":{"$sum":true}}})",
      R"({"x":{"$avg":{"$sum":null}}})",
      R"({"x":{"$avg":{"$sum":[1]}}})",
  };
  for (const char* doc : refused) {
    json::Value g = json::Value::parse(doc);
    Error err = CheckGroupFields(g);
    ASSERT_TRUE(err) << doc;
    const auto* re = errors::AsResponse(err);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->StatusCode, 400);
    EXPECT_EQ(re->Code, 100020001);
    // Even unchecked, the select list never carries the text.
    QueryOption o;
    // Sets the fields directly, past the check, to show that building the statement leaves such
    // values out by itself.
    o.GroupFields = g;
    for (Dialect d : {Dialect::kPostgres, Dialect::kMySQL}) {
      Rendered r = Select(d, o);
      // The table is rendered as a quoted p.t, so an unquoted "FROM t" could come only from the
      // value in the document.
      EXPECT_EQ(r.sql.find("FROM t"), std::string::npos) << r.sql;
      EXPECT_EQ(r.sql.find("amount"), std::string::npos) << r.sql;
    }
  }
  // These pass because the check concerns values nested under a known aggregate. A plain text
  // directly under $sum, an unknown operator with a map below it, and a field that is no map at
  // all raise no error.
  for (const char* doc : {R"({"x":{"$sum":{"$sum":"$amount","$max":3}},"y":{"$sum":"anything"},"z":{"$no":{"$a":1}}})",
                          R"({"x":"text"})"}) {
    EXPECT_FALSE(CheckGroupFields(json::Value::parse(doc))) << doc;
  }
}

}  // namespace
}  // namespace dms::sqlstore

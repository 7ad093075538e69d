// Query options through filter translation, grouping and the page step, rendered for both dialects. Two kinds of
// input: documents built from the bytes, in which every value that must be bound carries a marker byte that no
// statement text may show, and the bytes read as a JSON document.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/logger/logger.h"
#include "service/sqlstore/group.h"
#include "service/sqlstore/store.h"

namespace {

using namespace dms;
using sqlstore::db::Dialect;

// None of the fixed names, words and formats below contains this byte and Name removes it, so in a
// statement made from Gen's output it can only come from a Secret.
constexpr char kMarker = '\x01';

// Gives the store a dialect but no connection: the statements are only rendered, and a step that
// asked for a connection would get the error from Take.
class NoServer final : public sqlstore::db::Executor {
 public:
  explicit NoServer(Dialect d) : Executor(d, std::make_shared<sqlstore::db::StatementLog>(1)) {}

 protected:
  Result<sqlstore::db::Lease> Take(const Context&) override { return errors::Plain("no server"); }
};

// Turns the input bytes into an options document; the same bytes give the same document. Once they
// run out, FuzzedDataProvider returns the lowest value of a range, false or an empty string, so
// the entry counts fall to 0 and generation ends.
class Gen {
 public:
  explicit Gen(FuzzedDataProvider& in) : in_(in) {}

  // A name: program-like or arbitrary bytes, never the marker.
  std::string Name() {
    // The list has the identifier quotes of both dialects (" and `), dotted names with an empty
    // part, the empty name, and operators in the place of a column.
    static const char* kNames[] = {"id",   "name", "n",          "createTime", "data.unit", "a.b.c", "we\"ird",
                                   "x`y",  "",     "updateTime", "time",       "$gt",       "$or",   "$and",
                                   "$not", "$in",  "amount",     "a.",         ".b"};
    if (in_.ConsumeBool()) return kNames[in_.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    std::string s = in_.ConsumeRandomLengthString(12);
    // Names may show in a statement, so a marker drawn here by chance would make Check abort
    // although no value had leaked.
    for (char& c : s) {
      if (c == kMarker) c = '?';
    }
    return s;
  }

  // A text that must only ever be bound.
  std::string Secret() {
    static const char* kWords[] = {"今天", "前3天", "本周", "now-1h", "2024-01-02 03:04:05", "^abc$", "", "^"};
    // The marker comes first, so Check still catches a value of which only the beginning reaches
    // the statement.
    std::string s(1, kMarker);
    if (in_.ConsumeBool()) s += kWords[in_.ConsumeIntegralInRange<size_t>(0, std::size(kWords) - 1)];
    s += in_.ConsumeRandomLengthString(16);
    return s;
  }

  json::Value Value(int depth) {
    // Past depth 3 only the scalar cases 0 to 4 are drawn, which bounds the nesting. Value(4) and
    // Value(5) elsewhere therefore always give a scalar.
    switch (in_.ConsumeIntegralInRange(0, depth > 3 ? 4 : 7)) {
      case 0:
        return Secret();
      case 1:
        return in_.ConsumeFloatingPoint<double>();
      case 2:
        return in_.ConsumeIntegral<int64_t>();
      case 3:
        return in_.ConsumeBool();
      case 4:
        return nullptr;
      case 5: {
        json::Value a = json::Value::array();
        for (int n = in_.ConsumeIntegralInRange(0, 4); n > 0; --n) a.push_back(Value(depth + 1));
        return a;
      }
      case 6: {
        // Relative time words stand unmarked: the converter replaces them.
        static const char* kTimes[] = {"今天", "昨天", "前3天", "本月", "后2小时", "2024-01-02"};
        return kTimes[in_.ConsumeIntegralInRange<size_t>(0, std::size(kTimes) - 1)];
      }
      default:
        return Filter(depth + 1);
    }
  }

  json::Value Filter(int depth) {
    static const char* kOps[] = {"$eq",  "$ne",    "$gt",  "$gte",    "$lt", "$lte", "$in",
                                 "$nin", "$regex", "$not", "$exists", "$or", "$and", "x"};
    json::Value m = json::Value::object();
    for (int n = in_.ConsumeIntegralInRange(0, 4); n > 0; --n) {
      // Operators and names are mixed at every level, so an operator can stand where a column
      // belongs and the reverse. A key drawn twice overwrites its earlier value.
      std::string key = in_.ConsumeBool() ? kOps[in_.ConsumeIntegralInRange<size_t>(0, std::size(kOps) - 1)] : Name();
      if ((key == "$or" || key == "$and") && in_.ConsumeBool()) {
        json::Value list = json::Value::array();
        // A list in Filter(3) still holds filters, made at depth 4; lists in those hold scalars
        // from Value(5), which ends the recursion.
        for (int k = in_.ConsumeIntegralInRange(0, 3); k > 0; --k)
          list.push_back(depth < 4 ? Filter(depth + 1) : Value(5));
        m[key] = std::move(list);
      } else {
        m[key] = Value(depth);
      }
    }
    return m;
  }

  // A column reference of grouping: "$name", a plain name, or something of another type.
  json::Value Ref() {
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return "$" + Name();
      case 1:
        return Name();
      case 2:
        return in_.ConsumeIntegral<int32_t>();
      default:
        return nullptr;
    }
  }

  json::Value GroupBy() {
    static const char* kDate[] = {"$hour",      "$minute",     "$week",         "$month", "$dayOfWeek",
                                  "$dayOfYear", "$dayOfMonth", "$dateToString", "$year"};
    static const char* kFormats[] = {"%Y", "%Y-%V", "%Y-%m", "%Y-%m-%d", "%Y-%m-%dT%H:%M:00", "%Y-%m-%dT%H:00:00",
                                     "%H"};
    json::Value g = json::Value::object();
    for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) {
      std::string alias = Name();
      if (in_.ConsumeBool()) {
        g[alias] = in_.ConsumeBool() ? json::Value("$" + Name()) : json::Value("");
        continue;
      }
      json::Value ops = json::Value::object();
      for (int k = in_.ConsumeIntegralInRange(0, 3); k > 0; --k) {
        std::string op = kDate[in_.ConsumeIntegralInRange<size_t>(0, std::size(kDate) - 1)];
        if (op == "$dateToString") {
          json::Value d = json::Value::object();
          // A listed format is unmarked and may show in the statement; any other is a Secret and
          // must not. "FORMAT" tries a key that differs only in case.
          d[in_.ConsumeBool() ? "format" : "FORMAT"] =
              in_.ConsumeBool() ? json::Value(kFormats[in_.ConsumeIntegralInRange<size_t>(0, std::size(kFormats) - 1)])
                                : json::Value(Secret());
          d["date"] = Ref();
          ops[op] = std::move(d);
        } else {
          ops[op] = Ref();
        }
      }
      g[alias] = std::move(ops);
    }
    return g;
  }

  json::Value GroupFields() {
    static const char* kAgg[] = {"$avg", "$sum", "$max", "$min", "$last", "$count", "$first", "$other"};
    auto agg = [&] { return std::string(kAgg[in_.ConsumeIntegralInRange<size_t>(0, std::size(kAgg) - 1)]); };
    json::Value g = json::Value::object();
    for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) {
      json::Value ops = json::Value::object();
      for (int k = in_.ConsumeIntegralInRange(0, 3); k > 0; --k) {
        // Draws 2 and 3 both reach the default, so about half of the entries nest operators inside
        // an operator.
        switch (in_.ConsumeIntegralInRange(0, 3)) {
          case 0:
            ops[agg()] = "$" + Name();
            break;
          case 1:
            ops[agg()] = in_.ConsumeFloatingPoint<double>();
            break;
          default: {
            json::Value inner = json::Value::object();
            for (int j = in_.ConsumeIntegralInRange(0, 3); j > 0; --j) {
              inner[agg()] = in_.ConsumeBool() ? Value(4) : json::Value("$" + Name());
            }
            ops[agg()] = std::move(inner);
          }
        }
      }
      g[Name()] = std::move(ops);
    }
    return g;
  }

  // Each part is drawn separately, so a missing part and an empty one both occur. The numbers
  // include odd ones: a sort direction of 0 or 2, a negative limit or skip.
  json::Value Option() {
    json::Value o = json::Value::object();
    if (in_.ConsumeBool()) o["filter"] = Filter(0);
    if (in_.ConsumeBool()) o["groupBy"] = GroupBy();
    if (in_.ConsumeBool()) o["groupFields"] = GroupFields();
    if (in_.ConsumeBool()) o["sort"] = {{Name(), in_.ConsumeIntegralInRange(-2, 2)}};
    if (in_.ConsumeBool()) o["project"] = {{Name(), 1}};
    if (in_.ConsumeBool()) o["limit"] = in_.ConsumeIntegralInRange(-2, 100);
    if (in_.ConsumeBool()) o["skip"] = in_.ConsumeIntegralInRange(-2, 100);
    return o;
  }

 private:
  FuzzedDataProvider& in_;
};

// Only documents made by Gen are marked: a parsed one may hold the marker byte anywhere, names
// included, so there the run can only show crashes.
void Check(const std::string& sql, bool marked) {
  if (marked && sql.find(kMarker) != std::string::npos) {
    std::fprintf(stderr, "value text in the statement: %s\n", sql.c_str());
    std::abort();
  }
}

void Run(const json::Value& doc, bool marked) {
  sqlstore::QueryOption option;
  // A document that does not convert to QueryOption ends here; the others go through four rounds,
  // two dialects by two filter paths.
  if (json::FromValue(doc, option)) return;
  for (Dialect d : {Dialect::kPostgres, Dialect::kMySQL}) {
    for (bool table : {false, true}) {
      // The steps get a pointer to o, so each round takes a fresh copy and no change made in one
      // reaches the next.
      sqlstore::QueryOption o = option;
      o.project = o.Project;
      sqlstore::Store s(std::make_shared<NoServer>(d));
      sqlstore::db::Query q(sqlstore::db::TableRef{"p", "t"});
      sqlstore::FilterReport report;
      sqlstore::ColumnMap cols;
      // "name" is among Gen's fixed names, so generated filters can meet a column with a date
      // format on the table path.
      cols["name"].Format = "YYYY-MM-DD";
      (void)sqlstore::CheckGroupFields(o.GroupFields);
      // The count runs the filter step first, the read runs it again followed by the page step.
      sqlstore::db::Query count = q;
      if (table) {
        sqlstore::queryOptionFilterTable(s, count, &o, cols, &report);
        sqlstore::queryOptionFilterTable(s, q, &o, cols, &report);
      } else {
        count.AddScope(sqlstore::QueryOptionScope(s, &o, &report)).AddScope(sqlstore::GroupedCountScope(s, &o));
        count.ApplyScopes();
        sqlstore::queryOptionFilter(s, q, &o, &report);
      }
      // Only the read is paged; the count is rendered without this step.
      s.queryOptionPage(q, &o);
      Check(sqlstore::db::RenderCount(d, count).sql, marked);
      Check(sqlstore::db::RenderSelect(d, q).sql, marked);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Relative-time count errors are expected here; writing them would only slow the run down.
  logger::SetLevel(1);
  if (size == 0) return 0;
  // The lowest bit of the first byte picks the kind of input: 0x03 is odd, so the rest is parsed
  // as JSON; 0x02 is even, so the rest feeds Gen.
  if (data[0] & 1) {
    json::Value doc = json::Value::parse(data + 1, data + size, nullptr, false);
    if (!doc.is_discarded()) Run(doc, false);
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  Gen gen(in);
  Run(gen.Option(), true);
  return 0;
}

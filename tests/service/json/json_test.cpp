/*
 * Pins down the JSON layer by exact text: values are marshaled and compared with the expected
 * document, and documents are decoded and compared field by field or by the error's wording. The
 * record types near the top describe themselves through a static Fields() tuple, whose flags
 * choose omission, inlining, text form or exclusion, while Point and Boxed bring their own Codec
 * instead. Most tests go through the helpers M and Parsed, which report a failure in place and
 * still return a value. An Error is true when something failed, so ASSERT_FALSE around a call
 * means it must succeed.
 */
#include "service/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>

#include "service/json/until.h"
#include "tests/support/scoped_env.h"

namespace dms::json {
namespace {

// The count is dropped when zero, so Inner{"c1", 0} is written as {"id":"c1"}.
struct Inner {
  std::string Id;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Id", "id", &Inner::Id), Field("Count", "count", &Inner::Count, kOmitEmpty));
  }
};

// Keys deliberately out of alphabetical order: records keep field order.
struct Doc {
  std::string Zeta;
  int32_t Alpha = 0;
  // Without an omit flag an unset optional is still written, as null.
  std::optional<bool> Mid;
  std::vector<std::string> List;
  std::map<std::string, int> Map;
  Value Any;
  std::optional<Inner> Child;
  std::string Secret;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Zeta", "zeta", &Doc::Zeta), Field("Alpha", "alpha", &Doc::Alpha),
                           Field("Mid", "mid", &Doc::Mid), Field("List", "list", &Doc::List),
                           Field("Map", "map", &Doc::Map), Field("Any", "any", &Doc::Any),
                           Field("Child", "child", &Doc::Child), Field("Secret", "secret", &Doc::Secret, kNoJson));
  }
};

// One field per kind, all omitted when empty.
struct Omit {
  int64_t I = 0;
  double D = 0;
  bool B = false;
  std::string S;
  std::vector<int> V;
  std::map<std::string, int> M;
  std::optional<int> O;
  // The optional adds a third state: unset is omitted, but a present empty list is written as [].
  std::optional<std::vector<int>> OV;
  Value A;
  RawMessage R;
  static constexpr auto Fields() {
    return std::make_tuple(Field("I", "i", &Omit::I, kOmitEmpty), Field("D", "d", &Omit::D, kOmitEmpty),
                           Field("B", "b", &Omit::B, kOmitEmpty), Field("S", "s", &Omit::S, kOmitEmpty),
                           Field("V", "v", &Omit::V, kOmitEmpty), Field("M", "m", &Omit::M, kOmitEmpty),
                           Field("O", "o", &Omit::O, kOmitEmpty), Field("OV", "ov", &Omit::OV, kOmitEmpty),
                           Field("A", "a", &Omit::A, kOmitEmpty), Field("R", "r", &Omit::R, kOmitEmpty));
  }
};

// The same kinds, always written.
struct Keep {
  std::optional<int64_t> Time;
  // A plain list has no null state and writes [] when empty, while the optional list below writes
  // null when unset.
  std::vector<std::string> List;
  std::optional<std::vector<std::string>> MaybeList;
  Value Data;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Time", "time", &Keep::Time), Field("List", "list", &Keep::List),
                           Field("MaybeList", "maybeList", &Keep::MaybeList), Field("Data", "data", &Keep::Data));
  }
};

struct Base {
  std::string Id;
  std::string Name;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Id", "id", &Base::Id), Field("Name", "name", &Base::Name));
  }
};

// Inlines Base; its own "name" shadows Base's.
struct Derived {
  int Before = 0;
  // Inlining puts Base's keys straight into the outer object at this position, so no "b" key
  // appears in the output.
  Base B;
  std::string Name;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Before", "before", &Derived::Before), Field("B", "b", &Derived::B, kInline),
                           Field("Name", "name", &Derived::Name));
  }
};

// Each value is written inside quotes, so N = 12 becomes "12". An unset optional stays a bare
// null.
struct AsText {
  int64_t N = 0;
  bool B = false;
  double F = 0;
  std::optional<int> O;
  static constexpr auto Fields() {
    return std::make_tuple(Field("N", "n", &AsText::N, kAsString), Field("B", "b", &AsText::B, kAsString),
                           Field("F", "f", &AsText::F, kAsString), Field("O", "o", &AsText::O, kAsString));
  }
};

// One field per number width, so that range checks can be tried just past each type's limits.
struct Small {
  int8_t I8 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  int64_t I64 = 0;
  float F32 = 0;
  std::string S;
  static constexpr auto Fields() {
    return std::make_tuple(Field("I8", "i8", &Small::I8), Field("U16", "u16", &Small::U16),
                           Field("U64", "u64", &Small::U64), Field("I64", "i64", &Small::I64),
                           Field("F32", "f32", &Small::F32), Field("S", "s", &Small::S));
  }
};

struct WithTime {
  TimePoint At;
  std::optional<TimePoint> Maybe;
  static constexpr auto Fields() {
    return std::make_tuple(Field("At", "at", &WithTime::At), Field("Maybe", "maybe", &WithTime::Maybe));
  }
};

struct WithRaw {
  RawMessage Raw;
  static constexpr auto Fields() { return std::make_tuple(Field("Raw", "raw", &WithRaw::Raw)); }
};

// A type with its own JSON form: a point written as "x,y".
struct Point {
  int x = 0, y = 0;
};

}  // namespace

// A full specialization must be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed here and opened again afterwards. It also has to come before the
// first use that would instantiate Codec<Point>.
template <>
struct Codec<Point> {
  static Error Encode(Writer& w, const Point& p) {
    w.String(std::to_string(p.x) + "," + std::to_string(p.y));
    return nullptr;
  }
  static Error Decode(const Value& j, Point& p) {
    // The type test comes first because get_ref throws on a value that is not a string. sscanf
    // returns how many numbers it converted: "5,6" gives 2, while "5" gives 1 and ends as "bad
    // point".
    if (!j.is_string() || std::sscanf(j.get_ref<const std::string&>().c_str(), "%d,%d", &p.x, &p.y) != 2) {
      return errors::Plain("bad point");
    }
    return nullptr;
  }
  // Decides what the omit flag means for this type: a point at 0,0 counts as empty, so Shape
  // leaves out its "at" key.
  static bool IsEmpty(const Point& p) { return p.x == 0 && p.y == 0; }
};

namespace {

struct Shape {
  Point At;
  std::vector<Point> Path;
  static constexpr auto Fields() {
    return std::make_tuple(Field("At", "at", &Shape::At, kOmitEmpty), Field("Path", "path", &Shape::Path));
  }
};

// Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so work only
// in void functions.
template <class T>
std::string M(const T& v) {
  auto r = Marshal(v);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value();
}

Value Parsed(std::string_view text) {
  Value v;
  Error err = Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Text();
  return v;
}

TEST(JsonUntyped, KeysSortedAndHtmlEscaped) {
  Value v = Parsed(R"({"b":1,"a":"<&>"})");
  EXPECT_EQ(v.begin().key(), "b");  // document order in memory
  EXPECT_EQ(M(v), R"({"a":"\u003c\u0026\u003e","b":1})");
}

TEST(JsonUntyped, NumbersDecodeAsDouble) {
  Value v = Parsed(R"({"i":1,"big":18446744073709551615,"neg":-3,"list":[2,{"x":7}]})");
  // All these keys exist in the document, so operator[] inserts nothing and the pointers stay good
  // while the list is walked. Even the integer 18446744073709551615 must be held as a double.
  for (const Value* n : {&v["i"], &v["big"], &v["neg"], &v["list"][0], &v["list"][1]["x"]}) {
    EXPECT_TRUE(n->is_number_float()) << n->dump();
  }
  EXPECT_EQ(v["neg"].get<double>(), -3.0);
  // A record's untyped field decodes the same way.
  Doc d;
  ASSERT_FALSE(Unmarshal(R"({"any":{"n":5}})", d));
  EXPECT_TRUE(d.Any["n"].is_number_float());
  // Ordered keeps the stored order on output as well.
  Ordered o;
  ASSERT_FALSE(Unmarshal(R"({"b":1,"a":{"d":2,"c":3}})", o));
  EXPECT_TRUE(o.value["b"].is_number_float());
  EXPECT_EQ(M(o), R"({"b":1,"a":{"d":2,"c":3}})");
}

TEST(JsonText, Escaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"中文 é €𝄞", "\"中文 é €𝄞\""},
      {"bad\xff\xfeutf8", R"("bad\ufffd\ufffdutf8")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
      {"\xe4\xb8", R"("\ufffd\ufffd")"},            // cut-off sequence
  };
  for (const auto& c : cases) EXPECT_EQ(M(c.in), c.want) << c.in;
  // Keys are escaped the same way; hashed maps are written sorted too.
  EXPECT_EQ(M(std::unordered_map<std::string, int>{{"b", 1}, {"c", 3}, {"a", 2}}), R"({"a":2,"b":1,"c":3})");
  EXPECT_EQ(M(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonNumbers, Formatting) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs around the switch to exponent form matter most: 1e20 is written out and 1e21 is not,
  // 0.000001 is written out and 1e-7 is not. Negative zero keeps its sign.
  const Case cases[] = {
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {123456789012, "123456789012"},
      {-0.0, "-0"},
      {0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(M(c.in), c.want) << c.in;
  EXPECT_EQ(M(1.1f), "1.1");  // floats use their own shortest form
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal before the minus is applied.
  EXPECT_EQ(M(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(M(uint64_t{18446744073709551615u}), "18446744073709551615");
  // An untyped value built in memory from an integer keeps all its digits; only decoding turns
  // numbers into doubles.
  EXPECT_EQ(M(Value(int64_t{123456789012345})), "123456789012345");

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The bad number is the second element, so this also shows that an error inside a list fails
    // the whole call.
    auto r = Marshal(std::vector<double>{1, bad});
    EXPECT_TRUE(r.err) << bad;
  }
  EXPECT_EQ(Marshal(std::nan("")).err.Text(), "json: unsupported value: NaN");
}

TEST(JsonRecord, FieldOrderNestingAndSkippedFields) {
  Doc d;
  d.Zeta = "z";
  d.Alpha = 3;
  d.List = {"x"};
  d.Map = {{"b", 2}, {"a", 1}};
  d.Any = Parsed(R"({"y":1,"x":true})");
  // The zero count is omitted from the nested record, which is why the child below holds only its
  // id.
  d.Child = Inner{"c1", 0};
  d.Secret = "hidden";
  EXPECT_EQ(M(d), R"({"zeta":"z","alpha":3,"mid":null,"list":["x"],"map":{"a":1,"b":2},"any":{"x":true,"y":1},)"
                  R"("child":{"id":"c1"}})");

  Doc back;
  // A preset value tells "left alone" from "reset": with an empty start, both would look the same
  // after decoding.
  back.Secret = "kept";
  ASSERT_FALSE(Unmarshal(M(d), back));
  EXPECT_EQ(back.Zeta, "z");
  EXPECT_EQ(back.Alpha, 3);
  EXPECT_EQ(back.Map, d.Map);
  ASSERT_TRUE(back.Child);
  EXPECT_EQ(back.Child->Id, "c1");
  EXPECT_EQ(back.Secret, "kept");
  // A key that is not part of the JSON form is not read either.
  ASSERT_FALSE(Unmarshal(R"({"secret":"x"})", back));
  EXPECT_EQ(back.Secret, "kept");
}

TEST(JsonRecord, OmitEmpty) {
  EXPECT_EQ(M(Omit{}), "{}");
  struct Case {
    const char* name;
    // Lambdas without captures convert to a plain function pointer, which keeps the table simple.
    void (*set)(Omit&);
    const char* want;
  };
  // Every row changes a single field of an empty record, so the expected text holds only that key.
  // Containers are judged by size, not content: [0] and {"k":0} are written. For an untyped value
  // only null is empty, so false, "" and {} all appear.
  const Case cases[] = {
      {"int", [](Omit& o) { o.I = -1; }, R"({"i":-1})"},
      {"double", [](Omit& o) { o.D = 0.5; }, R"({"d":0.5})"},
      {"bool", [](Omit& o) { o.B = true; }, R"({"b":true})"},
      {"text", [](Omit& o) { o.S = " "; }, R"({"s":" "})"},
      {"list", [](Omit& o) { o.V = {0}; }, R"({"v":[0]})"},
      {"map",
       [](Omit& o) {
         o.M = {{"k", 0}};
       },
       R"({"m":{"k":0}})"},
      {"optional zero is present", [](Omit& o) { o.O = 0; }, R"({"o":0})"},
      {"optional empty list is present", [](Omit& o) { o.OV.emplace(); }, R"({"ov":[]})"},
      {"any false", [](Omit& o) { o.A = false; }, R"({"a":false})"},
      {"any empty text", [](Omit& o) { o.A = ""; }, R"({"a":""})"},
      {"any empty object", [](Omit& o) { o.A = Value::object(); }, R"({"a":{}})"},
      {"raw", [](Omit& o) { o.R.data = " [1, 2] "; }, R"({"r":[1,2]})"},
  };
  for (const auto& c : cases) {
    Omit o;
    c.set(o);
    EXPECT_EQ(M(o), c.want) << c.name;
  }
}

TEST(JsonRecord, NullAbsentAndEmpty) {
  // Nothing is omitted without the flag: the optionals and the untyped value become null, and the
  // plain list becomes [].
  EXPECT_EQ(M(Keep{}), R"({"time":null,"list":[],"maybeList":null,"data":null})");

  struct Case {
    const char* doc;
    std::optional<int64_t> time;
    std::vector<std::string> list;
    std::optional<std::vector<std::string>> maybe;
    Value data;
  };
  // Each document is decoded over the same starting record.
  const Case cases[] = {
      {"{}", 7, {"old"}, std::vector<std::string>{"old"}, "old"},
      {R"({"time":null,"list":null,"maybeList":null,"data":null})", std::nullopt, {}, std::nullopt, nullptr},
      {R"({"time":0,"list":[],"maybeList":[],"data":""})", 0, {}, std::vector<std::string>{}, ""},
      {R"({"time":5,"list":["a"],"maybeList":["b"],"data":{"k":[]}})",
       5,
       {"a"},
       std::vector<std::string>{"b"},
       Value{{"k", Value::array()}}},
  };
  for (const auto& c : cases) {
    Keep k;
    // Every field starts filled, so keeping, clearing and replacing give different results. For
    // the list, an absent key leaves {"old"}, null gives an empty list, and ["a"] gives {"a"}
    // rather than {"old","a"}.
    k.Time = 7;
    k.List = {"old"};
    k.MaybeList = std::vector<std::string>{"old"};
    k.Data = "old";
    ASSERT_FALSE(Unmarshal(c.doc, k)) << c.doc;
    EXPECT_EQ(k.Time, c.time) << c.doc;
    EXPECT_EQ(k.List, c.list) << c.doc;
    EXPECT_EQ(k.MaybeList, c.maybe) << c.doc;
    EXPECT_EQ(k.Data, c.data) << c.doc;
  }

  // null leaves plain fields alone.
  Small s;
  s.I64 = 4;
  s.S = "x";
  ASSERT_FALSE(Unmarshal(R"({"i64":null,"s":null})", s));
  EXPECT_EQ(s.I64, 4);
  EXPECT_EQ(s.S, "x");
}

TEST(JsonRecord, KeyMatching) {
  Small s;
  // "I64" and "S" reach i64 and s although the case differs, and the unknown key is skipped with
  // its whole nested value, without an error.
  ASSERT_FALSE(Unmarshal(R"({"I64":1,"S":"upper","unknown":{"deep":[1]},"u16":2})", s));
  EXPECT_EQ(s.I64, 1);
  EXPECT_EQ(s.S, "upper");
  EXPECT_EQ(s.U16, 2);

  // An exact match wins over a case-insensitive one, whatever the document order.
  struct Two {
    std::string Lower, Upper;
    static constexpr auto Fields() {
      return std::make_tuple(Field("Lower", "name", &Two::Lower), Field("Upper", "Name", &Two::Upper));
    }
  };
  Two t;
  // "Name" comes first on purpose. Taking the first field that matches without regard to case
  // would put "U" into Lower.
  ASSERT_FALSE(Unmarshal(R"({"Name":"U","name":"L"})", t));
  EXPECT_EQ(t.Lower, "L");
  EXPECT_EQ(t.Upper, "U");
  // A repeated key: the last one counts.
  ASSERT_FALSE(Unmarshal(R"({"name":"a","name":"b"})", t));
  EXPECT_EQ(t.Lower, "b");
}

TEST(JsonUntyped, RepeatedKeysKeepFirstPlaceAndLastValue) {
  // Small and large objects take different paths.
  for (int n : {3, 40}) {
    // For n = 3 the document has the keys k0, k1, k2, k1, k0. The result must still have three
    // entries in the order k0, k1, k2, with "again" under k1 and the object under k0.
    std::string doc = "{";
    for (int i = 0; i < n; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    doc += R"("k1":"again","k0":{"a":1,"a":2}})";
    Value v = Parsed(doc);
    ASSERT_EQ(v.size(), static_cast<size_t>(n)) << n;
    auto it = v.begin();
    EXPECT_EQ(it.key(), "k0");
    // The nested object repeats its key as well, so the last-value rule holds inside values too.
    EXPECT_EQ(it.value(), (Value{{"a", 2.0}}));
    EXPECT_EQ((++it).key(), "k1");
    EXPECT_EQ(it.value(), "again");
    // The final entry is still k(n-1), which shows that the repeated keys were not appended at the
    // end.
    EXPECT_EQ(v.back(), static_cast<double>(n - 1));
  }
}

TEST(JsonRecord, Inline) {
  Derived d;
  d.Before = 1;
  // Base's "inner" must not show up in the output: a key declared by the outer record hides the
  // inlined one of the same name.
  d.B = {"id1", "inner"};
  d.Name = "outer";
  EXPECT_EQ(M(d), R"({"before":1,"id":"id1","name":"outer"})");

  Derived back;
  ASSERT_FALSE(Unmarshal(R"({"id":"x","name":"n","before":2})", back));
  EXPECT_EQ(back.B.Id, "x");
  EXPECT_EQ(back.Name, "n");
  // When reading, the value goes to the outer field only and the hidden member keeps what it had.
  EXPECT_EQ(back.B.Name, "");
  EXPECT_EQ(back.Before, 2);
}

TEST(JsonRecord, AsString) {
  AsText a{12, true, 1.5, std::nullopt};
  EXPECT_EQ(M(a), R"({"n":"12","b":"true","f":"1.5","o":null})");
  a.O = 3;
  AsText back;
  ASSERT_FALSE(Unmarshal(M(a), back));
  EXPECT_EQ(back.N, 12);
  EXPECT_TRUE(back.B);
  EXPECT_EQ(back.F, 1.5);
  EXPECT_EQ(back.O, 3);

  // In turn: a number without quotes, text that is no number, a bool that is not spelled true or
  // false, and a fraction for an integer field.
  for (const char* bad : {R"({"n":12})", R"({"n":"x"})", R"({"b":"1"})", R"({"n":"1.5"})"}) {
    AsText t;
    EXPECT_TRUE(Unmarshal(bad, t)) << bad;
  }
}

TEST(JsonDecode, TypeErrors) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // The range rows sit one past the limit: int8 holds -128 to 127, so 128 and -129 fail, and
  // 9223372036854775808 is one above the int64 maximum. 1e39 is beyond what a float can hold. A
  // wrong type at the root has no field to name, so the message says "value".
  const Case cases[] = {
      {R"({"i64":"7"})", "json: cannot unmarshal string into field i64 of type int64"},
      {R"({"i8":128})", "json: cannot unmarshal number 128 into field i8 of type int8"},
      {R"({"i8":-129})", "json: cannot unmarshal number -129 into field i8 of type int8"},
      {R"({"u16":-1})", "json: cannot unmarshal number -1 into field u16 of type uint16"},
      {R"({"u64":1.5})", "json: cannot unmarshal number 1.5 into field u64 of type uint64"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field i64 of type int64"},
      {R"({"i64":1e30})", "json: cannot unmarshal number 1e+30 into field i64 of type int64"},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e+39 into field f32 of type float32"},
      {R"({"s":true})", "json: cannot unmarshal bool into field s of type string"},
      {R"({"s":[1]})", "json: cannot unmarshal array into field s of type string"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Small s;
    Error err = Unmarshal(c.doc, s);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.Text(), c.want);
  }
  // Nested paths name every key; decoding goes on past the first bad value.
  Doc d;
  Error err = Unmarshal(R"({"child":{"count":"x"},"zeta":"after"})", d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field child.count of type int64");
  // A failed decode can therefore leave the target partly filled, so callers must not read an
  // error as "nothing changed".
  EXPECT_EQ(d.Zeta, "after");
  // Integral doubles (as untyped values hold them) fit integer fields.
  Small s;
  // 1e19 is above the int64 maximum but below the uint64 one, so it fits only the unsigned field.
  ASSERT_FALSE(FromValue(Value{{"i64", 42.0}, {"u64", 1e19}}, s));
  EXPECT_EQ(s.I64, 42);
  EXPECT_EQ(s.U64, 10000000000000000000u);
  // Both extremes must arrive exactly. A detour through double would round 18446744073709551615 up
  // to 2^64, which no longer fits.
  ASSERT_FALSE(Unmarshal(R"({"u64":18446744073709551615,"i64":-9223372036854775808})", s));
  EXPECT_EQ(s.U64, 18446744073709551615u);
  EXPECT_EQ(s.I64, std::numeric_limits<int64_t>::min());
}

// A record whose own codec decodes its inner record from the tree it is given.
struct Boxed {
  Small inner;
};

}  // namespace

// FromValue accepts 42.0 for an integer field when the tree was built in memory, but inside
// Unmarshal the same call has to refuse 3.0. This codec passes nothing on to tell the two apart,
// so it checks that the rule survives a nested decode.
template <>
struct Codec<Boxed> {
  static Error Encode(Writer& w, const Boxed& b) { return detail::Encode(w, b.inner); }
  static Error Decode(const Value& j, Boxed& b) { return FromValue(j, b.inner); }
};

namespace {

struct BoxedDoc {
  Boxed Box;
  std::vector<Small> List;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Box", "box", &BoxedDoc::Box), Field("List", "list", &BoxedDoc::List));
  }
};

// In a text only a number written as an integer fills an integer field, however deep and through whichever codec;
// a tree made in memory holds doubles, and a whole one still fits.
TEST(JsonDecode, IntegerFieldsOfATextTakeOnlyIntegers) {
  struct Case {
    const char* doc;
    const char* want;  // the error's text; empty: decodes
  };
  // The error shows the parsed number, not its spelling: 200.0, 2e2 and 2E+2 are all reported as
  // 200.0. The sign of zero does not matter, only the form: -0 is accepted and -0.0 is not.
  const Case cases[] = {
      {R"({"i64":200})", ""},
      {R"({"i64":-0})", ""},
      {R"({"i64":200.0})", "json: cannot unmarshal number 200.0 into field i64 of type int64"},
      {R"({"i64":2e2})", "json: cannot unmarshal number 200.0 into field i64 of type int64"},
      {R"({"i64":2E+2})", "json: cannot unmarshal number 200.0 into field i64 of type int64"},
      {R"({"i64":-0.0})", "json: cannot unmarshal number -0.0 into field i64 of type int64"},
      {R"({"u16":1.0})", "json: cannot unmarshal number 1.0 into field u16 of type uint16"},
      {R"({"i8":1e0})", "json: cannot unmarshal number 1.0 into field i8 of type int8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Small s;
    Error err = Unmarshal(c.doc, s);
    if (*c.want == 0) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  // Through a codec of its own and inside a list.
  BoxedDoc d;
  EXPECT_TRUE(Unmarshal(R"({"box":{"i64":3.0}})", d));
  EXPECT_TRUE(Unmarshal(R"({"list":[{"i64":3},{"i64":3.0}]})", d));
  ASSERT_FALSE(Unmarshal(R"({"box":{"i64":3},"list":[{"i64":4}]})", d));
  EXPECT_EQ(d.Box.inner.I64, 3);
  // The failed decode just above used the same record with two list elements, so a size of one
  // also shows that the list is replaced, not extended.
  ASSERT_EQ(d.List.size(), 1u);
  EXPECT_EQ(d.List[0].I64, 4);
  // A text form holds a text: the number inside it follows the same rule.
  AsText t;
  EXPECT_TRUE(Unmarshal(R"({"n":"3.0"})", t));
  // The copy through JSON writes whole doubles as integers, so an untyped tree still copies into a record.
  Small copied;
  const Value tree = Value{{"i64", 42.0}};
  ASSERT_FALSE(CopyByJson(&copied, &tree));
  EXPECT_EQ(copied.I64, 42);
  // A tree in memory, as untyped decoding makes it.
  ASSERT_FALSE(FromValue(Parsed(R"({"i64":7})"), copied));
  EXPECT_EQ(copied.I64, 7);
}

TEST(JsonDecode, InvalidDocuments) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,]", "{'a':1}", "nul", R"({"a":1} x)", "\"\xff\""}) {
    Value v;
    Error err = Unmarshal(bad, v);
    ASSERT_TRUE(err) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.Text().rfind("json: ", 0), 0u) << err.Text();
  }
  Value v;
  // Columns count from one: in {"a":x} the x is the sixth character.
  EXPECT_NE(Unmarshal(R"({"a":x})", v).Text().find("column 6"), std::string::npos);

  // Very deep nesting is refused instead of exhausting the stack.
  std::string deep(100000, '[');
  // The brackets are never closed, yet the error is about depth, so the limit acts while parsing,
  // before the missing end is reached. The accepted document below has 500 levels, half the
  // default limit.
  EXPECT_EQ(Unmarshal(deep, v).Text(), "json: exceeded max depth 1000");
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_FALSE(Unmarshal(ok, v));
}

TEST(JsonDecode, LimitsOnElementsAndDepth) {
  std::string many = "[0";
  for (int i = 0; i < 100000; ++i) many += ",0";
  many += "]";
  struct Case {
    const char* name;
    std::string doc;
    Limits limits;
    std::string want;  // the error; empty when the document decodes
  };
  // The containers count as elements themselves: [1,2,3] is four, the array and its three numbers,
  // so a limit of 4 passes and 3 fails. The object with two keys is three. In {"a":{"b":[]}} the
  // three nested containers make three levels. A max_elements of zero means no bound.
  const Case cases[] = {
      {"elements at the limit", "[1,2,3]", {4}, ""},
      {"one element too many", "[1,2,3]", {3}, "json: document exceeds the limit of 3 elements"},
      {"keys are not elements", R"({"a":1,"b":2})", {3}, ""},
      {"empty objects count", "[{},{},{}]", {3}, "json: document exceeds the limit of 3 elements"},
      {"depth at the limit", R"({"a":{"b":[]}})", {0, 3}, ""},
      {"one level too deep", R"({"a":{"b":[]}})", {0, 2}, "json: exceeded max depth 2"},
      {"no element bound", many, {}, ""},
  };
  for (const auto& c : cases) {
    Value untyped;
    Error err = Unmarshal(c.doc, untyped, c.limits);
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
    // A record decodes within the same bounds, counting its own object as one element and one level.
    Doc typed;
    // Zero has to stay zero: adding one would turn "no bound" into a limit of one element. The
    // depth has no such case, so it is simply raised by one.
    const Limits wrapped{c.limits.max_elements == 0 ? 0 : c.limits.max_elements + 1, c.limits.max_depth + 1};
    // Only success or failure is compared, since the message would quote the raised limit instead
    // of the one in the table.
    EXPECT_EQ(static_cast<bool>(Unmarshal(R"({"any":)" + c.doc + "}", typed, wrapped)), !c.want.empty()) << c.name;
  }

  // The parse ends at the excess: the rest of the document is never built.
  Value partial;
  ASSERT_TRUE(Unmarshal(many, partial, Limits{10}));
  // The array itself takes one of the ten elements, so fewer than ten numbers can have been
  // stored.
  EXPECT_LT(partial.size(), 10u);
}

// The parse asks its caller whether to go on every few thousand elements, and stops once told not to.
TEST(JsonDecode, AParseStopsOnceItsCallerHasEnded) {
  std::string many = "[0";
  // Starts at one because the opening text already holds the first zero, giving exactly 3 *
  // kStopCheckEvery numbers. That is enough for a second question to come before the document
  // ends.
  for (size_t i = 1; i < 3 * kStopCheckEvery; ++i) many += ",0";
  many += "]";
  int asked = 0;
  Value v;
  // The callback says "go on" once and "stop" the second time. A count of exactly two shows that
  // it is not asked again after saying stop.
  Error err = UnmarshalUntil(many, v, Limits{}, [&] { return ++asked >= 2; });
  EXPECT_EQ(err ? err.Text() : "", "json: decoding stopped: the request has ended");
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(UnmarshalUntil(many, v, Limits{}, [] { return false; }));
  EXPECT_EQ(v.size(), 3 * kStopCheckEvery);
  // A typed target, and the bounds still hold.
  std::vector<int> ints;
  err = UnmarshalUntil(many, ints, Limits{10}, [] { return false; });
  EXPECT_EQ(err ? err.Text() : "", "json: document exceeds the limit of 10 elements");
}

TEST(JsonValue, DecodingFromAValueLeavesItWhole) {
  // Value::parse keeps 1 and 2 as integers, unlike Unmarshal, so the source and the decoded field
  // differ in number type.
  const Value src = Value::parse(R"({"zeta":"z","any":{"k":[1,2]}})");
  Value given = src;
  Doc d;
  ASSERT_FALSE(FromValue(given, d));
  EXPECT_EQ(given, src);
  EXPECT_EQ(d.Any, Value::parse(R"({"k":[1.0,2.0]})"));
  // Integers and doubles of the same value compare equal, so the comparison above would also pass
  // without any conversion. Only this type check shows it.
  EXPECT_TRUE(d.Any["k"][0].is_number_float());
}

TEST(JsonTime, FormatAndParse) {
  // Held in an optional so that this zone can be ended in the middle of the test, before the UTC
  // one is set.
  std::optional<::dms::testing::ScopedTimeZone> zone(std::in_place, "Asia/Shanghai");
  using namespace std::chrono;
  WithTime w;
  // The time point is in UTC: 01:02:03.45 is written as 09:02:03.45 with the local offset +08:00,
  // and the trailing zeros of the fraction are dropped. The value without a fraction below has no
  // dot at all.
  w.At = sys_days(year{2024} / 3 / 9) + hours(1) + minutes(2) + seconds(3) + nanoseconds(450000000);
  EXPECT_EQ(M(w), R"({"at":"2024-03-09T09:02:03.45+08:00","maybe":null})");
  w.Maybe = sys_days(year{2024} / 3 / 9);
  EXPECT_EQ(M(w), R"({"at":"2024-03-09T09:02:03.45+08:00","maybe":"2024-03-09T08:00:00+08:00"})");

  WithTime back;
  ASSERT_FALSE(Unmarshal(M(w), back));
  EXPECT_EQ(back.At, w.At);
  EXPECT_EQ(back.Maybe, w.Maybe);

  struct Case {
    const char* text;
    TimePoint want;
  };
  // An offset is subtracted to reach UTC: 01:02:03 at -01:30 is 02:32:03. The fraction is kept
  // down to one nanosecond, and February 29 is valid because 2024 is a leap year.
  const Case cases[] = {
      {"2024-03-09T01:02:03Z", sys_days(year{2024} / 3 / 9) + hours(1) + minutes(2) + seconds(3)},
      {"2024-03-09T01:02:03.000000001-01:30",
       sys_days(year{2024} / 3 / 9) + hours(2) + minutes(32) + seconds(3) + nanoseconds(1)},
      {"2024-02-29T00:00:00.5+00:00", sys_days(year{2024} / 2 / 29) + milliseconds(500)},
  };
  for (const auto& c : cases) {
    TimePoint t;
    ASSERT_FALSE(Unmarshal("\"" + std::string(c.text) + "\"", t)) << c.text;
    EXPECT_EQ(t, c.want) << c.text;
  }
  // In turn: a day that does not exist, a space instead of T, no offset, hour 25, an offset
  // without its colon, a dot without digits, and plain words.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-03-09 01:02:03Z", "2024-03-09T01:02:03", "2024-03-09T25:00:00Z",
                          "2024-03-09T01:02:03+0800", "2024-03-09T01:02:03.Z", "yesterday"}) {
    TimePoint t;
    EXPECT_TRUE(Unmarshal("\"" + std::string(bad) + "\"", t)) << bad;
  }

  zone.reset();
  ::dms::testing::ScopedTimeZone utc("UTC");
  // A zero offset is written as Z, although reading accepts both Z and +00:00.
  EXPECT_EQ(M(TimePoint(sys_days(year{1970} / 1 / 1))), R"("1970-01-01T00:00:00Z")");
}

TEST(JsonRaw, ValidatedAndCompacted) {
  WithRaw w;
  // Raw text loses its outer spacing but is not rebuilt from parsed values: the key order b, a and
  // the digits 2.50 survive, where an untyped value would sort the keys. HTML characters are still
  // escaped.
  w.Raw.data = R"( { "b" : [1, 2.50, "<x>"] , "a":null } )";
  EXPECT_EQ(M(w), R"({"raw":{"b":[1,2.50,"\u003cx\u003e"],"a":null}})");
  w.Raw.data = "{bad";
  EXPECT_TRUE(Marshal(w).err);
  // Empty raw text is written as null instead of failing, unlike the broken text above.
  w.Raw.data.clear();
  EXPECT_EQ(M(w), R"({"raw":null})");

  WithRaw back;
  ASSERT_FALSE(Unmarshal(R"({"raw":{"z":1,"a":[true,1.5]}})", back));
  EXPECT_EQ(back.Raw.data, R"({"z":1,"a":[true,1.5]})");
}

TEST(JsonIndent, MatchesCompactLayout) {
  Value v = Parsed(R"({"b":[1,{}],"a":{"x":[]},"s":"a,b:{c}"})");
  // The prefix starts every line except the first, followed by one indent per level, so "x" at
  // level two gets ">" and four spaces. Empty containers stay on one line, and the punctuation
  // inside the string must not cause breaks.
  auto r = MarshalIndent(v, ">", "  ");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value(),
            "{\n>  \"a\": {\n>    \"x\": []\n>  },\n>  \"b\": [\n>    1,\n>    {}\n>  ],\n>  \"s\": \"a,b:{c}\"\n>}");
}

TEST(JsonStream, EncoderAndDecoder) {
  std::ostringstream out;
  Encoder enc = NewEncoder(out);
  ASSERT_FALSE(enc.Encode(Value{{"a", "<"}}));
  // Takes effect from the next call on, so the first document keeps its escaped "<". Each document
  // ends with a newline.
  enc.SetEscapeHTML(false);
  ASSERT_FALSE(enc.Encode(std::string("<")));
  EXPECT_EQ(out.str(), "{\"a\":\"\\u003c\"}\n\"<\"\n");

  // Documents may follow each other with or without a space. The brace inside the first string and
  // the escaped quote in the third document must not be taken for an end, and the trailing space
  // must not count as another document.
  std::istringstream in(R"( {"a":"}"} [1,[2]]"s\"x" 12 true{} )");
  Decoder dec = NewDecoder(in);
  std::vector<std::string> docs;
  while (dec.More()) {
    Value v;
    ASSERT_FALSE(dec.Decode(v));
    docs.push_back(M(v));
  }
  EXPECT_EQ(docs, (std::vector<std::string>{R"({"a":"}"})", "[1,[2]]", R"("s\"x")", "12", "true", "{}"}));
  Value v;
  EXPECT_EQ(dec.Decode(v).Text(), "EOF");
}

TEST(JsonValue, ToValueAndFromValue) {
  Doc d;
  d.Zeta = "z";
  d.Alpha = 2;
  auto r = ToValue(d);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value().begin().key(), "zeta");  // field order
  // An int32 field becomes a double in the tree, just as parsing would make it, and FromValue
  // below turns the 2.0 back into an integer.
  EXPECT_TRUE(r.value()["alpha"].is_number_float());
  Doc back;
  ASSERT_FALSE(FromValue(r.value(), back));
  EXPECT_EQ(back.Alpha, 2);
  EXPECT_EQ(back.Zeta, "z");
  EXPECT_TRUE(ToValue(std::nan("")).err);
}

TEST(JsonCodec, OwnForm) {
  // The empty first member leaves the point at 0,0, which IsEmpty reports as empty, so only the
  // path is written.
  Shape s{{}, {{1, 2}, {3, 4}}};
  EXPECT_EQ(M(s), R"({"path":["1,2","3,4"]})");
  Shape back;
  ASSERT_FALSE(Unmarshal(R"({"at":"5,6","path":["7,8"]})", back));
  EXPECT_EQ(back.At.x, 5);
  EXPECT_EQ(back.Path.at(0).y, 8);
  // The codec's own error comes through unchanged, with no "json: " prefix or field name added.
  EXPECT_EQ(Unmarshal(R"({"at":1})", back).Text(), "bad point");
}

TEST(JsonCopy, CopyByJson) {
  Doc src;
  src.Zeta = "z";
  src.Child = Inner{"c", 3};
  Value dst;
  ASSERT_FALSE(CopyByJson(&dst, &src));
  EXPECT_EQ(dst["child"]["count"], 3.0);

  // Typed null pointers are used because a bare nullptr would give the call no type to work with.
  // When both are null, the destination is reported first.
  Doc* no_doc = nullptr;
  const Doc* no_src = nullptr;
  EXPECT_EQ(CopyByJson(no_doc, &src).Text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&dst, no_src).Text(), "src cannot be nil");
  EXPECT_EQ(CopyByJson(no_doc, no_src).Text(), "dst cannot be nil");

  const double nan = std::nan("");
  // The added prefix tells which half of the copy failed: writing the source here, filling the
  // destination in the check below.
  EXPECT_EQ(CopyByJson(&dst, &nan).Text(), "unable to marshal src: json: unsupported value: NaN");
  const std::string text = "t";
  int64_t n = 0;
  EXPECT_EQ(CopyByJson(&n, &text).Text(),
            "unable to unmarshal into dst: json: cannot unmarshal string into value of type int64");
}

}  // namespace
}  // namespace dms::json

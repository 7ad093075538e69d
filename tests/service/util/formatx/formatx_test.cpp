/*
 * Checks how values whose type is known at run time become text, and how times travel inside JSON
 * values. InterfaceTypeToString takes a std::any or a json::Value and answers with an empty string
 * where the value has no text form. InterfaceListToStringList applies that rule to a list, yet
 * must tell a value without text from a text that is empty. TimeValue packs a time point into a
 * JSON value, and GetTimeValue has to give the same time back and refuse anything else.
 */
#include "service/util/formatx/formatx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace dms::formatx {
namespace {

// Color and NamedId both hold an integer, yet their expected text is empty: the match is on the
// exact type held, not on what it could convert to.
enum class Color : int { kRed = 1 };
struct NamedId {
  int64_t v;
};

TEST(InterfaceTypeToStringTest, ScalarsByExactType) {
  int x = 1;
  struct Case {
    const char* name;
    std::any value;
    const char* want;
  };
  // A std::any gives up its content to the exact type alone, so long long has its own row beside
  // int64_t: on some platforms the two are distinct types. A float is widened to double first, so
  // 0.1f shows the digits 0.10000000149011612. Large doubles are written out without an exponent,
  // so 1e21 becomes a 1 and 21 zeros.
  const Case cases[] = {
      {"no value", std::any(), ""},
      {"int64 -5", int64_t{-5}, "-5"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"int8 -128", int8_t{-128}, "-128"},
      {"uint8 255", uint8_t{255}, "255"},
      {"int16", int16_t{-300}, "-300"},
      {"uint16", uint16_t{65535}, "65535"},
      {"int32", int32_t{42}, "42"},
      {"uint32", uint32_t{4000000000u}, "4000000000"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"long long", -7LL, "-7"},
      {"size_t", size_t{9}, "9"},
      {"double 2", 2.0, "2"},
      {"double 2.5", 2.5, "2.5"},
      {"double 1e21", 1e21, "1000000000000000000000"},
      {"double 1e-6", 0.000001, "0.000001"},
      {"double -1.25", -1.25, "-1.25"},
      {"float 0.1 widened", 0.1f, "0.10000000149011612"},
      {"negative zero", -0.0, "-0"},
      {"NaN", std::nan(""), "NaN"},
      {"+Inf", std::numeric_limits<double>::infinity(), "+Inf"},
      {"-Inf", -std::numeric_limits<float>::infinity(), "-Inf"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"std::string", std::string("a b"), "a b"},
      {"string_view", std::string_view("sv"), "sv"},
      {"C string", static_cast<const char*>("cs"), "cs"},
      {"json integer", json::Value(3), "3"},
      {"json float", json::Value(2.5), "2.5"},
      {"json object", json::Value::object(), ""},
      {"enum", Color::kRed, ""},
      {"named integer record", NamedId{5}, ""},
      {"pointer", &x, ""},
      {"char", 'a', ""},
      {"list", std::vector<int>{1}, ""},
      {"map", std::map<std::string, int>{{"a", 1}}, ""},
      {"time point", std::chrono::system_clock::time_point{}, ""},
  };
  // The case name is printed on failure because a std::any has no text of its own to show.
  for (const auto& c : cases) EXPECT_EQ(InterfaceTypeToString(c.value), c.want) << c.name;
}

TEST(InterfaceTypeToStringTest, UntypedValues) {
  struct Case {
    json::Value value;
    const char* want;
  };
  // The unsigned maximum does not fit a signed 64-bit integer, so JSON's unsigned numbers must not
  // pass through one. A time packed by TimeValue has no text here and gives an empty string.
  const Case cases[] = {
      {nullptr, ""},
      {json::Value(-5), "-5"},
      {json::Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json::Value(1e21), "1000000000000000000000"},
      {json::Value(2.0), "2"},
      {json::Value(true), "true"},
      {json::Value("x"), "x"},
      {json::Value::array({1}), ""},
      {json::Value::object(), ""},
      {TimeValue(std::chrono::system_clock::time_point{}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfaceTypeToString(c.value), c.want) << c.value.dump();
}

TEST(InterfaceListToStringListTest, DropsUntextableElementsButKeepsEmptyTexts) {
  const std::vector<std::any> params = {
      int64_t{1}, std::string(""), std::any(), std::string("a"), 2.5, std::map<std::string, int>{}};
  // Six elements give four texts: the empty std::any and the map go, the empty string stays.
  // Positions therefore shift, and "a" moves from index 3 to index 2.
  EXPECT_EQ(InterfaceListToStringList(params), (std::vector<std::string>{"1", "", "a", "2.5"}));
  const auto untyped = json::Value::parse(R"([1, "", null, "a", 2.5, {}, [], false])");
  // Null, the object and the array are dropped, while false has a text and stays.
  EXPECT_EQ(InterfaceListToStringList(untyped), (std::vector<std::string>{"1", "", "a", "2.5", "false"}));
  EXPECT_TRUE(InterfaceListToStringList(std::vector<std::any>{}).empty());
  // An object is not a list, and the answer is an empty list rather than an error.
  EXPECT_TRUE(InterfaceListToStringList(json::Value::object()).empty());
}

TEST(TimeValueTest, RoundTripsAndIsNoOtherKindOfValue) {
  using std::chrono::system_clock;
  // The times are the epoch, one with a last nanosecond that rounding would lose, and one before
  // the epoch, whose count is negative. The braced list needs one common type, so this compiles
  // where system_clock ticks in nanoseconds.
  for (auto t : {system_clock::time_point{}, system_clock::time_point{} + std::chrono::nanoseconds(1715739630400000001),
                 system_clock::time_point{} - std::chrono::hours(24 * 365 * 100) - std::chrono::nanoseconds(7)}) {
    const json::Value v = TimeValue(t);
    // Code that branches on the JSON kind must not take a time for a text, number, object or null.
    EXPECT_FALSE(v.is_string() || v.is_object() || v.is_number() || v.is_null());
    EXPECT_EQ(GetTimeValue(v), t);
  }
  EXPECT_FALSE(GetTimeValue(json::Value("2024-05-15 10:20:30")));
  // Eight bytes are not enough without the right subtype, and the right subtype is not enough with
  // three bytes: both are checked before the bytes are read as a time.
  EXPECT_FALSE(GetTimeValue(json::Value::binary({1, 2, 3, 4, 5, 6, 7, 8}, 1)));
  EXPECT_FALSE(GetTimeValue(json::Value::binary({1, 2, 3, 4, 5, 6, 7, 8})));
  EXPECT_FALSE(GetTimeValue(json::Value::binary({1, 2, 3}, kTimeValueSubtype)));
}

}  // namespace
}  // namespace dms::formatx

/*
 * Checks the reading of numbers from loosely typed values and from text. GetFloatNumber turns a
 * std::any, a typed argument or a JSON value into a double, or returns one of two errors: one for
 * an absent value, one for a value of the wrong type. GetNumberExp works on text alone and returns
 * the first number it finds as text, without converting it.
 */
#include "service/util/numberx/numberx.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace dms::numberx {
namespace {

// Both messages are compared word for word, so new wording in the module has to be repeated here.
constexpr const char* kEmpty = "该字段值为空";
constexpr const char* kNotNumber = "该字段不是数字";

TEST(GetFloatNumber, AcceptsSignedIntegersFloatsAndPointersToThem) {
  float f = 2.5f;
  // 2^53 + 1 is 9007199254740993, which a double cannot hold. It rounds to 9007199254740992, and
  // the expected value goes through the same cast.
  int64_t big = (int64_t{1} << 53) + 1;
  double d = -0.125;
  // A pointer to const is a different type inside a std::any than a pointer to non-const, so it
  // needs its own case.
  const int32_t ci = 7;
  struct Case {
    const char* name;
    std::any value;
    double want;
  };
  std::vector<Case> cases = {
      {"int8", int8_t{-128}, -128},
      {"int16", int16_t{-5}, -5},
      {"int32", int32_t{2147483647}, 2147483647.0},
      {"int64", int64_t{-9}, -9},
      {"long long", 11LL, 11},
      {"float", 1.5f, 1.5},
      {"double", 3.25, 3.25},
      {"pointer to float", &f, 2.5},
      {"pointer to double", &d, -0.125},
      {"pointer to const int32", &ci, 7},
      {"int64 beyond 2^53 rounds", big, static_cast<double>(big)},
  };
  for (const auto& c : cases) {
    auto r = GetFloatNumber(c.value);
    // The assertion ends the test on an error, so value() is not called on a result that has none.
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
    EXPECT_EQ(r.value(), c.want) << c.name;
  }
}

TEST(GetFloatNumber, RefusesEmptyAndNonNumbers) {
  int16_t* null_int = nullptr;
  const double* null_double = nullptr;
  uint32_t* unsigned_ptr = nullptr;
  struct Case {
    const char* name;
    std::any value;
    const char* want;
  };
  // The type is judged before the null: a null pointer to int16 counts as empty, but a null
  // pointer to unsigned is not a number. Unsigned integers and bool are refused whatever their
  // value, and text is not parsed, even "12".
  std::vector<Case> cases = {
      {"no value", std::any(), kEmpty},
      {"nullptr", std::any(nullptr), kEmpty},
      {"null pointer to int16", null_int, kEmpty},
      {"null pointer to const double", null_double, kEmpty},
      {"null pointer to unsigned", unsigned_ptr, kNotNumber},
      {"unsigned", 5u, kNotNumber},
      {"uint64", uint64_t{5}, kNotNumber},
      {"uint8", uint8_t{5}, kNotNumber},
      {"bool", true, kNotNumber},
      {"text", std::string("12"), kNotNumber},
      {"c text", "12", kNotNumber},
      {"list", std::vector<int>{1}, kNotNumber},
      {"map", std::map<std::string, int>{{"a", 1}}, kNotNumber},
  };
  for (const auto& c : cases) {
    auto r = GetFloatNumber(c.value);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.Text(), c.want) << c.name;
  }
}

TEST(GetFloatNumber, TypedArgumentsFollowTheSameRules) {
  float f = 2.5f;
  EXPECT_EQ(GetFloatNumber(int16_t{-5}).value(), -5);
  EXPECT_EQ(GetFloatNumber(&f).value(), 2.5);
  EXPECT_EQ(GetFloatNumber(5u).err.Text(), kNotNumber);
  EXPECT_EQ(GetFloatNumber(nullptr).err.Text(), kEmpty);
}

TEST(GetFloatNumber, JsonValues) {
  using J = nlohmann::ordered_json;
  // JSON keeps signed and unsigned integers apart, and the rule for plain integers carries over: a
  // signed -3 is accepted, an unsigned 3 is refused.
  EXPECT_EQ(GetFloatNumber(J(1000000.0)).value(), 1e6);
  EXPECT_EQ(GetFloatNumber(J(int64_t{-3})).value(), -3);
  EXPECT_EQ(GetFloatNumber(J(nullptr)).err.Text(), kEmpty);
  EXPECT_EQ(GetFloatNumber(J(uint64_t{3})).err.Text(), kNotNumber);
  EXPECT_EQ(GetFloatNumber(J("1")).err.Text(), kNotNumber);
  EXPECT_EQ(GetFloatNumber(J::array({1})).err.Text(), kNotNumber);
  // A JSON value held in a std::any is read as JSON.
  EXPECT_EQ(GetFloatNumber(std::any(J(2.0))).value(), 2.0);
  // The default nlohmann::json is a different type from ordered_json and is accepted as well.
  EXPECT_EQ(GetFloatNumber(nlohmann::json(4.5)).value(), 4.5);
}

TEST(GetNumberExp, FindsTheLeftmostNumber) {
  struct Case {
    std::string in, want;
  };
  // A number is an optional minus, digits, and a fraction if digits follow the dot. So "1.2.3"
  // gives "1.2", "12.-3" gives "12", and "--7" gives "-7" because the first minus has no digit
  // after it. The result stays text: "007" keeps its zeros, and a number too long for 64 bits
  // comes back whole.
  std::vector<Case> cases = {
      {"近3天", "3"},
      {"-12.5x", "-12.5"},
      {"1.2.3", "1.2"},
      {"last12.", "12"},
      {"", ""},
      {"无数字", ""},
      {"-", ""},
      {"--7", "-7"},
      {"a-b-3", "-3"},
      {"+5", "5"},
      {"x.5", "5"},
      {"007", "007"},
      {"3-4", "3"},
      {"12.-3", "12"},
      {"前１２天", ""},  // full-width digits are not digits
      {"now-99999999999999999999d", "-99999999999999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetNumberExp(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dms::numberx

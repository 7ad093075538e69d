// Parameter conversion over its edge cases: clamp, scale from the unclamped value, rounding, factor, errors.
#include "internal/bll/driver/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/bll/driver/request_parts.h"
#include "tests/support/error_matchers.h"

namespace dms::bll {
namespace {

// Runs a table of forms and raw values through convertValue and checks each result against an
// exact double or an error code. A row holds its form as JSON text, which the loop parses just
// before the call, so a row reads like the settings it describes. The two string helpers build the
// forms that share one scaling range. Rows share no state, so they can be added or reordered
// freely, but a failed ASSERT ends the whole test and leaves the later rows unrun.
struct Case {
  std::string name;
  // Must parse as JSON, but need not be an object: the [1] row relies on that to reach error
  // 130010021.
  std::string form;  // JSON text
  // The JSON kind matters as much as the value: the text "12" is refused with 130010022, where a
  // number would be converted.
  json::Value raw;
  // Decides which branch of the loop checks the row; when it is set, the code below is not looked
  // at.
  std::optional<double> want;  // the converted value, or
  // The default lets successful rows leave it out; a row with nullopt has to give it, or it would
  // be checked against 0.
  int64_t code = 0;            // the error's code
};

// Closes tagValue but leaves the outer object open, so each use has to append the final brace.
// With this range a raw 50 gives 50 / 100 * 4000 = 2000.
constexpr const char* kScale4000 =
    R"({"type":"number","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4000})";

// Adds further members to the same range as kScale4000 and closes the object. The argument is bare
// members without a leading comma or outer braces; an empty one would leave a trailing comma,
// which is not valid JSON.
std::string with(const std::string& extra) {
  return std::string(R"({"type":"number","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4000},)") + extra +
         "}";
}

// The rows pin the order of the steps. Rounding precedes the factor: 1.26 with fixed 1 and mod 10
// becomes 1.3, then 13, where the reverse order would give 12.6. Scaling replaces clamping, so 150
// on 0..100 gives 6000, except when both bounds are equal: that span would be a zero divisor, and
// the value is clamped instead.
TEST(ConvertValue, EdgeCases) {
  // Several rows tell decimal arithmetic from binary. The double nearest 2.675 lies just below it,
  // so rounding its binary value would give 2.67, not 2.68. In the quotient rows 5 / 1e17 is
  // 5e-17, which rounds half away to 1e-16 at 16 places and gives 1 after multiplying by 1e16;
  // half to even would give 0.
  const std::vector<Case> cases = {
      {"scaled", std::string(kScale4000) + "}", 50, 2000.0},
      {"scaled then one place", with(R"("fixed":1)"), 33, 1320.0},
      {"scaled then two places", R"({"tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},"fixed":2})", 33,
       1351.35},
      {"scaled from the unclamped value", std::string(kScale4000) + "}", 150, 6000.0},
      {"upper clamp only", R"({"tagValue":{"minValue":0,"maxValue":100}})", 150, 100.0},
      {"lower clamp only", R"({"tagValue":{"minValue":0,"maxValue":100}})", -5, 0.0},
      {"unreadable bound absent, below", R"({"tagValue":{"minValue":"10","maxValue":"x"}})", 5, 10.0},
      {"unreadable bound absent, above", R"({"tagValue":{"minValue":"10","maxValue":"x"}})", 500, 500.0},
      {"non-finite text bounds absent", R"({"tagValue":{"minValue":"-inf","maxValue":"1e999"}})", 500, 500.0},
      {"text bound with exponent", R"({"tagValue":{"maxValue":"1e2"}})", 500, 100.0},
      {"equal bounds clamp, below", R"({"tagValue":{"minValue":7,"maxValue":7,"minRaw":0,"maxRaw":10}})", 3, 7.0},
      {"equal bounds clamp, above", R"({"tagValue":{"minValue":7,"maxValue":7,"minRaw":0,"maxRaw":10}})", 9, 7.0},
      {"tagValue not an object", R"({"tagValue":[0,100],"fixed":0})", 150.4, 150.0},
      {"quotient to 16 places", R"({"tagValue":{"minValue":0,"maxValue":3,"minRaw":0,"maxRaw":1}})", 1,
       0.3333333333333333},
      {"quotient half away from zero", R"({"tagValue":{"minValue":0,"maxValue":1e17,"minRaw":0,"maxRaw":1e16}})", 5,
       1.0},
      {"quotient half away from zero, negative",
       R"({"tagValue":{"minValue":0,"maxValue":1e17,"minRaw":0,"maxRaw":1e16}})", -5, -1.0},
      {"fixed 2", R"({"fixed":2})", 3.14159, 3.14},
      {"fixed as text", R"({"fixed":"2"})", 3.14159, 3.14},
      {"fixed text not an integer", R"({"fixed":"two"})", 3.14159, std::nullopt, 130010023},
      {"fixed text out of range", R"({"fixed":"99999999999999999999"})", 3.14159, std::nullopt, 130010023},
      {"fixed number truncated", R"({"fixed":1.9})", 3.14159, 3.1},
      {"fixed negative number truncated toward zero", R"({"fixed":-1.9})", 1234, 1230.0},
      {"fixed -1 rounds to tens", R"({"fixed":-1})", 1234, 1230.0},
      {"fixed 0 half away, positive", R"({"fixed":0})", 2.5, 3.0},
      {"fixed 0 half away, negative", R"({"fixed":0})", -2.5, -3.0},
      {"fixed on the decimal, not the double", R"({"fixed":2})", 2.675, 2.68},
      {"fixed of another kind", R"({"fixed":true})", 3.14159, 3.14159},
      {"fixed capped, huge", R"({"fixed":1e9})", 1.5, 1.5},
      {"fixed capped, huge negative", R"({"fixed":-1e9})", 1234, 0.0},
      {"fixed capped, text", R"({"fixed":"-100000000"})", 1234, 0.0},
      {"rounding before the factor", R"({"fixed":1,"mod":10})", 1.26, 13.0},
      {"factor as text", R"({"mod":"0.1"})", 25, 2.5},
      {"factor not a number", R"({"mod":"abc"})", 25, 25.0},
      {"factor of another kind", R"({"mod":[2]})", 25, 25.0},
      {"exact decimal product", R"({"mod":3})", 0.1, 0.3},
      {"numeric text refused", R"({"fixed":2})", "12", std::nullopt, 130010022},
      {"bool refused", R"({})", true, std::nullopt, 130010022},
      {"null is the missing value", R"({})", nullptr, std::nullopt, 130010020},
      {"form not an object", R"([1])", 5, std::nullopt, 130010021},
      {"unsigned 64-bit to the nearest double", R"({})", std::numeric_limits<uint64_t>::max(), 18446744073709551616.0},
      {"no settings", R"({"type":"number"})", -7, -7.0},
      // Values and settings below one: every digit string is read in base 10.
      {"fraction as it is", R"({"type":"number"})", 0.25, 0.25},
      {"fraction with a nine", R"({"type":"number"})", 0.9, 0.9},
      {"fraction with an eight", R"({"type":"number"})", 0.08, 0.08},
      {"negative fraction", R"({"type":"number"})", -0.625, -0.625},
      {"fraction rounded half away", R"({"fixed":2})", 0.125, 0.13},
      {"negative fraction rounded half away", R"({"fixed":3})", -0.0625, -0.063},
      {"fraction bound below", R"({"tagValue":{"minValue":0.25}})", 0.1, 0.25},
      {"fraction bound above", R"({"tagValue":{"maxValue":0.9}})", 5, 0.9},
      {"fraction bound as text", R"({"tagValue":{"minValue":"0.75"}})", 0, 0.75},
      {"negative fraction bound", R"({"tagValue":{"minValue":-0.5}})", -3, -0.5},
      {"scaled over fractional bounds", R"({"tagValue":{"minValue":0,"maxValue":0.5,"minRaw":0,"maxRaw":1}})", 0.125,
       0.25},
      {"scaled from a negative fraction", R"({"tagValue":{"minValue":-1,"maxValue":1,"minRaw":0,"maxRaw":100}})", -0.5,
       25.0},
      {"scaled onto a fractional raw range", R"({"tagValue":{"minValue":0,"maxValue":8,"minRaw":0,"maxRaw":0.08}})", 2,
       0.02},
      {"factor below one as text", R"({"mod":"0.25"})", 3, 0.75},
      {"factor with a nine", R"({"mod":"0.09"})", 100, 9.0},
      {"negative factor below one", R"({"mod":"-0.5"})", 3, -1.5},
      {"factor below one as number", R"({"mod":0.05})", 40, 2.0},
      // Bound and factor texts at the edges of what reads as a number.
      {"bound with two signs absent", R"({"tagValue":{"minValue":"+-5"}})", -10, -10.0},
      {"bound with a plus sign", R"({"tagValue":{"minValue":"+5"}})", 0, 5.0},
      {"bound too small reads as zero", R"({"tagValue":{"minValue":"1e-400"}})", -3, 0.0},
      {"bound too large absent", R"({"tagValue":{"maxValue":"1e400"}})", 7, 7.0},
      {"tiny factor gives zero", R"({"mod":"1e-1001"})", 5, 0.0},
      {"factor with an endless exponent gives zero", R"({"mod":"1e-99999999999999999999"})", 5, 0.0},
      {"tiny factor on a huge value, exactly", R"({"mod":"1e-1001"})", 1e300, 0.0},
      {"huge factor exponent applies no factor", R"({"mod":"1e1001"})", 5, 5.0},
      {"factor with a signed exponent", R"({"mod":"1e+1"})", 5, 50.0},
      {"factor with a negative capital exponent", R"({"mod":"1E-1"})", 5, 0.5},
      // Texts that do not read as a decimal number give no factor.
      {"factor with two exponent signs", R"({"mod":"1e+-1"})", 5, 5.0},
      {"factor with two exponent signs, minus first", R"({"mod":"1e-+1"})", 5, 5.0},
      {"factor with a doubled exponent sign", R"({"mod":"1e--1"})", 5, 5.0},
      {"factor without exponent digits", R"({"mod":"1e"})", 5, 5.0},
      {"factor with a sign but no exponent digits", R"({"mod":"1e+"})", 5, 5.0},
      {"factor with only an exponent", R"({"mod":"e5"})", 5, 5.0},
      {"factor with two signs", R"({"mod":"--1"})", 5, 5.0},
      {"factor with two points", R"({"mod":"1.2.3"})", 5, 5.0},
      {"factor with a space in its exponent", R"({"mod":"1e 1"})", 5, 5.0},
      {"factor with many digits", R"({"mod":"0.0000000000000000000000000000000000001234567890123456789"})", 1e37,
       1.234567890123456789},
  };
  for (const auto& c : cases) {
    // Names the row in any failure reported during this pass, since the assertions below are the
    // same lines for every row.
    SCOPED_TRACE(c.name);
    json::Value form;
    ASSERT_OK(json::Unmarshal(c.form, form));
    auto r = convertValue(form, c.raw);
    // Tests whether a value is present, not whether it is nonzero, so rows that expect 0.0 take
    // this branch too.
    if (c.want) {
      // Has to come before value() is read: on an error the test stops here with that error.
      ASSERT_OK(r);
      // Compares exactly, without a tolerance. The product row depends on it: 0.1 * 3 in doubles
      // is 0.30000000000000004, which would not equal 0.3.
      EXPECT_EQ(r.value(), *c.want);
    } else {
      EXPECT_THAT(r, testing::HasCode(c.code));
      // The missing value must also match the ErrValNil sentinel, so a caller can recognise it
      // through errors::Is without comparing codes.
      if (c.code == 130010020) {
        EXPECT_TRUE(errors::Is(r.err, ErrValNil));
      }
    }
  }
}

}  // namespace
}  // namespace dms::bll

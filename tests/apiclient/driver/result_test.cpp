// The driver result document inside stream answers.
#include "apiclient/driver/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dms::apiclient::driver {
namespace {

// A row with ok false stops after the first check, so its remaining columns are placeholders that
// are not compared.
TEST(DriverResult, Decode) {
  struct Case {
    const char* doc;
    bool ok;
    int64_t code;
    bool succeeded;
    std::string error;
    std::string result;  // the result value as JSON
  };
  // Integers inside a result come back as doubles, so {"a":1} dumps as {"a":1.0}. A missing code
  // reads as 0, which does not count as succeeded, and a missing result dumps as null. A result
  // that is a JSON string stays a string even when its text is itself JSON.
  const std::vector<Case> cases = {
      {R"({"code":200,"error":"","result":"{\"type\":\"object\"}"})", true, 200, true, "",
       R"("{\"type\":\"object\"}")"},
      {R"({"code":500,"error":"device offline"})", true, 500, false, "device offline", "null"},
      {R"({"result":{"a":1}})", true, 0, false, "", R"({"a":1.0})"},
      {R"({"code":200,"result":[1,"x",null]})", true, 200, true, "", R"([1.0,"x",null])"},
      {R"({"code":"200"})", false, 0, false, "", ""},
      // Only a JSON integer is a code.
      {R"({"code":200.0})", false, 0, false, "", ""},
      {R"({"code":2e2})", false, 0, false, "", ""},
      {R"({"code":200,"result":"ok"})", true, 200, true, "", R"("ok")"},
      {"not json", false, 0, false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeDriverResult(c.doc);
    EXPECT_EQ(r.ok(), c.ok) << c.doc;
    // value() is read only when both sides agree on success; a disagreement has already been
    // reported above.
    if (!r.ok() || !c.ok) continue;
    EXPECT_EQ(r.value().Code, c.code) << c.doc;
    EXPECT_EQ(r.value().Succeeded(), c.succeeded) << c.doc;
    EXPECT_EQ(r.value().Error, c.error) << c.doc;
    EXPECT_EQ(r.value().Result.dump(), c.result) << c.doc;
  }
}

// Error is never set here, yet its key is still written, as an empty string between code and
// result.
TEST(DriverResult, EncodesKeysInOrder) {
  DriverResult r;
  r.Code = 200;
  r.Result = "ok";
  auto doc = EncodeDriverResult(r);
  ASSERT_TRUE(doc.ok()) << doc.err.Text();
  EXPECT_EQ(doc.value(), R"({"code":200,"error":"","result":"ok"})");
}

}  // namespace
}  // namespace dms::apiclient::driver

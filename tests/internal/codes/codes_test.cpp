// The wrap of a cause under one of the service's codes: what the answer is built from, and the template data that
// decides how a catalogue text with placeholders reads.
#include "internal/codes/codes.h"

#include <gtest/gtest.h>

#include <string>

#include "service/i18n/i18n.h"

namespace dms::codes {
namespace {

TEST(WrapTest, KeepsTheCauseAndItsTemplateData) {
  const Error cause = errors::Plain("table down");
  struct Case {
    const char* name;
    Error err;
    std::string field;
    bool emptyMap;      // the data is an empty map, not none
    const char* shown;  // a catalogue text "编号{{.id}}" filled with the error's data
  };
  const Case cases[] = {
      {"no data", Wrap(cause, kTableSchemaRead), "", false, "编号{{.id}}"},
      {"no data, a field", Wrap(cause, kEventConvert, "tableData"), "tableData", false, "编号{{.id}}"},
      {"an empty map", WrapEmptyData(cause, kTableSchemaRead), "", true, "编号"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* r = errors::AsResponse(c.err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->StatusCode, 400);
    EXPECT_EQ(r->Code, c.field.empty() ? kTableSchemaRead : kEventConvert);
    EXPECT_EQ(r->Field, c.field);
    EXPECT_EQ(r->Message, "");
    EXPECT_EQ(c.err.Text(), "table down");
    EXPECT_TRUE(errors::Is(c.err, cause));
    EXPECT_EQ(errors::HasData(r->Data), c.emptyMap);
    EXPECT_EQ(i18n::Fill("编号{{.id}}", r->Data), c.shown);
  }
}

}  // namespace
}  // namespace dms::codes

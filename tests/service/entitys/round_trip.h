// Round trips through the JSON codec: a document is decoded into a record and written again.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/json/json.h"

namespace dms::entitys::testing {

struct Case {
  const char* name;
  std::string in;    // decoded into the record
  std::string want;  // what the record writes
};

// Decodes each case's document, writes the record and compares; writing what was read back must give the same
// text again (the record loses nothing it writes).
template <class T>
void CheckRoundTrips(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T v;
    Error err = json::Unmarshal(c.in, v);
    ASSERT_FALSE(err) << err.Text();
    auto out = json::Marshal(v);
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.value(), c.want);
    T again;
    ASSERT_FALSE(json::Unmarshal(out.value(), again));
    EXPECT_EQ(json::Marshal(again).value(), out.value());
  }
}

// The text a default record writes.
template <class T>
std::string EmptyText() {
  return json::Marshal(T{}).value;
}

}  // namespace dms::entitys::testing

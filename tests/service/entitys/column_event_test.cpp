/*
 * Pins the JSON form of column descriptors, driver events, id/name pairs and data settings. Output
 * is compared as whole text, so key order matters as much as the difference between a missing key,
 * null and an empty string. Decoding is checked through the optional members, which must stay
 * empty when their key is absent.
 */
#include <gtest/gtest.h>

#include "service/entitys/column.h"
#include "service/entitys/driver_event.h"
#include "service/json/json.h"

namespace dms::entitys {
namespace {

// A default descriptor still writes its empty strings and false flags, and unset enum lists appear
// as null rather than being left out.
TEST(ColumnDescriptor, EmptyWritesAllFifteenKeys) {
  auto out = json::Marshal(ExcelColNameTypeExt{});
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.value(),
            R"({"name":"","type":"","fieldType":"","required":false,"relateTo":"","dbType":"","format":"",)"
            R"("layout":"","relateName":"","specialObj":"","unique":false,"isForeign":false,"relateField":"",)"
            R"("enum1":null,"enum_title1":null})");
}

TEST(ColumnDescriptor, MapByColumnNameRoundTrips) {
  std::map<std::string, ExcelColNameTypeExt> cols;
  // Unmarshal returns an error object that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(json::Unmarshal(R"({"createTime":{"name":"createTime","format":"date","enum1":["a","b"]}})", cols));
  ASSERT_EQ(cols.count("createTime"), 1u);
  EXPECT_EQ(cols["createTime"].Format, "date");
  ASSERT_TRUE(cols["createTime"].Enum1.has_value());
  EXPECT_EQ(*cols["createTime"].Enum1, (std::vector<std::string>{"a", "b"}));
  // A key missing from the input leaves the optional unset, which differs from an empty list.
  EXPECT_FALSE(cols["createTime"].Enum_title1.has_value());
}

TEST(DriverEventRecord, TimeIsNullWhenAbsentAndStaysAbsentOnDecode) {
  DriverEvent ev{"t1", "d1", "e1", std::nullopt, nullptr};
  auto out = json::Marshal(ev);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.value(), R"({"table":"t1","id":"d1","eventId":"e1","time":null,"data":null})");

  DriverEvent back;
  ASSERT_FALSE(json::Unmarshal(R"({"table":"t1","id":"d1","eventId":"e1","data":{"v":1}})", back));
  EXPECT_FALSE(back.UnixTime.has_value());
  EXPECT_EQ(back.Data["v"], 1.0);

  // Decodes into the same record again, now with the time key present, to see the optional filled.
  ASSERT_FALSE(json::Unmarshal(R"({"time":1700000000123})", back));
  EXPECT_EQ(back.UnixTime, 1700000000123);
}

// The id may be a number or a text and must come back as the same JSON type: 12 stays unquoted and
// "12" stays quoted. Unset members are omitted, so an empty object stays empty.
TEST(GeneralIDNameInterfaceRecord, KeepsIdTypeAndOmitsEmpty) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"id":12,"name":"a"})", R"({"id":12,"name":"a"})"},
      {R"({"id":"12","name":"a"})", R"({"id":"12","name":"a"})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    GeneralIDNameInterface v;
    ASSERT_FALSE(json::Unmarshal(c.in, v)) << c.in;
    auto out = json::Marshal(v);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.value(), c.out) << c.in;
  }
}

// Unlike the id/name record, these write their keys when empty; selectRecord is [] while query is
// null.
TEST(DataSettingRecord, KeysAlwaysWritten) {
  auto out = json::Marshal(DataSetting{});
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.value(), R"({"table":{"id":"","title":""},"selectType":"","selectRecord":[],"query":null})");
  auto ops = json::Marshal(DataServiceOp{});
  ASSERT_FALSE(ops.err);
  EXPECT_EQ(ops.value(), R"({"create":"","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"",)"
                         R"("replace":"","get":"","getMany":"","count":""})");
}

}  // namespace
}  // namespace dms::entitys

// The driver identity of a stream: presence order, decode order, statuses and texts.
#include "internal/grpc/metadata/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/api/status.h"

namespace dms::internal::metadata {
namespace {

// "p1" "d1" "n1" "s1" in hex.
const Metadata kGood = {{"projectid", "7031"}, {"driverid", "6431"}, {"drivername", "6e31"}, {"serviceid", "7331"}};

// Returns kGood with one key changed. The erase comes first because values may repeat under a key
// and the first one counts, so the good value would otherwise still win. A null `value` leaves the
// key out, which is not the same as an empty string.
Metadata with(const std::string& key, const char* value) {
  Metadata md = kGood;
  md.erase(key);
  if (value != nullptr) md.emplace(key, value);
  return md;
}

TEST(GetMetaData, DecodesTheFourHexValues) {
  Metadata md = kGood;
  md.emplace("projectid", "ffff");  // only the first value counts
  Result<MetaData> r = GetMetaData(Context::Background().WithIncomingMetadata(md));
  ASSERT_FALSE(r.err) << r.err.Text();
  // Two hex digits make one byte: "7031" is 0x70 0x31, which reads "p1".
  EXPECT_EQ(r.value(), (MetaData{"p1", "d1", "n1", "s1"}));
}

// The cases show two stages. A key that is absent gives NOT_FOUND, with project reported before
// driver; a value that does not decode gives UNAVAILABLE, with project before service before
// driver. Both the status and the exact text are compared.
TEST(GetMetaData, RefusesBadIdentitiesWithTheirStatusAndText) {
  struct Case {
    const char* name;
    Metadata md;
    grpc::StatusCode code;
    std::string message;
  };
  // Every value here fails to decode, "zz" by its bytes and "1" by its odd length; the project's
  // error is the one expected.
  Metadata all_bad = {{"projectid", "zz"}, {"driverid", "1"}, {"drivername", "x"}, {"serviceid", "1"}};
  Metadata none_present = {{"other", "1"}};
  Metadata no_project_no_driver = with("projectid", nullptr);
  no_project_no_driver.erase("driverid");
  // The service value has an odd length and the driver value is not hex. The expected text names
  // the service, which pins down that it is decoded before the driver.
  Metadata bad_service_and_driver = with("serviceid", "123");
  bad_service_and_driver.erase("driverid");
  bad_service_and_driver.emplace("driverid", "zz");
  const std::vector<Case> cases = {
      {"no project", with("projectid", nullptr), grpc::StatusCode::NOT_FOUND, "项目id为空"},
      {"missing keys in order", no_project_no_driver, grpc::StatusCode::NOT_FOUND, "项目id为空"},
      {"no driver", with("driverid", nullptr), grpc::StatusCode::NOT_FOUND, "驱动id为空"},
      {"no service", with("serviceid", nullptr), grpc::StatusCode::NOT_FOUND, "服务id为空"},
      {"nothing known", none_present, grpc::StatusCode::NOT_FOUND, "项目id为空"},
      {"project not hex", with("projectid", "zz"), grpc::StatusCode::UNAVAILABLE,
       "项目id,encoding/hex: invalid byte: U+007A 'z'"},
      {"service odd", with("serviceid", "733"), grpc::StatusCode::UNAVAILABLE,
       "服务id,encoding/hex: odd length hex string"},
      {"service decoded before driver", bad_service_and_driver, grpc::StatusCode::UNAVAILABLE,
       "服务id,encoding/hex: odd length hex string"},
      {"driver not hex", with("driverid", "6g"), grpc::StatusCode::UNAVAILABLE,
       "驱动id,encoding/hex: invalid byte: U+0067 'g'"},
      {"name not hex", with("drivername", "x1"), grpc::StatusCode::UNAVAILABLE,
       "驱动name,encoding/hex: invalid byte: U+0078 'x'"},
      {"first bad value wins", all_bad, grpc::StatusCode::UNAVAILABLE, "项目id,encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    Result<MetaData> r = GetMetaData(Context::Background().WithIncomingMetadata(c.md));
    ASSERT_TRUE(r.err) << c.name;
    // As gives null for another kind of error, so the ASSERT below must come before the status is
    // read.
    const auto* st = r.err.As<apiclient::api::StatusError>();
    ASSERT_NE(st, nullptr) << c.name;
    EXPECT_EQ(st->Code(), c.code) << c.name;
    EXPECT_EQ(st->Message(), c.message) << c.name;
  }
}

// A context without metadata is told apart from metadata that holds no known key: the first gives
// DATA_LOSS, the second NOT_FOUND.
TEST(GetMetaData, NoMetadataIsDataLoss) {
  Result<MetaData> r = GetMetaData(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(apiclient::api::CodeOf(r.err), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(r.err.As<apiclient::api::StatusError>()->Message(), "无法获取元数据");
}

// The presence check looks at the key and not at its content, so empty project and service values
// pass and decode to empty strings. The driver name may be absent altogether and is then empty,
// while "64" decodes to "d".
TEST(GetMetaData, EmptyValuesAndAMissingNamePass) {
  Metadata md = {{"projectid", ""}, {"driverid", "64"}, {"serviceid", ""}};
  Result<MetaData> r = GetMetaData(Context::Background().WithIncomingMetadata(md));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value(), (MetaData{"", "d", "", ""}));
}

}  // namespace
}  // namespace dms::internal::metadata

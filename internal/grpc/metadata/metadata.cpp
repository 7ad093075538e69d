/*
 * Reads a driver's identity from hex-encoded stream metadata and renders such an identity as log
 * text. GetMetaData first checks that the required keys are present, then decodes the values one
 * after another and returns at the first failure, so its caller gets either a complete MetaData or
 * a single status error.
 */
#include "internal/grpc/metadata/metadata.h"

#include <fmt/format.h>

#include <optional>

#include "apiclient/api/status.h"

namespace dms::internal::metadata {
namespace {

// Both letter cases are accepted, so 'b' and 'B' give 11; -1 marks a character that is no hex
// digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that `hex` encodes, or the reason it encodes none.
Result<std::string> hexDecode(const std::string& hex) {
  // An invalid character is reported before an odd length when it comes first.
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hexDigit(hex[i]) < 0) {
      return errors::Plain(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'",
                                       static_cast<unsigned>(static_cast<unsigned char>(hex[i])), hex[i]));
    }
  }
  // With an even length, hex[i + 1] in the loop below stays in range. An empty string passes and
  // decodes to an empty one.
  if (hex.size() % 2 != 0) return errors::Plain("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The high digit comes first: "4a" gives 4 * 16 + 10 = 74, the byte 'J'.
    out.push_back(static_cast<char>(hexDigit(hex[i]) * 16 + hexDigit(hex[i + 1])));
  }
  return out;
}

// An absent key gives nullopt, while a key with an empty value counts as present.
std::optional<std::string> first(const Metadata& md, const char* key) {
  auto it = md.find(key);
  if (it == md.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string Describe(const MetaData& m) {
  return fmt::format("{{ProjectId:{} DriverId:{} DriverName:{} ServiceId:{}}}", m.ProjectId, m.DriverId, m.DriverName,
                     m.ServiceId);
}

Result<MetaData> GetMetaData(const Context& ctx) {
  const Metadata* md = ctx.IncomingMetadata();
  if (md == nullptr) return apiclient::api::NewStatusError(grpc::StatusCode::DATA_LOSS, "无法获取元数据");
  std::optional<std::string> project = first(*md, "projectid");
  if (!project) return apiclient::api::NewStatusError(grpc::StatusCode::NOT_FOUND, "项目id为空");
  std::optional<std::string> driver = first(*md, "driverid");
  if (!driver) return apiclient::api::NewStatusError(grpc::StatusCode::NOT_FOUND, "驱动id为空");
  std::optional<std::string> service = first(*md, "serviceid");
  if (!service) return apiclient::api::NewStatusError(grpc::StatusCode::NOT_FOUND, "服务id为空");
  // A stream without a driver name is taken with an empty one.
  std::string name = first(*md, "drivername").value_or("");

  MetaData out;
  struct Step {
    const std::string* in;
    std::string* out;
    const char* label;
  };
  // The order decides which error is reported when several values are bad: the service id is
  // decoded before the driver id, unlike in the presence checks above.
  const Step steps[] = {{&*project, &out.ProjectId, "项目id,%s"},
                        {&*service, &out.ServiceId, "服务id,%s"},
                        {&*driver, &out.DriverId, "驱动id,%s"},
                        {&name, &out.DriverName, "驱动name,%s"}};
  for (const Step& s : steps) {
    Result<std::string> r = hexDecode(*s.in);
    if (r.err) {
      return apiclient::api::NewStatusError(grpc::StatusCode::UNAVAILABLE, errors::Sprintf(s.label, r.err.Text()));
    }
    *s.out = std::move(r.value());
  }
  return out;
}

}  // namespace dms::internal::metadata

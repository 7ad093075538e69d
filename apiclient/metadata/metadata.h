// The caller's identity as read from the incoming call metadata, and the replacement of that metadata.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/record.h"

namespace dms::apiclient::metadata {

inline constexpr std::string_view kAuthorizationKey = "authorization";
inline constexpr std::string_view kProjectKey = "x-request-project";

struct MetaData {
  std::string ProjectId;
  std::string Token;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("ProjectId", "projectId", &MetaData::ProjectId),
                           json::Field("Token", "token", &MetaData::Token));
  }
};

// "无法获取元数据": the context carries no incoming call metadata.
extern const Error ErrNoMetadata;

// Token is the first "authorization" value, ProjectId the first "x-request-project" value; a missing key leaves
// the field empty.
Result<MetaData> GetMetaData(const Context& ctx);

// A context whose outgoing call metadata is exactly `md` (keys lower-cased, one value per key): what the context
// had is replaced, not merged; deadline, cancellation and values carry over.
Context GetGrpcContext(const Context& ctx, const std::map<std::string, std::string>& md);

// A context whose incoming metadata is exactly `md` (keys lower-cased, one value per key); the caller's earlier
// incoming metadata is no longer visible through it.
Context GetGrpcInContext(const Context& ctx, const std::map<std::string, std::string>& md);

}  // namespace dms::apiclient::metadata

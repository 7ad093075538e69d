/*
 * Moves request metadata into and out of a Context: it reads the token and project from the
 * incoming side, and derives contexts that carry a given map on either side, its keys lowered
 * first.
 */
#include "apiclient/metadata/metadata.h"

#include <algorithm>
#include <cctype>

#include "apiclient/errors/errors.h"

namespace dms::apiclient::metadata {

const Error ErrNoMetadata = apiclient::errors::New("无法获取元数据");

namespace {

std::string first(const Metadata& md, std::string_view key) {
  auto it = md.find(std::string(key));
  return it == md.end() ? std::string() : it->second;
}

}  // namespace

// Only a context with no incoming metadata is an error. An absent key gives an empty string, the
// same as an empty value.
Result<MetaData> GetMetaData(const Context& ctx) {
  const Metadata* md = ctx.IncomingMetadata();
  if (md == nullptr) return ErrNoMetadata;
  MetaData out;
  out.Token = first(*md, kAuthorizationKey);
  out.ProjectId = first(*md, kProjectKey);
  return out;
}

// gRPC metadata keys must be lower case. Upper case sorts first in the map, so {"Key":"a",
// "key":"b"} becomes {"key":"a"}.
static Metadata lowered(const std::map<std::string, std::string>& md) {
  Metadata out;
  for (const auto& [k, v] : md) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // Two keys that differ only in case collapse into one: the first one wins.
    if (out.find(key) == out.end()) out.emplace(std::move(key), v);
  }
  return out;
}

Context GetGrpcInContext(const Context& ctx, const std::map<std::string, std::string>& md) {
  return ctx.WithIncomingMetadata(lowered(md));
}

Context GetGrpcContext(const Context& ctx, const std::map<std::string, std::string>& md) {
  return ctx.WithOutgoingMetadata(lowered(md));
}

}  // namespace dms::apiclient::metadata

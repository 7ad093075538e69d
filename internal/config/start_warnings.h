// Settings the service starts with but an operator should not leave as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace dms::internal::config {

// The signing key configs/config.yaml ships for local runs; anyone can sign tokens with it.
inline constexpr std::string_view kShippedSigningKey = "local-development-signing-key";

// One text per setting to change: an empty or unusable `Operation.PrivateKey` (only the operation-backend routes
// need it), and the shipped `App.JWTAuth.SigningKey` in release mode. Never holds a secret's value.
std::vector<std::string> StartWarnings(const Config& c);

}  // namespace dms::internal::config

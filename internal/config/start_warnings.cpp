/*
 * Checks two keys of a loaded configuration, the operation backend's private key and the token
 * signing key, and returns one text for each that needs attention. It neither logs nor stops the
 * start; an empty list means there is nothing to report.
 */
#include "internal/config/start_warnings.h"

#include "service/config/decode.h"
#include "service/util/rsa/rsa.h"

namespace dms::internal::config {
namespace {

// The one key of the token section read here.
struct Signing {
  std::string SigningKey;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("SigningKey", "SigningKey", &Signing::SigningKey));
  }
};

}  // namespace

std::vector<std::string> StartWarnings(const Config& c) {
  std::vector<std::string> out;
  // The two branches exclude each other, so this key adds at most one text; only the second
  // carries the key check's own error.
  if (c.Operation.PrivateKey.empty()) {
    out.push_back(
        "Operation.PrivateKey is empty: requests to the operation backend (driver packages, installs, instance "
        "states, container removal) fail until it holds the PEM text of a PKCS#1 RSA private key");
  } else if (Error err = rsa::CheckPrivateKey(c.Operation.PrivateKey)) {
    out.push_back("Operation.PrivateKey is not a usable key (" + err.Text() +
                  "): requests to the operation backend (driver packages, installs, instance states, container "
                  "removal) fail until it holds the PEM text of a PKCS#1 RSA private key");
  }
  Signing signing;
  // A section that does not decode fails the start elsewhere, with its own error.
  const bool decoded = c.App.JWTAuth.is_object() && !dms::config::Decode(c.App.JWTAuth, signing);
  // All three conditions must hold, and the mode is compared exactly: with RunMode "debug" the
  // shipped key adds no text.
  if (c.App.RunMode == "release" && decoded && signing.SigningKey == kShippedSigningKey) {
    out.push_back(
        "App.JWTAuth.SigningKey is the development key shipped in configs/config.yaml: anyone can sign tokens "
        "with it; set the platform's shared key (for instance through the environment variable "
        "App.JWTAuth.SigningKey)");
  }
  return out;
}

}  // namespace dms::internal::config

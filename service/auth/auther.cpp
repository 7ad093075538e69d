/*
 * Turns the settings into options for a JWTAuth with a Redis-backed blacklist store. The key
 * function built here hands back the signing key, so tokens are signed and checked with one
 * secret.
 */
#include "service/auth/auther.h"

#include "service/auth/jwtauth.h"
#include "service/auth/redisx.h"

namespace dms::auth::auther {

AutherPtr NewAuth(redisdb::Client* db, const JWTAuth& cfg) {
  std::vector<jwtauth::Option> opts;
  opts.push_back(jwtauth::SetExpired(cfg.Expired));
  opts.push_back(jwtauth::SetSigningKey(cfg.SigningKey));
  opts.push_back(jwtauth::SetKeyfunc([key = cfg.SigningKey](std::string_view alg) -> Result<std::string> {
    // Accepts all three HMAC methods, not just the configured one, so tokens signed before a
    // change of SigningMethod still verify.
    if (!jwtauth::IsHMAC(alg)) return ErrInvalidToken;
    return key;
  }));
  jwtauth::SigningMethod method = jwtauth::SigningMethod::kHS512;
  if (cfg.SigningMethod == "HS256") {
    method = jwtauth::SigningMethod::kHS256;
  } else if (cfg.SigningMethod == "HS384") {
    method = jwtauth::SigningMethod::kHS384;
  }
  opts.push_back(jwtauth::SetSigningMethod(method));
  auto store = std::make_shared<redisx::Store>(db, cfg.RedisPrefix);
  return std::make_shared<jwtauth::JWTAuth>(std::move(store), opts);
}

}  // namespace dms::auth::auther

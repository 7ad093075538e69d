/*
 * Turns a request's token into a user id. Both functions make the same lookup of already checked
 * claims, so the second returns false exactly when the first can answer without asking the auther.
 */
#include "internal/api/caller.h"

#include "service/httpx/httpx.h"

namespace dms::api {

Result<std::string> UserOf(const httpx::Ctx& c, auth::Auther& auther) {
  const std::string token = httpx::GetToken(c);
  if (const auth::UserClaims* checked = auth::CheckedClaims(c.Get(auth::kCheckedTokenKey), token)) {
    return checked->UserID;
  }
  Result<auth::UserClaims> claims = auther.ParseUserID(c.RequestContext(), token);
  if (claims.err) return claims.err;
  return std::move(claims.value().UserID);
}

bool UserOfMayBlock(const httpx::Ctx& c) {
  return auth::CheckedClaims(c.Get(auth::kCheckedTokenKey), httpx::GetToken(c)) == nullptr;
}

}  // namespace dms::api

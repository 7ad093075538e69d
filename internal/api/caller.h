// Who is calling: the user id of the request's token.
#pragma once

#include <string>

#include "service/auth/auth.h"
#include "service/httpx/context.h"

namespace dms::api {

// The user id of the request's token: the holder that the token check of this request has just found, else
// what `auther` says of the token (which asks the blacklist, and may block).
Result<std::string> UserOf(const httpx::Ctx& c, auth::Auther& auther);
// Whether UserOf may block for this request: no check of this request has passed its token.
bool UserOfMayBlock(const httpx::Ctx& c);

}  // namespace dms::api

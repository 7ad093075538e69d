// Builds the token service from the `JWTAuth` settings and the Redis client.
#pragma once

#include "service/auth/auth.h"
#include "service/redisdb/redisdb.h"

namespace dms::auth::auther {

// HMAC method from SigningMethod ("HS256", "HS384", else HS512), key from SigningKey, validity Expired seconds,
// blacklist in Redis under RedisPrefix. Tokens naming another method are refused. Cannot fail; with an empty
// SigningKey every signing and every check fails. Borrows the Redis client, which must outlive the service.
AutherPtr NewAuth(redisdb::Client* db, const JWTAuth& cfg);

}  // namespace dms::auth::auther

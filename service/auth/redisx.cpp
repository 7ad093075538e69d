/*
 * Records blacklisted tokens as Redis keys whose existence alone is the answer, so the stored
 * value is never read back. The synchronous calls return kNoClient when there is no client.
 */
#include "service/auth/redisx.h"

namespace dms::auth::redisx {
namespace {
const Error kNoClient = errors::Plain("redis client is not set");
}

Error Store::Set(const Context& ctx, const std::string& token, std::chrono::seconds lifetime) {
  if (!Cli) return kNoClient;
  return Cli->Set(ctx, Prefix + token, "1", lifetime).err;
}

Result<bool> Store::Check(const Context& ctx, const std::string& token) {
  if (!Cli) return kNoClient;
  // Exists counts the matching keys: for the single key passed here 1 gives true and 0 gives
  // false, while a failed command stays an error instead of reading as "not listed".
  auto n = Cli->Exists(ctx, {Prefix + token});
  if (!n.ok()) return n.err;
  return n.value() > 0;
}

bool Store::CheckAsync(const Context& ctx, const std::string& token, std::function<void(Result<bool>)> done) {
  if (!Cli) return false;  // Check answers the missing client
  return Cli->ExistsAsync(ctx, {Prefix + token}, [done = std::move(done)](Result<int64_t> n) {
    if (!n.ok()) return done(n.err);
    done(n.value() > 0);
  });
}

Result<bool> Store::Delete(const Context& ctx, const std::string& token) {
  if (!Cli) return kNoClient;
  auto n = Cli->Del(ctx, {Prefix + token});
  if (!n.ok()) return n.err;
  return n.value() > 0;
}

}  // namespace dms::auth::redisx

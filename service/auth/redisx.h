// The token blacklist in Redis: key = prefix immediately followed by the whole token, value "1".
#pragma once

#include <chrono>
#include <string>

#include "service/auth/jwtauth.h"
#include "service/redisdb/redisdb.h"

namespace dms::auth::redisx {

class Store final : public jwtauth::Storer {
 public:
  // Borrows the client (none: every operation fails), which outlives the store.
  Store(redisdb::Client* cli, std::string prefix) : Cli(cli), Prefix(std::move(prefix)) {}

  // Stores the entry with the lifetime as its time to live (none when not positive).
  Error Set(const Context& ctx, const std::string& token, std::chrono::seconds lifetime) override;
  // True when the entry exists.
  Result<bool> Check(const Context& ctx, const std::string& token) override;
  // Pipelined on the client's own connection when it can (a single node).
  bool CheckAsync(const Context& ctx, const std::string& token, std::function<void(Result<bool>)> done) override;
  // True when an entry was removed.
  Result<bool> Delete(const Context& ctx, const std::string& token);

  redisdb::Client* const Cli;
  const std::string Prefix;
};

}  // namespace dms::auth::redisx

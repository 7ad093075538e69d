// Token authentication: the interface the middlewares and handlers use, the custom claim, and the settings.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/record.h"

namespace dms::auth {

// The kind of a token: "spm" (project management, valid for every project) or "project" (one project).
using TokenType = std::string;
inline constexpr std::string_view kTokenTypeSpm = "spm";
inline constexpr std::string_view kTokenTypeProject = "project";

// The custom claim of a token.
struct Custom {
  ::dms::auth::TokenType TokenType;

  static constexpr auto Fields() { return std::make_tuple(json::Field("TokenType", "tokenType", &Custom::TokenType)); }
};

// An issued token.
class TokenInfo {
 public:
  virtual ~TokenInfo() = default;
  // {"access_token", "token_type", "expires_at"}.
  virtual Result<std::string> EncodeToJSON() const = 0;
  virtual std::string GetAccessToken() const = 0;
  // Unix seconds.
  virtual int64_t GetExpiresAt() const = 0;
  virtual std::string GetTokenType() const = 0;
};
using TokenInfoPtr = std::unique_ptr<TokenInfo>;

// What a checked token says about its holder.
struct UserClaims {
  ::dms::auth::Custom Custom;
  std::string ProjectID;
  std::string UserID;  // the token's subject
};

// A token that the request's token check has just passed, left for the handlers behind it (under
// kCheckedTokenKey, in the HTTP request's values or the RPC call's context): they read its holder from here
// instead of asking the blacklist a second time, which would queue every request behind a burst's lookups.
struct CheckedToken {
  std::string Token;
  UserClaims Claims;
};
inline constexpr std::string_view kCheckedTokenKey = "service/checked-token";
// The claims of `token` when `checked` (such a value, or null) holds that very token; null otherwise.
const UserClaims* CheckedClaims(const std::any* checked, const std::string& token);

// The token service. Safe for concurrent use.
class Auther {
 public:
  virtual ~Auther() = default;
  // Puts a valid token on the blacklist until it expires.
  virtual Error DestroyToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<TokenInfoPtr> GenerateToken(const Context& ctx, const Custom& custom, const std::string& projectID,
                                             const std::string& userID) = 0;
  // Checks the token (signature, times, blacklist). Failures are ResponseErrors with status 401 and the codes
  // 100010001 (cannot be parsed or verified), 100010002 (ErrInvalidToken) and 100010003 (blacklist store failed).
  virtual Result<UserClaims> ParseUserID(const Context& ctx, const std::string& token) = 0;
  // ParseUserID without holding the calling thread while the blacklist is asked: `done` runs once with what
  // ParseUserID would answer, on this thread or the store's; it must be short. False when the store cannot answer
  // this way: then nothing runs and the caller uses ParseUserID.
  [[nodiscard]] virtual bool ParseUserIDAsync(const Context& ctx, const std::string& token,
                                              std::function<void(Result<UserClaims>)> done) {
    (void)ctx, (void)token, (void)done;
    return false;
  }
};
using AutherPtr = std::shared_ptr<Auther>;

// Empty token, refused signing method, token not valid or blacklisted: 401, 100010002, "无效令牌或者签名方法".
extern const Error ErrInvalidToken;

// The `JWTAuth` configuration section.
struct JWTAuth {
  bool Enable = false;        // read, no effect
  std::string SigningMethod;  // "HS256" or "HS384"; anything else is HS512
  std::string SigningKey;     // a secret: never logged
  int64_t Expired = 0;        // validity of issued tokens in seconds
  std::string Store;          // read, no effect
  std::string FilePath;       // read, no effect
  int64_t RedisDB = 0;        // read, no effect
  std::string RedisPrefix;    // prefix of the blacklist keys

  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("Enable", "Enable", &JWTAuth::Enable),
        json::Field("SigningMethod", "SigningMethod", &JWTAuth::SigningMethod),
        json::Field("SigningKey", "SigningKey", &JWTAuth::SigningKey),
        json::Field("Expired", "Expired", &JWTAuth::Expired), json::Field("Store", "Store", &JWTAuth::Store),
        json::Field("FilePath", "FilePath", &JWTAuth::FilePath), json::Field("RedisDB", "RedisDB", &JWTAuth::RedisDB),
        json::Field("RedisPrefix", "RedisPrefix", &JWTAuth::RedisPrefix));
  }
};

}  // namespace dms::auth

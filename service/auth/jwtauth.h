// JSON Web Tokens signed with HMAC (HS256, HS384, HS512), with an optional blacklist store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/auth/auth.h"

namespace dms::auth::jwtauth {

enum class SigningMethod { kHS256, kHS384, kHS512 };
// "HS256", "HS384", "HS512".
std::string_view MethodName(SigningMethod m);

// Yields the verification key for a token whose header names `alg`, or refuses the token.
using Keyfunc = std::function<Result<std::string>(std::string_view alg)>;

struct Options {
  SigningMethod signingMethod = SigningMethod::kHS512;
  std::string signingKey;  // a secret
  Keyfunc keyfunc;
  int64_t expired = 7200;  // seconds
  std::string tokenType = "Bearer";
  std::function<int64_t()> now;  // Unix seconds; the system clock when empty
};
using Option = std::function<void(Options&)>;

Option SetSigningMethod(SigningMethod m);
Option SetSigningKey(std::string key);
Option SetKeyfunc(Keyfunc f);
Option SetExpired(int64_t seconds);
Option SetClock(std::function<int64_t()> now);

// Whether alg names one of the HMAC methods.
bool IsHMAC(std::string_view alg);

// The blacklist of withdrawn tokens.
class Storer {
 public:
  virtual ~Storer() = default;
  // True when the token is blacklisted.
  virtual Result<bool> Check(const Context& ctx, const std::string& token) = 0;
  // Check without holding the calling thread; false when this store cannot (nothing runs then).
  [[nodiscard]] virtual bool CheckAsync(const Context& ctx, const std::string& token,
                                        std::function<void(Result<bool>)> done) {
    (void)ctx, (void)token, (void)done;
    return false;
  }
  // Blacklists the token for `lifetime` (no time to live when it is not positive).
  virtual Error Set(const Context& ctx, const std::string& token, std::chrono::seconds lifetime) = 0;
};
using StorerPtr = std::shared_ptr<Storer>;

// The payload of a token. Registered claims are left out when empty; "projectId" and "custom" are always written.
struct CustomClaims {
  std::string Audience;   // aud
  int64_t ExpiresAt = 0;  // exp
  std::string Id;         // jti
  int64_t IssuedAt = 0;   // iat
  std::string Issuer;     // iss
  int64_t NotBefore = 0;  // nbf
  std::string Subject;    // sub
  std::string ProjectID;  // projectId
  ::dms::auth::Custom Custom;

  // The time checks at `now` (Unix seconds): exp at or after now, iat and nbf at or before now, each when set.
  Error Valid(int64_t now) const;
  // Exact comparisons in constant time; an absent claim passes unless required.
  bool VerifyAudience(std::string_view cmp, bool required) const;
  bool VerifyIssuer(std::string_view cmp, bool required) const;

  std::string ToJSON() const;
};

class VerifiedTokens;

class JWTAuth final : public Auther {
 public:
  JWTAuth(StorerPtr store, const std::vector<Option>& opts);
  ~JWTAuth() override;

  Error DestroyToken(const Context& ctx, const std::string& token) override;
  Result<TokenInfoPtr> GenerateToken(const Context& ctx, const Custom& custom, const std::string& projectID,
                                     const std::string& userID) override;
  Result<UserClaims> ParseUserID(const Context& ctx, const std::string& token) override;
  bool ParseUserIDAsync(const Context& ctx, const std::string& token,
                        std::function<void(Result<UserClaims>)> done) override;

  // Splits, decodes and verifies a compact token. Failures: 401 with code 100010001 and the failure's text.
  Result<CustomClaims> parseToken(const std::string& token) const;

 private:
  int64_t now() const;
  Result<CustomClaims> verify(const std::string& token, std::string& method, std::string& key) const;

  Options opts_;
  StorerPtr store_;
  // Tokens whose signature has been checked, with the key that checked it: clients send the same token for hours,
  // and decoding and checking it again costs more than the rest of the request.
  std::unique_ptr<VerifiedTokens> verified_;
};

// base64url without padding; decoding also takes padded input.
std::string EncodeSegment(std::string_view data);
Result<std::string> DecodeSegment(std::string_view seg);

}  // namespace dms::auth::jwtauth

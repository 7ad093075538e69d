/*
 * Issues, checks and withdraws HMAC-signed JSON Web Tokens. Issuing encodes header and claims and
 * signs the joined text; checking goes through parseToken, which answers from a bounded cache of
 * verified tokens or runs the full check in verify. ParseUserID and its asynchronous twin then ask
 * the blacklist store, if there is one, even for a cached token, because a token can be withdrawn
 * after its signature was checked. The options are set at construction and read without a lock, so
 * the key function and the clock must bear concurrent calls.
 */
#include "service/auth/jwtauth.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "service/errors/codes.h"

namespace dms::auth {

const Error ErrInvalidToken =
    errors::NewResponse(401, errors::codes::kInvalidToken, std::any(), "无效令牌或者签名方法");

const UserClaims* CheckedClaims(const std::any* checked, const std::string& token) {
  // The pointer form of any_cast yields null for a value of another type instead of throwing.
  const auto* c = checked == nullptr ? nullptr : std::any_cast<CheckedToken>(checked);
  // An empty token never matches, not even a default CheckedToken. The result points into
  // `checked` and lives no longer than that value.
  return c != nullptr && !token.empty() && c->Token == token ? &c->Claims : nullptr;
}

namespace jwtauth {
namespace {

// Parsing, signature and time failures share this one code, so callers can tell them apart only by
// the text.
Error parseError(std::string text) {
  return errors::NewResponseText(401, errors::codes::kTokenUnreadable, std::any(), std::move(text));
}

// Methods a token may name: the HMAC ones are checked, the others are known and refused by the key function.
bool knownMethod(std::string_view alg) {
  static constexpr std::array<std::string_view, 14> kKnown{"HS256", "HS384", "HS512", "RS256", "RS384",
                                                           "RS512", "PS256", "PS384", "PS512", "ES256",
                                                           "ES384", "ES512", "EdDSA", "none"};
  for (auto k : kKnown) {
    if (k == alg) return true;
  }
  return false;
}

// The HMAC digest name a method uses; empty for any other method.
std::string_view hmacDigest(std::string_view alg) {
  if (alg == "HS256") return "SHA256";
  if (alg == "HS384") return "SHA384";
  if (alg == "HS512") return "SHA512";
  return {};
}

// A thread's keyed HMAC context, kept across calls: fetching the algorithm and keying a fresh context cost more
// than hashing a token. Re-initialised with the same key it only resets its state.
class KeyedMac {
 public:
  KeyedMac() = default;
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;
  ~KeyedMac() { reset(); }

  // Starts a MAC under (digest, key); false when OpenSSL refuses.
  bool Begin(std::string_view digest, std::string_view key) {
    if (ctx_ != nullptr && digest == digest_ && key == key_) {
      // A null key tells OpenSSL to keep the key and digest already set and only start a new
      // message. This also clears whatever a failed earlier call left half done.
      return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
    }
    reset();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return false;
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    if (ctx_ == nullptr) return false;
    // OpenSSL takes the digest name as zero-terminated text (length 0 means measure it), which a
    // string_view does not promise, hence the copy.
    std::string name(digest);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", name.data(), 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
      reset();
      return false;
    }
    // Remembered only after the init succeeded, so a refused key can never match on the next call.
    digest_ = std::move(name);
    key_.assign(key);
    return true;
  }
  EVP_MAC_CTX* Ctx() const { return ctx_; }

 private:
  void reset() {
    if (ctx_ != nullptr) EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    // Wiped before clear(), which would only set the length to zero and leave the key's bytes in
    // memory.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    digest_.clear();
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  std::string digest_;
  std::string key_;  // a copy of the signing key, wiped when replaced
};

Result<std::string> hmac(std::string_view alg, std::string_view key, std::string_view data) {
  const std::string_view digest = hmacDigest(alg);
  if (digest.empty()) return errors::Plain("signing method (alg) is unavailable.");
  // Refused here because an empty view may carry a null pointer, which EVP_MAC_init reads as "keep
  // the present key".
  if (key.empty()) return errors::Plain("key is invalid");
  // One context per thread needs no lock. Signing and checking share it, and a call with another
  // method or key sets it up afresh.
  thread_local KeyedMac mac;
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!mac.Begin(digest, key) ||
      EVP_MAC_update(mac.Ctx(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(mac.Ctx(), out, &len, sizeof(out)) != 1) {
    return errors::Plain("hmac failed");
  }
  // Raw digest bytes, not text: 32 for HS256, 48 for HS384, 64 for HS512. Callers encode them or
  // compare them as they are.
  return std::string(reinterpret_cast<char*>(out), len);
}

// Duration text of whole seconds, the largest unit first and every smaller one written: 5s, 2m5s, 1h0m5s.
std::string durationText(int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

// A difference in length answers at once; only the contents are compared in constant time. The
// size test must come first, as CRYPTO_memcmp reads a.size() bytes from both.
bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

using Json = nlohmann::json;

Error readText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent or null claim leaves `out` at its default, which the rest of the code reads as "not
  // set".
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return parseError(fmt::format("claim {} must be a text", key));
  out = it->get<std::string>();
  return nullptr;
}

Error readTime(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
  } else if (it->is_number_float() && std::abs(it->get<double>()) < 9.2e18) {
    out = static_cast<int64_t>(it->get<double>());
  } else {
    return parseError(fmt::format("claim {} must be a number", key));
  }
  return nullptr;
}

Result<CustomClaims> decodeClaims(const std::string& payload) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  Json j = Json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return parseError("token claims are not a JSON object");
  CustomClaims c;
  // The list is built before the loop starts, so every claim is read even after a failure; the
  // first error in list order is the one returned.
  for (Error e : {readText(j, "aud", c.Audience), readTime(j, "exp", c.ExpiresAt), readText(j, "jti", c.Id),
                  readTime(j, "iat", c.IssuedAt), readText(j, "iss", c.Issuer), readTime(j, "nbf", c.NotBefore),
                  readText(j, "sub", c.Subject), readText(j, "projectId", c.ProjectID)}) {
    if (e) return e;
  }
  auto custom = j.find("custom");
  if (custom != j.end() && !custom->is_null()) {
    if (!custom->is_object()) return parseError("claim custom must be an object");
    if (Error e = readText(*custom, "tokenType", c.Custom.TokenType)) return e;
  }
  return c;
}

class tokenInfo final : public TokenInfo {
 public:
  tokenInfo(std::string access, std::string type, int64_t expires)
      : AccessToken(std::move(access)), TokenType(std::move(type)), ExpiresAt(expires) {}

  Result<std::string> EncodeToJSON() const override {
    nlohmann::ordered_json j;
    j["access_token"] = AccessToken;
    j["token_type"] = TokenType;
    j["expires_at"] = ExpiresAt;
    // Invalid UTF-8 is replaced rather than making dump() throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  std::string GetAccessToken() const override { return AccessToken; }
  int64_t GetExpiresAt() const override { return ExpiresAt; }
  std::string GetTokenType() const override { return TokenType; }

  const std::string AccessToken;
  const std::string TokenType;
  const int64_t ExpiresAt;
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string_view MethodName(SigningMethod m) {
  switch (m) {
    case SigningMethod::kHS256:
      return "HS256";
    case SigningMethod::kHS384:
      return "HS384";
    case SigningMethod::kHS512:
      break;
  }
  return "HS512";
}

bool IsHMAC(std::string_view alg) { return !hmacDigest(alg).empty(); }

Option SetSigningMethod(SigningMethod m) {
  return [m](Options& o) { o.signingMethod = m; };
}
// The key is copied into the options, not moved, because an option may be applied to more than one
// Options.
Option SetSigningKey(std::string key) {
  return [key = std::move(key)](Options& o) { o.signingKey = key; };
}
Option SetKeyfunc(Keyfunc f) {
  return [f = std::move(f)](Options& o) { o.keyfunc = f; };
}
Option SetExpired(int64_t seconds) {
  return [seconds](Options& o) { o.expired = seconds; };
}
Option SetClock(std::function<int64_t()> now) {
  return [now = std::move(now)](Options& o) { o.now = now; };
}

std::string EncodeSegment(std::string_view data) {
  std::string out;
  // Room for the padded length, an upper bound: 4 bytes reserve 8 characters and use 6.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two bytes give three; the unused low bits are zero, as
  // DecodeSegment demands.
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> DecodeSegment(std::string_view seg) {
  size_t n = seg.size();
  while (n > 0 && seg[n - 1] == '=' && seg.size() - n < 2) --n;
  // Padding is optional, but once present it must fill the text up to a multiple of four.
  if (n != seg.size() && seg.size() % 4 != 0) {
    return errors::Plain(fmt::format("illegal base64 data at input byte {}", n));
  }
  // A single character over carries only 6 bits, too few for a byte.
  if (n % 4 == 1) return errors::Plain(fmt::format("illegal base64 data at input byte {}", n - 1));
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = seg[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return errors::Plain(fmt::format("illegal base64 data at input byte {}", i));
    }
    // Old bits run off the top of acc harmlessly, since only the lowest 12 are ever read. For
    // "TQ", 19 and 16 give 1232; shifted right by 4 that is 77, 'M', with four zero bits left
    // over. "TR" leaves a 1 there and is refused below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that one token has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return errors::Plain(fmt::format("illegal base64 data at input byte {}", n - 1));
  }
  return out;
}

// A later failed check overwrites the text of an earlier one, so nbf wins over iat and iat over
// exp. There is no leeway: with exp 1000 the token passes at 1000 and fails at 1001 with "expired
// by 1s".
Error CustomClaims::Valid(int64_t now) const {
  std::string why;
  if (ExpiresAt != 0 && now > ExpiresAt) why = "token is expired by " + durationText(now - ExpiresAt);
  if (IssuedAt != 0 && now < IssuedAt) why = "Token used before issued";
  if (NotBefore != 0 && now < NotBefore) why = "token is not valid yet";
  if (why.empty()) return nullptr;
  return parseError(std::move(why));
}

bool CustomClaims::VerifyAudience(std::string_view cmp, bool required) const {
  if (Audience.empty()) return !required;
  return equalConstantTime(Audience, cmp);
}

bool CustomClaims::VerifyIssuer(std::string_view cmp, bool required) const {
  if (Issuer.empty()) return !required;
  return equalConstantTime(Issuer, cmp);
}

std::string CustomClaims::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!Audience.empty()) j["aud"] = Audience;
  if (ExpiresAt != 0) j["exp"] = ExpiresAt;
  if (!Id.empty()) j["jti"] = Id;
  if (IssuedAt != 0) j["iat"] = IssuedAt;
  if (!Issuer.empty()) j["iss"] = Issuer;
  if (NotBefore != 0) j["nbf"] = NotBefore;
  if (!Subject.empty()) j["sub"] = Subject;
  j["projectId"] = ProjectID;
  // The double braces make an object with one member, the shape decodeClaims expects under
  // "custom".
  j["custom"] = {{"tokenType", Custom.TokenType}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A bounded map from a token's exact text to what verifying it gave. Only tokens that passed every check are kept;
// a hit still asks the key function and must get the same key, and the time checks still run on every use.
class VerifiedTokens {
 public:
  struct Entry {
    std::string method;
    std::string key;
    CustomClaims claims;
  };

  VerifiedTokens() = default;
  VerifiedTokens(const VerifiedTokens&) = delete;
  VerifiedTokens& operator=(const VerifiedTokens&) = delete;
  ~VerifiedTokens() {
    for (Shard& s : shards_) {
      for (auto& [token, e] : s.map) wipe(e);
    }
  }

  // Returns a copy, because another thread may evict the entry as soon as the lock is released.
  std::optional<Entry> Find(const std::string& token) {
    Shard& s = shardOf(token);
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.map.find(token);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  void Put(const std::string& token, Entry e) {
    Shard& s = shardOf(token);
    std::lock_guard<std::mutex> g(s.mu);
    // A token already present is replaced in place and needs no room, so nothing is evicted for
    // it.
    if (s.map.size() >= kPerShard && s.map.find(token) == s.map.end()) {
      // Full: any entry goes; a token evicted in error is only verified again.
      wipe(s.map.begin()->second);
      s.map.erase(s.map.begin());
    }
    s.map.insert_or_assign(token, std::move(e));
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 128;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry> map;  // guarded by mu
  };
  static void wipe(Entry& e) {
    if (!e.key.empty()) OPENSSL_cleanse(e.key.data(), e.key.size());
  }
  Shard& shardOf(const std::string& token) { return shards_[std::hash<std::string>{}(token) % kShards]; }

  std::array<Shard, kShards> shards_;
};

JWTAuth::JWTAuth(StorerPtr store, const std::vector<Option>& opts)
    : store_(std::move(store)), verified_(std::make_unique<VerifiedTokens>()) {
  // Applied in order, so a later option overrides an earlier one for the same setting.
  for (const auto& o : opts) o(opts_);
}

// Defined here, where VerifiedTokens is complete; the header only declares it, and unique_ptr
// needs the full type to delete it.
JWTAuth::~JWTAuth() = default;

int64_t JWTAuth::now() const {
  if (opts_.now) return opts_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<TokenInfoPtr> JWTAuth::GenerateToken(const Context&, const Custom& custom, const std::string& projectID,
                                            const std::string& userID) {
  // Read once, so iat equals nbf and exp lies exactly `expired` seconds later: 1700000000 with
  // 7200 gives 1700007200.
  const int64_t t = now();
  CustomClaims c;
  c.IssuedAt = t;
  c.NotBefore = t;
  c.ExpiresAt = t + opts_.expired;
  c.Subject = userID;
  c.ProjectID = projectID;
  c.Custom = custom;

  const std::string_view alg = MethodName(opts_.signingMethod);
  std::string signing =
      EncodeSegment(fmt::format(R"({{"alg":"{}","typ":"JWT"}})", alg)) + "." + EncodeSegment(c.ToJSON());
  // The signature covers the encoded text including the dot, not the JSON, so verify can check the
  // received characters without encoding anything again.
  auto sig = hmac(alg, opts_.signingKey, signing);
  if (!sig.ok()) return errors::NewResponseText(401, errors::codes::kTokenSign, std::any(), sig.err.Text());
  std::string token = signing + "." + EncodeSegment(sig.value());
  return TokenInfoPtr(std::make_unique<tokenInfo>(std::move(token), opts_.tokenType, c.ExpiresAt));
}

Result<CustomClaims> JWTAuth::parseToken(const std::string& token) const {
  if (auto hit = verified_->Find(token); hit && opts_.keyfunc) {
    // Asking again lets a changed key or a newly refused method take effect at once: the entry is
    // then passed over and verify gives the answer.
    auto key = opts_.keyfunc(hit->method);
    if (key.ok() && key.value().size() == hit->key.size() &&
        CRYPTO_memcmp(key.value().data(), hit->key.data(), hit->key.size()) == 0) {
      if (Error e = hit->claims.Valid(now())) return e;
      return std::move(hit->claims);
    }
  }
  std::string method, key;
  auto claims = verify(token, method, key);
  // Only tokens that passed are stored, so refused ones take no room from good ones.
  if (claims.ok()) verified_->Put(token, VerifiedTokens::Entry{std::move(method), std::move(key), claims.value()});
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  return claims;
}

// The whole check of a token; on success `method` and `key` are what verified its signature.
Result<CustomClaims> JWTAuth::verify(const std::string& token, std::string& method_out, std::string& key_out) const {
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are needed. In "a.b.c" they sit at 1 and 3, giving "a", "b" and "c", and the
  // signed text is the first 3 characters, "a.b".
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) {
    return parseError("token contains an invalid number of segments");
  }
  const std::string_view all(token);
  const std::string_view head = all.substr(0, dot1), body = all.substr(dot1 + 1, dot2 - dot1 - 1),
                         sig = all.substr(dot2 + 1);

  auto header = DecodeSegment(head);
  if (!header.ok()) return parseError(header.err.Text());
  Json h = Json::parse(header.value(), nullptr, false);
  if (h.is_discarded() || !h.is_object()) return parseError("token header is not a JSON object");
  auto payload = DecodeSegment(body);
  if (!payload.ok()) return parseError(payload.err.Text());
  // Decoded before the signature is checked, so malformed claims are reported first; the claims
  // leave this function only after the signature and time checks pass.
  auto claims = decodeClaims(payload.value());
  if (!claims.ok()) return claims.err;

  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string() || !knownMethod(alg->get<std::string>())) {
    return parseError("signing method (alg) is unavailable.");
  }
  const std::string method = alg->get<std::string>();
  if (!opts_.keyfunc) return parseError("no Keyfunc was provided.");
  // The method comes from the token itself, so the key function decides whether it is acceptable.
  // Should it give a key for a non-HMAC method, hmac still refuses.
  auto key = opts_.keyfunc(method);
  if (!key.ok()) return parseError(key.err.Text());

  auto given = DecodeSegment(sig);
  if (!given.ok()) return parseError(given.err.Text());
  auto want = hmac(method, key.value(), all.substr(0, dot2));
  if (!want.ok()) return parseError(want.err.Text());
  if (!equalConstantTime(given.value(), want.value())) return parseError("signature is invalid");

  if (Error e = claims.value().Valid(now())) return e;
  method_out = method;
  key_out = std::move(key.value());
  return claims;
}

namespace {
// The answer once the blacklist has spoken.
Result<UserClaims> afterCheck(CustomClaims claims, const Result<bool>& listed) {
  // A store that cannot answer refuses the token, rather than letting a possibly withdrawn one
  // through.
  if (!listed.ok())
    return errors::NewResponse(401, errors::codes::kTokenStore, std::any(), "store错误,%s", listed.err.Text());
  if (listed.value()) return ErrInvalidToken;
  return UserClaims{std::move(claims.Custom), std::move(claims.ProjectID), std::move(claims.Subject)};
}
}  // namespace

Result<UserClaims> JWTAuth::ParseUserID(const Context& ctx, const std::string& token) {
  if (token.empty()) return ErrInvalidToken;
  auto claims = parseToken(token);
  if (!claims.ok()) return claims.err;
  // Without a store no token counts as withdrawn.
  if (!store_) return afterCheck(std::move(claims.value()), false);
  return afterCheck(std::move(claims.value()), store_->Check(ctx, token));
}

bool JWTAuth::ParseUserIDAsync(const Context& ctx, const std::string& token,
                               std::function<void(Result<UserClaims>)> done) {
  // Answers known without the store are given on the calling thread, and true tells the caller
  // that `done` has run.
  if (token.empty()) {
    done(ErrInvalidToken);
    return true;
  }
  auto claims = parseToken(token);
  if (!claims.ok()) {
    done(claims.err);
    return true;
  }
  if (!store_) {
    done(afterCheck(std::move(claims.value()), false));
    return true;
  }
  // On false the store has dropped the callback unrun, and the caller falls back to ParseUserID,
  // where the token is now usually found in the cache.
  return store_->CheckAsync(ctx, token, [done = std::move(done), c = std::move(claims.value())](Result<bool> listed) {
    done(afterCheck(c, listed));
  });
}

Error JWTAuth::DestroyToken(const Context& ctx, const std::string& token) {
  auto claims = parseToken(token);
  if (!claims.ok()) return claims.err;
  if (!store_) return nullptr;
  // Listed only for the time it has left: exp 600 seconds ahead gives 600. A token without exp
  // gives a negative lifetime, which the store takes as no time to live, so the entry does not
  // lapse.
  return store_->Set(ctx, token, std::chrono::seconds(claims.value().ExpiresAt - now()));
}

}  // namespace jwtauth
}  // namespace dms::auth

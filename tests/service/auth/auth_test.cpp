/*
 * Tests how access tokens are issued, checked and revoked, by running them through GenerateToken,
 * ParseUserID and DestroyToken and comparing the claims, codes and error texts that come back.
 * Tokens from PyJwt, or pieced together from encoded segments, go through the same checks, so that
 * refusals can be pinned down one by one. The Parse tests put a FakeStore behind the service and
 * need no Redis; the Blacklist fixture needs a server and deletes the keys recorded in keys_. The
 * last test sends the same tokens through the asynchronous check and the blocking one and requires
 * equal answers.
 */
#include "service/auth/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/auth/auther.h"
#include "service/auth/jwtauth.h"
#include "service/auth/redisx.h"
#include "service/redisdb/client.h"
#include "service/redisdb/loop.h"
#include "tests/support/child.h"
#include "tests/support/error_matchers.h"
#include "tests/support/servers.h"

namespace dms::auth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "test-signing-key-0123456789";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Tokens made and checked by another implementation (PyJWT), so that ours is not only checked against itself.
class PyJwt {
 public:
  static PyJwt& Get() {
    static PyJwt p;
    return p;
  }
  // Stays false when the temporary directory cannot be made or python3 cannot import jwt. Ask it
  // before Encode or Decode, which do not look at it themselves.
  bool ok() const { return ok_; }

  // encode PAYLOAD KEY ALG [HEADERS]; the key "RSA" signs with a fresh RSA key.
  std::string Encode(const json& payload, const std::string& key, const std::string& alg) {
    return run({"encode", payload.dump(), key, alg});
  }
  // The claims of our token as PyJWT reads them, or "ERROR: ..." text.
  std::string Decode(const std::string& token, const std::string& key, const std::string& alg) {
    return run({"decode", token, key, alg});
  }

 private:
  PyJwt() {
    char dir[] = "/tmp/auth_test_XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    script_ = std::string(dir) + "/tok.py";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before Python reads it. The script catches exceptions and prints them after "ERROR:", where
    // run picks them up as the result.
    std::ofstream(script_) << R"(import sys, json, jwt
cmd, a, key, alg = sys.argv[1:5]
try:
    if cmd == "encode":
        if key == "RSA":
            from cryptography.hazmat.primitives.asymmetric import rsa
            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        print(jwt.encode(json.loads(a), None if alg == "none" else key, algorithm=alg))
    else:
        print(json.dumps(jwt.decode(a, key, algorithms=[alg])))
except Exception as e:
    print("ERROR:", e)
)";
    ok_ = dms::testing::RunChild({"/usr/bin/python3", "-c", "import jwt"}) == 0;
  }
  std::string run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", script_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // Uses the same "ERROR" start as the script, so callers need one test for both kinds of
    // failure. The unqualified testing is dms::testing here, not GoogleTest's namespace.
    if (testing::RunChild(argv, &out) < 0) return "ERROR: python3 not started";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string script_;
  bool ok_ = false;
};

// A store that always answers the same, for the parse paths that do not need Redis.
class FakeStore : public jwtauth::Storer {
 public:
  // Notes the token before answering, so failed lookups are counted too. The answer true means the
  // token is blacklisted and must be refused; fail wins over listed when both are set.
  Result<bool> Check(const Context&, const std::string& token) override {
    checked.push_back(token);
    if (fail) return errors::Plain("dial tcp 127.0.0.1:1: Connection refused");
    return listed;
  }
  Error Set(const Context&, const std::string&, std::chrono::seconds) override { return nullptr; }
  bool listed = false, fail = false;
  std::vector<std::string> checked;
};

// Builds a service whose method m governs only what it signs: the key function hands out the key
// for any HMAC algorithm a token names, so a service set to HS512 also accepts HS256 and HS384. A
// null store is allowed and leaves no blacklist to ask.
std::shared_ptr<jwtauth::JWTAuth> makeAuth(std::shared_ptr<jwtauth::Storer> store, const std::string& key,
                                           jwtauth::SigningMethod m, int64_t expired,
                                           std::function<int64_t()> clock = nullptr) {
  std::vector<jwtauth::Option> o{jwtauth::SetSigningKey(key), jwtauth::SetExpired(expired),
                                 jwtauth::SetSigningMethod(m),
                                 jwtauth::SetKeyfunc([key](std::string_view alg) -> Result<std::string> {
                                   // Refusing here keeps the HMAC key away from algorithms of
                                   // another family, RS256 for instance.
                                   if (!jwtauth::IsHMAC(alg)) return ErrInvalidToken;
                                   return key;
                                 })};
  if (clock) o.push_back(jwtauth::SetClock(std::move(clock)));
  return std::make_shared<jwtauth::JWTAuth>(std::move(store), o);
}

const errors::ResponseError& asResponse(const Error& e) {
  // Static because a reference to it is returned. Its code and status are 0, so an error that is
  // no ResponseError fails the caller's comparison instead of dereferencing null.
  static const errors::ResponseError kNone(0, "", 0, nullptr, "", {});
  const auto* r = errors::AsResponse(e);
  return r ? *r : kNone;
}

// Decodes one segment of a token, 0 for the header and 1 for the claims. ordered_json keeps the
// members in the order they were written, which the tests compare.
nlohmann::ordered_json segmentJson(const std::string& token, int index) {
  size_t from = 0;
  // Each round moves from to just after the next dot. In "aa.bbb.cc" with index 1, from becomes 3,
  // the next dot is at 6, and substr(3, 3) gives "bbb". For the last segment find returns npos,
  // and substr cuts the huge count down to the end of the string.
  for (int i = 0; i < index; ++i) from = token.find('.', from) + 1;
  auto seg = jwtauth::DecodeSegment(token.substr(from, token.find('.', from) - from));
  return nlohmann::ordered_json::parse(seg.value());
}

TEST(Segment, Base64Url) {
  struct Case {
    std::string raw, enc;
  };
  // The bytes fb ff split into 111110, 111111 and 1111 padded to 111100, that is 62, 63 and 60, or
  // "-_8". The last case passes its length because the leading zero byte would end a C string.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg"},
                                         {"\xfb\xff", "-_8"},
                                         {std::string("\0\x3e\x3f", 3), "AD4_"}}) {
    EXPECT_EQ(jwtauth::EncodeSegment(c.raw), c.enc) << c.enc;
    auto d = jwtauth::DecodeSegment(c.enc);
    ASSERT_TRUE(d.ok()) << c.enc << ": " << d.err.Text();
    EXPECT_EQ(d.value(), c.raw);
  }
  EXPECT_EQ(jwtauth::DecodeSegment("Zg==").value(), "f");  // padding is accepted
  EXPECT_EQ(jwtauth::DecodeSegment("Zm8=").value(), "fo");
  // Each is wrong in its own way: + and / belong to the standard alphabet, a lone Z carries only
  // six bits, and h in "Zh" is 33 (100001), whose low four bits should be zero. The next three
  // have too few or too many = signs, and the last holds a space.
  for (const char* bad : {"Zg+", "Zg/A", "Z", "Zh", "Zg=", "Zm9v=", "Zg===", "Z g"}) {
    EXPECT_FALSE(jwtauth::DecodeSegment(bad).ok()) << bad;
  }
}

TEST(Generate, ClaimsHeaderAndMethodFromSettings) {
  struct Case {
    std::string setting, alg;
  };
  // Only the exact upper-case HMAC names select a method; lower case, an empty setting and RS256
  // all fall back to HS512.
  for (const Case& c : std::vector<Case>{{"HS256", "HS256"},
                                         {"HS384", "HS384"},
                                         {"HS512", "HS512"},
                                         {"hs256", "HS512"},
                                         {"", "HS512"},
                                         {"RS256", "HS512"}}) {
    JWTAuth cfg;
    cfg.SigningMethod = c.setting;
    cfg.SigningKey = kKey;
    cfg.Expired = 3600;
    auto a = auther::NewAuth(nullptr, cfg);
    const int64_t before = unixNow();
    auto tok = a->GenerateToken(Context(), Custom{"project"}, "p1", "u1");
    ASSERT_TRUE(tok.ok()) << tok.err.Text();
    const std::string t = tok.value()->GetAccessToken();
    EXPECT_EQ(t.find('='), std::string::npos);
    EXPECT_EQ(segmentJson(t, 0).dump(), R"({"alg":")" + c.alg + R"(","typ":"JWT"})") << c.setting;

    auto claims = segmentJson(t, 1);
    std::vector<std::string> keys;
    for (auto& [k, v] : claims.items()) keys.push_back(k);
    // Compared as a list, not a set: the claims must be written in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"exp", "iat", "nbf", "sub", "projectId", "custom"}));
    EXPECT_EQ(claims["sub"], "u1");
    EXPECT_EQ(claims["projectId"], "p1");
    EXPECT_EQ(claims["custom"].dump(), R"({"tokenType":"project"})");
    EXPECT_EQ(claims["iat"], claims["nbf"]);
    EXPECT_GE(claims["iat"].get<int64_t>(), before);
    EXPECT_EQ(claims["exp"].get<int64_t>(), claims["iat"].get<int64_t>() + 3600);

    EXPECT_EQ(tok.value()->GetTokenType(), "Bearer");
    EXPECT_EQ(tok.value()->GetExpiresAt(), claims["exp"].get<int64_t>());
    auto js = tok.value()->EncodeToJSON();
    ASSERT_TRUE(js.ok());
    EXPECT_EQ(js.value(), R"({"access_token":")" + t + R"(","token_type":"Bearer","expires_at":)" +
                              std::to_string(tok.value()->GetExpiresAt()) + "}");

    // Another implementation accepts it.
    if (PyJwt::Get().ok()) {
      std::string decoded = PyJwt::Get().Decode(t, kKey, c.alg);
      ASSERT_EQ(decoded.rfind("ERROR", 0), std::string::npos) << decoded;
      EXPECT_EQ(json::parse(decoded)["sub"], "u1");
    }
  }
}

TEST(Generate, EmptyUserAndProject) {
  auto a = makeAuth(nullptr, kKey, jwtauth::SigningMethod::kHS512, 60);
  // An empty user leaves sub out altogether, while an empty project is still written as "".
  // Parsing turns the missing sub back into an empty UserID and succeeds, though the store is
  // null.
  auto tok = a->GenerateToken(Context(), Custom{"spm"}, "", "");
  ASSERT_TRUE(tok.ok());
  auto claims = segmentJson(tok.value()->GetAccessToken(), 1);
  EXPECT_FALSE(claims.contains("sub"));
  EXPECT_EQ(claims["projectId"], "");
  auto parsed = a->ParseUserID(Context(), tok.value()->GetAccessToken());
  ASSERT_TRUE(parsed.ok()) << parsed.err.Text();
  EXPECT_EQ(parsed.value().Custom.TokenType, "spm");
  EXPECT_EQ(parsed.value().UserID, "");
}

TEST(Generate, EmptyKeyNeverSignsNorAccepts) {
  // Issuing and parsing both have to refuse: an empty HMAC key is known to everybody, so anyone
  // could sign with it.
  auto a = makeAuth(nullptr, "", jwtauth::SigningMethod::kHS256, 60);
  auto tok = a->GenerateToken(Context(), Custom{"project"}, "p", "u");
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(asResponse(tok.err).Code, 100010004);
  EXPECT_EQ(asResponse(tok.err).StatusCode, 401);

  // A token signed with the empty key by someone else is refused too.
  std::string header = jwtauth::EncodeSegment(R"({"alg":"HS256","typ":"JWT"})");
  std::string body = jwtauth::EncodeSegment(R"({"sub":"u"})");
  // The trailing dot gives the token a third segment, an empty signature. Without it there would
  // be two segments, and the token would be refused for that alone.
  auto parsed = a->ParseUserID(Context(), header + "." + body + ".");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(asResponse(parsed.err).Code, 100010001);
}

// Python-made tokens with the platform's claims, checked by a service configured for HS512.
TEST(Parse, TokensOfAnotherImplementation) {
  DMS_REQUIRE_SERVER(!PyJwt::Get().ok(), "python3-jwt not installed");
  auto store = std::make_shared<FakeStore>();
  auto a = makeAuth(store, kKey, jwtauth::SigningMethod::kHS512, 60);
  const int64_t now = unixNow();
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    json claims = {{"exp", now + 600}, {"iat", now - 5},    {"nbf", now - 5},
                   {"sub", "u7"},      {"projectId", "p3"}, {"custom", {{"tokenType", "spm"}}}};
    std::string t = PyJwt::Get().Encode(claims, kKey, alg);
    auto got = a->ParseUserID(Context(), t);
    ASSERT_TRUE(got.ok()) << alg << ": " << got.err.Text();
    EXPECT_EQ(got.value().UserID, "u7");
    EXPECT_EQ(got.value().ProjectID, "p3");
    EXPECT_EQ(got.value().Custom.TokenType, "spm");
  }
  EXPECT_EQ(store->checked.size(), 3u);  // every accepted token was looked up in the blacklist
}

TEST(Parse, RefusedTokens) {
  DMS_REQUIRE_SERVER(!PyJwt::Get().ok(), "python3-jwt not installed");
  // The check reads a clock that stands still, so no case depends on how long the others took to build.
  const int64_t now = unixNow();
  auto a = makeAuth(std::make_shared<FakeStore>(), kKey, jwtauth::SigningMethod::kHS512, 60, [now] { return now; });
  json good = {{"exp", now + 600}, {"iat", now - 5},    {"nbf", now - 5},
               {"sub", "u1"},      {"projectId", "p1"}, {"custom", {{"tokenType", "project"}}}};
  auto with = [&](const char* k, int64_t v) {
    json j = good;
    j[k] = v;
    return j;
  };
  const std::string valid = PyJwt::Get().Encode(good, kKey, "HS256");
  std::string tampered = valid;
  {
    // Same header and signature, another payload.
    json j = good;
    j["sub"] = "admin";
    size_t d1 = valid.find('.'), d2 = valid.find('.', d1 + 1);
    tampered = valid.substr(0, d1 + 1) + jwtauth::EncodeSegment(j.dump()) + valid.substr(d2);
  }
  std::string badSig = valid;
  {
    // The signature's first character carries six whole bits, so any other letter keeps the Base64 valid; the
    // last one also holds padding bits that must be zero.
    char& first = badSig[badSig.rfind('.') + 1];
    first = first == 'A' ? 'B' : 'A';
  }

  struct Case {
    std::string name, token;
    int64_t code;
    std::string text;  // exact, or a prefix when it ends with "*"
  };
  // The clock stands at now, so an exp 90 seconds back is 1m30s ago, matched by the prefix "1m".
  // The empty token is the one case with another code.
  for (const Case& c : std::vector<Case>{
           {"tampered", tampered, 100010001, "signature is invalid"},
           {"bad signature", badSig, 100010001, "signature is invalid"},
           {"other key", PyJwt::Get().Encode(good, "another-key", "HS512"), 100010001, "signature is invalid"},
           {"expired", PyJwt::Get().Encode(with("exp", now - 90), kKey, "HS256"), 100010001, "token is expired by 1m*"},
           {"issued in the future", PyJwt::Get().Encode(with("iat", now + 3600), kKey, "HS256"), 100010001,
            "Token used before issued"},
           {"not valid yet", PyJwt::Get().Encode(with("nbf", now + 3600), kKey, "HS384"), 100010001,
            "token is not valid yet"},
           {"alg none", PyJwt::Get().Encode(good, "", "none"), 100010001, "无效令牌或者签名方法"},
           {"RS256", PyJwt::Get().Encode(good, "RSA", "RS256"), 100010001, "无效令牌或者签名方法"},
           {"unknown alg",
            jwtauth::EncodeSegment(R"({"alg":"XY1","typ":"JWT"})") + "." + jwtauth::EncodeSegment(good.dump()) +
                ".c2ln",
            100010001, "signing method (alg) is unavailable."},
           {"two segments", "abc.def", 100010001, "token contains an invalid number of segments"},
           {"four segments", valid + ".x", 100010001, "token contains an invalid number of segments"},
           {"payload not base64", valid.substr(0, valid.find('.')) + ".***." + "x", 100010001,
            "illegal base64 data at input byte 0"},
           {"payload not JSON",
            jwtauth::EncodeSegment(R"({"alg":"HS256"})") + "." + jwtauth::EncodeSegment("[1,") + ".x", 100010001, "*"},
           {"exp not a number", PyJwt::Get().Encode(json{{"exp", "soon"}, {"sub", "u"}}, kKey, "HS256"), 100010001,
            "*"},
           {"empty", "", 100010002, "无效令牌或者签名方法"},
       }) {
    // PyJwt reports trouble as text, which would itself be refused as a malformed token. Without
    // this check a case that accepts any text, such as "exp not a number", would pass without
    // testing what it names.
    ASSERT_EQ(c.token.rfind("ERROR", 0), std::string::npos) << c.name << ": " << c.token;
    auto r = a->ParseUserID(Context(), c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    const auto& re = asResponse(r.err);
    EXPECT_EQ(re.StatusCode, 401) << c.name;
    EXPECT_EQ(re.Code, c.code) << c.name;
    if (!c.text.empty() && c.text.back() == '*') {
      // For a text of just "*" the prefix is empty and is found at 0 in anything, so such a case
      // leaves the wording open.
      EXPECT_EQ(r.err.Text().rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << c.name << ": " << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), c.text) << c.name;
    }
    EXPECT_EQ(r.err.Text().find(kKey), std::string::npos) << c.name;
  }
  EXPECT_TRUE(errors::Is(a->ParseUserID(Context(), "").err, ErrInvalidToken));
}

TEST(Parse, ZeroValidityPassesWithinTheSecondOnly) {
  int64_t clock = 1700000000;
  // The clock is captured by reference, so the changes below move the service's time. With a
  // validity of 0, exp equals iat, 1700000000.
  auto a = makeAuth(std::make_shared<FakeStore>(), kKey, jwtauth::SigningMethod::kHS256, 0, [&] { return clock; });
  auto tok = a->GenerateToken(Context(), Custom{"project"}, "p", "u");
  ASSERT_TRUE(tok.ok());
  // A token is still good in the second that equals exp; one second later it is expired.
  EXPECT_TRUE(a->ParseUserID(Context(), tok.value()->GetAccessToken()).ok());
  clock += 1;
  auto late = a->ParseUserID(Context(), tok.value()->GetAccessToken());
  EXPECT_EQ(late.err.Text(), "token is expired by 1s");
  clock += 3600;
  EXPECT_EQ(a->ParseUserID(Context(), tok.value()->GetAccessToken()).err.Text(), "token is expired by 1h0m1s");
}

// A token verified once is not decoded again, but a later use still needs the same key from the key function and
// the exact same text.
TEST(Parse, AVerifiedTokenIsAcceptedAgainOnlyUnderTheSameKey) {
  // Held through shared pointers, so the key function stored in the service sees every change the
  // steps make.
  auto key = std::make_shared<std::string>(kKey);
  auto refuse = std::make_shared<bool>(false);
  std::vector<jwtauth::Option> o{jwtauth::SetSigningKey(kKey), jwtauth::SetExpired(600),
                                 jwtauth::SetSigningMethod(jwtauth::SigningMethod::kHS512),
                                 jwtauth::SetKeyfunc([key, refuse](std::string_view) -> Result<std::string> {
                                   if (*refuse) return errors::Plain("key withdrawn");
                                   return *key;
                                 })};
  auto a = std::make_shared<jwtauth::JWTAuth>(std::make_shared<FakeStore>(), o);
  auto tok = a->GenerateToken(Context(), Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(tok.ok());
  const std::string token = tok.value()->GetAccessToken();
  std::string bad_sig = token;
  // Refers to the signature's first character, not its last, for the reason given in
  // RefusedTokens: changing it keeps the Base64 valid.
  char& last = bad_sig[bad_sig.rfind('.') + 1];
  last = last == 'A' ? 'B' : 'A';

  struct Step {
    const char* name;
    std::string key;
    bool refuse;
    const std::string* token;
    std::string want;  // the error's text, empty for accepted
  };
  // The order matters, since all steps run on one service. The token has been verified twice
  // before the key changes, so a remembered result must not get it through, and the later accepted
  // steps show that a refusal does not stick either.
  for (const Step& s : std::vector<Step>{
           {"first use", kKey, false, &token, ""},
           {"again", kKey, false, &token, ""},
           {"another signature", kKey, false, &bad_sig, "signature is invalid"},
           {"the key changed", "another-key", false, &token, "signature is invalid"},
           {"the key is back", kKey, false, &token, ""},
           {"the key function refuses", kKey, true, &token, "key withdrawn"},
           {"and accepts again", kKey, false, &token, ""},
       }) {
    *key = s.key;
    *refuse = s.refuse;
    auto r = a->ParseUserID(Context(), *s.token);
    EXPECT_EQ(r.err ? r.err.Text() : "", s.want) << s.name;
    if (r.ok()) {
      EXPECT_EQ(r.value().UserID, "u1") << s.name;
      EXPECT_EQ(r.value().ProjectID, "p1") << s.name;
    }
  }
}

TEST(Parse, StoreFailureAndBlacklistRefuse) {
  auto store = std::make_shared<FakeStore>();
  auto a = makeAuth(store, kKey, jwtauth::SigningMethod::kHS512, 60);
  auto tok = a->GenerateToken(Context(), Custom{"project"}, "p", "u");
  ASSERT_TRUE(tok.ok());
  // The token itself is good, so the refusal can only come from the store: when the blacklist
  // cannot be asked, the token does not pass.
  store->fail = true;
  auto r = a->ParseUserID(Context(), tok.value()->GetAccessToken());
  EXPECT_EQ(asResponse(r.err).Code, 100010003);
  EXPECT_EQ(r.err.Text(), "store错误,dial tcp 127.0.0.1:1: Connection refused");
  store->fail = false;
  store->listed = true;
  EXPECT_TRUE(errors::Is(a->ParseUserID(Context(), tok.value()->GetAccessToken()).err, ErrInvalidToken));
}

// ---- against Redis

class Blacklist : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("DMS_TEST_REDIS");
    DMS_REQUIRE_SERVER(addr == nullptr || *addr == 0, "DMS_TEST_REDIS not set");
    auto made = redisdb::NewRedisDB(redisdb::Redis{"", {addr}, "", 2});
    // A fatal failure here keeps the test body from running. TearDown still runs, but keys_ is
    // empty then, so it does not touch the null cli_.
    ASSERT_FALSE(made.err) << made.err.Text();
    cli_ = std::move(made.value());
    cfg_.SigningKey = kKey;
    cfg_.Expired = 600;
    // The test's name in the prefix keeps the tests' entries apart. The leading :: is needed
    // because plain testing means dms::testing here.
    cfg_.RedisPrefix =
        std::string("auth_test:") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
  }
  void TearDown() override {
    // The result is dropped because a recorded key need not exist: a token that was never revoked
    // has no entry.
    for (const auto& k : keys_) (void)cli_->Del(Context(), {k});  // the test's own keys
  }

  // Owns the client that NewAuth receives as a raw pointer. Services made in a test body are
  // destroyed before the fixture, so the client outlives them.
  std::unique_ptr<redisdb::Client> cli_;
  JWTAuth cfg_;
  std::vector<std::string> keys_;
};

TEST_F(Blacklist, DestroyedTokenIsRefusedUntilRemoved) {
  auto a = auther::NewAuth(cli_.get(), cfg_);
  auto tok = a->GenerateToken(Context(), Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(tok.ok());
  const std::string t = tok.value()->GetAccessToken();
  const std::string key = cfg_.RedisPrefix + t;
  keys_.push_back(key);
  // Accepted once before the revocation, so the refusal below is the work of DestroyToken, and
  // having been verified earlier does not save the token.
  ASSERT_TRUE(a->ParseUserID(Context(), t).ok());

  ASSERT_FALSE(a->DestroyToken(Context(), t));
  auto r = a->ParseUserID(Context(), t);
  EXPECT_TRUE(errors::Is(r.err, ErrInvalidToken));
  EXPECT_EQ(asResponse(r.err).Code, 100010002);

  // The entry: prefix and token, value "1", living as long as the token.
  EXPECT_EQ(cli_->Get(Context(), key).value(), "1");
  auto p = cli_->Pipeline();
  auto ttl = p->Do({"TTL", key});
  ASSERT_FALSE(p->Exec(Context()));
  // Redis answers TTL with -1 for a key without expiry and -2 for a missing one, so a positive
  // value rules out both. The upper limit is cfg_.Expired.
  EXPECT_GT(ttl->value().integer, 0);
  EXPECT_LE(ttl->value().integer, 600);

  // Same client and prefix as the service, so it works on the same entries. Delete tells whether
  // there was something to remove: true the first time, false the second.
  redisx::Store store(cli_.get(), cfg_.RedisPrefix);
  EXPECT_TRUE(store.Delete(Context(), t).value());
  EXPECT_FALSE(store.Delete(Context(), t).value());
  EXPECT_TRUE(a->ParseUserID(Context(), t).ok());

  // A token that does not parse is not blacklisted.
  EXPECT_EQ(asResponse(a->DestroyToken(Context(), "x.y")).Code, 100010001);
}

TEST_F(Blacklist, RedisOutageFailsClosed) {
  // A client whose node is a closed port: the blacklist cannot be read, so the token is refused.
  auto down = std::make_unique<redisdb::RedisClient>("127.0.0.1:1", redisdb::Options{});
  auto a = auther::NewAuth(down.get(), cfg_);
  auto tok = a->GenerateToken(Context(), Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(tok.ok());
  auto r = a->ParseUserID(Context(), tok.value()->GetAccessToken());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(asResponse(r.err).Code, 100010003);
  EXPECT_EQ(asResponse(r.err).StatusCode, 401);
  EXPECT_EQ(r.err.Text().rfind("store错误,", 0), 0u) << r.err.Text();
  // True means an error came back: a revocation that could not be stored must not look like a
  // success.
  EXPECT_TRUE(a->DestroyToken(Context(), tok.value()->GetAccessToken()));
}

// The check that holds no thread (the blacklist asked on the client's pipelined connection, or on the connection
// of the I/O loop that asks) answers exactly as the blocking one: a valid token, a revoked one at once, tokens
// that do not parse, and Redis down.
TEST_F(Blacklist, TheCheckWithoutAThreadAnswersAsTheBlockingOne) {
  namespace asio = boost::asio;
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "loop" : "mux");
    asio::io_context loop(1);
    // Stops the loop's thread on every way out; declared before the clients, which go first.
    struct Runner {
      // Members are set up in declaration order, so the work guard exists before the thread
      // starts. Without it run() could return at once, for want of anything to do.
      explicit Runner(asio::io_context& l)
          : l(l), work(asio::make_work_guard(l)), t([&l] {
              redisdb::LoopScope bound(&l);
              l.run();
            }) {}
      ~Runner() {
        // The guard would keep run() going for ever, so the loop is stopped outright. The join
        // must follow, since destroying a joinable std::thread ends the program.
        l.stop();
        t.join();
      }
      asio::io_context& l;
      asio::executor_work_guard<asio::io_context::executor_type> work;
      std::thread t;
    } runner(loop);
    auto cli = std::make_unique<redisdb::RedisClient>(std::getenv("DMS_TEST_REDIS"), redisdb::Options{});
    auto up = auther::NewAuth(cli.get(), cfg_);
    auto gone = std::make_unique<redisdb::RedisClient>("127.0.0.1:1", redisdb::Options{});
    auto down = auther::NewAuth(gone.get(), cfg_);
    // Turns the callback into a plain return value. The lambdas refer to p and token on this stack
    // frame, so get() has to wait here until the callback has delivered. Call it from the test's
    // thread only: on the loop's thread it would block the loop that has to answer.
    auto ask = [&](Auther* a, const std::string& token) {
      std::promise<Result<UserClaims>> p;
      auto start = [&] {
        EXPECT_TRUE(a->ParseUserIDAsync(Context(), token, [&p](Result<UserClaims> r) { p.set_value(std::move(r)); }));
      };
      if (on_loop) {
        asio::post(loop, start);
      } else {
        start();
      }
      return p.get_future().get();
    };
    auto issue = [&](const std::string& user) {
      auto tok = up->GenerateToken(Context(), Custom{"project"}, "p1", user);
      EXPECT_TRUE(tok.ok());
      keys_.push_back(cfg_.RedisPrefix + tok.value()->GetAccessToken());
      return tok.value()->GetAccessToken();
    };
    // Users of their own per round: a token of the same claims and second is the same token.
    const std::string valid = issue(on_loop ? "u3" : "u1");
    const std::string revoked = issue(on_loop ? "u4" : "u2");
    ASSERT_TRUE(ask(up.get(), revoked).ok());  // the connection is up before the revocation
    ASSERT_FALSE(up->DestroyToken(Context(), revoked));
    struct Case {
      const char* name;
      Auther* a;
      std::string token;
      int64_t code;  // 0: accepted
    };
    // The last case takes a token issued by up. Both services share cfg_ and so the signing key,
    // which leaves the unreachable blacklist as the reason for the refusal.
    for (const Case& c : std::vector<Case>{{"valid", up.get(), valid, 0},
                                           {"revoked", up.get(), revoked, 100010002},
                                           {"malformed", up.get(), "x.y", 100010001},
                                           {"empty", up.get(), "", 100010002},
                                           {"redis down", down.get(), valid, 100010003}}) {
      Result<UserClaims> async = ask(c.a, c.token);
      Result<UserClaims> sync = c.a->ParseUserID(Context(), c.token);
      if (c.code == 0) {
        ASSERT_TRUE(async.ok()) << c.name << ": " << async.err.Text();
        EXPECT_EQ(async.value().UserID, sync.value().UserID) << c.name;
        EXPECT_EQ(async.value().ProjectID, "p1") << c.name;
        EXPECT_EQ(async.value().Custom.TokenType, "project") << c.name;
        continue;
      }
      ASSERT_FALSE(async.ok()) << c.name;
      EXPECT_EQ(asResponse(async.err).Code, c.code) << c.name;
      EXPECT_EQ(asResponse(async.err).StatusCode, 401) << c.name;
      EXPECT_EQ(async.err.Text(), sync.err.Text()) << c.name;
    }
  }
}

}  // namespace
}  // namespace dms::auth

// mint-token as a process: its tokens pass the service's own token check, and a revoked one is refused through
// the Redis blacklist.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/auth/auther.h"
#include "service/auth/jwtauth.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"
#include "tests/support/child.h"
#include "tests/support/servers.h"

namespace dms {
namespace {

namespace fs = std::filesystem;
using dms::testing::Child;

// Shared by both sides: Mint passes it to the tool in MINT_TOKEN_KEY, and Auther sets it as the
// service's SigningKey, so a token verifies only while the two agree.
constexpr const char* kKey = "mint-token-test-key";

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined. MintTokenRedisTest relies on this to detect a missing server.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

struct Outcome {
  // An empty optional never equals 0, so ASSERT_EQ(code, 0) also fails for a run that yielded no
  // exit code.
  std::optional<int> code;
  std::string output;  // standard output and error together
};

class MintTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mint-token-test-" + dms::testing::RandomSuffix());
    fs::create_directories(dir_);
    // The Redis prefix is built from the random directory name, so runs sharing one Redis keep
    // their keys apart: directory mint-token-test-ab gives "mint-test:mint-token-test-ab:".
    prefix_ = "mint-test:" + dir_.filename().string() + ":";
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Leaving out env hands over kKey; an explicit {} replaces that default, so the key must come
  // from elsewhere or be missing.
  Outcome Mint(const std::vector<std::string>& args,
               std::vector<std::pair<std::string, std::string>> env = {{"MINT_TOKEN_KEY", kKey}}) {
    // The counter gives each run in a test its own output path: out-1, out-2 and so on.
    Child c(MINT_TOKEN_BINARY, args, dir_ / ("out-" + std::to_string(++runs_)), env);
    Outcome r;
    r.code = c.Wait();
    // Trailing newlines are dropped below because callers use the output as the token itself, also
    // inside the Redis key, where one extra character would name another entry.
    r.output = c.Output();
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r;
  }

  // The service's token check against the test Redis, configured as the service would be.
  auth::AutherPtr Auther(const std::string& key = kKey) {
    redisdb::Redis rcfg;
    rcfg.Addrs = {env("DMS_TEST_REDIS")};
    auto [client, err] = redisdb::NewRedisDB(rcfg);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_FALSE(err) << err.Text();
    // Taken before the move. The client stays at the same address when its unique_ptr moves or the
    // vector grows.
    redis_ = client.get();
    clients_.push_back(std::move(client));
    auth::JWTAuth cfg;
    cfg.SigningKey = key;
    cfg.Expired = 600;
    // Must equal the --prefix given to check and revoke, or the service would look for blacklist
    // entries under other keys.
    cfg.RedisPrefix = prefix_;
    return auth::auther::NewAuth(redis_, cfg);
  }

  fs::path dir_;
  std::string prefix_;
  int runs_ = 0;
  std::vector<std::unique_ptr<redisdb::Client>> clients_;  // outlive the token services made on them
  redisdb::Client* redis_ = nullptr;                       // the latest
};

// The cases that check tokens against the test Redis: without it they end in SetUp, before their bodies run.
class MintTokenRedisTest : public MintTokenTest {
 protected:
  void SetUp() override {
    // Comes before the base SetUp, so no directory is created when the server is missing.
    DMS_REQUIRE_SERVER(env("DMS_TEST_REDIS").empty(), "DMS_TEST_REDIS not set");
    MintTokenTest::SetUp();
  }
};

// Gives 0 for an error that carries no response, so a comparison with an expected code fails
// instead of dereferencing null.
int64_t responseCode(const Error& e) {
  const auto* r = errors::AsResponse(e);
  return r == nullptr ? 0 : r->Code;
}

TEST_F(MintTokenRedisTest, SignedTokensParseWithTheServiceTokenCode) {
  auto a = Auther();
  struct Case {
    std::string type, user, project, method;
  };
  for (const Case& c :
       {Case{"project", "u1", "p1", "HS512"}, Case{"spm", "root", "", "HS256"}, Case{"project", "u2", "p2", "HS384"}}) {
    // --method stands before the subcommand and --type after it. The spm case passes an empty
    // project, which must come back empty.
    Outcome r = Mint({"--method", c.method, "sign", "--type", c.type, "--user", c.user, "--project", c.project});
    ASSERT_EQ(r.code, 0) << r.output;
    auto claims = a->ParseUserID(Context::Background(), r.output);
    ASSERT_FALSE(claims.err) << c.method << ": " << claims.err.Text();
    EXPECT_EQ(claims.value().UserID, c.user);
    EXPECT_EQ(claims.value().ProjectID, c.project);
    EXPECT_EQ(claims.value().Custom.TokenType, c.type);
    // The header names the method asked for.
    auto header = auth::jwtauth::DecodeSegment(r.output.substr(0, r.output.find('.')));
    ASSERT_FALSE(header.err);
    EXPECT_EQ(json::Value::parse(header.value())["alg"], c.method);
  }
  // Signed with another key: refused by the signature check.
  Outcome other = Mint({"sign", "--type", "project", "--user", "u1", "--project", "p1"}, {{"MINT_TOKEN_KEY", "other"}});
  // Signing with the other key must itself succeed, so that the refusal below comes from the
  // service's check.
  ASSERT_EQ(other.code, 0) << other.output;
  EXPECT_EQ(responseCode(a->ParseUserID(Context::Background(), other.output).err), 100010001);
}

TEST_F(MintTokenRedisTest, KeyFromAFileAndJsonOutput) {
  // The temporary stream closes at the end of this statement, so the file is complete before Mint
  // starts. The token must still verify with kKey, so the newline may not become part of the key.
  std::ofstream(dir_ / "key") << kKey << "\n";
  Outcome r = Mint({"--key-file", (dir_ / "key").string(), "sign", "--type", "project", "--user", "u1", "--project",
                    "p1", "--expired", "60", "--json"},
                   {});
  ASSERT_EQ(r.code, 0) << r.output;
  // The output holds standard error too, so a stray message beside the JSON would break this
  // parse.
  json::Value v = json::Value::parse(r.output);
  EXPECT_EQ(v["token_type"], "Bearer");
  EXPECT_TRUE(v["expires_at"].is_number());
  auto claims = Auther()->ParseUserID(Context::Background(), v["access_token"].get<std::string>());
  ASSERT_FALSE(claims.err) << claims.err.Text();
  EXPECT_EQ(claims.value().UserID, "u1");
}

TEST_F(MintTokenRedisTest, RevokedTokenIsRefusedThroughTheBlacklist) {
  auto a = Auther();
  Outcome signed_ = Mint({"sign", "--type", "project", "--user", "u1", "--project", "p1"});
  ASSERT_EQ(signed_.code, 0) << signed_.output;
  const std::string token = signed_.output;
  // Run before the revocation to show that the token is accepted at first, so the later refusal
  // can be put down to revoke.
  Outcome check = Mint({"check", "--redis", env("DMS_TEST_REDIS"), "--prefix", prefix_, token});
  ASSERT_EQ(check.code, 0) << check.output;
  EXPECT_EQ(json::Value::parse(check.output),
            json::Value({{"userId", "u1"}, {"projectId", "p1"}, {"tokenType", "project"}}));

  Outcome revoke = Mint({"revoke", "--redis", env("DMS_TEST_REDIS"), "--prefix", prefix_, token});
  ASSERT_EQ(revoke.code, 0) << revoke.output;
  // The entry is the prefix followed by the whole token, with the token's remaining lifetime.
  auto exists = redis_->Exists(Context::Background(), {prefix_ + token});
  ASSERT_FALSE(exists.err) << exists.err.Text();
  EXPECT_EQ(exists.value(), 1);
  // This service object was made before the revocation, so it has to notice an entry added during
  // its lifetime. The code differs from the 100010001 of a wrong signature.
  EXPECT_EQ(responseCode(a->ParseUserID(Context::Background(), token).err), 100010002);
  Outcome again = Mint({"check", "--redis", env("DMS_TEST_REDIS"), "--prefix", prefix_, token});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.output.find("无效令牌或者签名方法"), std::string::npos) << again.output;
  (void)redis_->Del(Context::Background(), {prefix_ + token});  // the entry would lapse with the token anyway
}

// Uses the base fixture, so it runs without a test Redis.
TEST_F(MintTokenTest, RefusesBadInput) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // Given to the cases that are wrong in some other way, so a missing key is not what makes them
  // fail.
  const std::vector<std::pair<std::string, std::string>> key = {{"MINT_TOKEN_KEY", kKey}};
  for (const Case& c : {
           Case{{"sign", "--type", "project", "--user", "u1"}, {}},  // no key anywhere
           Case{{"sign", "--type", "tenant", "--user", "u1"}, key},
           Case{{"--method", "RS256", "sign", "--type", "project", "--user", "u1"}, key},
           Case{{"--key-file", "/nonexistent/key", "sign", "--type", "project", "--user", "u1"}, {}},
           Case{{"sign", "--user", "u1"}, key},
           Case{{"revoke", "--redis", "127.0.0.1:1", "some.token.text"}, key},
       }) {
    Outcome r = Mint(c.args, c.env);
    // EXPECT lets the remaining cases run after a failure.
    EXPECT_NE(r.code, 0) << c.args[0] << " " << r.output;
  }
}

}  // namespace
}  // namespace dms

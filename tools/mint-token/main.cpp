// mint-token: signs, checks and revokes the platform's access tokens with the service's own token code, for tests
// and local runs.
//
//   mint-token sign   --type project|spm --user U [--project P] [--method HS256|HS384|HS512] [--expired S] [--json]
//   mint-token check  --redis HOST:PORT [--prefix P] TOKEN
//   mint-token revoke --redis HOST:PORT [--prefix P] TOKEN
//
// The signing key is read from the file named by --key-file, else from the environment variable MINT_TOKEN_KEY;
// it is never taken from the command line, where other users of the machine could read it. A Redis password comes
// from MINT_TOKEN_REDIS_PASSWORD. `sign` prints the token (or with --json the issued token's JSON); `check` prints
// the claims as JSON, or the refusal on standard error with exit code 1; `revoke` puts the token on the blacklist.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "service/auth/auther.h"
#include "service/auth/jwtauth.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace {

using namespace dms;

Result<std::string> signingKey(const std::string& key_file) {
  std::string key;
  if (!key_file.empty()) {
    std::ifstream f(key_file, std::ios::binary);
    if (!f) return errors::New("cannot read the key file " + key_file);
    std::ostringstream s;
    s << f.rdbuf();
    key = s.str();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  } else if (const char* env = std::getenv("MINT_TOKEN_KEY")) {
    key = env;
  }
  if (key.empty()) return errors::New("no signing key: give --key-file or set MINT_TOKEN_KEY");
  return key;
}

struct RedisAuth {
  std::unique_ptr<redisdb::Client> client;
  auth::AutherPtr auther;  // borrows client
};

Result<RedisAuth> withRedis(const auth::JWTAuth& cfg, const std::string& addr) {
  redisdb::Redis rcfg;
  rcfg.Addrs = {addr};
  if (const char* pw = std::getenv("MINT_TOKEN_REDIS_PASSWORD")) rcfg.Password = pw;
  auto [client, err] = redisdb::NewRedisDB(rcfg);
  if (err) return errors::New("redis: " + err.Text());
  auth::AutherPtr auther = auth::auther::NewAuth(client.get(), cfg);
  return RedisAuth{std::move(client), std::move(auther)};
}

int fail(const Error& err) {
  std::cerr << "mint-token: " << err.Text() << "\n";
  return 1;
}

int run(int argc, char** argv) {
  CLI::App cli{"Signs, checks and revokes platform access tokens"};
  cli.require_subcommand(1);
  std::string key_file, method = "HS512", redis_addr, prefix;
  cli.add_option("--key-file", key_file, "file holding the signing key (else MINT_TOKEN_KEY)");
  cli.add_option("--method", method, "HS256, HS384 or HS512");

  CLI::App* sign = cli.add_subcommand("sign", "print a signed token");
  std::string type, user, project;
  int64_t expired = 7200;
  bool as_json = false;
  sign->add_option("--type", type, "\"project\" or \"spm\"")->required();
  sign->add_option("--user", user, "user id (the subject)")->required();
  sign->add_option("--project", project, "project id");
  sign->add_option("--expired", expired, "seconds of validity");
  sign->add_flag("--json", as_json, "print {\"access_token\",\"token_type\",\"expires_at\"}");

  std::string token;
  CLI::App* check = cli.add_subcommand("check", "print the claims of a valid token");
  CLI::App* revoke = cli.add_subcommand("revoke", "put a token on the blacklist until it expires");
  for (CLI::App* sub : {check, revoke}) {
    sub->add_option("--redis", redis_addr, "Redis host:port of the blacklist")->required();
    sub->add_option("--prefix", prefix, "prefix of the blacklist keys (JWTAuth.RedisPrefix)");
    sub->add_option("token", token, "the token")->required();
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (method != "HS256" && method != "HS384" && method != "HS512") {
    return fail(errors::New("unknown signing method " + method));
  }

  auto key = signingKey(key_file);
  if (key.err) return fail(key.err);
  auth::JWTAuth cfg;
  cfg.SigningMethod = method;
  cfg.SigningKey = key.value();
  cfg.Expired = expired;
  cfg.RedisPrefix = prefix;

  if (sign->parsed()) {
    if (type != auth::kTokenTypeProject && type != auth::kTokenTypeSpm) {
      return fail(errors::New("the token type is \"project\" or \"spm\""));
    }
    // Signing needs no blacklist.
    auth::AutherPtr a = auth::auther::NewAuth(nullptr, cfg);
    auto info = a->GenerateToken(Context::Background(), auth::Custom{type}, project, user);
    if (info.err) return fail(info.err);
    if (as_json) {
      auto j = info.value()->EncodeToJSON();
      if (j.err) return fail(j.err);
      std::cout << j.value() << "\n";
    } else {
      std::cout << info.value()->GetAccessToken() << "\n";
    }
    return 0;
  }

  auto r = withRedis(cfg, redis_addr);
  if (r.err) return fail(r.err);
  int code = 0;
  if (check->parsed()) {
    auto claims = r.value().auther->ParseUserID(Context::Background(), token);
    if (claims.err) {
      code = fail(claims.err);
    } else {
      json::Value v = {{"userId", claims.value().UserID},
                       {"projectId", claims.value().ProjectID},
                       {"tokenType", claims.value().Custom.TokenType}};
      std::cout << v.dump() << "\n";
    }
  } else if (Error err = r.value().auther->DestroyToken(Context::Background(), token)) {
    code = fail(err);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }

// The driver binary with the stand-ins around it, for tests that talk to it over REST: fake-platform registered in
// the test etcd under a mark of its own (the binary's API client sees only that one), fake-backend on a port that
// stays the same when it is restarted with another script, and a token of the test Redis.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/auth/auther.h"
#include "service/etcd/client.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"
#include "tests/support/child.h"
#include "tests/support/exchange.h"
#include "tests/support/servers.h"

namespace dms::testing::binary {

using ::dms::testing::Answer;
using ::dms::testing::Exchange;

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Json = json::Value;

inline constexpr const char* kSigningKey = "binary-test-signing-key";

// application/x-www-form-urlencoded, for query parameters.
inline std::string UrlEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The journal's lines, the token fetches left out.
inline std::vector<Json> JournalOf(const std::string& admin) {
  Answer a = Exchange(admin, http::verb::get, "/journal", "", {});
  std::vector<Json> out;
  std::istringstream in(a.body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j["method"] != "/core.AppService/GetToken") out.push_back(std::move(j));
  }
  return out;
}

// fake-platform registered as `services`, each with the metadata test=<mark>.
class Platform {
 public:
  Platform(const fs::path& dir, const std::string& mark, const std::vector<std::string>& services) {
    fs::create_directories(dir);
    std::vector<std::string> args = {"--fixtures",   PLATFORM_FIXTURE_DIR,
                                     "--etcd",       EnvOrEmpty("DMS_TEST_ETCD"),
                                     "--ready-file", (dir / "ready.json").string()};
    for (const auto& s : services) {
      args.push_back("--register");
      args.push_back(s + ":test=" + mark);
    }
    child_ = std::make_unique<Child>(FAKE_PLATFORM_BINARY, args, dir / "platform.log");
    WaitFor([&] { return fs::exists(dir / "ready.json") || !child_->Running(); });
    if (fs::exists(dir / "ready.json")) admin_ = Json::parse(ReadFile(dir / "ready.json"))["admin"];
  }
  ~Platform() {
    if (child_) child_->Stop(SIGTERM);
  }
  bool Ready() const { return !admin_.empty(); }
  std::string Output() const { return child_->Output(); }
  const std::string& Admin() const { return admin_; }
  bool SetFixture(const std::string& name, const std::string& doc) {
    return Exchange(admin_, http::verb::put, "/fixtures/" + name, doc, {}).status == 200;
  }
  void ClearJournal() { (void)Exchange(admin_, http::verb::delete_, "/journal", "", {}); }
  std::vector<Json> Calls() { return JournalOf(admin_); }
  // The calls of one method.
  std::vector<Json> Calls(const std::string& method) {
    std::vector<Json> out;
    for (auto& c : Calls()) {
      if (c["method"] == method) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  std::unique_ptr<Child> child_;
  std::string admin_;
};

// fake-backend checking every signature with the test key. Its first start takes a free port; later starts (with
// other scripts) take the same one, so the binary's configuration stays right.
class Backend {
 public:
  explicit Backend(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_); }
  ~Backend() { Stop(); }

  // (Re)starts it with the script document `script`; false when it does not come up.
  bool Start(const std::string& script) {
    Stop();
    ++runs_;
    const fs::path file = dir_ / ("script" + std::to_string(runs_) + ".json");
    std::ofstream(file) << script;
    const fs::path out = dir_ / ("backend" + std::to_string(runs_) + ".out");
    child_ = std::make_unique<Child>(
        FAKE_BACKEND_BINARY,
        std::vector<std::string>{"--public-key", std::string(FIXTURES_DIR) + "/keys/backend_test_public.pem",
                                 "--script", file.string(), "--log", Log().string(), "--host", "127.0.0.1", "--port",
                                 std::to_string(port_)},
        out);
    const bool up =
        WaitFor([&] { return ReadFile(out).find("listening on") != std::string::npos || !child_->Running(); }) &&
        child_->Running();
    const std::string text = ReadFile(out);
    if (const size_t colon = text.rfind(':'); up && port_ == 0 && colon != std::string::npos) {
      port_ = std::atoi(text.c_str() + colon + 1);
    }
    return up && port_ != 0;
  }
  void Stop() {
    if (child_) child_->Stop(SIGTERM);
    child_.reset();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  fs::path Log() const { return dir_ / "requests.jsonl"; }
  // Every request any run saw, in order.
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    std::istringstream in(ReadFile(Log()));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  int runs_ = 0;
  std::unique_ptr<Child> child_;
};

struct Settings {
  std::string dialect = "postgres";  // or "mysql"
  std::string mark{};                // the API client's instance filter
  std::string backend_host{};        // Operation.Host
  bool swagger = false;
  std::string extra_yaml{};  // more top-level sections
  std::string http_yaml{};   // more App.Server.HTTP settings, one "Key: value" a line
};

inline std::string Indented(const std::string& text, const std::string& indent) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out += indent + line + "\n";
  return out;
}

// The binary with a configuration of its own; registered under a name of its own, deregistered when it goes.
class Driver {
 public:
  Driver(const fs::path& dir, const Settings& s) : dir_(dir) {
    fs::create_directories(dir_);
    name_ = "bin_" + RandomSuffix();
    std::ostringstream y;
    y << "App:\n"
      << "  ServerName: \"" << name_ << "\"\n  RunMode: release\n  Swagger: " << (s.swagger ? "true" : "false") << "\n"
      << "  EtcdConfig: /binary-config/" << name_ << "/\n"
      << "  Etcd:\n    Endpoints: [\"" << EnvOrEmpty("DMS_TEST_ETCD") << "\"]\n    DialTimeout: 5\n"
      << "  Log:\n    Level: 5\n    Output: stdout\n"
      << "  Redis:\n    Addrs: [\"" << EnvOrEmpty("DMS_TEST_REDIS") << "\"]\n"
      << "  JWTAuth:\n    SigningKey: " << kSigningKey << "\n    Expired: 600\n    RedisPrefix: \"bin:\"\n"
      << "  API:\n    Metadata: {test: \"" << s.mark << "\"}\n    Type: project\n    ProjectId: p-token\n"
      << "    AK: ak\n    SK: sk\n    Timeout: 30\n";
    if (s.dialect == "mysql") {
      y << "  Orm:\n    DBType: mysql\n    MySQL:\n"
        << "      Host: " << EnvOrEmpty("DMS_TEST_MYSQL_HOST") << "\n      Port: " << EnvOrEmpty("DMS_TEST_MYSQL_PORT")
        << "\n      User: " << EnvOrEmpty("DMS_TEST_MYSQL_USER") << "\n      Password: \""
        << EnvOrEmpty("DMS_TEST_MYSQL_PASSWORD") << "\"\n      DBName: \"\"\n"
        << "      Parameters: \"charset=utf8mb4&parseTime=True&loc=Local\"\n";
    } else {
      y << "  Orm:\n    DBType: postgres\n    Postgres:\n"
        << "      Host: " << EnvOrEmpty("DMS_TEST_PG_HOST") << "\n      Port: " << EnvOrEmpty("DMS_TEST_PG_PORT")
        << "\n      User: " << EnvOrEmpty("DMS_TEST_PG_USER") << "\n      Password: \""
        << EnvOrEmpty("DMS_TEST_PG_PASSWORD") << "\"\n      DBName: postgres\n      SSLMode: disable\n";
    }
    y << "  Root:\n    UserName: root\n"
      << "  Server:\n    HTTP:\n      Host: 127.0.0.1\n      Port: 0\n"
      << Indented(s.http_yaml, "      ") << "    GRPC:\n      Host: 127.0.0.1\n      Port: 0\n"
      << "Operation:\n  Schema: http\n  Host: \"" << s.backend_host << "\"\n  PrivateKey: |\n"
      << Indented(ReadFile(std::string(FIXTURES_DIR) + "/keys/backend_test_private.pem"), "    ") << s.extra_yaml;
    std::ofstream(dir_ / "config.yaml") << y.str();

    etcd::Config ec;
    ec.Endpoints = {EnvOrEmpty("DMS_TEST_ETCD")};
    ec.DialTimeout = 5;
    auto c = etcd::New(Context::Background(), ec);
    if (c.err) return;
    etcd_ = std::move(c.value());
    child_ = std::make_unique<Child>(DRIVER_BINARY, std::vector<std::string>{"-c", (dir_ / "config.yaml").string()},
                                     dir_ / "driver.log");
    WaitFor([&] { return Port() != 0 || !child_->Running(); });
  }
  ~Driver() {
    if (child_) child_->Stop(SIGTERM);
    if (etcd_) {
      (void)etcd_->DeletePrefix(Context::Background(), "/microservices/" + name_ + "/");
      (void)etcd_->Close();
    }
  }

  std::string Output() const { return child_ ? child_->Output() : "no etcd client"; }
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  bool Running() { return child_ && child_->Running(); }
  // The registered loopback HTTP port; 0 while there is none.
  int Port() {
    if (!etcd_) return 0;
    auto r = etcd_->GetPrefix(Context::Background(), "/microservices/" + name_ + "/");
    if (r.err) return 0;
    for (const auto& kv : r.value().Kvs) {
      Json v = Json::parse(kv.Value, nullptr, false);
      if (!v.is_object()) continue;
      for (const auto& ep : v["endpoints"]) {
        const std::string e = ep.get<std::string>();
        if (e.starts_with("http://127.0.0.1:")) return std::stoi(e.substr(17));
      }
    }
    return 0;
  }
  std::string HostPort() { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  fs::path dir_;
  std::string name_;
  etcd::ClientPtr etcd_;
  std::unique_ptr<Child> child_;
};

// A token of `project` for user `user`, stored in the test Redis as the binary's token check expects.
inline std::string TokenFor(const std::string& project, const std::string& user) {
  redisdb::Redis rc;
  rc.Addrs = {EnvOrEmpty("DMS_TEST_REDIS")};
  auto [redis, err] = redisdb::NewRedisDB(rc);
  if (err) return "";
  auth::JWTAuth cfg;
  cfg.SigningKey = kSigningKey;
  cfg.Expired = 600;
  cfg.RedisPrefix = "bin:";
  auto a = auth::auther::NewAuth(redis.get(), cfg);
  auto t = a->GenerateToken(Context::Background(), auth::Custom{"project"}, project, user);
  return t.err ? "" : t.value()->GetAccessToken();
}

}  // namespace dms::testing::binary

// A fake-platform child registered in the test etcd (DMS_TEST_ETCD) under a mark of its own, an API client that
// sees only that child's instances, and the fake's journal and scripts.
#pragma once

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "service/etcd/client.h"
#include "service/json/json.h"
#include "tests/support/child.h"
#include "tests/support/exchange.h"
#include "tests/support/servers.h"

namespace dms::apiclient::testing {

namespace http = boost::beast::http;
using Json = json::Value;
using Fields = std::map<std::string, std::string>;

inline std::string Env(const char* name) { return dms::testing::EnvOrEmpty(name); }

inline int HttpDo(const std::string& hostport, http::verb verb, const std::string& target, const std::string& body,
                  std::string* out = nullptr) {
  dms::testing::Answer a = dms::testing::Exchange(hostport, verb, target, body);
  if (out) *out = std::move(a.body);
  return a.status;
}

// The metadata values sent under `key`, in order.
inline std::vector<std::string> Values(const Json& line, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& pair : line["metadata"]) {
    if (pair[0] == key) out.push_back(pair[1].get<std::string>());
  }
  return out;
}

// The request's set fields, texts as they are and other values as JSON.
inline Fields RequestFields(const Json& line) {
  Fields out;
  if (!line.contains("request")) return out;
  for (const auto& [k, v] : line["request"].items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  return out;
}

class PlatformTest : public ::testing::Test {
 protected:
  // The discovery names the fake registers; the client's token comes from core.
  virtual std::vector<std::string> Services() const { return {"core"}; }

  void SetUp() override {
    DMS_REQUIRE_SERVER(Env("DMS_TEST_ETCD").empty(), "DMS_TEST_ETCD not set");
    mark_ = "m" + dms::testing::RandomSuffix();
    dir_ = std::filesystem::temp_directory_path() / ("platform-test-" + dms::testing::RandomSuffix());
    std::filesystem::create_directories(dir_);
    etcd::Config ec;
    ec.Endpoints = {Env("DMS_TEST_ETCD")};
    ec.DialTimeout = 10;
    auto c = etcd::New(Context::Background(), ec);
    ASSERT_FALSE(c.err) << c.err.Text();
    etcd_ = std::move(c.value());
    std::vector<std::string> args = {"--fixtures",         FIXTURE_DIR,    "--etcd",
                                     Env("DMS_TEST_ETCD"), "--ready-file", (dir_ / "ready.json").string()};
    for (const auto& name : Services()) {
      args.push_back("--register");
      args.push_back(name + ":test=" + mark_);
    }
    child_ = std::make_unique<dms::testing::Child>(FAKE_PLATFORM_BINARY, args, dir_ / "output.log");
    dms::testing::WaitFor([&] { return std::filesystem::exists(dir_ / "ready.json") || !child_->Running(); });
    ASSERT_TRUE(std::filesystem::exists(dir_ / "ready.json")) << child_->Output();
    admin_ = Json::parse(dms::testing::ReadFile(dir_ / "ready.json"))["admin"].get<std::string>();
    auto r = NewClient(*etcd_, Settings());
    ASSERT_FALSE(r.err) << r.err.Text();
    client_ = std::move(r.value());
  }

  void TearDown() override {
    client_.reset();
    if (child_ && child_->Running()) child_->Stop(SIGTERM);
    child_.reset();
    if (etcd_) (void)etcd_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Config Settings() const {
    Config cfg;
    cfg.Metadata = {{"test", mark_}};
    cfg.Type = "project";
    cfg.ProjectId = "p-token";
    cfg.AK = "ak-" + mark_;
    cfg.SK = "sk-" + mark_;
    cfg.Timeout = 30;
    return cfg;
  }

  // Each call of `method` answers with the next step; the last one stays.
  void Script(const std::string& method, const std::string& steps) {
    ASSERT_EQ(HttpDo(admin_, http::verb::put, "/script" + method, steps), 200);
  }
  void ClearJournal() { ASSERT_EQ(HttpDo(admin_, http::verb::delete_, "/journal", ""), 200); }
  // The journal's calls, the service's own token fetches left out.
  std::vector<Json> Calls() {
    std::string body;
    HttpDo(admin_, http::verb::get, "/journal", "", &body);
    std::vector<Json> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json j = Json::parse(line);
      if (j["method"] != "/core.AppService/GetToken") out.push_back(j);
    }
    return out;
  }

  Client& C() { return *client_; }
  const Context& Ctx() { return ctx_; }

  std::string mark_;
  std::filesystem::path dir_;
  std::string admin_;
  etcd::ClientPtr etcd_;
  std::unique_ptr<dms::testing::Child> child_;
  std::shared_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

}  // namespace dms::apiclient::testing

// The service's configuration load and its settings print. The load runs once per process, so every case runs in
// a child process of its own.
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/config/config_detail.h"
#include "service/json/json.h"

namespace dms::internal::config {
namespace {

// Gives each test a randomly named directory, so that parallel runs do not overwrite each other's
// config.yaml.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("dms_cfg_" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Overwrites the same file on each call. The temporary stream is closed before the path is
  // returned, so the child reads the complete text.
  std::string Write(const std::string& yaml) {
    std::string path = (dir_ / "config.yaml").string();
    std::ofstream(path) << yaml;
    return path;
  }

  std::filesystem::path dir_;
};

// Ends the child: 0 when `ok`, else 3 with the reason on standard error.
[[noreturn]] void Done(bool ok, const std::string& why) {
  // GoogleTest captures the child's standard error and shows it when the exit check fails, so the
  // reason reaches the test report. Code 3 differs from the 1 with which MustLoad ends on a file
  // it cannot load.
  if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(ok ? 0 : 3);
}

// The pattern wants a line that starts with a date and time such as "2024/03/01 10:00:00 ", along
// with exit code 1.
TEST_F(ConfigLoad, MissingFileExitsWithADatedLine) {
  const std::string missing = (dir_ / "missing.yaml").string();
  EXPECT_EXIT(MustLoad(Context::Background(), missing), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
}

// A timeout of 0 counts as not given and becomes 60, just as when the whole section is absent.
TEST_F(ConfigLoad, Timeout) {
  struct Case {
    const char* name;
    const char* yaml;
    int64_t timeout;
  };
  const Case cases[] = {
      {"no section", "App:\n  RunMode: debug\n", 60},
      {"given", "Service:\n  Timeout: 15\n", 15},
      {"zero", "Service:\n  Timeout: 0\n", 60},
      {"lower-case keys", "service:\n  timeout: 30\n  closedriverinstruct: true\n", 30},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.yaml);
    const int64_t want = c.timeout;
    // Just one case sets closedriverinstruct, so this flag doubles as the expected value of
    // CloseDriverInstruct; the other cases expect its default, false.
    const bool lower = std::string(c.name) == "lower-case keys";
    // The second MustLoad names a file that does not exist. A real second load would exit with 1,
    // so exit code 0 proves that the call did nothing and kept the first values.
    EXPECT_EXIT(
        {
          MustLoad(Context::Background(), path);
          MustLoad(Context::Background(), "/nonexistent/second-call-does-nothing.yaml");
          Done(C.Service.Timeout == want && C.Service.CloseDriverInstruct == lower && !C.Service.CloseLogWithService,
               "timeout " + std::to_string(C.Service.Timeout));
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// The secrets all differ, so a failure can name the one that leaked. The empty MySQL password must
// print as empty, not as the mask, so that an unset password can be told from a set one.
TEST_F(ConfigLoad, PrintMasksEverySecret) {
  const std::string path = Write(
      "App:\n"
      "  PrintConfig: true\n"
      "  RunMode: debug\n"
      "  Redis:\n"
      "    Password: redis-secret-1\n"
      "  Orm:\n"
      "    Postgres:\n"
      "      Password: pg-secret-2\n"
      "    MySQL:\n"
      "      Password: \"\"\n"
      "  JWTAuth:\n"
      "    SigningKey: sign-secret-3\n"
      "  API:\n"
      "    AK: ak-secret-4\n"
      "    SK: sk-secret-5\n"
      "Operation:\n"
      "  Host: ops:10088\n"
      "  PrivateKey: pem-secret-6\n");
  // The output must parse as JSON, then hold none of the secrets, then show one common non-empty
  // mask wherever a secret was set.
  EXPECT_EXIT(
      {
        MustLoad(Context::Background(), path);
        const std::string text = detail::ConfigJSON();
        json::Value v;
        if (json::Unmarshal(text, v)) Done(false, "not JSON: " + text);
        for (const char* secret :
             {"redis-secret-1", "pg-secret-2", "sign-secret-3", "ak-secret-4", "sk-secret-5", "pem-secret-6"}) {
          // Searches the whole text, so a secret copied under another key is found as well. Done
          // does not return, so the first hit ends the child.
          if (text.find(secret) != std::string::npos) Done(false, std::string("printed ") + secret);
        }
        const auto& app = v["App"];
        const std::string mask = app["Redis"]["Password"].get<std::string>();
        Done(v["Service"]["Timeout"] == 60 && v["Operation"]["Host"] == "ops:10088" && v["Operation"]["Schema"] == "" &&
                 !mask.empty() && app["Orm"]["Postgres"]["Password"] == mask && app["API"]["AK"] == mask &&
                 app["API"]["SK"] == mask && v["Operation"]["PrivateKey"] == mask &&
                 app["Orm"]["MySQL"]["Password"] == "" && text.find("\n \"App\"") != std::string::npos,
             text);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigLoad, NothingPrintedUnlessAsked) {
  // PrintConfig is left out here, so PrintWithJSON must write nothing.
  const std::string path = Write("Service:\n  Timeout: 5\n");
  // Standard output is redirected inside the child, which leaves the parent's stream alone. The
  // flush before it keeps earlier buffered text out of the measurement, and the one after it makes
  // the file size count what was printed.
  EXPECT_EXIT(
      {
        MustLoad(Context::Background(), path);
        std::fflush(stdout);
        if (std::freopen((dir_ / "out.txt").c_str(), "w", stdout) == nullptr) Done(false, "freopen");
        PrintWithJSON();
        std::fflush(stdout);
        Done(std::filesystem::file_size(dir_ / "out.txt") == 0, "printed");
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dms::internal::config

// The warnings of the start: the operation backend's key and the shipped token signing key.
#include "internal/config/start_warnings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace dms::internal::config {
namespace {

// An unreadable file gives an empty string and no error, so callers have to notice that
// themselves.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Set by the build, so the files are found whatever directory the test runs from.
const std::string kSource = DMS_SOURCE_DIR;

// Each case fixes the number of warnings, their order and their beginnings; an empty list means
// none at all. The signing key warning depends on the run mode: release gives it, debug and test
// do not.
TEST(StartWarnings, NameTheSettingToChangeAndNeverItsSecret) {
  const std::string key = ReadFile(kSource + "/tests/fixtures/keys/backend_test_private.pem");
  const std::string publicKey = ReadFile(kSource + "/tests/fixtures/keys/backend_test_public.pem");
  // Without this check an unreadable key file would look like the "no key" case and fail other
  // cases with a misleading warning.
  ASSERT_FALSE(key.empty());
  struct Case {
    const char* name;
    std::string runMode;
    std::string privateKey;
    std::string signingKey;           // empty: no JWTAuth section
    std::vector<std::string> starts;  // each warning's beginning, in order
  } cases[] = {
      {"a usable key, a key of its own", "release", key, "the-platforms-key", {}},
      {"no key", "release", "", "the-platforms-key", {"Operation.PrivateKey is empty:"}},
      {"no PEM",
       "release",
       "MIICXAIBAAKBgQC",
       "the-platforms-key",
       {"Operation.PrivateKey is not a usable key (rsa: private key is not PEM encoded)"}},
      {"a public key",
       "debug",
       publicKey,
       "the-platforms-key",
       {"Operation.PrivateKey is not a usable key (rsa: private key is not a PKCS#1 RSA private key)"}},
      {"the shipped signing key in release mode",
       "release",
       key,
       std::string(kShippedSigningKey),
       {"App.JWTAuth.SigningKey is the development key shipped"}},
      {"the shipped signing key while debugging", "debug", key, std::string(kShippedSigningKey), {}},
      {"the shipped signing key in test mode", "test", key, std::string(kShippedSigningKey), {}},
      {"both",
       "release",
       "",
       std::string(kShippedSigningKey),
       {"Operation.PrivateKey is empty:", "App.JWTAuth.SigningKey is the development key shipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // A new Config per case keeps one case's keys and mode from leaking into the next.
    cfg.App.RunMode = c.runMode;
    cfg.Operation.PrivateKey = c.privateKey;
    // Keys are matched without regard to case, as in the file.
    if (!c.signingKey.empty()) cfg.App.JWTAuth = json::Value{{"signingkey", c.signingKey}, {"Expired", 600}};
    const std::vector<std::string> got = StartWarnings(cfg);
    // Must be an ASSERT: the loop indexes `starts` by the position in `got`, so a longer result
    // would read past its end.
    ASSERT_EQ(got.size(), c.starts.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].starts_with(c.starts[i])) << got[i];
      // "BEGIN" is part of a PEM header line, so finding it would mean that key text was copied
      // into the warning.
      EXPECT_EQ(got[i].find("BEGIN"), std::string::npos) << "a key in a warning";
      // An empty key is left out because find("") matches at position 0 and would fail the check.
      // The shipped key is exempt too; just a platform's own key must stay out of the text.
      if (!c.signingKey.empty() && c.signingKey != kShippedSigningKey) {
        EXPECT_EQ(got[i].find(c.signingKey), std::string::npos) << "a signing key in a warning";
      }
    }
  }
}

// The value the release-mode warning looks for is the one the shipped file holds.
TEST(StartWarnings, KnowTheShippedSigningKey) {
  // Matches the line literally, with one space and double quotes, so a reformatted setting fails
  // here just like a changed value. An unreadable file fails as well.
  const std::string yaml = ReadFile(kSource + "/configs/config.yaml");
  EXPECT_NE(yaml.find("SigningKey: \"" + std::string(kShippedSigningKey) + "\""), std::string::npos);
}

}  // namespace
}  // namespace dms::internal::config

#include "service/util/rsa/rsa.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace dms::rsa {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Runs a command of words split at spaces (none of them quoted), output discarded; the child dies with the test.
int run(const std::string& cmd) {
  std::vector<std::string> argv;
  std::istringstream words(cmd);
  for (std::string w; words >> w;) argv.push_back(w);
  return dms::testing::RunChild(argv);
}

// One 1024-bit key pair made with the openssl command, in PKCS#1 and PKCS#8 form, for the whole suite.
class SignatureRSATest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("rsa_test_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    ASSERT_EQ(run("openssl genrsa -traditional -out " + d + "/pkcs1.pem 1024"), 0);
    ASSERT_EQ(run("openssl pkcs8 -topk8 -nocrypt -in " + d + "/pkcs1.pem -out " + d + "/pkcs8.pem"), 0);
    ASSERT_EQ(run("openssl rsa -in " + d + "/pkcs1.pem -pubout -out " + d + "/pub.pem"), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static fs::path* dir_;
};
fs::path* SignatureRSATest::dir_ = nullptr;

TEST_F(SignatureRSATest, SignatureVerifiesWithOpenssl) {
  std::string key = readFile(*dir_ / "pkcs1.pem");
  ASSERT_NE(key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  const std::string data = "driverapi";

  auto sig = SignatureRSA(data, key);
  ASSERT_FALSE(sig.err) << sig.err.Text();
  EXPECT_EQ(sig.value().size(), 128u);  // raw, the modulus' size

  writeFile(*dir_ / "data", data);
  writeFile(*dir_ / "sig", sig.value());
  const std::string d = dir_->string();
  EXPECT_EQ(run("openssl dgst -sha512 -verify " + d + "/pub.pem -signature " + d + "/sig " + d + "/data"), 0);

  // Deterministic: the same text and key give the same bytes, and they match openssl's own signature.
  auto again = SignatureRSA(data, key);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value(), sig.value());
  ASSERT_EQ(run("openssl dgst -sha512 -sign " + d + "/pkcs1.pem -out " + d + "/ref " + d + "/data"), 0);
  EXPECT_EQ(readFile(*dir_ / "ref"), sig.value());

  // Another text gives another signature.
  auto other = SignatureRSA("driverapj", key);
  ASSERT_FALSE(other.err);
  EXPECT_NE(other.value(), sig.value());
}

TEST_F(SignatureRSATest, KeyLabelIsNotExaminedAndTextAroundTheBlockIsSkipped) {
  std::string key = readFile(*dir_ / "pkcs1.pem");
  std::string relabelled = key;
  for (auto [from, to] :
       {std::pair{"BEGIN RSA PRIVATE KEY", "BEGIN SOMETHING"}, std::pair{"END RSA PRIVATE KEY", "END SOMETHING"}}) {
    relabelled.replace(relabelled.find(from), std::string(from).size(), to);
  }
  auto a = SignatureRSA("x", "leading text\n" + relabelled + "trailing text\n");
  ASSERT_FALSE(a.err) << a.err.Text();
  auto b = SignatureRSA("x", key);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(a.value(), b.value());
}

TEST_F(SignatureRSATest, RefusedKeys) {
  std::string pkcs8 = readFile(*dir_ / "pkcs8.pem");
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  std::string pub = readFile(*dir_ / "pub.pem");
  struct Case {
    const char* name;
    std::string key;
    std::string want;
  };
  std::vector<Case> cases = {
      {"pkcs8", pkcs8, "rsa: private key is PKCS#8, a PKCS#1 RSA private key is required"},
      {"public key", pub, "rsa: private key is not a PKCS#1 RSA private key"},
      {"garbage in a block", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "rsa: private key is not a PKCS#1 RSA private key"},
      {"not pem", "MIICXAIBAAKBgQC", "rsa: private key is not PEM encoded"},
      {"empty", "", "rsa: private key is not PEM encoded"},
  };
  for (const auto& c : cases) {
    auto r = SignatureRSA("data", c.key);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.Text(), c.want) << c.name;
    EXPECT_TRUE(r.unchecked_value().empty()) << c.name;
  }
}

}  // namespace
}  // namespace dms::rsa

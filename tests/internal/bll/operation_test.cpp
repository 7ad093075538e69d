// The operation backend client against fake-backend: signatures, the success range, the error-body ladder and
// the transport failures, per call.
#include "internal/bll/operation.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/bll/operation_detail.h"
#include "tests/support/child.h"

namespace dms::bll {
namespace {

using dms::testing::Child;
using dms::testing::ReadFile;
using dms::testing::TestDir;
using dms::testing::WaitFor;

const std::string kFixtures = DMS_FIXTURES_DIR;

// A result of 0 means the error carries no Response, so it does not prove success. Where a plain
// error is expected, the tests check the error itself and that AsResponse gives null.
int64_t Code(const Error& err) {
  auto* r = errors::AsResponse(err);
  return r ? r->Code : 0;
}
std::string Message(const Error& err) {
  auto* r = errors::AsResponse(err);
  return r ? r->Message : "";
}

// Parses one JSON value per line, in file order. A file that cannot be opened fails the first
// getline and gives an empty vector.
std::vector<json::Value> LogLines(const std::string& path) {
  std::vector<json::Value> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(json::Value::parse(line));
  return out;
}

// fake-backend on a free port, checking signatures with the test key and the client's fixed text.
class Backend {
 public:
  // Starts the child with its request log and output in `dir`, then blocks until the port is
  // known. Two backends need separate directories, because the file names inside are fixed.
  Backend(const std::string& dir, const std::string& script) : log_(dir + "/requests.jsonl") {
    proc_ = std::make_unique<Child>(
        std::vector<std::string>{FAKE_BACKEND_BINARY, "--public-key", kFixtures + "/keys/backend_test_public.pem",
                                 "--plain-text", kOperationPlainText, "--script", script, "--log", log_},
        dir + "/backend.out");
    // The second condition ends the wait when the child exits before it listens, for example on a
    // bad script.
    WaitFor([&] { return proc_->Output().find("listening on") != std::string::npos || !proc_->Running(); });
    const std::string out = proc_->Output();
    if (auto colon = out.rfind(':'); out.find("listening on") != std::string::npos && colon != std::string::npos) {
      port_ = std::stoi(out.substr(colon + 1));
    }
  }
  int Port() const { return port_; }
  // Reads the log anew on each call, so the result holds what the backend has written up to now,
  // in that order.
  std::vector<json::Value> Requests() const { return LogLines(log_); }

 private:
  std::string log_;
  std::unique_ptr<Child> proc_;
  // Stays 0 when the child did not report an address; the tests assert on this before they build a
  // client.
  int port_ = 0;
};

// Schema is left unset, so the client falls back to http. An empty `key` leaves PrivateKey empty,
// which is how the tests reach the signing errors.
internal::config::Operation Settings(int port, const std::string& key = "backend_test_private.pem") {
  internal::config::Operation cfg;
  cfg.Host = "127.0.0.1:" + std::to_string(port);
  if (!key.empty()) cfg.PrivateKey = ReadFile(kFixtures + "/keys/" + key);
  return cfg;
}

// The client takes a function that yields settings, not the settings themselves. The lambda
// captures a copy, so a temporary passed as `cfg` may end before the first call.
Operation ClientFor(const internal::config::Operation& cfg) {
  return Operation([cfg] { return cfg; });
}

// A loopback port with nothing listening.
int ClosedPort() {
  // Binds to port 0 so that the kernel picks a free port, reads the number back, then closes the
  // socket. It never listens, so connecting to that port afterwards is refused unless another
  // process takes it in between.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zero initialisation matters: sin_port stays 0, which asks bind for any free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the buffer size and overwrites it with the address length, so it
  // must be set beforehand.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes back in network byte order; without the conversion a little-endian host would
  // use the wrong number.
  return ntohs(addr.sin_port);
}

TEST(OperationTest, AddressDefaults) {
  // With neither Schema nor Host set, both parts come from defaults; the second half shows that
  // set values replace them.
  EXPECT_EQ(detail::OperationBaseURL({}), "http://127.0.0.1:10088");
  internal::config::Operation cfg;
  cfg.Schema = "https";
  cfg.Host = "backend.example:8443";
  EXPECT_EQ(detail::OperationBaseURL(cfg), "https://backend.example:8443");
}

// The order of the five calls is part of the test, since the log is checked by position: 0 query,
// 1 install, 2 install info, 3 service list, 4 removal.
TEST(OperationTest, SuccessfulCallsAreSignedAndDecoded) {
  Backend b(TestDir("op-ok"), kFixtures + "/backend/ok.json");
  ASSERT_NE(b.Port(), 0);
  Operation op = ClientFor(Settings(b.Port()));
  const Context ctx;

  // The space and "&" test the escaping of the query. Sent raw, "&x" would begin a new parameter
  // and the backend would see a shorter projectId.
  auto list = op.Query(ctx, "p 1&x");
  ASSERT_FALSE(list.err) << list.err.Text();
  EXPECT_EQ(list.value().first, 2);
  ASSERT_EQ(list.value().second.size(), 2u);
  EXPECT_EQ(list.value().second[0].DriverId, "modbus-tcp");
  EXPECT_EQ(list.value().second[0].LocalVersion, "v1.1.0");

  entity::DriverInstallParam param{"modbus-tcp", "proj1", "http://packages.example/m.tar.gz", "inst1"};
  auto id = op.Install(ctx, param);
  ASSERT_FALSE(id.err) << id.err.Text();
  EXPECT_EQ(id.value(), "install-42");

  // The id asked for holds "/" and a space to test path escaping. The answer still carries
  // "install-42" because it comes from the script, not from the request.
  auto info = op.GetInstallInfo(ctx, "install/42 x");
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.value().ID, "install-42");
  // Run is optional, so the test must stop here when it is unset, before the next line
  // dereferences it.
  ASSERT_TRUE(info.value().Run);
  EXPECT_EQ(info.value().Run->OutInfo, "starting");

  auto services = op.ServiceList(ctx);
  ASSERT_FALSE(services.err) << services.err.Text();
  EXPECT_EQ(services.value().RunEnv, "docker");
  EXPECT_EQ(services.value().Services.size(), 2u);

  EXPECT_FALSE(op.RemoveContainer(ctx, "proj1-inst1-modbus-tcp"));

  auto requests = b.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_TRUE(r["signatureValid"].get<bool>()) << r.dump();
    EXPECT_EQ(r["query"]["plainText"], kOperationPlainText);
    // An RSA signature is as long as the key's modulus, so 128 bytes fit a 1024-bit key. Changing
    // the test key's size changes this number.
    EXPECT_EQ(r["signatureBytes"], 128);
  }
  // The backend logs the decoded value, so getting the original text back proves that the escaping
  // was right.
  EXPECT_EQ(requests[0]["query"]["projectId"], "p 1&x");
  // The log holds the body as a string. Parsing it first makes the comparison independent of key
  // order and spacing.
  const json::Value body = json::Value::parse(requests[1]["body"].get<std::string>());
  EXPECT_EQ(body,
            json::Value::parse(R"({"id":"modbus-tcp","projectId":"proj1","url":"http://packages.example/m.tar.gz",)"
                               R"("instanceId":"inst1"})"));
  EXPECT_EQ(requests[1]["contentType"], "application/json");
  // The install id is one path segment.
  EXPECT_EQ(requests[2]["target"].get<std::string>().rfind("/api/backend/installInfo/install%2F42%20x?", 0), 0u);
  EXPECT_EQ(requests[4]["method"], "DELETE");
  EXPECT_EQ(requests[4]["path"], "/api/backend/driver/proj1-inst1-modbus-tcp");
}

// A backend call never ends with its caller: a REST request that timed out or left must not stop a container's
// removal halfway (its row is gone already). Only the client's own 60 seconds bound it.
TEST(OperationTest, TheCallersEndDoesNotEndACall) {
  Backend b(TestDir("op-gone"), kFixtures + "/backend/ok.json");
  ASSERT_NE(b.Port(), 0);
  Operation op = ClientFor(Settings(b.Port()));
  // The context is cancelled before the first call, so a client that passed it on to the transport
  // would fail at once in all five calls below.
  auto [gone, cancel] = Context::WithCancel(Context());
  cancel();
  auto list = op.Query(gone, "p1");
  EXPECT_FALSE(list.err) << list.err.Text();
  auto install = op.Install(gone, {"modbus-tcp", "proj1", "http://packages.example/m.tar.gz", "inst1"});
  EXPECT_FALSE(install.err) << install.err.Text();
  auto info = op.GetInstallInfo(gone, "install-42");
  EXPECT_FALSE(info.err) << info.err.Text();
  auto services = op.ServiceList(gone);
  ASSERT_FALSE(services.err) << services.err.Text();
  EXPECT_EQ(services.value().RunEnv, "docker");
  Error removed = op.RemoveContainer(gone, "proj1-inst1-modbus-tcp");
  EXPECT_FALSE(removed) << removed.Text();
  // Five logged requests show that the calls really reached the backend and were not answered
  // early with empty successes.
  EXPECT_EQ(b.Requests().size(), 5u);
}

// An answer with nothing in it must decode to zero values without an error: count 0, no items, an
// empty id. It must not be taken for malformed JSON.
TEST(OperationTest, NoContentIsAnEmptySuccess) {
  Backend b(TestDir("op-empty"), kFixtures + "/backend/empty.json");
  ASSERT_NE(b.Port(), 0);
  Operation op = ClientFor(Settings(b.Port()));
  auto list = op.Query(Context(), "p1");
  ASSERT_FALSE(list.err) << list.err.Text();
  EXPECT_EQ(list.value().first, 0);
  EXPECT_TRUE(list.value().second.empty());
  auto info = op.GetInstallInfo(Context(), "i1");
  ASSERT_FALSE(info.err);
  EXPECT_EQ(info.value().ID, "");
  EXPECT_FALSE(op.RemoveContainer(Context(), "a-b-c"));
}

// Codes depend on the call as well as on the failure. An answer whose own code and text are usable
// keeps both, an unusable body falls back to a code of the call, and an undecodable success counts
// as a transport failure.
TEST(OperationTest, ErrorAnswers) {
  const std::string dir = TestDir("op-errors");
  Backend b(dir, kFixtures + "/backend/errors.json");
  ASSERT_NE(b.Port(), 0);
  Operation op = ClientFor(Settings(b.Port()));
  const Context ctx;

  auto list = op.Query(ctx, "p1");
  EXPECT_EQ(Code(list.err), 130010047);
  EXPECT_EQ(Message(list.err), "项目不存在");
  EXPECT_EQ(errors::AsResponse(list.err)->StatusCode, 400);

  // 205 is no success; the backend's text is kept as it is, "%" included.
  auto id = op.Install(ctx, {"d", "p", "", "i"});
  EXPECT_EQ(Code(id.err), 130010047);
  EXPECT_EQ(Message(id.err), "安装失败 100%");

  EXPECT_EQ(Code(op.GetInstallInfo(ctx, "x").err), 130010046);  // empty body on 500
  EXPECT_EQ(Code(op.ServiceList(ctx).err), 130030022);          // HTML on 502

  // A malformed JSON body on success is a transport failure.
  const std::string bad = dir + "/bad.json";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the second backend starts and reads it.
  std::ofstream(bad) << R"({"routes":[{"path":"/api/backend/driver","status":200,"rawBody":"{bad"},)"
                     << R"({"path":"/api/backend/service","status":200,"rawBody":"{bad"}]})";
  Backend b2(TestDir("op-bad"), bad);
  ASSERT_NE(b2.Port(), 0);
  Operation op2 = ClientFor(Settings(b2.Port()));
  // The same code as for a refused connection in the next test: the caller cannot tell the two
  // apart by code.
  EXPECT_EQ(Code(op2.Query(ctx, "p1").err), 130010048);
  // ServiceList hands a transport failure through without wrapping it. Code() would give 0 here,
  // so the error is asserted first and then the absence of a Response.
  auto services = op2.ServiceList(ctx);
  ASSERT_TRUE(services.err);
  EXPECT_EQ(errors::AsResponse(services.err), nullptr) << "the client's own error, unchanged";
}

// Walks the order of checks inside a call: Install's instance check, then signing, then the
// connection. With neither a key nor a listener, the code returned shows which step came first.
TEST(OperationTest, FailuresBeforeAndWithoutTheBackend) {
  const Context ctx;
  Operation nobody = ClientFor(Settings(ClosedPort()));
  EXPECT_EQ(Code(nobody.Query(ctx, "p1").err), 130010048);
  EXPECT_EQ(Code(nobody.GetInstallInfo(ctx, "i").err), 130010048);
  auto services = nobody.ServiceList(ctx);
  ASSERT_TRUE(services.err);
  EXPECT_EQ(errors::AsResponse(services.err), nullptr);

  // Signing comes first, so a missing key is reported even with no backend.
  Operation keyless = ClientFor(Settings(ClosedPort(), ""));
  // A signing failure has its own code for each of these calls, while the text checked below is
  // the same for all three.
  EXPECT_EQ(Code(keyless.Query(ctx, "p1").err), 130010045);
  EXPECT_EQ(Code(keyless.ServiceList(ctx).err), 130030021);
  EXPECT_EQ(Code(keyless.RemoveContainer(ctx, "a")), 130030024);
  // The answer names the setting to fix.
  const std::string noPem = "Operation.PrivateKey: rsa: private key is not PEM encoded";
  // Text() gives the cause behind the code.
  EXPECT_EQ(keyless.Query(ctx, "p1").err.Text(), noPem);
  EXPECT_EQ(keyless.ServiceList(ctx).err.Text(), noPem);
  EXPECT_EQ(keyless.RemoveContainer(ctx, "a").Text(), noPem);

  // The install check comes before signing.
  auto id = keyless.Install(ctx, {"d", "p", "u", ""});
  EXPECT_EQ(Code(id.err), 130010049);
  EXPECT_EQ(Message(id.err), "实例id为空");
}

// Backend and key both work here, so the empty log can only come from the client refusing the call
// itself.
TEST(OperationTest, InstallWithoutInstanceSendsNothing) {
  Backend b(TestDir("op-noinst"), kFixtures + "/backend/ok.json");
  ASSERT_NE(b.Port(), 0);
  Operation op = ClientFor(Settings(b.Port()));
  EXPECT_EQ(Code(op.Install(Context(), {"d", "p", "u", ""}).err), 130010049);
  EXPECT_TRUE(b.Requests().empty());
}

}  // namespace
}  // namespace dms::bll

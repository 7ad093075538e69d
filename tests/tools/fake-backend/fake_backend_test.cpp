// fake-backend as a process: signature checks with the test key pair, scripted answers per path, the request log.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/util/rsa/rsa.h"
#include "tests/support/child.h"

namespace dms::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using nlohmann::ordered_json;

// Starts the fake-backend process with the test public key and checks over HTTP which signatures
// it accepts, what it answers on a path and what it logs. Sign and SignedQuery build the query,
// Backend launches the process and takes the port from its output, Send makes the request and
// LogLines reads the request log back. A test has to check Port() before it sends, since a process
// that did not start leaves it at 0.
const std::string kFixtures = DMS_FIXTURES_DIR;
// Must stay below kFixtures: globals of one source file are initialised in the order of their
// definitions, and this one reads the other.
const std::string kPublicKey = kFixtures + "/keys/backend_test_public.pem";
// Any 9-character text will do; under the test key this one's signature holds a blank and a "+" byte, so the
// form encoding of the query ("+" for a blank, %2B for a plus) is put to the test.
constexpr const char* kText = "driverop3";

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Makes one blocking request on a connection of its own. The connect, write and read calls take no
// error_code, so a failure throws and ends the test. An empty body also leaves out the content
// type.
Reply Send(uint16_t port, http::verb method, const std::string& target, const std::string& body = "") {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));  // only against hangs
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Works out Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  // The reply is complete by now. A peer that has already closed can make the shutdown fail, and
  // the error_code keeps that from throwing the reply away.
  beast::error_code ec;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
}

// Form-value encoding, as an HTTP client writes query values: blanks as "+", all but unreserved bytes as %XX.
std::string FormEncode(std::string_view s, bool every_byte = false) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Unsigned on purpose: signatures hold bytes above 127, which as signed chars would be outside
  // the range isalnum accepts and would turn c >> 4 into a negative index.
  for (unsigned char c : s) {
    if (!every_byte && (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')) {
      out.push_back(static_cast<char>(c));
    } else if (!every_byte && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: a plus is 0x2B, which gives d[2] and d[11], so "%2B". A bare plus would
      // be decoded as a blank.
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
    }
  }
  return out;
}

// Returns the signature as raw bytes of any value, so it has to go through FormEncode before it
// can stand in a URL.
std::string Sign(const std::string& key_file, const std::string& text) {
  auto sig = rsa::SignatureRSA(text, ReadFile(kFixtures + "/keys/" + key_file));
  EXPECT_FALSE(sig.err) << sig.err.Text();
  return sig.value();
}

// The every_byte switch reaches only the signature; the text is encoded the usual way in both
// forms.
std::string SignedQuery(const std::string& text, const std::string& signature, bool every_byte = false) {
  return "plainText=" + FormEncode(text) + "&signature=" + FormEncode(signature, every_byte);
}

// A file that cannot be opened gives an empty list, which the callers' size checks catch. A line
// that is not complete JSON throws.
std::vector<ordered_json> LogLines(const std::string& path) {
  std::vector<ordered_json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) out.push_back(ordered_json::parse(line));
  return out;
}

class Backend {
 public:
  Backend(const std::string& dir, std::vector<std::string> extra) : log_(dir + "/requests.jsonl") {
    std::vector<std::string> argv{FAKE_BACKEND_BINARY, "--public-key", kPublicKey, "--log", log_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Child>(argv, dir + "/backend.out");
    // The second condition ends the wait as soon as the process exits, so a refused start is
    // reported at once with its output.
    WaitFor([&] { return proc_->Output().find("listening on") != std::string::npos || !proc_->Running(); });
    const std::string out = proc_->Output();
    const auto colon = out.rfind(':');
    if (out.find("listening on") != std::string::npos && colon != std::string::npos) {
      // The port is the number after the last colon: output ending in ":40123" and a newline gives
      // 40123, as stoi stops at the first character that is not a digit.
      port_ = static_cast<uint16_t>(std::stoi(out.substr(colon + 1)));
    }
  }
  uint16_t Port() const { return port_; }
  const std::string& LogPath() const { return log_; }
  Child& Process() { return *proc_; }

 private:
  std::string log_;
  std::unique_ptr<Child> proc_;
  uint16_t port_ = 0;
};

TEST(FakeBackendTest, AcceptsOnlyRequestsSignedWithTheTestKey) {
  const std::string dir = TestDir("fake-backend-sig");
  Backend b(dir, {"--script", kFixtures + "/backend/ok.json"});
  ASSERT_NE(b.Port(), 0) << b.Process().Output();
  const std::string good = Sign("backend_test_private.pem", kText);
  // A 1024-bit RSA key gives signatures of 128 bytes. The two checks after this one make sure the
  // signature still holds both a blank and a plus; with another key or text the encoding rows
  // could pass without testing anything.
  ASSERT_EQ(good.size(), 128u);
  ASSERT_NE(good.find(' '), std::string::npos);
  ASSERT_NE(good.find('+'), std::string::npos);
  struct Case {
    const char* name;
    std::string query;
    int status;
  };
  const std::vector<Case> cases = {
      {"signed, form-encoded", SignedQuery(kText, good), 200},
      {"signed, every byte escaped", SignedQuery(kText, good, true), 200},
      {"another key", SignedQuery(kText, Sign("other_test_private.pem", kText)), 401},
      {"signature of another text", SignedQuery("otherText", good), 401},
      {"cut signature", SignedQuery(kText, good.substr(0, 127)), 401},
      {"no signature", "plainText=" + std::string(kText), 401},
      {"nothing", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send(b.Port(), http::verb::get, "/api/backend/driver?projectId=p1&" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    const auto body = ordered_json::parse(r.body);
    if (c.status == 200) {
      ASSERT_TRUE(body.is_array());
      EXPECT_EQ(body.size(), 2u);
      EXPECT_EQ(body[0]["driverId"], "modbus-tcp");
    } else {
      EXPECT_EQ(body["error"]["code"], 401);
    }
  }
  // Refused requests are logged too. Send waits for a reply before the next request goes out, so
  // line i belongs to case i, and the line has to be in the file by the time the reply is read.
  const auto lines = LogLines(b.LogPath());
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i]["signatureValid"], cases[i].status == 200) << cases[i].name;
    EXPECT_EQ(lines[i]["status"], cases[i].status);
    EXPECT_EQ(lines[i]["query"]["projectId"], "p1");
  }
  // The log holds the length of the decoded signature in place of the signature itself. 128 shows
  // that the escapes were turned back into the raw bytes.
  EXPECT_EQ(lines[0]["signatureBytes"], 128);
  EXPECT_FALSE(lines[0].contains("signature"));
  EXPECT_EQ(b.Process().Stop(), 0);
}

TEST(FakeBackendTest, AFixedPlainTextMustBeTheSignedOne) {
  const std::string dir = TestDir("fake-backend-plain");
  Backend b(dir, {"--plain-text", kText});
  ASSERT_NE(b.Port(), 0) << b.Process().Output();
  // This text carries a valid signature of its own, so the 401 can only come from the comparison
  // with --plain-text.
  const std::string other = "otherText";
  EXPECT_EQ(Send(b.Port(), http::verb::get,
                 "/api/backend/service?" + SignedQuery(other, Sign("backend_test_private.pem", other)))
                .status,
            401);
  Reply ok = Send(b.Port(), http::verb::get,
                  "/api/backend/service?" + SignedQuery(kText, Sign("backend_test_private.pem", kText)));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ordered_json::parse(ok.body)["runEnv"], "docker");
}

TEST(FakeBackendTest, AnswersEachPathAsScripted) {
  const std::string q = "?" + SignedQuery(kText, Sign("backend_test_private.pem", kText));
  struct Case {
    const char* script;  // fixture, or "" for the built-in answers
    http::verb method;
    std::string path;
    int status;
    std::string content_type;
    std::string body;  // JSON compared as JSON when the content type is JSON
  };
  // The order of the rows with an empty script name matters, because the log check at the end goes
  // by position. The install-42 row takes its expected body from routes[2] of ok.json, so moving
  // routes in that fixture changes what is expected here.
  const std::vector<Case> cases = {
      {"errors.json", http::verb::get, "/api/backend/driver", 404, "application/json",
       R"({"error":{"code":1001,"message":"项目不存在"}})"},
      {"errors.json", http::verb::post, "/api/backend/driver/install", 205, "application/json",
       R"({"error":{"code":1002,"message":"安装失败 100%"}})"},
      {"errors.json", http::verb::get, "/api/backend/installInfo/i-1", 500, "text/plain", ""},
      {"errors.json", http::verb::get, "/api/backend/service", 502, "text/html", "<html>bad gateway</html>"},
      {"errors.json", http::verb::delete_, "/api/backend/driver/p-i-modbus", 200, "application/json+raw",
       "{\"broken\": "},
      {"empty.json", http::verb::get, "/api/backend/driver", 204, "application/json", ""},
      {"empty.json", http::verb::get, "/api/backend/installInfo/i-1", 204, "application/json", ""},
      {"ok.json", http::verb::post, "/api/backend/driver/install", 200, "application/json", R"({"id":"install-42"})"},
      {"ok.json", http::verb::get, "/api/backend/installInfo/install-42", 200, "application/json",
       ordered_json::parse(ReadFile(kFixtures + "/backend/ok.json"))["routes"][2]["body"].dump()},
      {"", http::verb::post, "/api/backend/driver/install", 200, "application/json", R"({"id":"install-1"})"},
      {"", http::verb::get, "/api/backend/installInfo/abc%20d", 200, "application/json", R"({"id":"abc d"})"},
      {"", http::verb::get, "/api/backend/nothing", 404, "application/json",
       R"({"error":{"code":404,"message":"no such path"}})"},
  };
  std::map<std::string, std::unique_ptr<Backend>> backends;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.path);
    // Yields a null pointer the first time a script is named, which starts its backend; later rows
    // with the same script share the process and its log.
    auto& b = backends[c.script];
    if (!b) {
      std::vector<std::string> extra;
      if (*c.script) extra = {"--script", kFixtures + "/backend/" + c.script};
      b = std::make_unique<Backend>(TestDir(std::string("fake-backend-") + c.script), extra);
      ASSERT_NE(b->Port(), 0) << b->Process().Output();
    }
    Reply r = Send(b->Port(), c.method, c.path + q, c.method == http::verb::post ? R"({"instanceId":"i1"})" : "");
    EXPECT_EQ(r.status, c.status);
    // The "+raw" ending exists only in this table. It stands for a reply served as
    // application/json whose body is cut off, so it is compared as text, where parsing would
    // throw.
    const std::string want_type = c.content_type == "application/json+raw" ? "application/json" : c.content_type;
    EXPECT_EQ(r.content_type, want_type);
    // An empty expected body means that the body is not looked at, as in the 500 and 204 rows.
    if (c.body.empty()) continue;
    if (c.content_type == "application/json") {
      EXPECT_EQ(ordered_json::parse(r.body), ordered_json::parse(c.body));
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The request bodies and decoded paths are in the log.
  const auto lines = LogLines(backends[""]->LogPath());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["method"], "POST");
  // The body is logged as a string holding the text that was sent, not as nested JSON.
  EXPECT_EQ(lines[0]["body"], R"({"instanceId":"i1"})");
  EXPECT_EQ(lines[0]["contentType"], "application/json");
  EXPECT_EQ(lines[1]["path"], "/api/backend/installInfo/abc d");
  for (auto& [name, b] : backends) EXPECT_EQ(b->Process().Stop(), 0) << name;
}

TEST(FakeBackendTest, DelayedAnswerStillArrives) {
  const std::string dir = TestDir("fake-backend-delay");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the process opens it.
  std::ofstream(dir + "/script.json")
      << R"({"routes":[{"method":"GET","path":"/api/backend/service","delayMs":300,"body":{"runEnv":"windows","services":[]}}]})";
  Backend b(dir, {"--script", dir + "/script.json"});
  ASSERT_NE(b.Port(), 0) << b.Process().Output();
  Reply r = Send(b.Port(), http::verb::get,
                 "/api/backend/service?" + SignedQuery(kText, Sign("backend_test_private.pem", kText)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ordered_json::parse(r.body)["runEnv"], "windows");
}

TEST(FakeBackendTest, RefusesToStartWithoutAPublicKeyOrWithABadScript) {
  const std::string dir = TestDir("fake-backend-bad");
  std::ofstream(dir + "/bad.json") << R"({"routes":[{"status":200}]})";
  struct Case {
    std::vector<std::string> argv;
  };
  // A key file that does not exist, a file that exists but holds no PEM key, and a script whose
  // route has neither method nor path. Each has to end the process with exit code 2.
  const std::vector<Case> cases = {
      {{FAKE_BACKEND_BINARY, "--public-key", dir + "/missing.pem"}},
      {{FAKE_BACKEND_BINARY, "--public-key", kFixtures + "/backend/ok.json"}},
      {{FAKE_BACKEND_BINARY, "--public-key", kPublicKey, "--script", dir + "/bad.json"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Child p(cases[i].argv, dir + "/out" + std::to_string(i));
    EXPECT_EQ(p.Wait(), 2) << p.Output();
  }
}

}  // namespace
}  // namespace dms::testing

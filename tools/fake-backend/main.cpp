// fake-backend: a stand-in for the operation backend over HTTP.
//
//   fake-backend --public-key FILE [--plain-text TEXT] [--script FILE] [--log FILE] [--host H] [--port P]
//
// Every request must carry the query parameters plainText and signature: the RSA (PKCS#1 v1.5, SHA-512)
// signature of plainText, checked against the public key (PKCS#1 or SubjectPublicKeyInfo PEM). With
// --plain-text the signed text must also be that one. A request that fails the check answers 401 with an error
// document. Otherwise the first script route that matches the method and path answers:
//
//   {"routes": [{"method": "GET", "path": "/api/backend/installInfo/*", "status": 200,
//                "contentType": "application/json", "body": <any JSON>, "delayMs": 0}, ...]}
//
// "rawBody" (a text) is sent verbatim instead of "body"; a path ending in "/*" matches any rest. Without a
// matching route the five backend calls get small success answers and any other path 404. Each request is
// logged as one JSON line (without the signature itself) (--log, default standard output). Prints "listening on
// HOST:PORT" once it serves; stops at SIGINT/SIGTERM.
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/httpx/server.h"
#include "service/json/json.h"

namespace dms::tools::fakebackend {
namespace {

using json::Value;

std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string readFile(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Route {
  std::string method;  // empty: any
  std::string path;    // a trailing "/*" matches any rest
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};

  bool Matches(const std::string& m, const std::string& p) const {
    if (!method.empty() && method != m) return false;
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/*") == 0) {
      const std::string prefix = path.substr(0, path.size() - 1);
      return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
    }
    return path == p;
  }
};

Result<std::vector<Route>> loadScript(const std::string& path) {
  bool ok = false;
  const std::string text = readFile(path, &ok);
  if (!ok) return errors::New("cannot read script " + path);
  Value j = Value::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("routes") || !j["routes"].is_array()) {
    return errors::New("a script is a JSON object with a list \"routes\"");
  }
  std::vector<Route> out;
  for (const auto& r : j["routes"]) {
    if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) {
      return errors::New("every route needs a \"path\": " + dump(r));
    }
    Route route;
    route.path = r["path"].get<std::string>();
    if (r.contains("method")) route.method = r.value("method", "");
    if (r.contains("status")) {
      if (!r["status"].is_number_integer()) return errors::New("\"status\" must be an integer: " + dump(r));
      route.status = r["status"].get<int>();
    }
    if (r.contains("contentType")) route.content_type = r.value("contentType", "");
    if (r.contains("rawBody")) {
      route.body = r.value("rawBody", "");
    } else if (r.contains("body")) {
      route.body = dump(r["body"]);
    }
    if (r.contains("delayMs")) route.delay = std::chrono::milliseconds(r.value("delayMs", 0));
    out.push_back(std::move(route));
  }
  return out;
}

// The answer to a backend call that no route names.
std::optional<Route> builtin(const std::string& method, const std::string& path) {
  auto rest = [&](const std::string& prefix) -> std::optional<std::string> {
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return std::nullopt;
  };
  Route r;
  if (method == "GET" && path == "/api/backend/driver") {
    r.body = "[]";
  } else if (method == "POST" && path == "/api/backend/driver/install") {
    r.body = R"({"id":"install-1"})";
  } else if (auto id = rest("/api/backend/installInfo/"); method == "GET" && id) {
    r.body = dump(Value{{"id", *id}});
  } else if (method == "GET" && path == "/api/backend/service") {
    r.body = R"({"runEnv":"docker","services":[]})";
  } else if (method == "DELETE" && rest("/api/backend/driver/")) {
    r.body = "{}";
  } else {
    return std::nullopt;
  }
  return r;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a form value: "+" is a blank, "%XX" a byte; a malformed escape stays as it is.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The decoded query parameters of a request target, in order.
std::vector<std::pair<std::string, std::string>> queryOf(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    const size_t eq = kv.find('=');
    out.emplace_back(formDecode(kv.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : formDecode(kv.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};

class Verifier {
 public:
  static Result<std::unique_ptr<Verifier>> FromPem(const std::string& pem) {
    EVP_PKEY* pkey = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, PkeyFree> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!dctx) return errors::New("cannot set up the key decoder");
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t len = pem.size();
    if (OSSL_DECODER_from_data(dctx.get(), &data, &len) != 1 || pkey == nullptr) {
      ERR_clear_error();
      return errors::New("the public key file holds no RSA public key");
    }
    return std::unique_ptr<Verifier>(new Verifier(pkey));
  }

  // Whether `signature` is the RSASSA-PKCS1-v1_5 SHA-512 signature of `text`.
  bool Verify(std::string_view text, std::string_view signature) const {
    std::unique_ptr<EVP_MD_CTX, PkeyFree> md(EVP_MD_CTX_new());
    bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha512(), nullptr, key_.get()) == 1 &&
              EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    ERR_clear_error();
    return ok;
  }

 private:
  explicit Verifier(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

class Log {
 public:
  explicit Log(const std::string& path) {
    if (!path.empty()) file_.open(path, std::ios::binary | std::ios::app);
  }
  bool Ok() const { return !file_.is_open() || file_.good(); }
  void Write(const Value& line) {
    const std::string text = dump(line);
    std::lock_guard<std::mutex> l(mu_);
    if (file_.is_open()) {
      file_ << text << '\n';
      file_.flush();
    } else {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    }
  }

 private:
  std::mutex mu_;
  std::ofstream file_;  // guarded by mu_; closed: standard output
};

struct Backend {
  std::unique_ptr<Verifier> verifier;
  std::optional<std::string> plain_text;
  std::vector<Route> routes;
  std::unique_ptr<Log> log;

  void Serve(httpx::Ctx& c) {
    // The head pass comes before the body is read; this stand-in answers only once it has the whole request.
    if (c.BodyPending()) return;
    const std::string method = c.Method();
    const std::string target(c.Req().target());
    const std::string path = c.Path();
    Value line = Value::object();
    line["method"] = method;
    line["path"] = path;
    line["target"] = target;
    Value query = Value::object();
    std::optional<std::string> text, signature;
    for (const auto& [k, v] : queryOf(target)) {
      if (k == "plainText" && !text) text = v;
      if (k == "signature" && !signature) signature = v;
      if (k != "signature") query[k] = v;
    }
    line["query"] = query;
    // The signature is the same on every request under one key, so it works like a password: only its size is logged.
    if (signature) line["signatureBytes"] = signature->size();
    line["contentType"] = c.Header("Content-Type");
    line["body"] = c.Body();

    std::string refusal;
    if (!text || !signature) {
      refusal = "missing plainText or signature";
    } else if (plain_text && *text != *plain_text) {
      refusal = "unexpected plainText";
    } else if (!verifier->Verify(*text, *signature)) {
      refusal = "invalid signature";
    }
    line["signatureValid"] = refusal.empty();

    Route answer;
    if (!refusal.empty()) {
      answer.status = 401;
      answer.body = dump(Value{{"error", {{"code", 401}, {"message", refusal}}}});
    } else if (const Route* r = match(method, path)) {
      answer = *r;
    } else if (auto b = builtin(method, path)) {
      answer = *b;
    } else {
      answer.status = 404;
      answer.body = dump(Value{{"error", {{"code", 404}, {"message", "no such path"}}}});
    }
    if (answer.delay.count() > 0) {
      // Ends early when the client goes away.
      auto [ctx, cancel] = Context::WithTimeout(c.RequestContext(), answer.delay);
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock<std::mutex> l(mu);
      (void)ctx.Wait(l, cv, [] { return false; });
      cancel();
    }
    // Statuses without a body must go out without one.
    if (answer.status == 204 || answer.status == 304 || answer.status < 200) answer.body.clear();
    line["status"] = answer.status;
    log->Write(line);
    c.Data(answer.status, answer.content_type, answer.body);
  }

  const Route* match(const std::string& method, const std::string& path) const {
    for (const auto& r : routes) {
      if (r.Matches(method, path)) return &r;
    }
    return nullptr;
  }
};

}  // namespace
}  // namespace dms::tools::fakebackend

int main(int argc, char** argv) {
  using namespace dms::tools::fakebackend;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::string key_file, script_file, log_file, host = "127.0.0.1", plain;
  int port = 0;
  CLI::App app{"fake-backend: a stand-in for the operation backend"};
  app.add_option("--public-key", key_file, "PEM file of the RSA public key that checks signatures")->required();
  auto* plain_opt = app.add_option("--plain-text", plain, "the signed text every request must carry");
  app.add_option("--script", script_file, "answers per path, a JSON file");
  app.add_option("--log", log_file, "append one JSON line per request here (default: standard output)");
  app.add_option("--host", host, "listening address");
  app.add_option("--port", port, "listening port; 0: any free one")->check(CLI::Range(0, 65535));
  CLI11_PARSE(app, argc, argv);

  Backend b;
  bool ok = false;
  const std::string pem = readFile(key_file, &ok);
  if (!ok) {
    std::fprintf(stderr, "cannot read %s\n", key_file.c_str());
    return 2;
  }
  auto v = Verifier::FromPem(pem);
  if (v.err) {
    std::fprintf(stderr, "%s\n", v.err.Text().c_str());
    return 2;
  }
  b.verifier = std::move(v.value());
  if (*plain_opt) b.plain_text = plain;
  if (!script_file.empty()) {
    auto routes = loadScript(script_file);
    if (routes.err) {
      std::fprintf(stderr, "%s\n", routes.err.Text().c_str());
      return 2;
    }
    b.routes = std::move(routes.value());
  }
  b.log = std::make_unique<Log>(log_file);
  if (!b.log->Ok()) {
    std::fprintf(stderr, "cannot open %s\n", log_file.c_str());
    return 2;
  }

  dms::httpx::ServerOptions opts;
  opts.host = host;
  opts.port = static_cast<uint16_t>(port);
  opts.io_threads = 2;
  opts.workers = 32;
  dms::httpx::Server server(opts, [&b](dms::httpx::Ctx& c) { b.Serve(c); });
  if (dms::Error err = server.Start()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("listening on %s:%u\n", host.c_str(), static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  auto [ctx, cancel] = dms::Context::WithTimeout(dms::Context::Background(), std::chrono::seconds(2));
  (void)server.Shutdown(ctx);
  cancel();
  return 0;
}

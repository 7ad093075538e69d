/*
 * Builds a CORS handler in two phases. Cors checks and normalises the options once, so a bad
 * origin list fails at set-up, and freezes the outcome in one constant Settings block. Each
 * request then goes through a fixed order of tests: no Origin, same origin, allowed origin,
 * pre-flight. The first two pass the request on without looking at the settings.
 */
#include <algorithm>
#include <cctype>

#include "service/middleware/middleware.h"

namespace dms::middleware {

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    // The separator goes in only once something is written: GET and POST give "GET,POST", and an
    // empty list gives an empty string.
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// "content-type" -> "Content-Type".
std::string canonicalHeader(std::string h) {
  // True at the start and after each '-', so "x-REQUEST-id" becomes "X-Request-Id".
  bool up = true;
  for (char& ch : h) {
    ch = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
            : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    up = ch == '-';
  }
  return h;
}

}  // namespace

Result<httpx::Handler> Cors(const CorsOptions& opts) {
  if (opts.AllowOrigins.empty())
    return Result<httpx::Handler>(errors::Plain("conflict settings: all origins disabled"));
  bool all = false;
  for (const auto& o : opts.AllowOrigins) {
    if (o == "*") {
      all = true;
      // The star skips the format check, but the loop goes on so that the remaining entries are
      // still checked.
      continue;
    }
    if (o.find('*') == std::string::npos && !o.starts_with("http://") && !o.starts_with("https://")) {
      return Result<httpx::Handler>(errors::Plain("bad origin: origins must contain '*' or include http://,https://"));
    }
  }
  std::vector<std::string> methods;
  for (auto m : opts.AllowMethods) {
    // m is a copy, so the caller's options stay unchanged while "get" becomes "GET".
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char ch) { return std::toupper(ch); });
    methods.push_back(m);
  }
  std::vector<std::string> headers;
  for (const auto& h : opts.AllowHeaders) headers.push_back(canonicalHeader(h));
  struct Settings {
    bool all;
    std::vector<std::string> origins;
    std::string methods;
    std::string headers;
    bool credentials;
    int64_t max_age;
  };
  // Held by shared pointer so that it outlives this call; being const, it can be read by
  // concurrent requests without a lock.
  auto s = std::make_shared<const Settings>(
      Settings{all, opts.AllowOrigins, join(methods), join(headers), opts.AllowCredentials, opts.MaxAge});

  return Result<httpx::Handler>(httpx::Inline([s](httpx::Ctx& c) {
    const std::string origin = c.Header("Origin");
    if (origin.empty()) {
      c.Next();  // not a cross-origin request
      return;
    }
    const std::string host = c.Header("Host");
    // Host carries no scheme, so both forms are tried; the comparison is exact, port included.
    if (origin == "http://" + host || origin == "https://" + host) {
      c.Next();  // same origin
      return;
    }
    bool allowed = s->all;
    for (const auto& o : s->origins) {
      if (allowed) break;
      allowed = o == origin;
    }
    if (!allowed) {
      c.AbortWithStatus(403);
      return;
    }
    if (c.Method() == "OPTIONS") {
      c.SetHeader("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      if (s->credentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
      if (!s->methods.empty()) c.SetHeader("Access-Control-Allow-Methods", s->methods);
      if (!s->headers.empty()) c.SetHeader("Access-Control-Allow-Headers", s->headers);
      if (s->max_age > 0) c.SetHeader("Access-Control-Max-Age", std::to_string(s->max_age));
      c.SetHeader("Access-Control-Allow-Origin", s->all ? "*" : origin);
      // The pre-flight ends here, before any token check.
      c.AbortWithStatus(204);
      return;
    }
    // Tells caches that the answer depends on Origin. The headers are set before Next so they are
    // in place when a later handler answers.
    c.SetHeader("Vary", "Origin");
    if (s->credentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
    c.SetHeader("Access-Control-Allow-Origin", s->all ? "*" : origin);
    c.Next();
  }));
}

}  // namespace dms::middleware

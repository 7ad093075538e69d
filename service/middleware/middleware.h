// HTTP middleware of the frame: trace ids, recovery, the no-route answer, localised messages, CORS, gzip and the
// token check. Each returns a handler for an engine chain.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/auth/auth.h"
#include "service/errors/errors.h"
#include "service/httpx/context.h"
#include "service/httpx/httpx.h"
#include "service/i18n/i18n.h"

namespace dms::middleware {

// True: the middleware does nothing for this request and passes it on.
using SkipperFunc = std::function<bool(const httpx::Ctx&)>;

// 429, code 100030004, "请求过于频繁".
extern const Error ErrTooManyRequests;

// Whether any skipper says to skip the request (asked in order, stopping at the first true).
bool SkipHandler(const httpx::Ctx& c, const std::vector<SkipperFunc>& skippers);
// Skips requests whose path does not begin with `prefix` (a plain text comparison).
SkipperFunc SkipOutsidePrefix(std::string prefix);

// Puts the trace id ("X-Request-Id", else a new one) into the request context and the "X-Trace-Id" header.
httpx::Handler TraceMiddleware(std::vector<SkipperFunc> skippers = {});

// Answers a handler that throws with 500 and logs "[panic]: <what>" with the stack of the throw.
httpx::Handler RecoveryMiddleware();

// 404, code 100030003, "未找到请求路由".
httpx::Handler NoRouteHandler();

// Reads the catalogue directory once (one "<tag>.yaml" per language); the handler picks each request's language
// from the query "lang", the header "x-request-locale" or "Accept-Language".
Result<httpx::Handler> I18nLocalize(const std::string& locale_path);

// The canonical tag of the catalogue language that best matches an Accept-Language value; the first language
// when nothing matches or the value cannot be read.
std::string getAcceptLanguage(const std::vector<std::string>& languages, std::string_view accept_language);

// The canonical text of a BCP 47 tag; an error when the text is not a well-formed tag.
using i18n::CanonicalLanguageTag;

struct CorsOptions {
  std::vector<std::string> AllowOrigins;  // "*" allows every origin
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds
};
// Checks the settings ("conflict settings: all origins disabled", "bad origin: ...") and returns the handler.
// A pre-flight (OPTIONS with an Origin) is answered 204 here and goes no further.
Result<httpx::Handler> Cors(const CorsOptions& opts);

struct GzipOptions {
  std::vector<std::string> ExcludedExtentions;  // ".png"
  std::vector<std::string> ExcludedPaths;       // path prefixes
};
// Compresses answers at level 9 for clients that accept gzip, except for excluded paths and extensions,
// upgrades and event streams.
httpx::Handler Gzip(GzipOptions opts);
// gzip-compresses `data` at `level`.
Result<std::string> GzipCompress(std::string_view data, int level = 9);

// Refuses requests without a valid token (401); exchanges a project-management token for a project token of
// `user_id`, visible to later handlers only; refuses a project token of another project. For a request with a
// body the check runs in the head pass (before the body is read) and is not repeated after it.
httpx::Handler TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string user_id,
                               std::vector<SkipperFunc> skippers = {});

}  // namespace dms::middleware

// The unary RPC middlewares of the host: token check, recovery, error conversion and the per-call deadline.
//
// A middleware has the shape of the unary hook (service/grpc/interceptor): it gets the call's context, the decoded
// request and the rest of the chain, and returns the call's answer. Streams pass none of them.
//
//   auto chain = Chain({Timeout(std::chrono::seconds(5)),
//                       TokenMiddleware(auther, "root", {AllowOperationSkipper({"/driver.DriverService/Event"})}),
//                       Recovery()});
//   auto prefetch = TokenPrefetch(auther, {AllowOperationSkipper({"/driver.DriverService/Event"})});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/auth/auth.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/grpc/interceptor/interceptor.h"
#include "service/i18n/i18n.h"

namespace dms::grpcserver::middleware {

using Middleware = UnaryServerInterceptor;

// True means: skip this middleware for this call.
using SkipperFunc = std::function<bool(const Context&)>;

// One middleware running `chain` outermost first; an empty chain calls the handler directly.
Middleware Chain(std::vector<Middleware> chain);

// True when the call's full method name begins with one of `prefixes`; false outside a served call.
SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes);

// Authenticates the caller from the metadata "authorization" (bare token) and "x-request-project". A project
// token must name the call's project; a project-management ("spm") token is exchanged for a project token of
// `userId`, and the handler then sees exactly the two metadata entries "x-request-project" and "authorization".
// Refusals end the call with status UNAUTHENTICATED and the refusal's text as message.
Middleware TokenMiddleware(auth::AutherPtr auther, std::string userId, std::vector<SkipperFunc> skippers);

// Asks the token service about the call's token before the call is queued, without holding a thread (see
// UnaryPrefetch); TokenMiddleware with the same `auther` and `skippers` then uses that answer instead of asking
// again. A token service that cannot ask that way leaves the check to TokenMiddleware.
UnaryPrefetch TokenPrefetch(auth::AutherPtr auther, std::vector<SkipperFunc> skippers);

// Catches an exception thrown by the inner chain or the handler, logs it with the request and a stack, and
// answers INTERNAL "unknown request error".
Middleware Recovery();

// Ends the context `timeout` after the call began; zero or less leaves it as it is.
Middleware Timeout(std::chrono::seconds timeout);

// What a failed call answers in its reply: `status` false and these fields.
struct FailureReply {
  int32_t code = 0;
  std::string info;
  std::string detail;
};
// Builds the reply message of a failed call.
using FailureReplyBuilder = std::function<std::unique_ptr<google::protobuf::Message>(const FailureReply&)>;

// Registers, once at start-up, the reply UnaryError gives for the methods declared with `reply_type` (a message's
// full name, "driver.Response"); an empty `reply_type` registers the reply of every method whose reply type has
// none of its own. The side that serves the methods registers them; a later registration replaces an earlier.
void RegisterFailureReply(std::string reply_type, FailureReplyBuilder build);

// Turns a handler's error into an ordinary reply with a message localised by the error's code in the language of
// the metadata "lang" (default "zh"), from the catalogue directory `localePath` (see i18n::Catalogues). The reply
// is built by the builder registered for the method's reply type; a method without one ends with the handler's
// error as its status. Fails when the catalogues cannot be loaded.
Result<Middleware> UnaryError(const std::string& localePath);

// The canonical form of a language tag ("zh", "en-US", "zh-Hans-CN"); an error for text that is no tag.
using i18n::CanonicalLanguageTag;

}  // namespace dms::grpcserver::middleware

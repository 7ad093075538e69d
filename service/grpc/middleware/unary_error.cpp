/*
 * Turns the error of a failed unary call into an ordinary reply message with a code, a localised
 * text and a detail. Builders are registered per reply type; the middleware finds the method's
 * reply type from its descriptor, picks a builder and fills it from the error, the caller's
 * language and the catalogues. Calls that finish at once and calls that finish later go through
 * the same conversion. When no builder fits, the error passes on unchanged.
 */
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "service/grpc/middleware/middleware.h"
#include "service/logger/logger.h"

namespace dms::grpcserver::middleware {

namespace {

// Reply builders by reply type; written at start-up, read by failed calls.
struct FailureReplies {
  std::shared_mutex mu;
  std::map<std::string, FailureReplyBuilder, std::less<>> by_type;
};

FailureReplies& failureReplies() {
  static FailureReplies* r = new FailureReplies();  // never destroyed: calls may fail while the process exits
  return *r;
}

// The full name of the reply type the method was declared with; empty for a method the process does not know.
std::string replyType(std::string_view full_method) {
  // The path is reshaped into a descriptor name: "/pkg.Driver/Get" becomes "pkg.Driver.Get".
  std::string name(full_method);
  if (name.starts_with("/")) name.erase(0, 1);
  std::replace(name.begin(), name.end(), '/', '.');
  const auto* m = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  return m == nullptr ? std::string() : m->output_type()->full_name();
}

FailureReplyBuilder builderFor(std::string_view full_method) {
  const std::string type = replyType(full_method);
  FailureReplies& r = failureReplies();
  std::shared_lock l(r.mu);
  auto it = type.empty() ? r.by_type.end() : r.by_type.find(type);
  // An unknown method, or a type without its own builder, falls back to the builder registered
  // under the empty name.
  if (it == r.by_type.end()) it = r.by_type.find(std::string_view());
  return it == r.by_type.end() ? FailureReplyBuilder() : it->second;
}

std::string callLanguage(const Context& ctx) {
  if (const Metadata* md = ctx.IncomingMetadata()) {
    auto it = md->find("lang");
    if (it != md->end() && !it->second.empty()) return it->second;
  }
  return std::string(i18n::kDefaultLanguage);
}

}  // namespace

void RegisterFailureReply(std::string reply_type, FailureReplyBuilder build) {
  FailureReplies& r = failureReplies();
  std::unique_lock l(r.mu);
  // Registering a type again replaces its earlier builder.
  r.by_type[std::move(reply_type)] = std::move(build);
}

Result<Middleware> UnaryError(const std::string& localePath) {
  // Loaded once for all calls; a failure is returned here instead of a middleware.
  auto loaded = i18n::Catalogues::Load(localePath);
  if (loaded.err) return loaded.err;

  auto convert = [catalogues = std::move(loaded.value())](const Context& ctx, std::string_view method,
                                                          UnaryReply out) -> UnaryReply {
    if (!out.err) return out;
    const Error& err = out.err;

    // A copy of the error, never the handler's own value nor a predefined one.
    int64_t code = 400;
    int status = 400;
    std::string message = err.Text();
    Error cause = err;
    std::any data;
    if (const auto* re = errors::AsResponse(err)) {
      code = re->Code;
      status = re->StatusCode;
      message = re->Message;
      cause = re->ERR;
      data = re->Data;
      if (cause && message.empty()) message = cause.Text();
    }
    // A plain error is its own cause, so with the default status 400 it is logged without the
    // stack key. A response error without a cause, or with a status below 400, logs nothing.
    if (cause) {
      if (status >= 400 && status <= 499) {
        logger::WithContext(ctx).Errorf("%s", cause.Text());
      } else if (status >= 500) {
        logger::WithContext(ctx.WithValue(std::string(Context::kStackKey), cause)).Errorf("%s", cause.Text());
      }
    }

    FailureReply reply{.code = 400, .info = message, .detail = err.Text()};
    const std::string lang = callLanguage(ctx);
    // The error's own code is sent when the language has a catalogue, even if no text is found for
    // that code. Otherwise an error with code 1203 goes out as 400 with its plain message.
    if (catalogues->Has(lang)) {
      reply.code = static_cast<int32_t>(code);
      if (const std::string* text = catalogues->Find(lang, std::to_string(code))) {
        std::string filled = i18n::Fill(*text, data);
        if (!filled.empty()) reply.info = std::move(filled);
      }
    }

    FailureReplyBuilder build = builderFor(method);
    if (!build) return out;
    return {build(reply), nullptr, nullptr};
  };
  Middleware m = [convert](const Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo& info,
                           const UnaryHandler& handler) -> UnaryReply {
    UnaryReply out = handler(ctx, req);
    // The reply is not there yet, so the conversion is attached to its arrival; the context is
    // captured by value because this frame may be gone by then.
    if (out.pending) {
      // Method names are the service's constants: the view stays valid.
      out.pending->Then(
          [convert, ctx, method = info.full_method](UnaryReply r) { return convert(ctx, method, std::move(r)); });
      return out;
    }
    return convert(ctx, info.full_method, std::move(out));
  };
  return m;
}

}  // namespace dms::grpcserver::middleware

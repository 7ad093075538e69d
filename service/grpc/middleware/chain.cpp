/*
 * Composes unary middlewares into one hook and supplies the general ones: prefix skipping,
 * recovery and the deadline. A call walks the shared list by index, each middleware receiving a
 * handler that stands for the rest, and its answer returns through them in reverse order. The list
 * is fixed when Chain is called, so concurrent calls read it without a lock.
 */
#include <exception>
#include <memory>
#include <string>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "service/grpc/middleware/middleware.h"
#include "service/grpc/status/status.h"
#include "service/logger/logger.h"

namespace dms::grpcserver::middleware {

namespace {

constexpr size_t kMaxStack = 64 << 10;
constexpr size_t kMaxRequest = 4 << 10;

UnaryReply runChain(const std::shared_ptr<const std::vector<Middleware>>& chain, size_t i, const Context& ctx,
                    const google::protobuf::Message& req, const UnaryServerInfo& info, const UnaryHandler& handler) {
  if (i == chain->size()) return handler(ctx, req);
  // With two middlewares, index 0 gets a `next` that runs index 1, whose own `next` reaches index
  // 2, the list's size, and calls the handler. `next` captures references to this frame's
  // arguments, so a middleware must not keep it after returning.
  UnaryHandler next = [&chain, i, &info, &handler](const Context& c, const google::protobuf::Message& r) {
    return runChain(chain, i + 1, c, r, info, handler);
  };
  return (*chain)[i](ctx, req, info, next);
}

// The status of a recovered fault, with the reason peers read from its details.
Error recoveredFault() {
  constexpr auto kCode = grpc::StatusCode::INTERNAL;
  constexpr const char* kMessage = "unknown request error";
  // Code and message are repeated inside the serialized google.rpc.Status, which is what carries
  // the ErrorInfo reason.
  google::rpc::Status st;
  st.set_code(kCode);
  st.set_message(kMessage);
  google::rpc::ErrorInfo info;
  info.set_reason("UNKNOWN");
  st.add_details()->PackFrom(info);
  return NewStatusError(kCode, kMessage, st.SerializeAsString());
}

std::string clip(std::string s, size_t n) {
  if (s.size() > n) {
    // The limit counts bytes, and the mark is added after the cut, so a clipped text is slightly
    // longer than n.
    s.resize(n);
    s += "…";
  }
  return s;
}

}  // namespace

Middleware Chain(std::vector<Middleware> chain) {
  // Empty entries, such as a Timeout of zero, are dropped here; calling one would throw
  // std::bad_function_call.
  std::erase_if(chain, [](const Middleware& m) { return !m; });
  auto shared = std::make_shared<const std::vector<Middleware>>(std::move(chain));
  return [shared](const Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo& info,
                  const UnaryHandler& handler) { return runChain(shared, 0, ctx, req, info, handler); };
}

SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Context& ctx) {
    const std::string method = FullMethod(ctx);
    // Without this test an empty prefix would match outside a served call too.
    if (method.empty()) return false;
    for (const auto& p : prefixes) {
      if (method.starts_with(p)) return true;
    }
    return false;
  };
}

Middleware Recovery() {
  return [](const Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo& info,
            const UnaryHandler& handler) -> UnaryReply {
    std::string fault;
    try {
      // Only exceptions thrown before the handler returns are caught here; a returned error passes
      // unchanged, and a pending reply completes outside this try.
      return handler(ctx, req);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    // The throw site is gone by now; the stack shows the call that ran the handler.
    const std::string stack = clip(errors::New(fault).FullText(), kMaxStack);
    logger::WithContext(ctx).Errorf("[Recovery] %s panic recovered: %s\nrequest: %s\nstack: %s",
                                    std::string(info.full_method), fault, clip(req.ShortDebugString(), kMaxRequest),
                                    stack);
    return {nullptr, recoveredFault()};
  };
}

Middleware Timeout(std::chrono::seconds timeout) {
  // An empty middleware stands for "no deadline"; it is meant for Chain, which removes it, and
  // must not be called directly.
  if (timeout.count() <= 0) return nullptr;
  return [timeout](const Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo&,
                   const UnaryHandler& handler) {
    auto [c, cancel] = Context::WithTimeout(ctx, timeout);
    UnaryReply out = handler(c, req);
    if (out.pending) {
      // The call goes on after the handler returned: the deadline is released when it answers.
      out.pending->Then([cancel = cancel](UnaryReply r) {
        cancel();
        return r;
      });
      return out;
    }
    cancel();
    return out;
  };
}

}  // namespace dms::grpcserver::middleware

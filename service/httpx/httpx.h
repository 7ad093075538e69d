// What every REST handler uses: the caller's token and project, JSON body binding, JSON and error answers.
//
// Single quotes in bound request bodies are stored as the six characters "u+0027"; JSON answers turn them back.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/errors/errors.h"
#include "service/httpx/context.h"
#include "service/json/json.h"
#include "service/json/until.h"

namespace dms::httpx {

// The request value under which the final answer body is kept.
inline constexpr std::string_view kResBodyKey = "service/res-body";
// The request value holding the request's message localiser (a LocalizerPtr).
inline constexpr std::string_view kLocalizerKey = "service/localizer";

// Texts of the message catalogues in the request's language.
class Localizer {
 public:
  virtual ~Localizer() = default;
  // The text for a message id filled with `data`; empty when no catalogue has the id.
  virtual std::string Localize(std::string_view message_id, const std::any& data) const = 0;
};
using LocalizerPtr = std::shared_ptr<const Localizer>;

// "Authorization: Bearer <token>" (a header without that prefix gives no token), else the query parameter
// "token" less a leading "Bearer ".
std::string GetToken(const Ctx& c);
// The header "x-request-project", else the query parameter of that name, else "default".
std::string GetProjectID(const Ctx& c);
inline std::string GetProjectName(const Ctx& c) { return GetProjectID(c); }
// The host part of the connection's peer address ("::1" of "[::1]:80"); empty when it has no port to split off.
// Forwarding headers are not consulted: they are the client's to forge.
std::string ClientIP(const Ctx& c);

// Replaces every occurrence of `from` in `s` by `to`.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

namespace detail {
template <class T>
concept Validatable = requires(const T& v) {
  { v.Validate() } -> std::convertible_to<Error>;
};
// The text after step "encode again": project marker and quote substitutions by path and method.
std::string RewriteBoundText(const Ctx& c, std::string text);
Error BindError(std::string_view format, const Error& cause);
}  // namespace detail

// The bounds of every JSON text taken from the request in `c` (its body, a parameter, a text inside the body): the
// request's limits (Ctx::Limits).
json::Limits DecodeLimits(const Ctx& c);
// Whether the request's context has ended: no text of the request is decoded on past that.
std::function<bool()> DecodeStop(const Ctx& c);

// Decodes `text`, taken from the request in `c`, within the request's bounds, stopping once the request has ended.
template <class T>
Error DecodeRequestText(const Ctx& c, std::string_view text, T& out) {
  return json::UnmarshalUntil(text, out, DecodeLimits(c), DecodeStop(c));
}

// Binds the JSON body into `out` (checked by out.Validate() when the type has one), then stores every "'" as
// "u+0027" (bodies under "/core/data" are kept as they are). Failures are 400 with code 100020001; a body beyond
// the request's limits (Ctx::Limits) fails as soon as the decoder reaches the excess.
template <class T>
Error ParseJSON(Ctx& c, T& out) {
  if (Error e = DecodeRequestText(c, c.Body(), out)) return detail::BindError("解析请求参数发生错误 - %s", e);
  if constexpr (detail::Validatable<T>) {
    if (Error e = out.Validate()) return detail::BindError("解析请求参数发生错误 - %s", e);
  }
  if (c.Path().starts_with("/core/data")) return nullptr;
  auto text = json::Marshal(out);
  if (text.err) return detail::BindError("替换图片项目标识时序列化请求参数发生错误 - %s", text.err);
  const std::string rewritten = detail::RewriteBoundText(c, std::move(text.value()));
  if (Error e = DecodeRequestText(c, rewritten, out))
    return detail::BindError("替换特殊符号时解序列化请求参数发生错误 - %s", e);
  return nullptr;
}

// Answers with an encoded JSON text: "__project_id__" becomes the project on GET, "u+0027" becomes "'"; the text
// is kept under kResBodyKey and the chain stops.
void ResJSONText(Ctx& c, int status, std::string text);

// Thrown by ResJSON when a value cannot be encoded; the recovery middleware answers it.
class EncodeFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
void ResJSON(Ctx& c, int status, const T& value) {
  auto text = json::Marshal(value);
  if (text.err) throw EncodeFault("json: cannot encode answer: " + text.err.Text());
  ResJSONText(c, status, std::move(text.value()));
}

// Answers an error: its status (or `status` when given), code, localised message and detail. No error answers
// 500 "服务器发生错误"; an error that is not a ResponseError answers 400 with its text as message.
void ResError(Ctx& c, const Error& err, std::optional<int> status = std::nullopt);

}  // namespace dms::httpx

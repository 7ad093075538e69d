/*
 * Turns a request into the values handlers need and turns their results into JSON answers. Two
 * substitutions pair up across the request: RewriteBoundText puts a marker in place of the project
 * name and "u+0027" in place of quotes, and ResJSONText reverses them, the project on GET only, so
 * the marker strings in both must stay identical. ResError settles code, status and text, then
 * answers through ResJSONText, so error bodies get the same treatment. No state is kept here; what
 * the functions share travels in the Ctx.
 */
#include "service/httpx/httpx.h"

#include <cctype>

#include "service/errors/codes.h"
#include "service/logger/logger.h"
#include "service/schema/schema.h"

namespace dms::httpx {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches without moving `last` forward, so the loop below would not end.
  if (from.empty()) return s;
  size_t pos = s.find(from);
  if (pos == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  // The search resumes in the source, never in the inserted text: "a" to "aa" turns "aba" into
  // "aabaa" and stops.
  for (; pos != std::string::npos; pos = s.find(from, last)) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
  }
  out.append(s, last, std::string::npos);
  return out;
}

std::string GetToken(const Ctx& c) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string auth = c.Header("Authorization");
  if (!auth.empty()) {
    // The prefix is case-sensitive: "bearer abc" gives an empty token even when the query carries
    // one.
    if (auth.starts_with(kBearer)) return auth.substr(kBearer.size());
    return {};
  }
  std::string token = c.Query("token");
  if (token.starts_with(kBearer)) return token.substr(kBearer.size());
  return token;
}

std::string GetProjectID(const Ctx& c) {
  std::string p = c.Header("x-request-project");
  if (p.empty()) p = c.Query("x-request-project");
  if (p.empty()) p = "default";
  return p;
}

std::string ClientIP(const Ctx& c) {
  std::string_view a = c.RemoteAddr();
  while (!a.empty() && std::isspace(static_cast<unsigned char>(a.front()))) a.remove_prefix(1);
  while (!a.empty() && std::isspace(static_cast<unsigned char>(a.back()))) a.remove_suffix(1);
  if (a.starts_with('[')) {
    const size_t end = a.find(']');
    // In "[::1]:80" the bracket closes at index 4 and index 5 must be the colon; "[::1]" alone
    // gives an empty result.
    if (end == std::string_view::npos || end + 1 >= a.size() || a[end + 1] != ':') return {};
    if (a.find_first_of("[]", end + 1) != std::string_view::npos) return {};
    return std::string(a.substr(1, end - 1));
  }
  const size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return {};  // no port, or a bare IPv6 address
  return std::string(a.substr(0, colon));
}

json::Limits DecodeLimits(const Ctx& c) { return json::Limits{c.Limits().elements, c.Limits().depth}; }

std::function<bool()> DecodeStop(const Ctx& c) {
  // The closure holds its own context value and no reference to `c`.
  return [ctx = c.RequestContext()] { return ctx.Done(); };
}

namespace detail {

std::string RewriteBoundText(const Ctx& c, std::string text) {
  const std::string method = c.Method();
  const std::string& path = c.Path();
  if ((method == "PUT" || method == "POST" || method == "PATCH") &&
      (path.starts_with("/core") || path.starts_with("/report") || path.starts_with("/warning"))) {
    // With project "p1", "/p1/a.png" is stored as "/__project_id__/a.png". This works on the
    // encoded text, so keys change as well as values.
    text = ReplaceAll(std::move(text), GetProjectName(c), "__project_id__");
  }
  return ReplaceAll(std::move(text), "'", "u+0027");
}

Error BindError(std::string_view format, const Error& cause) {
  return errors::WrapResponseWithField(cause, 400, "", errors::codes::kBadRequest, std::any(), format, cause.Text());
}

}  // namespace detail

void ResJSONText(Ctx& c, int status, std::string text) {
  if (c.Method() == "GET") text = ReplaceAll(std::move(text), "__project_id__", GetProjectName(c));
  text = ReplaceAll(std::move(text), "u+0027", "'");
  // Stored after both substitutions, so it equals what is sent, and before the next line moves
  // `text` away.
  c.Set(std::string(kResBodyKey), text);
  c.Data(status, "application/json; charset=utf-8", std::move(text));
  c.Abort();
}

void ResError(Ctx& c, const Error& err, std::optional<int> status) {
  // A working copy: neither the given error nor a predefined one is ever changed.
  int64_t code = 500;
  std::string message;
  int status_code = 500;
  Error cause;
  std::string field;
  std::any data;
  std::string detail;
  if (!err) {
    const auto* base = errors::AsResponse(errors::ErrInternalServer);
    code = base->Code;
    message = base->Message;
    status_code = base->StatusCode;
    cause = base->ERR;
    detail = message;
  } else if (const auto* re = errors::AsResponse(err)) {
    code = re->Code;
    message = re->Message;
    status_code = re->StatusCode;
    cause = re->ERR;
    field = re->Field;
    data = re->Data;
    detail = err.Text();
  } else {
    const auto* base = errors::AsResponse(errors::ErrBadRequest);
    code = base->Code;
    status_code = base->StatusCode;
    data = base->Data;
    // A plain error becomes its own cause, so the logging below covers it too.
    cause = err;
    message = err.Text();
    detail = err.Text();
  }
  // The override comes before logging because the final status picks the branch: an error of
  // status 400 answered as 500 is logged with its cause in the context.
  if (status) status_code = *status;
  if (cause) {
    if (message.empty()) message = cause.Text();
    if (status_code >= 400 && status_code < 500) {
      logger::WithContext(c.RequestContext()).Errorf("%s", cause.Text());
    } else if (status_code >= 500) {
      logger::WithContext(c.RequestContext().WithValue(std::string(Context::kStackKey), cause))
          .Errorf("%s", cause.Text());
    }
  }
  std::string text;
  if (const auto* loc = c.GetAs<LocalizerPtr>(kLocalizerKey); loc != nullptr && *loc) {
    // The message id is the code in decimal, such as "100020001".
    text = (*loc)->Localize(std::to_string(code), data);
  }
  // Without a localised text the error's own message serves, then the detail.
  if (text.empty()) text = message;
  if (text.empty()) text = detail;

  std::string body;
  if (!field.empty()) {
    // Keys in sorted order, the field's own key among them.
    json::Value obj = json::Value::object();
    obj["code"] = code;
    obj["detail"] = detail;
    obj["message"] = text;
    obj[field] = text;
    auto r = json::Marshal(obj);
    body = r.err ? std::string("{}") : std::move(r.value());
  } else {
    auto r = json::Marshal(schema::ErrorItem{code, text, "", detail});
    // A failed encoding still answers with the chosen status and an empty object, where ResJSON
    // would throw.
    body = r.err ? std::string("{}") : std::move(r.value());
  }
  ResJSONText(c, status_code, std::move(body));
}

}  // namespace dms::httpx

#include "internal/bll/operation.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "internal/bll/operation_detail.h"
#include "internal/codes/codes.h"
#include "service/json/json.h"
#include "service/schema/schema.h"
#include "service/util/rsa/rsa.h"

namespace dms::bll {
namespace {

constexpr long kTimeoutSeconds = 60;

// The codes of one call; a transport code of 0 returns the client's error unchanged.
struct Codes {
  int64_t sign;
  int64_t transport;
  int64_t badBody;
  int64_t backend;
};
constexpr Codes kDriverCodes{codes::kBackendSign, codes::kBackendExchange, codes::kBackendErrorBody,
                             codes::kBackendError};
constexpr Codes kServiceListCodes{codes::kServiceListSign, 0, codes::kServiceListErrorBody, codes::kServiceListError};
constexpr Codes kRemoveCodes{codes::kServiceRemoveSign, 0, codes::kServiceRemoveErrorBody, codes::kServiceRemoveError};

// One path segment: every byte but the unreserved ones as %XX (libcurl's escaping), so "/" or "?" cannot change
// the path.
std::string PathSegment(std::string_view s) {
  if (s.empty()) return {};
  // libcurl fails only when memory runs out or the text is beyond 8 MiB.
  std::unique_ptr<char, decltype(&curl_free)> escaped(curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())),
                                                      &curl_free);
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

// application/x-www-form-urlencoded value: a path segment with blanks as "+" (every "%" in it starts a triplet).
std::string FormEncode(std::string_view s) {
  std::string out = PathSegment(s);
  for (size_t at = out.find("%20"); at != std::string::npos; at = out.find("%20", at + 1)) out.replace(at, 3, "+");
  return out;
}

struct Reply {
  long status = 0;
  std::string contentType;
  std::string body;
};

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One exchange on a connection of its own: connect, send and read within the one time limit. The caller's end
// does not end it: the backend's work (a container removal after its row is gone) must not stop halfway because
// the REST caller timed out or left.
Result<Reply> exchange(const char* method, const std::string& url, const std::string* body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return errors::New("cannot make an HTTP client");
  std::unique_ptr<curl_slist, CurlFree> headers;
  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  if (body != nullptr) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (std::string_view(method) == "GET") {
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    // The URL carries the signature: only the method and the path part go into the text.
    std::string what = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    const std::string where = url.substr(0, url.find('?'));
    return errors::New(std::string(method) + " \"" + where + "\": " + what);
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  char* ct = nullptr;
  curl_easy_getinfo(h.get(), CURLINFO_CONTENT_TYPE, &ct);
  if (ct != nullptr) reply.contentType = ct;
  return reply;
}

bool IsJSON(const std::string& contentType) {
  return contentType.find("json") != std::string::npos || contentType.find("JSON") != std::string::npos;
}

// One signed request; `out` (when given) takes a success body declared as JSON.
template <class T>
Error call(const internal::config::Operation& cfg, const Codes& codes, const char* method, const std::string& path,
           const std::string& extraQuery, const std::string* body, T* out) {
  auto signature = rsa::SignatureRSA(kOperationPlainText, cfg.PrivateKey);
  // Named by its setting: the operator who reads the answer is the one who sets the key.
  if (signature.err) return codes::Wrap(errors::New("Operation.PrivateKey: " + signature.err.Text()), codes.sign);
  std::string url = detail::OperationBaseURL(cfg) + path + "?plainText=" + FormEncode(kOperationPlainText) +
                    "&signature=" + FormEncode(signature.value()) + extraQuery;
  auto transport = [&codes](Error err) { return codes.transport != 0 ? codes::Wrap(err, codes.transport) : err; };
  auto reply = exchange(method, url, body);
  if (reply.err) return transport(reply.err);
  const long status = reply.value().status;
  if (status >= 200 && status <= 204) {
    if (status == 204 || out == nullptr || !IsJSON(reply.value().contentType)) return nullptr;
    if (Error err = json::Unmarshal(reply.value().body, *out)) return transport(err);
    return nullptr;
  }
  entity::ErrorResult doc;
  if (Error err = json::Unmarshal(reply.value().body, doc)) return codes::Wrap(err, codes.badBody);
  // The backend's text is the message as it stands: it is no format.
  return errors::NewResponseText(400, codes.backend, errors::EmptyData(), doc.Error ? doc.Error->Message : "");
}

}  // namespace

std::string detail::OperationBaseURL(const internal::config::Operation& cfg) {
  const std::string scheme = cfg.Schema.empty() ? "http" : cfg.Schema;
  const std::string host = cfg.Host.empty() ? kOperationDefaultHost : cfg.Host;
  return scheme + "://" + host;
}

Operation::Operation(Settings settings) : settings_(std::move(settings)) {}

Result<std::pair<int64_t, std::vector<entity::DriverInfo>>> Operation::Query(const Context&,
                                                                             const std::string& project) {
  std::vector<entity::DriverInfo> list;
  if (Error err = call(settings_(), kDriverCodes, "GET", "/api/backend/driver", "&projectId=" + FormEncode(project),
                       nullptr, &list)) {
    return err;
  }
  const auto n = static_cast<int64_t>(list.size());
  return std::make_pair(n, std::move(list));
}

Result<entity::InstallInfo> Operation::GetInstallInfo(const Context&, const std::string& id) {
  entity::InstallInfo info;
  if (Error err =
          call(settings_(), kDriverCodes, "GET", "/api/backend/installInfo/" + PathSegment(id), "", nullptr, &info)) {
    return err;
  }
  return info;
}

Result<std::string> Operation::Install(const Context&, const entity::DriverInstallParam& param) {
  if (param.InstanceId.empty()) return errors::New400Response(codes::kInstallInstanceIdEmpty, "实例id为空");
  auto body = json::Marshal(param);
  if (body.err) return codes::Wrap(body.err, codes::kBackendExchange);
  schema::IDResult id;
  if (Error err = call(settings_(), kDriverCodes, "POST", "/api/backend/driver/install", "", &body.value(), &id)) {
    return err;
  }
  return id.ID;
}

Result<entity::ServiceInfo> Operation::ServiceList(const Context&) {
  entity::ServiceInfo info;
  if (Error err = call(settings_(), kServiceListCodes, "GET", "/api/backend/service", "", nullptr, &info)) {
    return err;
  }
  return info;
}

Error Operation::RemoveContainer(const Context&, const std::string& name) {
  // The removal answers nothing that is read.
  return call(settings_(), kRemoveCodes, "DELETE", "/api/backend/driver/" + PathSegment(name), "", nullptr,
              static_cast<json::Value*>(nullptr));
}

}  // namespace dms::bll

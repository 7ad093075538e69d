#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "apiclient/api/status.h"
#include "driver/driver.pb.h"
#include "service/grpc/middleware/middleware.h"
#include "service/logger/logger.h"

namespace dms::grpcserver::middleware {

namespace api = apiclient::api;
namespace fs = std::filesystem;

namespace {

using Catalogue = std::map<std::string, std::string>;  // message id -> text

bool allAlpha(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
}
bool allDigit(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}
bool allAlnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c); });
}

// Reads one catalogue: a map from message id to text, or to a map whose "other" entry holds the text.
Result<Catalogue> loadCatalogue(const fs::path& file) {
  try {
    YAML::Node root = YAML::LoadFile(file.string());
    Catalogue out;
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return errors::New("message file " + file.string() + ": not a map of message ids");
    for (const auto& kv : root) {
      const std::string id = kv.first.as<std::string>();
      const YAML::Node& v = kv.second;
      if (v.IsScalar()) {
        out[id] = v.as<std::string>();
      } else if (v.IsMap() && v["other"] && v["other"].IsScalar()) {
        out[id] = v["other"].as<std::string>();
      } else {
        return errors::New("message file " + file.string() + ": message " + id + " has no text");
      }
    }
    return out;
  } catch (const std::exception& e) {
    return errors::New("message file " + file.string() + ": " + e.what());
  }
}

// Fills "{{.Name}}" fields from the template data; fields without a value become empty.
std::string fill(const std::string& text, const std::any& data) {
  std::map<std::string, std::string> values;
  if (const auto* td = std::any_cast<errors::TemplateData>(&data)) {
    for (const auto& [k, v] : *td) values.emplace(k, v);
  } else if (const auto* m = std::any_cast<std::map<std::string, std::string>>(&data)) {
    values = *m;
  }
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    std::string field = text.substr(open + 2, close - open - 2);
    field.erase(0, field.find_first_not_of(' '));
    field.erase(field.find_last_not_of(' ') + 1);
    out.append(text, pos, open - pos);
    if (field.starts_with(".")) {
      auto it = values.find(field.substr(1));
      if (it != values.end()) out += it->second;
    } else {
      out.append(text, open, close + 2 - open);
    }
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Whether the method was declared with driver.Response as its reply.
bool repliesDriverResponse(std::string_view full_method) {
  std::string name(full_method);
  if (name.starts_with("/")) name.erase(0, 1);
  std::replace(name.begin(), name.end(), '/', '.');
  const auto* m = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  return m != nullptr && m->output_type() == ::driver::Response::descriptor();
}

std::string callLanguage(const Context& ctx) {
  if (const Metadata* md = ctx.IncomingMetadata()) {
    auto it = md->find("lang");
    if (it != md->end() && !it->second.empty()) return it->second;
  }
  return "zh";
}

}  // namespace

Result<std::string> CanonicalLanguageTag(std::string_view tag) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= tag.size(); ++i) {
    if (i == tag.size() || tag[i] == '-' || tag[i] == '_') {
      parts.emplace_back(tag.substr(start, i - start));
      start = i + 1;
    }
  }
  auto bad = [&] { return errors::New("language: tag is not well-formed: " + std::string(tag)); };
  const std::string& lang = parts[0];
  if (lang.size() < 2 || lang.size() > 8 || !allAlpha(lang)) return bad();
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    if (p.empty() || p.size() > 8 || !allAlnum(p)) return bad();
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
    if (i > 0 && p.size() == 4 && allAlpha(p)) {
      p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));  // script
    } else if (i > 0 && ((p.size() == 2 && allAlpha(p)) || (p.size() == 3 && allDigit(p)))) {
      std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::toupper(c); });  // region
    }
    if (i > 0) out += '-';
    out += p;
  }
  return out;
}

Result<Middleware> UnaryError(const std::string& localePath) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(localePath, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return errors::New("read locale dir " + localePath + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  auto catalogues = std::make_shared<std::map<std::string, Catalogue>>();
  for (const auto& e : entries) {
    if (e.is_directory()) continue;
    std::string name = e.path().filename().string();
    if (name.size() > 4 && name.ends_with(".yaml")) name.resize(name.size() - 5);
    auto tag = CanonicalLanguageTag(name);
    if (tag.err) return tag.err;
    auto cat = loadCatalogue(e.path());
    if (cat.err) return cat.err;
    (*catalogues)[tag.value] = std::move(cat.value);
  }

  Middleware m = [catalogues](const Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo& info,
                              const UnaryHandler& handler) -> UnaryReply {
    UnaryReply out = handler(ctx, req);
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
    if (cause) {
      if (status >= 400 && status <= 499) {
        logger::WithContext(ctx).Errorf("%s", cause.Text());
      } else if (status >= 500) {
        logger::WithContext(ctx.WithValue(std::string(Context::kStackKey), cause)).Errorf("%s", cause.Text());
      }
    }

    std::string info_text = message;
    int32_t reply_code = 400;
    auto cat = catalogues->find(callLanguage(ctx));
    if (cat != catalogues->end()) {
      reply_code = static_cast<int32_t>(code);
      auto text = cat->second.find(std::to_string(code));
      if (text != cat->second.end()) {
        std::string filled = errors::HasData(data) ? fill(text->second, data) : text->second;
        if (!filled.empty()) info_text = std::move(filled);
      }
    }

    if (repliesDriverResponse(info.full_method)) {
      auto r = std::make_unique<::driver::Response>();
      r->set_status(false);
      r->set_code(reply_code);
      r->set_info(info_text);
      r->set_detail(err.Text());
      return {std::move(r), nullptr};
    }
    auto r = std::make_unique<::api::Response>();
    r->set_status(false);
    r->set_code(reply_code);
    r->set_info(info_text);
    r->set_detail(err.Text());
    return {std::move(r), nullptr};
  };
  return m;
}

}  // namespace dms::grpcserver::middleware

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "service/middleware/middleware.h"

namespace dms::middleware {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultLanguage = "zh";

using Catalogue = std::map<std::string, std::string, std::less<>>;

// Fills "{{.Name}}" (blanks inside the braces allowed) from the template data.
std::string fillTemplate(std::string text, const std::any& data) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (const auto* td = std::any_cast<errors::TemplateData>(&data)) {
    pairs = *td;
  } else if (const auto* m = std::any_cast<std::map<std::string, std::string>>(&data)) {
    pairs.assign(m->begin(), m->end());
  }
  if (pairs.empty() || text.find("{{") == std::string::npos) return text;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("{{", pos);
    if (open == std::string::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    std::string inner = text.substr(open + 2, close - open - 2);
    inner.erase(0, inner.find_first_not_of(' '));
    inner.erase(inner.find_last_not_of(' ') + 1);
    out.append(text, pos, open - pos);
    bool found = false;
    if (inner.starts_with(".")) {
      for (const auto& [k, v] : pairs) {
        if (k == std::string_view(inner).substr(1)) {
          out += v;
          found = true;
          break;
        }
      }
    }
    if (!found) out.append(text, open, close + 2 - open);
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The catalogues of all languages, read once and shared by every request.
class CatalogueSet {
 public:
  std::vector<std::string> languages;  // canonical tags in file-name order
  std::map<std::string, Catalogue, std::less<>> catalogues;
  std::unique_ptr<icu::LocaleMatcher> matcher;

  const Catalogue* find(std::string_view lang) const {
    auto it = catalogues.find(lang);
    return it == catalogues.end() ? nullptr : &it->second;
  }
};

class RequestLocalizer final : public httpx::Localizer {
 public:
  RequestLocalizer(std::shared_ptr<const CatalogueSet> set, std::string lang)
      : set_(std::move(set)), lang_(std::move(lang)) {}

  std::string Localize(std::string_view id, const std::any& data) const override {
    const Catalogue* cat = set_->find(lang_);
    if (cat == nullptr) cat = set_->find(kDefaultLanguage);
    const std::string* text = nullptr;
    if (cat != nullptr) {
      if (auto it = cat->find(id); it != cat->end()) text = &it->second;
    }
    if (text == nullptr) {
      if (const Catalogue* zh = set_->find(kDefaultLanguage)) {
        if (auto it = zh->find(id); it != zh->end()) text = &it->second;
      }
    }
    return text == nullptr ? std::string() : fillTemplate(*text, data);
  }

 private:
  std::shared_ptr<const CatalogueSet> set_;
  std::string lang_;
};

bool wellFormedTag(std::string_view tag) {
  if (tag.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i <= tag.size()) {
    size_t j = tag.find('-', i);
    if (j == std::string_view::npos) j = tag.size();
    const std::string_view sub = tag.substr(i, j - i);
    if (sub.empty() || sub.size() > 8) return false;
    for (char ch : sub) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
      if (first && !std::isalpha(static_cast<unsigned char>(ch))) return false;
    }
    first = false;
    i = j + 1;
    if (j == tag.size()) break;
  }
  return true;
}

Error loadCatalogue(const fs::path& file, Catalogue& out) {
  try {
    YAML::Node root = YAML::LoadFile(file.string());
    if (!root.IsDefined() || root.IsNull()) return nullptr;
    if (!root.IsMap()) return errors::Plain("message file " + file.string() + ": not a map of messages");
    for (const auto& kv : root) {
      const std::string id = kv.first.as<std::string>();
      const YAML::Node& v = kv.second;
      if (v.IsScalar()) {
        out[id] = v.as<std::string>();
      } else if (v.IsMap() && v["other"]) {
        out[id] = v["other"].as<std::string>();
      }
    }
  } catch (const std::exception& e) {
    return errors::Plain("message file " + file.string() + ": " + e.what());
  }
  return nullptr;
}

}  // namespace

Result<std::string> CanonicalLanguageTag(std::string_view tag) {
  if (!wellFormedTag(tag))
    return Result<std::string>(errors::Plain("language: tag is not well-formed: " + std::string(tag)));
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), status);
  if (U_FAILURE(status) || loc.isBogus()) {
    return Result<std::string>(errors::Plain("language: tag is not well-formed: " + std::string(tag)));
  }
  status = U_ZERO_ERROR;
  std::string out = loc.toLanguageTag<std::string>(status);
  if (U_FAILURE(status) || out.empty()) {
    return Result<std::string>(errors::Plain("language: tag is not well-formed: " + std::string(tag)));
  }
  return Result<std::string>(std::move(out));
}

namespace {

std::unique_ptr<icu::LocaleMatcher> buildMatcher(const std::vector<std::string>& languages) {
  if (languages.empty()) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  icu::LocaleMatcher::Builder b;
  std::vector<icu::Locale> locs;
  for (const auto& l : languages) {
    UErrorCode st = U_ZERO_ERROR;
    locs.push_back(icu::Locale::forLanguageTag(l, st));
  }
  b.setSupportedLocales(locs.begin(), locs.end());
  b.setDefaultLocale(&locs.front());
  auto m = std::make_unique<icu::LocaleMatcher>(b.build(status));
  if (U_FAILURE(status)) return nullptr;
  return m;
}

std::string matchWith(const icu::LocaleMatcher* matcher, const std::vector<std::string>& languages,
                      std::string_view accept) {
  if (languages.empty()) return std::string(kDefaultLanguage);
  if (matcher == nullptr || accept.empty()) return languages.front();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale* best =
      matcher->getBestMatchForListString(icu::StringPiece(accept.data(), static_cast<int32_t>(accept.size())), status);
  if (U_FAILURE(status) || best == nullptr) return languages.front();
  status = U_ZERO_ERROR;
  const std::string tag = best->toLanguageTag<std::string>(status);
  if (U_FAILURE(status)) return languages.front();
  for (const auto& l : languages) {
    if (l == tag) return l;
  }
  return languages.front();
}

}  // namespace

std::string getAcceptLanguage(const std::vector<std::string>& languages, std::string_view accept_language) {
  auto m = buildMatcher(languages);
  return matchWith(m.get(), languages, accept_language);
}

Result<httpx::Handler> I18nLocalize(const std::string& locale_path) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(locale_path, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return Result<httpx::Handler>(errors::Plain("read locale dir " + locale_path + ": " + ec.message()));
  std::sort(entries.begin(), entries.end());
  auto set = std::make_shared<CatalogueSet>();
  for (const auto& p : entries) {
    if (fs::is_directory(p, ec)) continue;
    std::string name = p.filename().string();
    if (name.size() > 4 && name.ends_with(".yaml")) name.resize(name.size() - 5);
    auto tag = CanonicalLanguageTag(name);
    if (tag.err) return Result<httpx::Handler>(tag.err);
    set->languages.push_back(tag.value);
  }
  for (const auto& lang : set->languages) {
    Catalogue cat;
    if (Error e = loadCatalogue(fs::path(locale_path) / (lang + ".yaml"), cat)) return Result<httpx::Handler>(e);
    set->catalogues[lang] = std::move(cat);
  }
  set->matcher = buildMatcher(set->languages);
  std::shared_ptr<const CatalogueSet> shared = set;
  return Result<httpx::Handler>(httpx::Inline([shared](httpx::Ctx& c) {
    std::string lang = c.Query("lang");
    if (lang.empty()) lang = c.Header("x-request-locale");
    if (lang.empty()) lang = matchWith(shared->matcher.get(), shared->languages, c.Header("Accept-Language"));
    c.Set(std::string(httpx::kLocalizerKey),
          httpx::LocalizerPtr(std::make_shared<RequestLocalizer>(shared, std::move(lang))));
    c.Next();
  }));
}

}  // namespace dms::middleware

/*
 * Loads message texts from a directory of YAML files and picks the language and text to answer
 * with. Loading turns each file name into a canonical tag, and that one spelling ties the parts
 * together: it is the key of the catalogues, the entry in the language list and what a match is
 * compared with. The order of the list matters, as its first language is the fallback when nothing
 * fits.
 */
#include "service/i18n/i18n.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace dms::i18n {

namespace fs = std::filesystem;

namespace {

Error badTag(std::string_view tag) { return errors::Plain("language: tag is not well-formed: " + std::string(tag)); }

// Subtags of one to eight letters or digits, the first all letters; ICU alone would take a well-formed prefix of
// the text and drop the rest.
bool wellFormedTag(std::string_view tag) {
  // In "zh-Hans-CN" the hyphens at 2 and 7 give the pieces zh, Hans and CN. A leading, trailing or
  // doubled hyphen gives an empty piece, which is refused.
  if (tag.empty()) return false;
  bool first = true;
  size_t i = 0;
  while (true) {
    size_t j = tag.find('-', i);
    if (j == std::string_view::npos) j = tag.size();
    const std::string_view sub = tag.substr(i, j - i);
    if (sub.empty() || sub.size() > 8) return false;
    for (char ch : sub) {
      // std::isalnum is undefined for negative values, which a plain char above 0x7F can be.
      const auto c = static_cast<unsigned char>(ch);
      if (!std::isalnum(c) || (first && !std::isalpha(c))) return false;
    }
    first = false;
    if (j == tag.size()) return true;
    i = j + 1;
  }
}

icu::Locale localeOf(std::string_view tag, UErrorCode& status) {
  return icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), status);
}

// yaml-cpp reports unreadable files, bad syntax and failed conversions by throwing; the catch
// turns them into an Error naming the file. An empty file is a valid catalogue without texts,
// while an id with nothing after it fails the file.
Result<Catalogues::Catalogue> loadCatalogue(const fs::path& file) {
  try {
    YAML::Node root = YAML::LoadFile(file.string());
    Catalogues::Catalogue out;
    if (!root.IsDefined() || root.IsNull()) return out;
    if (!root.IsMap()) return errors::Plain("message file " + file.string() + ": not a map of message ids");
    for (const auto& kv : root) {
      const std::string id = kv.first.as<std::string>();
      const YAML::Node& v = kv.second;
      if (v.IsScalar()) {
        out[id] = v.as<std::string>();
      } else if (v.IsMap() && v["other"] && v["other"].IsScalar()) {
        out[id] = v["other"].as<std::string>();
      } else {
        return errors::Plain("message file " + file.string() + ": message " + id + " has no text");
      }
    }
    return out;
  } catch (const std::exception& e) {
    return errors::Plain("message file " + file.string() + ": " + e.what());
  }
}

std::unique_ptr<icu::LocaleMatcher> buildMatcher(const std::vector<std::string>& languages) {
  if (languages.empty()) return nullptr;
  std::vector<icu::Locale> locs;
  for (const auto& l : languages) {
    UErrorCode st = U_ZERO_ERROR;
    locs.push_back(localeOf(l, st));
  }
  icu::LocaleMatcher::Builder b;
  b.setSupportedLocales(locs.begin(), locs.end());
  // With nothing close enough the matcher then answers the first language, the same fallback
  // matchWith uses on failure.
  b.setDefaultLocale(&locs.front());
  UErrorCode status = U_ZERO_ERROR;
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
  // Compared as text, so `languages` must be canonical: with {"zh", "en-us"} a match comes back as
  // "en-US", equals neither, and "zh" is returned.
  for (const auto& l : languages) {
    if (l == tag) return l;
  }
  return languages.front();
}

}  // namespace

Result<std::string> CanonicalLanguageTag(std::string_view tag) {
  // Underscores are read as hyphens, as in locale names ("zh_TW").
  std::string text(tag);
  std::replace(text.begin(), text.end(), '_', '-');
  if (!wellFormedTag(text)) return badTag(tag);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale loc = localeOf(text, status);
  if (U_FAILURE(status) || loc.isBogus()) return badTag(tag);
  status = U_ZERO_ERROR;
  std::string out = loc.toLanguageTag<std::string>(status);
  if (U_FAILURE(status) || out.empty()) return badTag(tag);
  return out;
}

std::string Fill(std::string_view text, const std::any& data) {
  if (!data.has_value() || text.find("{{") == std::string_view::npos) return std::string(text);
  // The pointer form of any_cast gives null for another type instead of throwing. Data of neither
  // type leaves both null, and each field is then filled with nothing.
  const errors::TemplateData* pairs = std::any_cast<errors::TemplateData>(&data);
  const auto* map = std::any_cast<std::map<std::string, std::string>>(&data);
  auto value = [&](std::string_view name) -> std::string_view {
    if (pairs != nullptr) {
      for (const auto& [k, v] : *pairs) {
        if (k == name) return v;
      }
    } else if (map != nullptr) {
      if (auto it = map->find(std::string(name)); it != map->end()) return it->second;
    }
    return {};
  };
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    // In "Hi {{ .Name }}!" with Name = Bob, open is 3 and close 12; the field is trimmed to
    // ".Name", "Hi " and "Bob" are appended, and pos 14 leaves "!" for the tail. Filled-in text is
    // not scanned again, so braces inside a value stay as they are.
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view field = text.substr(open + 2, close - open - 2);
    // For an all-blank field the first search yields npos, cut to the field's size, and the next
    // line's npos + 1 is 0, so the field ends up empty without an underflow.
    field.remove_prefix(std::min(field.find_first_not_of(' '), field.size()));
    field.remove_suffix(field.size() - (field.find_last_not_of(' ') + 1));
    out.append(text.substr(pos, open - pos));
    if (field.starts_with('.')) {
      out.append(value(field.substr(1)));
    } else {
      out.append(text.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Builds a matcher for each call; Catalogues::Match reuses the one made by Load.
std::string BestMatch(const std::vector<std::string>& languages, std::string_view accept_language) {
  auto m = buildMatcher(languages);
  return matchWith(m.get(), languages, accept_language);
}

// Defined here, where icu::LocaleMatcher is a complete type, which the unique_ptr member needs to
// delete it.
Catalogues::Catalogues() = default;
Catalogues::~Catalogues() = default;

Result<std::shared_ptr<const Catalogues>> Catalogues::Load(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return errors::Plain("read locale dir " + dir + ": " + ec.message());
  // A directory is listed in no set order, and the first name becomes the fallback: en.yaml and
  // zh.yaml make it "en", not kDefaultLanguage.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  std::shared_ptr<Catalogues> set(new Catalogues());
  for (const auto& e : entries) {
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    // A stray file such as README.md is no tag and fails the whole load.
    if (name.size() > 4 && name.ends_with(".yaml")) name.resize(name.size() - 5);
    auto tag = CanonicalLanguageTag(name);
    if (tag.err) return tag.err;
    // The entry itself is read, not a file named by the canonical text, which a differently written name
    // ("en-us.yaml") would not find.
    auto cat = loadCatalogue(e.path());
    if (cat.err) return cat.err;
    if (std::find(set->languages_.begin(), set->languages_.end(), tag.value()) == set->languages_.end()) {
      set->languages_.push_back(tag.value());
    }
    // Replaces the whole catalogue without merging ids: after en-US.yaml, en_us.yaml leaves only
    // its own texts.
    set->catalogues_[tag.value()] = std::move(cat.value());
  }
  set->matcher_ = buildMatcher(set->languages_);
  return std::shared_ptr<const Catalogues>(std::move(set));
}

// The pointer leads into this set and is good only while the set lives.
const std::string* Catalogues::Find(std::string_view lang, std::string_view id) const {
  auto cat = catalogues_.find(lang);
  if (cat == catalogues_.end()) return nullptr;
  auto text = cat->second.find(id);
  return text == cat->second.end() ? nullptr : &text->second;
}

std::string Catalogues::Match(std::string_view accept_language) const {
  return matchWith(matcher_.get(), languages_, accept_language);
}

}  // namespace dms::i18n

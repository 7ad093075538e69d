// The message catalogues of the service: one YAML file per language in a directory, named by its language tag
// ("zh.yaml", "en.yaml", "zh-TW.yaml"), each a map from message id (a decimal error code) to text. Both the HTTP
// and the gRPC middleware read the directory through this, so one catalogue gives the same texts on both.
//
//   auto set = i18n::Catalogues::Load("/etc/driver/locale");
//   const std::string* text = set.value->Find("en", "100030003");
//   std::string message = text ? i18n::Fill(*text, err.Data) : std::string();
#pragma once

#include <unicode/uversion.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"

U_NAMESPACE_BEGIN
class LocaleMatcher;
U_NAMESPACE_END

namespace dms::i18n {

// The language whose catalogue stands in when none is chosen.
inline constexpr std::string_view kDefaultLanguage = "zh";

// The canonical text of a BCP 47 tag ("en-us" -> "en-US", "zh_hans_cn" -> "zh-Hans-CN"); an error
// "language: tag is not well-formed: <tag>" for text that is no tag.
Result<std::string> CanonicalLanguageTag(std::string_view tag);

// Fills the "{{.Name}}" fields of `text` (blanks inside the braces allowed) from template data (a
// errors::TemplateData or a map of texts). A field the data has no value for becomes empty; without data
// (`data` holds no value) the text is returned as written. Other "{{…}}" pieces stay as written.
std::string Fill(std::string_view text, const std::any& data);

// The canonical tag among `languages` that best matches an Accept-Language value by BCP 47 language matching;
// the first of `languages` when the value is empty, cannot be read or matches nothing; kDefaultLanguage when
// `languages` is empty.
std::string BestMatch(const std::vector<std::string>& languages, std::string_view accept_language);

// The catalogues of one directory, read once; immutable and safe to share between threads afterwards.
class Catalogues {
 public:
  using Catalogue = std::map<std::string, std::string, std::less<>>;  // message id -> text

  // Lists `dir` in name order; every entry that is not a directory is a catalogue whose language is its name
  // less a trailing ".yaml", filed under that tag's canonical text (a later file of the same canonical text
  // replaces an earlier one). Fails when the directory cannot be listed, a name is no language tag, or a file
  // cannot be read or is no map of message ids to texts (a text may also be a map with an "other" entry).
  static Result<std::shared_ptr<const Catalogues>> Load(const std::string& dir);

  ~Catalogues();
  Catalogues(const Catalogues&) = delete;
  Catalogues& operator=(const Catalogues&) = delete;

  // The canonical tags in file-name order, each once.
  const std::vector<std::string>& Languages() const { return languages_; }
  // Whether a catalogue is filed under exactly `lang` ("en" finds the en catalogue, "en-US" does not).
  bool Has(std::string_view lang) const { return catalogues_.find(lang) != catalogues_.end(); }
  // The text of `id` in the catalogue filed under exactly `lang`; null when there is no such catalogue or text.
  const std::string* Find(std::string_view lang, std::string_view id) const;
  // BestMatch over Languages(), with a matcher built once.
  std::string Match(std::string_view accept_language) const;

 private:
  Catalogues();

  std::vector<std::string> languages_;
  std::map<std::string, Catalogue, std::less<>> catalogues_;
  std::unique_ptr<icu::LocaleMatcher> matcher_;
};
using CataloguesPtr = std::shared_ptr<const Catalogues>;

}  // namespace dms::i18n

/*
 * Gives each request a localizer bound to its language. The catalogues are loaded once, when the
 * handler is built, and shared by the localizers of all requests. The handler only picks a
 * language name; whether a catalogue exists for it is settled later, at each Localize call.
 */
#include "service/i18n/i18n.h"

#include <memory>

#include "service/middleware/middleware.h"

namespace dms::middleware {

namespace {

// The request's language: a language with no catalogue reads the Chinese one, and a message missing from the
// chosen catalogue is taken from the Chinese one.
class RequestLocalizer final : public httpx::Localizer {
 public:
  RequestLocalizer(i18n::CataloguesPtr set, std::string lang) : set_(std::move(set)), lang_(std::move(lang)) {}

  std::string Localize(std::string_view id, const std::any& data) const override {
    const std::string_view lang = set_->Has(lang_) ? std::string_view(lang_) : i18n::kDefaultLanguage;
    const std::string* text = set_->Find(lang, id);
    if (text == nullptr) text = set_->Find(i18n::kDefaultLanguage, id);
    // With no text in either catalogue the result is an empty string, not the id.
    return text == nullptr ? std::string() : i18n::Fill(*text, data);
  }

 private:
  i18n::CataloguesPtr set_;
  std::string lang_;
};

}  // namespace

std::string getAcceptLanguage(const std::vector<std::string>& languages, std::string_view accept_language) {
  return i18n::BestMatch(languages, accept_language);
}

Result<httpx::Handler> I18nLocalize(const std::string& locale_path) {
  auto set = i18n::Catalogues::Load(locale_path);
  if (set.err) return set.err;
  return httpx::Inline([shared = std::move(set.value())](httpx::Ctx& c) {
    std::string lang = c.Query("lang");
    if (lang.empty()) lang = c.Header("x-request-locale");
    // Matching against the catalogues happens only here; a language from the query or the locale
    // header is taken as written.
    if (lang.empty()) lang = shared->Match(c.Header("Accept-Language"));
    c.Set(std::string(httpx::kLocalizerKey),
          httpx::LocalizerPtr(std::make_shared<RequestLocalizer>(shared, std::move(lang))));
    c.Next();
  });
}

}  // namespace dms::middleware

// Subtitle languages, read as BCP 47 tags through base's language reader: canonical replacements
// ("eng" is "en", "iw" is "he"), the likely language of a tag that gives only a script or region
// ("und-DE" is German), English names from CLDR.
#include "base/unicode.hpp"
#include "look/look.hpp"

namespace zorv::look {

std::string BaseLanguage(std::string_view tag) {
  auto language = base::ReadLanguage(tag, base::LanguageGuess::kLikely);
  if (!language || !base::KnownLanguage(language->Code)) return "";
  return language->Code;
}

bool SameLanguage(std::string_view a, std::string_view b) {
  std::string base = BaseLanguage(a);
  return !base.empty() && base == BaseLanguage(b);
}

namespace detail {

std::string languageName(std::string_view tag) {
  std::string base = BaseLanguage(tag);
  return base.empty() ? "" : base::EnglishLanguageName(base);
}

}  // namespace detail

}  // namespace zorv::look

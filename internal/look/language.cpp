// Subtitle languages, read as BCP 47 tags through ICU: canonical replacements ("eng" is "en",
// "iw" is "he"), the likely language of a tag that gives only a script or region ("und-DE" is
// German), English names from CLDR.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>

#include "base/trim.hpp"
#include "look/look.hpp"

namespace zorv::look {

namespace {

std::string englishName(const icu::Locale& language) {
  icu::UnicodeString name;
  language.getDisplayLanguage(icu::Locale::getEnglish(), name);
  std::string text;
  name.toUTF8String(text);
  return text;
}

// Whether ICU knows language (a 2 or 3 letter code): it has an ISO 639 entry or an English name.
// A well-formed code that is nobody's language ("english", "qq") is not a language at all.
bool known(const std::string& code) {
  if (code.size() < 2 || code.size() > 3) return false;
  icu::Locale language(code.c_str());
  if (language.isBogus()) return false;
  return *language.getISO3Language() != '\0' || englishName(language) != code;
}

// The base language of tag: nullopt when it can't be read, "" when it is undetermined.
std::optional<std::string> readBase(std::string_view tag) {
  std::string text(base::TrimSpace(tag));
  if (text.empty()) return std::nullopt;
  std::replace(text.begin(), text.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(text, status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  locale.canonicalize(status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  std::string code = locale.getLanguage();
  if (code.empty() || code == "und") {
    if (*locale.getScript() == '\0' && *locale.getCountry() == '\0') return "";
    locale.addLikelySubtags(status);
    if (U_FAILURE(status)) return std::nullopt;
    code = locale.getLanguage();
    if (code.empty() || code == "und") return "";
  }
  if (!known(code)) return std::nullopt;
  return code;
}

}  // namespace

std::string BaseLanguage(std::string_view tag) { return readBase(tag).value_or(""); }

bool SameLanguage(std::string_view a, std::string_view b) {
  std::string base = BaseLanguage(a);
  return !base.empty() && base == BaseLanguage(b);
}

namespace detail {

std::string languageName(std::string_view tag) {
  std::string base = BaseLanguage(tag);
  if (base.empty()) return "";
  std::string name = englishName(icu::Locale(base.c_str()));
  return name == base ? "" : name;
}

}  // namespace detail

}  // namespace zorv::look

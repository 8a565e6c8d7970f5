/*
 * Answers questions about character classes, case, scripts, normal forms and languages through
 * ICU. Texts to be mapped cross into ICU's UTF-16 strings and back through two small helpers,
 * except for the ASCII path of ToLower. Where ICU reports a failure, the caller gets a plain
 * fallback: "Unknown" for a script, the input itself for a normal form, an empty result for a
 * language tag. ReadLanguage takes whole tags, while KnownLanguage and EnglishLanguageName expect
 * a bare code.
 */
#include "base/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>

#include "base/trim.hpp"
#include "base/utf8.hpp"

namespace zorv::base {

namespace {
icu::UnicodeString FromUTF8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
std::string ToUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

bool IsLetter(char32_t r) { return u_isalpha(static_cast<UChar32>(r)); }
bool IsDigit(char32_t r) { return u_isdigit(static_cast<UChar32>(r)); }
bool IsNumber(char32_t r) {
  // Wider than IsDigit: Roman numeral characters and fractions such as U+00BD count too.
  int8_t t = u_charType(static_cast<UChar32>(r));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }
bool IsPunct(char32_t r) { return u_ispunct(static_cast<UChar32>(r)); }
bool IsPrint(char32_t r) { return u_isprint(static_cast<UChar32>(r)); }
bool IsMark(char32_t r) {
  int8_t t = u_charType(static_cast<UChar32>(r));
  return t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_COMBINING_SPACING_MARK;
}

std::string ToLower(std::string_view s) {
  // ASCII text, most names and paths, lower-cases byte by byte: the root locale maps only A to Z
  // there. Anything else goes through ICU.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return ToUTF8(FromUTF8(s).toLower(icu::Locale::getRoot()));
}
std::string ToUpper(std::string_view s) {
  // The root locale keeps the result independent of the user's language; under Turkish rules "i"
  // would become a dotted capital.
  return ToUTF8(FromUTF8(s).toUpper(icu::Locale::getRoot()));
}
std::string FoldCase(std::string_view s) { return ToUTF8(FromUTF8(s).foldCase()); }

std::string ScriptName(char32_t r) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode code = uscript_getScript(static_cast<UChar32>(r), &status);
  if (U_FAILURE(status)) return "Unknown";
  const char* name = uscript_getName(code);
  return name ? name : "Unknown";
}

std::string Normalize(std::string_view s, std::string_view form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  if (form == "NFC") n = icu::Normalizer2::getNFCInstance(status);
  if (form == "NFD") n = icu::Normalizer2::getNFDInstance(status);
  if (form == "NFKC") n = icu::Normalizer2::getNFKCInstance(status);
  if (form == "NFKD") n = icu::Normalizer2::getNFKDInstance(status);
  // An unknown form name leaves n null with status still at success, so both are checked; the text
  // then goes back unchanged.
  if (!n || U_FAILURE(status)) return std::string(s);
  icu::UnicodeString out = n->normalize(FromUTF8(s), status);
  if (U_FAILURE(status)) return std::string(s);
  return ToUTF8(out);
}

std::optional<Language> ReadLanguage(std::string_view tag, LanguageGuess guess) {
  std::string text(TrimSpace(tag));
  if (text.empty()) return std::nullopt;
  // Subtags in a language tag are separated by hyphens, so "en_US" is brought to that form before
  // parsing.
  std::replace(text.begin(), text.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(text, status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  locale.canonicalize(status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  // A language subtag is 2-3 letters, or 5-8 for a registered long one; "und" only lets the
  // language be guessed.
  std::string code = locale.getLanguage();
  // An absent script or country is an empty C string. Plain "und" has neither, so it is not
  // guessed, while "und-DE" goes on to "de".
  if (guess == LanguageGuess::kLikely && (code.empty() || code == "und") &&
      (*locale.getScript() != '\0' || *locale.getCountry() != '\0')) {
    locale.addLikelySubtags(status);
    if (U_FAILURE(status)) return std::nullopt;
    code = locale.getLanguage();
  }
  bool well_formed =
      (code.size() >= 2 && code.size() <= 3) || (code.size() >= 5 && code.size() <= 8);
  // "und" has three letters and passes the length test, so it has to be refused by name.
  if (!well_formed || code == "und") return std::nullopt;
  // A guess changes locale itself, so ISO3 belongs to the guessed language as well: "und-DE" gives
  // "de" with "deu".
  return Language{.Code = code, .ISO3 = locale.getISO3Language()};
}

std::string EnglishLanguageName(std::string_view code) {
  // The constructor needs a null-terminated string, which a string_view does not promise, hence
  // the copy.
  icu::Locale language(std::string(code).c_str());
  if (code.empty() || language.isBogus()) return "";
  icu::UnicodeString name;
  language.getDisplayLanguage(icu::Locale::getEnglish(), name);
  std::string text = ToUTF8(name);
  // ICU gives the code back when it has no name for it, so an equal text means there is none.
  return text == code ? "" : text;
}

bool KnownLanguage(std::string_view code) {
  if (code.size() < 2 || code.size() > 3) return false;
  icu::Locale language(std::string(code).c_str());
  if (language.isBogus()) return false;
  return *language.getISO3Language() != '\0' || !EnglishLanguageName(code).empty();
}

}  // namespace zorv::base

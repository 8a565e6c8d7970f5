// Unicode classes, case and scripts through ICU. Texts are UTF-8; invalid bytes count as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::base {

bool IsLetter(char32_t r);
bool IsDigit(char32_t r);   // any script's decimal digit
bool IsNumber(char32_t r);  // any numeric character
bool IsSpace(char32_t r);
bool IsPunct(char32_t r);
bool IsPrint(char32_t r);
bool IsMark(char32_t r);

// Full lower-casing and upper-casing in the root locale.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Case folding for comparisons without regard to case.
std::string FoldCase(std::string_view s);

// The script's English name as ICU gives it ("Han", "Latin", "Cyrillic", "Common").
std::string ScriptName(char32_t r);

// A language tag ("pt-BR", "en_US", " FR ") as the program reads it everywhere: deprecated and
// legacy codes become their current ones ("iw" is "he", "mo" is "ro", "ger" is "de").
struct Language {
  std::string Code;  // the base language's own code ("pt")
  std::string ISO3;  // its ISO 639-2 terminology code ("por"); empty when ICU knows none
};
// How a tag that names no language but a script or a region ("und-DE", "und-Cyrl") is read.
enum class LanguageGuess {
  kNone,    // it names no language: empty
  kLikely,  // its likely language, as CLDR gives it ("und-DE" is "de")
};
// Empty when the tag is unreadable or names no language ("und"; "und-DE" unless guessed).
std::optional<Language> ReadLanguage(std::string_view tag,
                                     LanguageGuess guess = LanguageGuess::kNone);
// Whether ICU knows the 2 or 3 letter code as a language: it has an ISO 639 entry or an English
// name. A well-formed code that is nobody's language ("qq") is not one.
bool KnownLanguage(std::string_view code);
// The language's English name from CLDR ("de" is "German"); "" when there is none.
std::string EnglishLanguageName(std::string_view code);

// Normalisation forms: "NFC", "NFD", "NFKC", "NFKD".
std::string Normalize(std::string_view s, std::string_view form);

}  // namespace zorv::base

#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

// ASCII texts take a path of their own; each case checks it agrees with the full mapping that
// mixed texts get.
TEST(ToLower, AsciiAndOtherTextsLowerAlike) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Docs/Report 2026.PDF", "docs/report 2026.pdf"},
      {"@[`{ AZaz09~", "@[`{ azaz09~"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"Ärger/ÉTÉ.TXT", "ärger/été.txt"},
      {"DES\u212ATOP.INI", "desktop.ini"},  // the Kelvin sign lower-cases to an ASCII k
      {"\u0130STANBUL", "i\u0307stanbul"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

// One reader of language tags for every package: canonical codes, a guess only when asked for.
TEST(LanguageTest, ReadKnownAndNamed) {
  struct Case {
    const char* tag;
    const char* code;    // as read; "" for none
    const char* likely;  // with the likely language guessed
  } cases[] = {
      {"pt-BR", "pt", "pt"}, {" en_GB\n", "en", "en"}, {"iw", "he", "he"}, {"ger", "de", "de"},
      {"und-DE", "", "de"},  {"und-Cyrl", "", "ru"},   {"und", "", ""},    {"", "", ""},
      {"e!n", "", ""},
  };
  for (const Case& c : cases) {
    auto read = ReadLanguage(c.tag);
    EXPECT_EQ(read ? read->Code : "", c.code) << c.tag;
    auto guessed = ReadLanguage(c.tag, LanguageGuess::kLikely);
    EXPECT_EQ(guessed ? guessed->Code : "", c.likely) << c.tag;
  }
  EXPECT_EQ(ReadLanguage("pt")->ISO3, "por");
  EXPECT_TRUE(KnownLanguage("de"));
  EXPECT_TRUE(KnownLanguage("gsw"));
  EXPECT_FALSE(KnownLanguage("qq"));
  EXPECT_FALSE(KnownLanguage("english"));
  EXPECT_EQ(EnglishLanguageName("de"), "German");
  EXPECT_EQ(EnglishLanguageName("qq"), "");
}

}  // namespace
}  // namespace zorv::base

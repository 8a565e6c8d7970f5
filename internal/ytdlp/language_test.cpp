/*
 * Checks the language rewriting from its helpers up to the whole. The first tests fix which codes
 * a tag yields, the next where a selector may be cut, and the last the exact selector that
 * PreferLanguage returns. Since the filter is compared as text, a change to its pattern or to the
 * order of the codes fails these tests.
 */
#include "ytdlp/language.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorv::ytdlp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LanguageCodes, GivesOwnTerminologyAndBibliographicCodes) {
  EXPECT_THAT(detail::languageCodes("de"), ElementsAre("de", "deu", "ger"));
  EXPECT_THAT(detail::languageCodes("en"), ElementsAre("en", "eng"));
  // Blanks around the tag and its region are ignored, and sorting puts "por" before "pt".
  EXPECT_THAT(detail::languageCodes(" pt-BR "), ElementsAre("por", "pt"));
  EXPECT_THAT(detail::languageCodes("zh-Hant-TW"), ElementsAre("chi", "zh", "zho"));
  // A language without a two-letter code gives its one code once, with no empty entry beside it.
  EXPECT_THAT(detail::languageCodes("haw"), ElementsAre("haw"));
  EXPECT_THAT(detail::languageCodes("FR"), ElementsAre("fr", "fra", "fre"));
}

TEST(LanguageCodes, ReplacesDeprecatedCodes) {
  EXPECT_THAT(detail::languageCodes("iw"), ElementsAre("he", "heb"));
  EXPECT_THAT(detail::languageCodes("ger"), ElementsAre("de", "deu", "ger"));
  // The captions' reader gives the same language for the same tag.
  EXPECT_THAT(detail::languageCodes("mo"), ElementsAre("ro", "ron", "rum"));
  EXPECT_THAT(detail::languageCodes("en_US"), ElementsAre("en", "eng"));
}

TEST(LanguageCodes, NothingForEmptyUnreadableOrGuessedLanguages) {
  for (const char* language : {"", "   ", "123", "x!y", "de--de", "und", "und-DE", "Latn"}) {
    EXPECT_THAT(detail::languageCodes(language), IsEmpty()) << language;
  }
}

TEST(Split, CutsOutsideBracketsAndQuotes) {
  struct Case {
    const char* selector;
    char sep;
    std::vector<std::string> parts;
    bool ok;
  };
  // The cases put separators, brackets and parentheses inside filters, where they are plain text,
  // and outside, where they cut or make the split fail. An empty selector still gives one empty
  // part.
  const Case cases[] = {
      {"bv*+ba/b", '/', {"bv*+ba", "b"}, true},
      {"bv*+ba", '+', {"bv*", "ba"}, true},
      {"ba[format_note*='a/b']", '/', {"ba[format_note*='a/b']"}, true},
      {"ba[format_note*=\"x]+y\"]+bv", '+', {"ba[format_note*=\"x]+y\"]", "bv"}, true},
      {"a//b/", '/', {"a", "", "b", ""}, true},
      {"", '/', {""}, true},
      {"ba[ext=m4a", '/', {}, false},
      {"ba]x", '/', {}, false},
      {"(bv+ba)/b", '/', {}, false},
      {"ba[note='open]", '/', {}, false},
      {"ba[note=(x)]/b", '/', {"ba[note=(x)]", "b"}, true},
  };
  for (const Case& c : cases) {
    auto [parts, ok] = detail::split(c.selector, c.sep);
    EXPECT_EQ(ok, c.ok) << c.selector;
    // The parts are compared only for a successful split; after a failure only the flag counts.
    if (c.ok) {
      EXPECT_EQ(parts, c.parts) << c.selector;
    }
  }
}

TEST(PreferLanguage, RewritesSoundParts) {
  struct Case {
    const char* selector;
    const char* language;
    const char* want;
  };
  // The case with blanks shows that only the rewritten alternative is trimmed, while the fallback
  // keeps its blanks. In "ba/ba" the four candidates shrink to two.
  const Case cases[] = {
      {"bv*+ba/b", "de", "bv*+ba[language~='(?i)^(?:de|deu|ger)(?:[-_]|$)']/bv*+ba/b"},
      {"bestaudio[ext=m4a]/bestaudio", "fr",
       "bestaudio[ext=m4a][language~='(?i)^(?:fr|fra|fre)(?:[-_]|$)']/bestaudio[ext=m4a]/"
       "bestaudio[language~='(?i)^(?:fr|fra|fre)(?:[-_]|$)']/bestaudio"},
      {"ba/ba", "en", "ba[language~='(?i)^(?:en|eng)(?:[-_]|$)']/ba"},
      {"bv+ ba.2 /b", "en", "bv+ba.2[language~='(?i)^(?:en|eng)(?:[-_]|$)']/bv+ ba.2 /b"},
      {"wa*+bv", "en", "wa*[language~='(?i)^(?:en|eng)(?:[-_]|$)']+bv/wa*+bv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreferLanguage(c.selector, c.language), c.want) << c.selector;
  }
}

TEST(PreferLanguage, LeavesSelectorsItCannotOrNeedNotChange) {
  // These stay the same for different reasons: no sound-only part, a group or brackets that can't
  // be cut, a language filter already present, or nothing to cut at all.
  const char* unchanged[] = {
      "b", "137", "(bv+ba)/b", "ba[ext=m4a", "ba]", "ba[language=de]/b", "bv*+ba[language^=en]", "",
  };
  for (const char* selector : unchanged) {
    EXPECT_EQ(PreferLanguage(selector, "de"), selector) << selector;
  }
  // These languages give no codes, so even a selector with a sound part comes back untouched.
  for (const char* language : {"", "not a tag!", "und", "und-DE"}) {
    EXPECT_EQ(PreferLanguage("bv*+ba/b", language), "bv*+ba/b") << language;
  }
}

}  // namespace
}  // namespace zorv::ytdlp

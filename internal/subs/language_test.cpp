/*
 * Checks word extraction, the choice by script, the choice by word counts and the detection of
 * picture lists. Many inputs sit just on either side of a threshold, so changing a limit or a
 * comparison in the language code makes a case here fail. A helper builds texts with an exact
 * number of words, which the ratio cases depend on.
 */
#include "subs/language.hpp"

#include <gtest/gtest.h>

namespace zorv::subs {
namespace {

using detail::byScript;
using detail::hasWords;
using detail::spoken;

// Repeats each word its count of times, then pads with a word of no table to total words.
std::string Text(const std::vector<std::pair<std::string, int>>& counts, int total) {
  // The header, cue number and timing line add no words, so total is exactly the number of words
  // Language sees.
  std::string out = "WEBVTT\n\n1\n00:00.000 --> 00:05.000\n";
  int n = 0;
  for (const auto& [word, count] : counts) {
    // n runs on across the entries and breaks the line after every tenth word.
    for (int i = 0; i < count; i++, n++) out += word + (n % 10 == 9 ? "\n" : " ");
  }
  // The padding raises the number of words without adding hits. Nothing is padded when the counts
  // already reach total.
  for (; n < total; n++) out += std::string("zork") + (n % 10 == 9 ? "\n" : " ");
  return out;
}

TEST(SubsLanguage, SpokenWords) {
  const char vtt[] =
      "WEBVTT\n\n12\n00:00.000 --> 00:01.000\n<i>Don't</i> STOP 'quoted' ''\n"
      "{\\an8}Ça-va? 42 x\n\n2024\n";
  EXPECT_EQ(spoken(vtt),
            (std::vector<std::string>{"don't", "stop", "quoted", "", "ça", "va", "x"}));
  // All 4000 words stand on one line, so the limit has to stop the scan inside a line.
  std::string many;
  for (int i = 0; i < 4000; i++) many += "word ";
  EXPECT_EQ(spoken(many).size(), 3000u);
}

TEST(SubsLanguage, Scripts) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  std::string ukrainian;
  // 24 words of 6 letters and the one below make 150; 150 < 200 gives "uk".
  for (int i = 0; i < 24; i++) ukrainian += "привет ";
  ukrainian += "привіт";  // one і among 150 Cyrillic letters
  std::string russian;
  for (int i = 0; i < 25; i++) russian += "привет ";
  std::string sparse;
  // 41 words of 6 letters and the one below make 252, too many for a single Ukrainian letter.
  for (int i = 0; i < 41; i++) sparse += "привет ";
  sparse += "привіт";  // one among 252
  // The half-and-half case has 4 Cyrillic letters among 8, and half isn't a majority. The Korean
  // one has 5 of 7, so a few Latin letters do no harm.
  const Case cases[] = {
      {"kanji with kana", "漢字漢字漢字の漢字", "ja"},
      {"kanji alone", "漢字漢字 漢字", "zh"},
      {"ukrainian", ukrainian, "uk"},
      {"russian", russian, "ru"},
      {"one ukrainian letter in 252", sparse, "ru"},
      {"korean", "안녕하세요 hi", "ko"},
      {"arabic", "مرحبا بك", "ar"},
      {"hebrew", "שלום עולם", "he"},
      {"greek", "καλημέρα κόσμε", "el"},
      {"thai", "สวัสดีครับ", "th"},
      {"hindi", "नमस्ते दुनिया", "hi"},
      {"half and half", "abcd абвг", ""},
      {"latin", "hello world", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(byScript(spoken(c.text)), c.want) << c.name;
  // Through Language the script decides before any words are counted.
  EXPECT_EQ(Language("WEBVTT\n\n00:00.000 --> 00:02.000\n" + russian), "ru");
}

TEST(SubsLanguage, WordCounts) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The first three rows test the minimum of 8 hits and the tenth of all words: 8 hits times 10
  // fall short of 81 but reach 80. The Danish rows and the tie test the lead over the runner-up.
  const Case cases[] = {
      {"7 english words of 20",
       Text({{"the", 1}, {"and", 1}, {"you", 1}, {"that", 1}, {"is", 1}, {"to", 1}, {"of", 1}}, 20),
       ""},
      {"8 english words of 81",
       Text({{"the", 2}, {"and", 2}, {"you", 2}, {"is", 1}, {"to", 1}}, 81), ""},
      {"8 english words of 80",
       Text({{"the", 2}, {"and", 2}, {"you", 2}, {"is", 1}, {"to", 1}}, 80), "en"},
      {"danish 12 against norwegian 10",
       Text({{"og", 2}, {"jeg", 2}, {"ikke", 2}, {"til", 2}, {"for", 2}, {"hvad", 1}, {"at", 1}},
            100),
       ""},
      {"danish 15 against norwegian 10",
       Text({{"og", 2}, {"jeg", 2}, {"ikke", 2}, {"til", 2}, {"for", 2}, {"hvad", 3}, {"at", 2}},
            100),
       "da"},
      {"tie", Text({{"og", 10}}, 20), ""},
      {"german", Text({{"ich", 3}, {"nicht", 3}, {"und", 3}}, 40), "de"},
      {"no words", "WEBVTT\n\n1\n00:00.000 --> 00:01.000\n123\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Language(c.text), c.want) << c.name;
}

TEST(SubsLanguage, ThumbnailTracksHaveNoWords) {
  const char thumbs[] =
      "WEBVTT\n\n00:00.000 --> 00:05.000\nsprite-1.jpg#xywh=0,0,160,90\n\n"
      "00:05.000 --> 00:10.000\nhttps://cdn.example/sprite-1.JPEG#xywh=160,0,160,90\n\n"
      "00:10.000 --> 00:15.000\nthumb3.webp\n";
  // An upper-case extension counts as a picture, and so does one that ends the line without a
  // fragment.
  EXPECT_FALSE(hasWords(thumbs));
  EXPECT_TRUE(hasWords("WEBVTT\n\n00:00.000 --> 00:05.000\nHello there\n"));
  EXPECT_FALSE(hasWords("00:00.000 --> 00:05.000\nHello\nlogo.png\n"));  // a tie is no words
  EXPECT_FALSE(hasWords("WEBVTT\n\n"));
  // The picture extension isn't at the end of the name, so both lines count as text.
  EXPECT_TRUE(hasWords("a.png.txt\nfine"));
}

}  // namespace
}  // namespace zorv::subs

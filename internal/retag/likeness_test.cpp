/*
 * Pins the likeness measures to worked values, first similar as a whole and then the small tests
 * it is built from, with the writing systems and the length limit after them. The expected numbers
 * follow from the caps and minimum lengths in the code, so changing one of those moves several
 * rows. Pairs sit close to both sides of a limit where one exists.
 */
#include "retag/likeness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zorv::retag::detail {
namespace {

using ::testing::ElementsAre;

TEST(Similar, RatesNamePairs) {
  struct Case {
    std::string a, b;
    double want;
  };
  // Where the numbers come from: "delta" and "delt" are 0.8 by spelling, capped at 0.75, as 4
  // characters are too few for a typo. "song title" and "song" share one word, 2 * 1 / 3. "abcdef"
  // and "badcfe" are three swaps in six characters, 0.5.
  const Case cases[] = {
      {"", "abc", 0},
      {"abc", "", 0},
      {"abc", "abc", 1},
      {"the rovers", "rovers", 1},
      {"a ha", "aha", 1},
      {"sun light", "sunlight", 1},
      {"melody", "meldoy", 1},
      {"parallel", "paralel", 1},
      {"the garden", "the gardn", 1},
      {"blue river", "river blue", 1},
      {"melody", "melodi", 0.75},
      {"delta", "delt", 0.75},
      {"moon", "moonn", 0.75},
      {"abc", "abd", 2.0 / 3},
      {"song title", "song", 2.0 / 3},
      {"salamat kuti", "selemet kuti", 0.9},
      {"abcdef", "badcfe", 0.5},
      {"мир", "мор", 2.0 / 3},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(similar(c.a, c.b), c.want, 1e-9) << c.a << " / " << c.b;
    // The measure must not depend on which name comes first.
    EXPECT_NEAR(similar(c.b, c.a), c.want, 1e-9) << c.b << " / " << c.a;
  }
}

TEST(Similar, SmallTests) {
  struct Typo {
    std::string a, b;
    bool want;
  };
  // The last pair has five characters but more bytes, so it passes only if characters are
  // compared. "abcd" and "abdc" are a swap, yet too short.
  const Typo typos[] = {
      {"abcde", "abcde", false}, {"abcde", "abced", true},    {"abcde", "abcdef", true},
      {"abcde", "abxde", false}, {"abcd", "abdc", false},     {"bacde", "abcde", true},
      {"abcdef", "abdef", true}, {"abcde", "abcdefg", false}, {"äöüßé", "äöüéß", true},
  };
  for (const Typo& c : typos) EXPECT_EQ(typo(c.a, c.b), c.want) << c.a << " / " << c.b;

  // Characters, not bytes: one accented letter changed in five is one edit of five.
  EXPECT_NEAR(spelled("héllo", "hallo"), 0.8, 1e-9);
  // A swapped pair is not edited again: "ca" to "abc" takes three edits, not two.
  EXPECT_NEAR(spelled("ca", "abc"), 0, 1e-9);
  // One swap in four characters: 1 - 1/4.
  EXPECT_NEAR(spelled("abcd", "acbd"), 0.75, 1e-9);
  EXPECT_EQ(spelled("", "abc"), 0);
  // "a" and "c" are shared whatever their order, two of three words on each side.
  EXPECT_NEAR(sharedWords("a b c", "c x a"), 2.0 * 2 / 6, 1e-9);
  EXPECT_EQ(sharedWords(" ", "  "), 0);

  EXPECT_EQ(skeleton("salamat kuti"), "slmtkt");
  // The vowel between the two letters doesn't stop them from counting as a repeat.
  EXPECT_EQ(skeleton("lol"), "l");
  EXPECT_EQ(skeleton("façade 99"), "fçd9");
  EXPECT_EQ(skeleton("мир"), "");
  EXPECT_EQ(skeleton("a-b"), "");

  struct Within {
    std::string a, b;
    bool want;
  };
  // The "moon" and "a bc" rows fall under the minimum length; the "riverside river" row needs the
  // search to go on after a first hit inside a word.
  const Within withins[] = {
      {"moon", "moon river", false},
      {"ab cd", "x ab cd y", true},
      {"rovers", "the rovers live", true},
      {"moon", "moonlight", false},
      {"a bcd", "x a bcd", true},
      {"a bc", "x a bc", false},
      {"a b", "a b c", false},
      {"river", "riverside river", true},
      {"river", "riversides", false},
  };
  for (const Within& c : withins) EXPECT_EQ(within(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Scripts, TellsWritingSystems) {
  EXPECT_EQ(scriptOf("123"), "");
  EXPECT_EQ(scriptOf("мир"), "Cyrillic");
  EXPECT_EQ(scriptOf("12abc"), "Latin");
  EXPECT_EQ(scriptOf("愛"), "Han");
  EXPECT_EQ(scriptOf("ひらがな"), "Hiragana");
  EXPECT_EQ(scriptOf("\U00010330\U00010331"), "Other");  // Gothic
  EXPECT_THAT(scripts("hello 123 мир"), ElementsAre("hello 123", "мир"));
  // Words without letters stay with the run around them, at the start as well as in the middle.
  EXPECT_THAT(scripts("123 мир abc 7 def"), ElementsAre("123 мир", "abc 7 def"));
  EXPECT_THAT(scripts(""), ElementsAre(""));
}

TEST(Similar, LongTextsAreReadUpToTheLimit) {
  // Two megabyte texts that differ only past the first 1,024 characters read as the same.
  std::string a(1 << 20, 'x'), b(1 << 20, 'x');
  b.back() = 'y';
  EXPECT_EQ(spelled(a, b), 1);
  // The lengths differ as well here, but only past the limit, so equality is found before any
  // looser test.
  EXPECT_EQ(similar(a + "q", b), 1);
  // Bad bytes read as U+FFFD on both sides, so they compare equal to it.
  EXPECT_TRUE(
      typo("ab\xff"
           "cde",
           "ab\xef\xbf\xbd"
           "cdef"));
}

}  // namespace
}  // namespace zorv::retag::detail

// Random and mutated texts through every reading and likeness function: nothing crashes (the
// sanitizers watch), outputs are valid UTF-8, folded names are clean and scores stay in 0..1.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "retag/likeness.hpp"
#include "retag/rating.hpp"
#include "retag/text.hpp"

namespace zorv::retag::detail {
namespace {

// The building blocks of the random texts: brackets, separators, words that mark guests and
// versions, letters and digits of several scripts, combining marks, and blanks. The last entries
// are not valid UTF-8, so the functions meet broken input even without the raw bytes that
// randomText mixes in.
const std::vector<std::string> kPieces = {"(",
                                          ")",
                                          "[",
                                          "]",
                                          "{",
                                          "}",
                                          "【",
                                          "】",
                                          "「",
                                          "」",
                                          "（",
                                          "）",
                                          "〔",
                                          "〕",
                                          "\"",
                                          "“",
                                          "”",
                                          "«",
                                          "»",
                                          "‘",
                                          "’",
                                          "'",
                                          " - ",
                                          "-",
                                          " – ",
                                          "—",
                                          " | ",
                                          "|",
                                          " // ",
                                          " ~ ",
                                          "~",
                                          "/",
                                          "feat. ",
                                          " ft. ",
                                          "featuring ",
                                          "with ",
                                          "w/ ",
                                          " & ",
                                          ", ",
                                          " x ",
                                          "Live",
                                          "Remix",
                                          "Edit",
                                          "Mix",
                                          "Version",
                                          "Versión",
                                          "Official Video",
                                          "Lyrics",
                                          "HD",
                                          "slowed + reverb",
                                          "sped up",
                                          "Nightcore",
                                          "Instrumental",
                                          "Acoustic",
                                          "Remastered 2011",
                                          "#tag",
                                          ".mp3",
                                          "!",
                                          "$",
                                          "Sk!p",
                                          "Ca$h",
                                          "\u0301",
                                          "\u0308",
                                          "\u200D",
                                          "\u0640",
                                          "ß",
                                          "Ø",
                                          "Мир",
                                          "Ёж",
                                          "愛",
                                          "ひら",
                                          "٣",
                                          "۱",
                                          "ﬁ",
                                          "ǅ",
                                          "ẞ",
                                          "\U00010330",
                                          " ",
                                          "  ",
                                          "\t",
                                          "The ",
                                          "A ",
                                          "VEVO",
                                          " - Topic",
                                          "Band",
                                          "Song",
                                          "Title",
                                          "2011",
                                          "12.03.2020",
                                          "\xff",
                                          "\xc3",
                                          "\xe2\x82",
                                          "\xed\xa0\x80",
                                          "\xf4\x90"};

// Adds pieces until a randomly drawn length is reached. The last piece is added whole, so the text
// can end a few bytes above max_bytes; a caller that needs a hard limit has to trim it. A drawn
// length of 0 gives an empty text.
std::string randomText(std::mt19937_64& rng, size_t max_bytes) {
  std::string s;
  size_t want = std::uniform_int_distribution<size_t>(0, max_bytes)(rng);
  while (s.size() < want) {
    // About one step in four adds a single byte of any value, zero included, which can break up a
    // character or stand alone as an invalid one.
    if (rng() % 4 == 0) {
      s += static_cast<char>(rng() % 256);
    } else {
      s += kPieces[rng() % kPieces.size()];
    }
  }
  return s;
}

// s with a few bytes changed, dropped or repeated.
std::string mutated(std::mt19937_64& rng, std::string s) {
  // Up to three changes. The test for an empty text is needed in each round, since a deletion may
  // take the last byte and the remainder by size would then divide by zero.
  for (int k = 0; k < 3 && !s.empty(); k++) {
    size_t at = rng() % s.size();
    switch (rng() % 3) {
      case 0:
        s[at] = static_cast<char>(rng() % 256);
        break;
      case 1:
        // Positions count bytes, not characters, so this can leave half of a multi-byte character
        // behind.
        s.erase(at, 1);
        break;
      default:
        // Repeats 0 to 7 bytes in place, fewer near the end, where substr stops. substr makes a
        // copy first, so inserting into the same string does no harm.
        s.insert(at, s.substr(at, rng() % 8));
    }
  }
  return s;
}

// The form a folded name must have: valid UTF-8, single blanks between words and none at the ends,
// and otherwise only letters without capitals and decimal digits. An empty name passes.
void expectFolded(const std::string& f) {
  // Ends this check at once, so the loop below decodes valid text only. It does not end the test,
  // as an ASSERT returns just from the function it stands in.
  ASSERT_TRUE(base::ValidUTF8(f)) << f;
  EXPECT_FALSE(f.starts_with(' ') || f.ends_with(' ')) << f;
  EXPECT_EQ(f.find("  "), std::string::npos) << f;
  for (size_t i = 0; i < f.size();) {
    char32_t c;
    i += base::DecodeRune(f, i, &c);
    if (c == U' ') continue;
    // Goes by Unicode category, so digits of other scripts, such as the Arabic ones in kPieces,
    // count as well as 0 to 9.
    bool digit = u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
    // A combining accent is neither a letter nor a digit here, so one that folding left behind
    // fails.
    EXPECT_TRUE(u_isalpha(static_cast<UChar32>(c)) || digit) << f;
    // Titlecase needs a test of its own: a letter such as ǅ is not uppercase to ICU.
    EXPECT_FALSE(u_isupper(static_cast<UChar32>(c)) || u_istitle(static_cast<UChar32>(c))) << f;
  }
}

// A score that is not a number fails too, since comparisons with it are false.
void expectScore(double s) {
  EXPECT_GE(s, 0);
  EXPECT_LE(s, 1);
}

// Puts one pair of texts through the functions, first singly, then as a pair, then as a song and a
// candidate. Where a result has a known form it is checked; the others are called only to see that
// they return.
void exercise(const std::string& a, const std::string& b) {
  expectFolded(fold(a));
  reading r = read(a);
  for (const std::string* t : {&r.plain, &r.name, &r.whole, &r.alt, &r.take}) {
    EXPECT_TRUE(base::ValidUTF8(*t));
  }
  // Of the reading's texts this one alone must also be folded; the others need only be valid
  // UTF-8.
  expectFolded(r.alt);
  split p = parted(a);
  EXPECT_TRUE(base::ValidUTF8(p.left) && base::ValidUTF8(p.right));
  for (const std::string& n : names(a)) expectFolded(n);
  EXPECT_TRUE(base::ValidUTF8(uploader(a)));
  for (const std::string& part : partsOf(a)) expectFolded(part);
  for (const std::string& run : scripts(a)) EXPECT_TRUE(base::ValidUTF8(run));
  EXPECT_TRUE(base::ValidUTF8(skeleton(a)));
  // From here to typo the results are dropped, because random texts give no expected answer to
  // compare them with.
  scriptOf(a);
  within(a, b);
  leads(a, b);
  wordsWithin(a, b);
  typo(a, b);
  expectScore(similar(a, b));
  // Tried on folded texts as well as raw ones, as the range must hold for both.
  expectScore(similar(fold(a), fold(b)));
  expectScore(spelled(a, b));
  expectScore(sharedWords(a, b));
  sameArtist(a, b);

  // The file name turns the tags round, artist text first. Its second half is cut at 64 bytes,
  // which may fall inside a character and so adds another kind of broken input.
  Song song{.Title = a,
            .Artist = b,
            .Length = std::chrono::seconds(200),
            .Name = b + " - " + a.substr(0, 64)};
  // The candidate has the two texts swapped against the song's tags, so title is compared with
  // artist text. The lengths, 190 s and 200 s, are 10 s apart, so both are present and close when
  // the rating runs.
  Found f;
  f.Tags.Title = b;
  f.Tags.Artist = a;
  f.Tags.Album = a;
  f.Tags.AlbumArtist = b;
  f.Length = std::chrono::seconds(190);
  // The number of guesses depends on the text. With none, the loop checks nothing and only
  // searchScore below rates the candidate.
  for (const guess& g : guessesOf(song)) {
    EXPECT_TRUE(base::ValidUTF8(g.query()));
    expectScore(g.rate(song.Length, f));
    expectScore(g.artistLike(b, {"x"}));
  }
  expectScore(searchScore(a, song.Length, f));
}

TEST(Fuzz, RandomAndMutatedTexts) {
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937_64 rng(51);
  std::vector<std::string> seen;
  for (int round = 0; round < 3000; round++) {
    // Every fiftieth round, 60 of the 3000, may use up to about 4096 bytes; the others stay near
    // 120 to keep the test quick.
    std::string a = randomText(rng, round % 50 == 0 ? 4096 : 120);
    // The first round has nothing to mutate, and testing for that first also avoids a remainder by
    // zero. Later about half the texts are changed copies of earlier ones.
    std::string b =
        seen.empty() || rng() % 2 ? randomText(rng, 80) : mutated(rng, seen[rng() % seen.size()]);
    exercise(a, b);
    // Keeps the first 64 texts only, so later mutations all start from the same pool.
    if (seen.size() < 64) seen.push_back(a);
    // Stops at the first failing pair instead of repeating similar failures for thousands of
    // rounds.
    if (testing::Test::HasFailure()) return;
  }
}

// Looks for trouble that shows only with size, such as deep recursion. The length is drawn anew in
// each round, so a text may also be far shorter than a megabyte.
TEST(Fuzz, MegabyteTexts) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 4; round++) {
    std::string a = randomText(rng, 1 << 20);
    // Cuts off what the last piece added beyond 1048576 bytes, perhaps in the middle of a
    // character.
    a.resize(std::min<size_t>(a.size(), 1 << 20));
    // A near copy of the first text, so the comparisons get two long texts that agree almost
    // everywhere.
    std::string b = mutated(rng, a);
    exercise(a, b);
  }
}

}  // namespace
}  // namespace zorv::retag::detail

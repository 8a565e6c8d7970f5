// Random and mutated names through every text rule: nothing crashes (the sanitizers watch), the
// name key is clean words, splits and stems are pieces of their input, valid UTF-8 stays valid.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "look/look.hpp"

namespace zorv::look {
namespace {

const std::vector<std::string> kPieces = {
    "(",          ")",          "[",         "]",         " ",        "  ",     "\t",
    "-",          " - ",        ".",         "_",         "/",        "\\",     ":",
    "D:\\",       "copy",       "Copy",      " copy ",    "(2)",      "(2019)", "(smaller)",
    "(anywhere)", "(700 MB)",   "(12.5 kb)", " 2",        "01",       "101 ",   "S01E05",
    "s1",         "Season 2",   "season",    "ep01",      "e",        "x",      "the",
    "Office",     "é",          "Über",      "İ",         "ß",        "ǆ",      "日本",
    "\u00a0",     "\u2003",     "\xff",      "\xc3",      "\xe2\x82", ".mkv",   ".MP3",
    ".nfo",       "en",         "en-US",     "und",       "und-DE",   "eng",    "pt_BR",
    "english",    "zh-Hant-TW", "i-klingon", "x-private", "-",        "--",     "0",
    "999"};

// Joins up to eight parts. About one in ten is a random byte, which often breaks the UTF-8, and
// the rest come from kPieces, so marks, separators and tags meet in odd orders.
std::string randomText(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> count(0, 8), piece(0, kPieces.size() - 1), byte(0, 255),
      kind(0, 9);
  std::string text;
  for (size_t n = count(rng); n > 0; n--) {
    if (kind(rng) == 0) {
      text += static_cast<char>(byte(rng));
    } else {
      text += kPieces[piece(rng)];
    }
  }
  return text;
}

// An empty key passes, as a name made only of marks or punctuation has no words. Capitals and
// ASCII punctuation fail, while bytes from 0x80 up are left to the UTF-8 check.
bool cleanKey(const std::string& key) {
  if (key.empty()) return true;
  if (key.front() == ' ' || key.back() == ' ' || key.find("  ") != std::string::npos) return false;
  for (unsigned char c : key) {
    bool ascii_ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
    if (c < 0x80 && !ascii_ok) return false;
  }
  return base::ValidUTF8(key);
}

TEST(Fuzz, TextRules) {
  // The fixed seed gives the same generator output in every run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  for (int i = 0; i < 20000; i++) {
    std::string a = randomText(rng), b = randomText(rng);
    bool valid = base::ValidUTF8(a);
    SCOPED_TRACE(a);

    EXPECT_TRUE(cleanKey(SameName(a)));
    IsCopy(a);

    std::string stem = detail::stem(a);
    EXPECT_EQ(a.compare(0, stem.size(), stem), 0);
    auto [rest, mark] = ConversionMark(a);
    EXPECT_EQ(a.compare(0, rest.size(), rest), 0);
    if (mark.empty()) {
      EXPECT_EQ(rest, a);
    } else {
      EXPECT_EQ(mark.front(), ' ');
      // ConversionMark takes a bare name but IsCopy strips an extension first. One is added so
      // that a dot inside the mark, as in "(12.5 kb)", isn't taken for the start of the extension.
      EXPECT_TRUE(IsCopy(a + ".mkv"));
    }

    meta::Tags tags;
    std::string show = ShowOf(a, b, tags);
    // ShowOf may draw on either the path or the folder, so both inputs must be valid before the
    // result has to be.
    if (valid && base::ValidUTF8(b)) {
      EXPECT_TRUE(base::ValidUTF8(show));
    }
    std::string capital = detail::capitalized(a);
    if (valid) {
      EXPECT_TRUE(base::ValidUTF8(capital));
    }

    std::string lang = BaseLanguage(a);
    EXPECT_TRUE(lang.empty() || (lang.size() >= 2 && lang.size() <= 3)) << lang;
    EXPECT_EQ(SameLanguage(a, a), !lang.empty());
    EXPECT_TRUE(base::ValidUTF8(detail::languageName(a)));
    if (lang.empty()) {
      EXPECT_EQ(detail::languageName(a), "");
    }
  }
}

TEST(Fuzz, GroupsPartitionTheFiles) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> size(0, 3), length(0, 4);
  std::uniform_int_distribution<int> coin(0, 5);
  for (int round = 0; round < 300; round++) {
    std::vector<File> files;
    for (int i = 0; i < 40; i++) {
      File f;
      // The number in front makes each Name unique, so seen can catch a file placed in two groups.
      // SameName reads only the part after the last separator, so name keys can still collide.
      f.Name = std::to_string(i) + "/" + randomText(rng) + (coin(rng) < 3 ? ".mp3" : ".mkv");
      f.Path = "/lib/" + f.Name;
      f.Kind = f.Name.ends_with(".mp3") ? "song" : "video";
      f.Size = size(rng);
      // Lengths run 0, 700, 1400, 2100 and 2800 ms. Nonzero ones a step apart pass both tolerances
      // in Groups, two steps (1400 ms) pass only the two-second one, and three steps pass neither.
      f.Info.Length = std::chrono::milliseconds(length(rng) * 700);
      f.Sum = coin(rng) == 0 ? "s" : "";
      if (coin(rng) == 0) f.Err = base::New("unreadable");
      files.push_back(std::move(f));
    }
    std::set<std::string> seen;
    for (const auto& group : Groups(files)) {
      ASSERT_GE(group.size(), 2u);
      for (const auto& f : group) {
        EXPECT_FALSE(f.Err);
        EXPECT_NE(f.Size, 0);
        EXPECT_TRUE(seen.insert(f.Name).second) << f.Name;
      }
    }
  }
}

}  // namespace
}  // namespace zorv::look

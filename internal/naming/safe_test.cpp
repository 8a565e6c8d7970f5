/*
 * Exercises the making of file names: cleaning any text, splitting and adding extensions, cutting
 * at a character boundary, finding a free path and marking a clip's time range. The free-path
 * tests need real files and links, so they run in a fixture with a temporary folder of its own;
 * the others just compare strings. The length tests build inputs that end up on or next to the
 * 200-byte limit, where an error of one byte would change the result.
 */
#include "naming/safe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "testutil/testutil.hpp"

namespace zorv::naming {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

struct SafeCase {
  std::string text;
  std::string want;
};

TEST(Safe, Table) {
  // The device test needs the whole part before the first dot to match, so "COM10", "LPT0" and "my
  // CON.txt" stay as they are. It runs after the cleaning: "aux:1" has become "aux 1" by then,
  // which is no device name. For "aux .txt" the trailing space is ignored in the test and the "_"
  // goes right after the word.
  const SafeCase cases[] = {
      {"a/b:c", "a b c"},
      {"x<>y|z?*\"", "x y z"},
      {"a\\b", "a b"},
      {"a\tb\n\r\nc", "a b c"},
      {"a   b", "a b"},
      {"  ..name.. ", "name"},
      {". . .", "fallback"},
      {"", "fallback"},
      {"..", "fallback"},
      {"CON.txt", "CON_.txt"},
      {"com1", "com1_"},
      {"nul", "nul_"},
      {"Lpt9.log", "Lpt9_.log"},
      {"LPT0", "LPT0"},
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"my CON.txt", "my CON.txt"},
      // Windows takes a device name before any extension and before trailing spaces.
      {"CON.tar.gz", "CON_.tar.gz"},
      {"aux .txt", "aux_ .txt"},
      {"aux:1", "aux 1"},
      // Invalid bytes are repaired, not passed on.
      {"a\xff\xfe"
       "b",
       "a\uFFFD"
       "b"},
      {"caf\xc3", "caf\uFFFD"},
      {"Ünïcödé 日本 ok", "Ünïcödé 日本 ok"},
      // DEL, C1 controls and bidirectional controls go like the C0 controls do.
      {"a\x7f"
       "b",
       "a b"},
      {"a\u0085b\u009fc", "a b c"},
      {"\u202etxt.exe", "txt.exe"},
      {"x\u202a\u202b\u202c\u202dy", "x y"},
      {"x\u2066y\u2069", "x y"},
      {"\u00a0\u00ff", "\u00a0\u00ff"},
      // So do the other bidirectional marks, the line and paragraph separators and the invisible
      // zero-width characters: no name shows over two lines, nor hides what its extension is.
      {"a\u200eb\u200fc\u061cd", "a b c d"},
      {"\u200fName\u200e", "Name"},
      {"first\u2028second\u2029third", "first second third"},
      {"report.t\u200bxt", "report.t xt"},
      {"\ufeffsong\u2060.mp3", "song .mp3"},
      {"a\u2061b\u2064c", "a b c"},
      // The joiners shape scripts and emoji sequences: they stay.
      {"\U0001F468\u200d\U0001F469", "\U0001F468\u200d\U0001F469"},
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",
       "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Safe(c.text, "fallback"), c.want) << c.text;
  }
}

// The fallback skips the trimming and the device test, so a caller must pass one that is already
// fit for use.
TEST(Safe, FallbackIsGivenUnchanged) {
  EXPECT_EQ(Safe("///", " odd fallback. "), " odd fallback. ");
  EXPECT_EQ(Safe("", ""), "");
}

TEST(Safe, LongNameIsCutBetweenCharactersBeforeItsExtension) {
  // 99 three-byte characters and ".mp4": 301 bytes. 196 bytes are left for the base, which
  // holds 65 whole characters (195 bytes).
  std::string text = Repeat("日", 99) + ".mp4";
  EXPECT_EQ(Safe(text, "x"), Repeat("日", 65) + ".mp4");
}

TEST(Safe, CutLeavesNoSpaceBeforeTheExtension) {
  std::string text = Repeat("a", 195) + " " + Repeat("b", 100) + ".mp4";
  // The input has 300 bytes, with 196 left for the base: 195 letters and the space. The space is
  // trimmed after the cut, so the name ends up at 199 bytes.
  EXPECT_EQ(Safe(text, "x"), Repeat("a", 195) + ".mp4");
}

TEST(Safe, NameWithoutExtensionIsCutTo200Bytes) {
  std::string got = Safe(Repeat("é", 150), "x");
  EXPECT_EQ(got, Repeat("é", 100));
}

TEST(Safe, ExtensionLongerThanTheLimitIsKeptWhole) {
  std::string ext = "." + Repeat("e", 250);
  // The extension takes 251 bytes, which leaves the base a room of -51; the cut then gives an
  // empty base.
  EXPECT_EQ(Safe("name" + ext, "x"), ext);
}

TEST(Safe, ReservedNameAtTheLimitStaysWithinIt) {
  // The base is cut to "CON" to fit the 197-byte extension; "_" has no room, so it replaces
  // the word's last letter.
  std::string ext = "." + Repeat("e", 196);
  std::string got = Safe("CONXYZ" + ext, "x");
  EXPECT_EQ(got, "CO_" + ext);
  EXPECT_EQ(got.size(), 200u);
}

TEST(SplitExt, Table) {
  struct Case {
    std::string name, base, ext;
  };
  const Case cases[] = {
      {"a.b.c", "a.b", ".c"}, {".bashrc", ".bashrc", ""}, {"plain", "plain", ""}, {"a.", "a", "."},
      {"", "", ""},           {"x..y", "x.", ".y"},
  };
  for (const auto& c : cases) {
    auto [base, ext] = SplitExt(c.name);
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
}

TEST(TruncateUTF8, NeverSplitsACharacter) {
  EXPECT_EQ(detail::truncateUTF8("héllo", 2), "h");
  EXPECT_EQ(detail::truncateUTF8("héllo", 3), "hé");
  EXPECT_EQ(detail::truncateUTF8("abc", 5), "abc");
  EXPECT_EQ(detail::truncateUTF8("abc", 3), "abc");
  EXPECT_EQ(detail::truncateUTF8("abc", 0), "");
  EXPECT_EQ(detail::truncateUTF8("abc", -4), "");
  // Four bytes would take in "a" and 3 of the emoji's 4 bytes, so the whole emoji goes.
  EXPECT_EQ(detail::truncateUTF8("a😀b", 4), "a");
}

TEST(WithExtension, Table) {
  struct Case {
    std::string name, type, want;
  };
  // An extension counts as present at 1 to 6 bytes with its dot: ".version" has 8, so ".txt" is
  // added, while the bare "." of "dot." is enough to keep the name.
  const Case cases[] = {
      {"report", "application/pdf", "report.pdf"},
      {"notes", "text/plain; charset=utf-8", "notes.txt"},
      {"notes.version", "text/plain", "notes.version.txt"},
      {"song.mp3", "video/mp4", "song.mp3"},
      {"clip", "  VIDEO/MP4 ", "clip.mp4"},
      {"archive", "application/x-rar-compressed", "archive.rar"},
      {"thing", "application/octet-stream", "thing"},
      {"thing", "", "thing"},
      {"dot.", "image/png", "dot."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithExtension(c.name, c.type), c.want) << c.name << " " << c.type;
  }
}

class TempDir : public ::testing::Test {
 protected:
  void Touch(const std::string& name) { std::ofstream((dir_ / name).string()) << "x"; }
  std::string In(const std::string& name) { return (dir_ / name).string(); }

  testutil::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path dir_ = tmp_.path();
};

using UniquePathTest = TempDir;

TEST_F(UniquePathTest, FirstFreeNameCountsUp) {
  EXPECT_EQ(UniquePath(dir_.string(), "a.mp4"), In("a.mp4"));
  Touch("a.mp4");
  EXPECT_EQ(UniquePath(dir_.string(), "a.mp4"), In("a (1).mp4"));
  Touch("a (1).mp4");
  EXPECT_EQ(UniquePath(dir_.string(), "a.mp4"), In("a (2).mp4"));
  // Claimed paths do not exist on disk; 2 and 3 are passed over by the callback alone.
  std::set<std::string> claimed = {In("a (2).mp4"), In("a (3).mp4")};
  auto taken = [&](const std::string& path) { return claimed.contains(path); };
  EXPECT_EQ(UniquePath(dir_.string(), "a.mp4", taken), In("a (4).mp4"));
}

TEST_F(UniquePathTest, DanglingLinkCountsAsTaken) {
  // The link's target does not exist, so a check that followed links would call the path free.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "b.txt");
  EXPECT_EQ(UniquePath(dir_.string(), "b.txt"), In("b (1).txt"));
}

// Joining a folder with an absolute path drops the folder, so "/etc/passwd" must be cleaned before
// it is joined.
TEST_F(UniquePathTest, NameNeverLeavesTheFolder) {
  EXPECT_EQ(UniquePath(dir_.string(), "../x.txt"), In("x.txt"));
  EXPECT_EQ(UniquePath(dir_.string(), ".."), In("download"));
  EXPECT_EQ(UniquePath(dir_.string(), "/etc/passwd"), In("etc passwd"));
  EXPECT_EQ(UniquePath(dir_.string(), ""), In("download"));
}

TEST(Clipped, Table) {
  EXPECT_EQ(Clipped("Song", 65, 3725.9), "Song (1.05-1.02.05)");
  EXPECT_EQ(Clipped("Song", -3, 10), "Song (0.00-0.10)");
  EXPECT_EQ(Clipped("Song", 0, 59.99), "Song (0.00-0.59)");
  EXPECT_EQ(Clipped("Song", 3600, 36000), "Song (1.00.00-10.00.00)");
}

TEST(Clipped, LongNameIsCutToFitTheSuffix) {
  // The suffix " (0.01-0.02)" is 12 bytes; the 188 bytes left end on a space, which goes.
  std::string got = Clipped(Repeat("abc ", 80), 1, 2);
  // The 188 bytes are 47 times "abc "; without the last space 187 remain, and 12 more make 199.
  EXPECT_EQ(got, Repeat("abc ", 46) + "abc" + " (0.01-0.02)");
  EXPECT_EQ(got.size(), 199u);
}

TEST(ClipTime, OddValues) {
  EXPECT_EQ(detail::clipTime(std::nan("")), "0.00");
  EXPECT_EQ(detail::clipTime(-std::numeric_limits<double>::infinity()), "0.00");
  // Rounding up would give "1.00.00" here.
  EXPECT_EQ(detail::clipTime(3599.999), "59.59");
  EXPECT_EQ(detail::clipTime(7325), "2.02.05");
}

}  // namespace
}  // namespace zorv::naming

/*
 * Checks the small rules by which files are compared and described: names, copy marks, shows,
 * languages, sizes and lengths. The tests are mainly tables of inputs and wanted results, so a new
 * rule is usually a new row. The helpers named, probed and failed build File values in memory, and
 * no media is opened. The last test, on Groups, rests on rules tested before it, since files join
 * by their names without copy marks and by how near their lengths are. A change to one of those
 * rules can therefore move its rows too.
 */
#include "look/look.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace zorv::look {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAreArray;

// A number in front goes when it has two or three digits, as in "03." and "101", while the four
// digits of "2001" stay. The result may be empty: "(1).mp3" has nothing left once its mark is
// gone.
TEST(SameName, DropsMarksNumbersAndBrackets) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"03. Song.mp3", "song"},
      {"Song (2).mp3", "song"},
      {"Song - Copy.mp3", "song"},
      {"SONG copy 2.mp3", "song"},
      {"[Live] Song.mp3", "song"},
      {"Song (smaller).mkv", "song"},
      {"/music/01 - Song Title (2).mp3", "song title"},
      {"Song Title.flac", "song title"},
      {"C:\\music\\song_title [Live].m4a", "song title"},
      // The copy mark is no longer at the end when it is removed.
      {"Song Title (2) [Live].mp3", "song title 2"},
      {"Café del Mar.mp3", "café del mar"},
      {"ÉTÉ À PARIS.mp3", "été à paris"},
      {"2001 A Space Odyssey.mkv", "2001 a space odyssey"},
      {"101 Dalmatians.mkv", "dalmatians"},
      {"(1).mp3", ""},
      {"Movie (700 MB) 2.mp4", "movie"},
      {"a.b.c.mkv", "a b c"},
      {"noext", "noext"},
  };
  // The path is printed because the two compared names alone wouldn't tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(SameName(c.path), c.want) << c.path;
}

// Folders have no say: "/films/Movie (2)/film.mkv" is no copy though its folder looks like one.
// Four digits in brackets aren't taken for a copy number, so "Movie (2019)" is no copy while
// "Movie (2)" is.
TEST(IsCopy, ByTheNameAlone) {
  struct Case {
    const char* path;
    bool want;
  };
  // Conversion marks count as copy marks too. A size needs its space, so "(700 MB) 2" counts and
  // "(700MB)" doesn't, and the word copy must stand apart, which keeps "Moviecopy" out.
  const Case cases[] = {
      {"Movie (2).mkv", true},
      {"Movie (1).mkv", true},
      {"Movie - Copy.mkv", true},
      {"Movie - Copy (3).mkv", true},
      {"Movie copy.mkv", true},
      {"Movie copy 3.mkv", true},
      {"Movie (smaller).mkv", true},
      {"Movie (anywhere).mp4", true},
      {"Movie (700 MB) 2.mp4", true},
      {"/films/Movie (2).mkv", true},
      {"D:\\films\\Movie - copy.mkv", true},
      {"Movie (2019).mkv", false},
      {"Moviecopy.mkv", false},
      {"Movie.mkv", false},
      {"Movie (700MB).mkv", false},
      {"/films/Movie (2)/film.mkv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCopy(c.path), c.want) << c.path;
}

// The two parts don't always join back into the input: the mark starts with exactly one space,
// whether there were two, as in "Film  (smaller)", or none, as in "Film(anywhere)". A copy number
// alone is no conversion mark, but one that follows a mark belongs to it.
TEST(ConversionMark, SplitsTheMarkOff) {
  struct Case {
    const char* stem;
    const char* rest;
    const char* mark;
  };
  // The mark must close the stem. With "cut" after it, "Film (smaller) cut" comes back whole and
  // the mark is empty.
  const Case cases[] = {
      {"Film  (smaller)", "Film", " (smaller)"},
      {"Film (700 MB) 2", "Film", " (700 MB) 2"},
      {"Film (12.5 mb)", "Film", " (12.5 mb)"},
      {"Film(anywhere)", "Film", " (anywhere)"},
      {"Film (2)", "Film (2)", ""},
      {"Film (smaller) cut", "Film (smaller) cut", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [rest, mark] = ConversionMark(c.stem);
    EXPECT_EQ(rest, c.rest) << c.stem;
    EXPECT_EQ(mark, c.mark) << c.stem;
  }
}

// A show tag wins and is taken as it stands, so "the wire" keeps its small letters, while a name
// made from the path gets capitals. The folder is asked only when nothing stands before the
// episode code, and its season words are cut off. A folder that is nothing but "Season 2" gives an
// empty show; the search doesn't climb on to "/tv".
TEST(ShowOf, TagThenNameThenFolder) {
  struct Case {
    const char* path;
    const char* folder;
    const char* tag;
    const char* want;
  };
  const Case cases[] = {
      {"/tv/x/the.office.s02e03.mkv", "/tv", "", "The Office"},
      {"/tv/x/the.office.s02e03.mkv", "/tv", "the wire", "the wire"},
      {"/tv/The.Office.US.S05E14.mkv", "/tv", "", "The Office US"},
      {"/tv/the office season 2/- S02E03.mkv", "/tv", "", "The Office"},
      {"/tv/lost S02/- S02E01.mkv", "/tv", "", "Lost"},
      {"D:\\TV\\lost season2\\- S02E03.mkv", "D:\\TV", "", "Lost"},
      {"/tv/Season 2/- S02E03.mkv", "/tv", "", ""},
      // No folder part, or a file at a root: the folder argument's last element.
      {"- S01E02.mkv", "D:\\TV\\lost", "", "Lost"},
      {"D:\\- S01E02.mkv", "D:\\TV\\lost", "", "Lost"},
      {"/- S01E02.mkv", "/srv/tv/lost/", "", "Lost"},
      {"ep01.mkv", "/tv", "", "Ep01"},
  };
  for (const auto& c : cases) {
    meta::Tags tags;
    tags.Show = c.tag;
    EXPECT_EQ(ShowOf(c.path, c.folder, tags), c.want) << c.path;
  }
}

// Both functions get the same tags because they must agree: a tag without a base has no name
// either. Regions are dropped, three-letter and old codes become the two-letter one ("fre" to
// "fr", "iw" to "he"), and "und" with a region or script takes the likely language. Malformed or
// unknown tags give empty strings.
TEST(Languages, BaseAndName) {
  struct Case {
    const char* tag;
    const char* base;
    const char* name;
  };
  const Case cases[] = {
      {"pt-BR", "pt", "Portuguese"},
      {"en", "en", "English"},
      {"en-US", "en", "English"},
      {" en-US\t", "en", "English"},
      {"en_GB", "en", "English"},
      {"eng", "en", "English"},
      {"fre", "fr", "French"},
      {"fr", "fr", "French"},
      {"iw", "he", "Hebrew"},
      {"und-DE", "de", "German"},
      {"und-Cyrl", "ru", "Russian"},
      {"und", "", ""},
      {"", "", ""},
      {"english", "", ""},
      {"qq", "", ""},
      {"en-", "", ""},
      {"e!n", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseLanguage(c.tag), c.base) << c.tag;
    EXPECT_EQ(detail::languageName(c.tag), c.name) << c.tag;
  }
}

// An unknown language matches nothing, not even itself. A caller that wants untagged subtitles to
// count has to test for them first, as hasSubtitles does.
TEST(Languages, Same) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"en-GB", "en", true},    {"pt", "pt-BR", true},    {"eng", "en", true},
      {"en", "EN-gb", true},    {"und-DE", "ger", true},  {"en", "de", false},
      {"und", "en", false},     {"en", "und", false},     {"und", "und", false},
      {"english", "en", false}, {"en", "english", false}, {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameLanguage(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// Units step by 1024 and end at TB, so 2^51 bytes print as 2048 TB. Whether a decimal is shown
// depends on the value before rounding: 9.96 MiB gives "10.0 MB", an exact 10 MiB gives "10 MB".
// Negative sizes count as zero.
TEST(Size, UnitsAndRounding) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},  // halves go to the even neighbour
      {2560, "2 KB"},
      {3584, "4 KB"},
      {5'767'168, "5.5 MB"},
      {10'443'571, "10.0 MB"},  // 9.96 MiB: below 10, so one decimal
      {10'485'760, "10 MB"},
      {13'207'024'435, "12 GB"},  // 12.3 GiB
      {int64_t{1} << 51, "2048 TB"},
      {std::numeric_limits<int64_t>::max(), "8388608 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Size(c.n), c.want) << c.n;
}

// Rounding comes before the split into hours, minutes and seconds, so 3599.5 seconds become 3600
// and print as "1:00:00", not "59:60". The longest duration must not overflow when rounded up: its
// last 16.85 seconds print as 17.
TEST(Clock, RoundsHalvesAwayFromZero) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  const Case cases[] = {
      {base::Duration(0), "0:00"},
      {milliseconds(499), "0:00"},
      {milliseconds(500), "0:01"},
      {seconds(59), "0:59"},
      {milliseconds(3'599'400), "59:59"},
      {milliseconds(3'599'500), "1:00:00"},
      {seconds(3725), "1:02:05"},
      {std::chrono::hours(100), "100:00:00"},
      {base::Duration::max(), "2562047:47:17"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::clock(c.d), c.want) << c.d.count();
}

// stem cuts only the extension and keeps the folders in front. The dot in "dir.d/file" belongs to
// the folder, so nothing is cut there.
TEST(Helpers, StemAndCapitals) {
  const std::pair<const char*, const char*> stems[] = {
      {"a.b.mkv", "a.b"},
      {".nfo", ""},
      {"noext", "noext"},
      {"dir.d/file", "dir.d/file"},
      {"dir.d\\file", "dir.d\\file"},
      {"/x/y.z/song.mp3", "/x/y.z/song"},
  };
  for (const auto& [name, want] : stems) EXPECT_EQ(detail::stem(name), want) << name;

  // Runs of white space become one space and the ends are trimmed. Text that already has a capital
  // is left as written, hence "The office".
  const std::pair<const char*, const char*> capitals[] = {
      {"the office", "The Office"},
      {"über uns", "Über Uns"},
      {"  the \t office ", "The Office"},
      {"The office", "The office"},
      {"", ""},
  };
  for (const auto& [text, want] : capitals) EXPECT_EQ(detail::capitalized(text), want) << text;
}

File named(const std::string& path) {
  File f;
  f.Path = path;
  return f;
}

// Case is ignored beyond ASCII too, and two files without an extension count as having the same
// one.
TEST(Helpers, SameExtAndNear) {
  EXPECT_TRUE(detail::sameExt({named("/a/x.mkv")}));
  EXPECT_TRUE(detail::sameExt({named("/a/x.MKV"), named("/b/y.mkv"), named("z.Mkv")}));
  EXPECT_TRUE(detail::sameExt({named("/a.d/x"), named("/b/y")}));
  EXPECT_TRUE(detail::sameExt({named("x.ÄVI"), named("y.ävi")}));
  EXPECT_FALSE(detail::sameExt({named("x.mkv"), named("y.mkv"), named("z.mp4")}));
  EXPECT_FALSE(detail::sameExt({named("x.mkv"), named("y")}));

  struct Case {
    base::Duration a, b;
    bool want;
  };
  // Two zeros, which stand for unknown lengths, are near. The limit itself is out: 5 and 6 seconds
  // aren't near at one second, 5 and 5.5 are. The last row has a difference too large for a
  // Duration, so a plain subtraction would overflow.
  const Case cases[] = {
      {seconds(0), seconds(0), true},
      {seconds(0), seconds(5), false},
      {seconds(5), seconds(0), false},
      {seconds(5), milliseconds(5500), true},
      {seconds(6), seconds(5), false},
      {seconds(5), seconds(6), false},
      {base::Duration::min(), base::Duration::max(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::near(c.a, c.b, seconds(1)), c.want);
}

// The code must start a word, and it may have up to four episode digits but not five. misnamed
// leaves a file alone when this pattern is found in its name, so loosening it hides findings.
TEST(Patterns, EpisodeCode) {
  const std::pair<const char*, bool> cases[] = {
      {"Lost S01E05 Pilot", true}, {"s01e0005", true},        {"Lost.s01e05", true},
      {"Lost S1E05", false},       {"LostS01E05", false},     {"Lost S01E05123", false},
      {"Lost S01E5", false},       {"Lost S01E05-E06", true},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(RE2::PartialMatch(text, detail::patterns().episodeCode), want) << text;
  }
}

// A probed file for Groups: kind by extension, size, length in milliseconds, quick sum.
File probed(const std::string& name, int64_t size, int64_t length_ms, const std::string& sum = "") {
  File f;
  f.Name = name;
  f.Path = "/lib/" + name;
  f.Kind = std::string(media::KindOf(name).value_or(""));
  f.Size = size;
  // Zero stands for a length that isn't known.
  f.Info.Length = milliseconds(length_ms);
  f.Sum = sum;
  return f;
}

File failed(const std::string& name, int64_t size) {
  File f = probed(name, size, 0);
  f.Err = base::New("it can't be opened as a video or song");
  return f;
}

// Files are reduced to names so that a mismatch prints readably; the order of groups and members
// is kept, since the test checks it.
std::vector<std::vector<std::string>> names(const std::vector<std::vector<File>>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    auto& names = out.emplace_back();
    for (const auto& f : g) names.push_back(f.Name);
  }
  return out;
}

// Files of one kind join in either of two ways: by equal size and sum with lengths less than a
// second apart, or by the same name without marks, with a wider limit that takes in 1.5 seconds
// and leaves out 2.
TEST(Groups, SameContentOrSameName) {
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<std::vector<std::string>> want;
  };
  // In the row on unknown lengths, a.mp3 and b.mp3 share no name and have no sums. Two empty sums
  // count as equal, so their equal sizes join them, while c.mp3 stays out for its known length.
  const Case cases[] = {
      {"same content, half a second apart",
       {probed("a.mkv", 100, 60'000, "s"), probed("b.MKV", 100, 60'500, "s")},
       {{"a.mkv", "b.MKV"}}},
      {"same content, a second apart",
       {probed("a.mkv", 100, 60'000, "s"), probed("b.mkv", 100, 61'000, "s")},
       {}},
      {"a second apart but the same name",
       {probed("Film.mkv", 100, 60'000, "s"), probed("Film (2).mkv", 100, 61'000, "s")},
       {{"Film.mkv", "Film (2).mkv"}}},
      {"same name, two seconds apart",
       {probed("Film.mkv", 100, 60'000), probed("Film (2).mkv", 200, 62'000)},
       {}},
      {"other sums", {probed("a.mkv", 100, 60'000, "s"), probed("b.mkv", 100, 60'000, "t")}, {}},
      {"a song and a video of one name",
       {probed("Song.mp3", 100, 60'000), probed("Song.mp4", 100, 60'000)},
       {}},
      {"failed and empty files stay alone",
       {failed("x.mkv", 100), failed("x (2).mkv", 100), probed("y.mkv", 0, 60'000),
        probed("y (2).mkv", 0, 60'000)},
       {}},
      {"unknown lengths only with unknown lengths",
       {probed("a.mp3", 100, 0), probed("b.mp3", 100, 0), probed("c.mp3", 100, 60'000)},
       {{"a.mp3", "b.mp3"}}},
      {"names that are only a copy mark",
       {probed("(1).mp3", 100, 60'000), probed("(2).mp3", 300, 61'500)},
       {{"(1).mp3", "(2).mp3"}}},
      // b shares a name with a and content with d; c and e pair up; f stays alone.
      {"joined through each other, ordered by first members",
       {probed("x/Tune.mp3", 100, 60'000), probed("c.mp3", 500, 10'000, "q"),
        probed("y/Tune (2).mp3", 200, 61'000, "s"), probed("f.mp3", 999, 1'000),
        probed("d.mp3", 200, 61'200, "s"), probed("e.mp3", 500, 10'100, "q")},
       {{"x/Tune.mp3", "y/Tune (2).mp3", "d.mp3"}, {"c.mp3", "e.mp3"}}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(names(Groups(c.files)), ElementsAreArray(c.want)) << c.what;
  }
}

}  // namespace
}  // namespace zorv::look

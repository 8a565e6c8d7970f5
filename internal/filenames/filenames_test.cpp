/*
 * Tables of names and the answers expected from each public function. They pin the cases where
 * patterns compete or must not match, such as a year that is no episode, a digit that belongs to
 * an artist's name and a marker at the start of a name.
 */
#include "filenames/filenames.hpp"

#include <gtest/gtest.h>

namespace zorv::filenames {
namespace {

TEST(EpisodeOf, Table) {
  struct Case {
    std::string path;
    int season, episode;
    bool found;
  };
  const Case cases[] = {
      {"Show.S02E05.720p.mkv", 2, 5, true},
      {"/tv/Show/Show 3x07.avi", 3, 7, true},
      {"Show - 12 [1080p].mkv", 0, 12, true},
      {"Show.S01E00.mkv", 0, 0, false},
      {"C:\\tv\\show.s1.e2.mp4", 1, 2, true},
      {"Show Season 4 Episode 10.mkv", 4, 10, true},
      {"Show Episode 12.mkv", 0, 12, true},
      {"Show ep07.mkv", 0, 7, true},
      {"Show - 03v2.mkv", 0, 3, true},
      {"Show E00.mkv", 0, 0, false},
      {"Holiday 2019.mkv", 0, 0, false},
      {"s01e02/notes.txt", 0, 0, false},  // only the file's own name counts
  };
  for (const auto& c : cases) {
    EpisodeNumber got = EpisodeOf(c.path);
    EXPECT_EQ(got.found, c.found) << c.path;
    // Season and episode count only when found is true: "Show.S01E00.mkv" gives season 1 with
    // found false, though its row says 0.
    if (c.found) {
      EXPECT_EQ(got.season, c.season) << c.path;
      EXPECT_EQ(got.episode, c.episode) << c.path;
    }
  }
}

TEST(SongOfName, Table) {
  struct Case {
    std::string path, artist, title;
  };
  // Only the first " - " after the track number splits the name, so "Title - Live" stays together.
  // "2Pac" keeps its digit because no separator follows it.
  const Case cases[] = {
      {"03 - Artist - Title - Live.mp3", "Artist", "Title - Live"},
      {"01 Title.flac", "", "Title"},
      {"/music/Artist - Song.m4a", "Artist", "Song"},
      {"1. Song.mp3", "", "Song"},
      {"12 - Band - Tune.ogg", "Band", "Tune"},
      {"2Pac - Song.mp3", "2Pac", "Song"},
      {"  Just a title  .mp3", "", "Just a title"},
  };
  for (const auto& c : cases) {
    Song got = SongOfName(c.path);
    EXPECT_EQ(got.artist, c.artist) << c.path;
    EXPECT_EQ(got.title, c.title) << c.path;
  }
}

TEST(ShowName, Table) {
  EXPECT_EQ(ShowName("The.Office.US.S05E14.720p"), "The Office US");
  EXPECT_EQ(ShowName("S05E14 Pilot"), "S05E14 Pilot");
  // The bracketed parts go first, then " - 12" ends the name.
  EXPECT_EQ(ShowName("[Group] Some_Show - 12 [1080p]"), "Some Show");
  EXPECT_EQ(ShowName("Show Season 2 Episode 3"), "Show");
  EXPECT_EQ(ShowName("Show 3x07"), "Show");
}

TEST(TitleOf, Table) {
  EXPECT_EQ(TitleOf("Movie.Name.2019.1080p.BluRay.x264"), "Movie Name");
  // The bracketed year is removed, and the remaining "2012" stands at the start, so it is kept as
  // the title.
  EXPECT_EQ(TitleOf("2012 (2009)"), "2012");
  EXPECT_EQ(TitleOf("[YTS] Film - Part One [720p] (2001) WEB-DL"), "Film - Part One");
  EXPECT_EQ(TitleOf("Plain Title"), "Plain Title");
}

TEST(Words, Table) {
  EXPECT_EQ(Words("__Some_file-name__"), "Some file-name");
  EXPECT_EQ(Words("a..b  c"), "a b c");
  // Dashes are trimmed only at the ends; the one in "file-name" stays.
  EXPECT_EQ(Words("- x -"), "x");
  EXPECT_EQ(Words(""), "");
}

}  // namespace
}  // namespace zorv::filenames

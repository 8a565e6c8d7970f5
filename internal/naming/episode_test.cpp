/*
 * Checks the episode comparison from the outside and then its steps: parsing a title, finding the
 * numbers and folding the series. The steps are reached through the detail namespace, so a failure
 * there tells which stage a wrong comparison comes from.
 */
#include "naming/episode.hpp"

#include <gtest/gtest.h>

namespace zorv::naming {
namespace {

TEST(SameEpisode, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The rows that compare a title with itself and still want false show that equal text is not
  // enough: seasons 0 and 60 lie outside 1 to 59, and "S01E02" has no series.
  const Case cases[] = {
      {"Show S01E02", "show.1x02.mkv", true},
      {"Show S01E02", "Show S01E03", false},
      {"Show S01E02", "Show S02E02", false},
      {"The Show - S1 E2", "The-Show 1x02", true},
      {"The Show – Season 2, Episode 10", "the.show.s02e10.720p", true},
      {"Show S01E02", "Other Show S01E02", false},
      {"Show 0x05", "Show 0x05", false},
      {"Show 60x01", "Show 60x01", false},
      {"S01E02", "S01E02", false},  // no series
      {"", "", false},
      {"Show Season 3 Ep. 4", "Show S03E04", true},
      {"Show.S01E02.mkv", "Show S1 Episode 2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameEpisode(c.a, c.b), c.want) << c.a << " | " << c.b;
  }
}

TEST(ParseEpisode, ReadsSeriesSeasonAndEpisode) {
  struct Case {
    std::string title, series;
    int season, episode;
  };
  // Leading zeros are not part of the number, so "E002" reads as 2.
  const Case cases[] = {
      {"  The Show | S01E002  ", "The Show", 1, 2},
      {"Show: Season 12 - Episode 345", "Show", 12, 345},
      {"show.1x02.mkv", "show", 1, 2},
      {"Show — 59x100", "Show", 59, 100},
  };
  for (const auto& c : cases) {
    detail::Episode e = detail::parseEpisode(c.title);
    EXPECT_TRUE(e.found) << c.title;
    EXPECT_EQ(e.series, c.series) << c.title;
    EXPECT_EQ(e.season, c.season) << c.title;
    EXPECT_EQ(e.episode, c.episode) << c.title;
  }
}

TEST(NumbersIn, FormCWithASeasonOutOfRangeFindsNothing) {
  EXPECT_FALSE(detail::numbersIn("Show 60x01 and 1x02").found);
  EXPECT_FALSE(detail::numbersIn("Show 0x05").found);
  EXPECT_TRUE(detail::numbersIn("Show 1x02").found);
}

TEST(FoldSeries, KeepsOnlyAsciiLettersAndDigits) {
  EXPECT_EQ(detail::foldSeries("  The Show: Part 2! "), "theshowpart2");
  // The accented letter is dropped, not turned into a plain "e".
  EXPECT_EQ(detail::foldSeries("ÉCOLE"), "cole");
  EXPECT_TRUE(detail::sameSeries("The-Show", "the show"));
}

}  // namespace
}  // namespace zorv::naming

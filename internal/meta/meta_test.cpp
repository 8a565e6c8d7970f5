/*
 * Checks how tags are merged, how a label falls back on title and defaults, and how both types are
 * written to JSON and read back. Each test sets just the fields it needs and leaves the others at
 * their empty or zero start values.
 */
#include "meta/meta.hpp"

#include <gtest/gtest.h>

namespace zorv::meta {
namespace {

TEST(Tags, IsSetByAnyField) {
  EXPECT_FALSE(Tags{}.IsSet());
  Tags t;
  t.Episode = 3;
  EXPECT_TRUE(t.IsSet());
  Tags c;
  c.Cover = "https://example.com/c.jpg";
  EXPECT_TRUE(c.IsSet());
}

TEST(Tags, OrFillsEmptyAndZeroFields) {
  Tags mine;
  mine.Title = "Mine";
  mine.Disc = 2;
  Tags other;
  other.Title = "Other";
  other.Album = "Album";
  other.Track = 7;
  // Both sides have a disc, so the 9 must lose to the 2, while the track 7 fills a gap.
  other.Disc = 9;
  other.Artist = "A, B";
  Tags got = mine.Or(other);
  EXPECT_EQ(got.Title, "Mine");
  EXPECT_EQ(got.Album, "Album");
  EXPECT_EQ(got.Track, 7);
  EXPECT_EQ(got.Disc, 2);
  EXPECT_EQ(got.Artist, "A, B");
  EXPECT_EQ(mine.Title, "Mine");
  EXPECT_EQ(mine.Album, "");  // Or makes a copy
}

TEST(Tags, ZeroCountsAsMissing) {
  Tags mine;
  mine.Track = 0;
  Tags other;
  other.Track = 4;
  EXPECT_EQ(mine.Or(other).Track, 4);
  EXPECT_EQ(Tags{}.Or(Tags{}), Tags{});
}

TEST(Label, KnownWithOnlyIgnoresTitleAndDefaults) {
  Label l;
  l.Only = true;
  l.Tags.Artist = "Band";
  l.Defaults.Album = "Fallback";
  Tags got = l.Known("Given title");
  EXPECT_EQ(got.Title, "");
  EXPECT_EQ(got.Artist, "Band");
  EXPECT_EQ(got.Album, "");
}

TEST(Label, KnownFillsTitleThenDefaults) {
  Label l;
  l.Tags.Album = "Own album";
  l.Defaults.Artist = "Default artist";
  // Title and album are each offered by two sources, so the results show the ranking and not just
  // that gaps are filled.
  l.Defaults.Title = "Default title";
  l.Defaults.Album = "Default album";
  Tags got = l.Known("Given title");
  EXPECT_EQ(got.Title, "Given title");
  EXPECT_EQ(got.Artist, "Default artist");
  EXPECT_EQ(got.Album, "Own album");
  // An empty title falls through to the defaults.
  EXPECT_EQ(l.Known("").Title, "Default title");
  l.Tags.Title = "Own title";
  EXPECT_EQ(l.Known("Given title").Title, "Own title");
}

TEST(Label, IsSet) {
  EXPECT_FALSE(Label{}.IsSet());
  Label only;
  only.Only = true;
  EXPECT_TRUE(only.IsSet());
  Label defaults;
  defaults.Defaults.Season = 1;
  EXPECT_TRUE(defaults.IsSet());
}

TEST(Tags, JsonLeavesOutEmptyFields) {
  Tags t;
  t.Title = "Song <live> & more";
  t.AlbumArtist = "X";
  t.Track = 3;
  EXPECT_EQ(base::json::Marshal(t),
            R"({"title":"Song \u003clive\u003e \u0026 more","album_artist":"X","track":3})");
  EXPECT_EQ(base::json::Marshal(Tags{}), "{}");
  // Filled by position, so a field added or moved in Tags shifts these values. They all differ, so
  // two swapped keys would show.
  Tags full{"t", "a", "al", "aa", 1, 2, "s", 3, 4, "2020-01-02", "p", "c"};
  EXPECT_EQ(base::json::Marshal(full),
            R"({"title":"t","artist":"a","album":"al","album_artist":"aa","track":1,"disc":2,)"
            R"("show":"s","season":3,"episode":4,"date":"2020-01-02","page":"p","cover":"c"})");
  Tags back;
  // Unmarshal returns an error, so false means that it worked.
  ASSERT_FALSE(base::json::Unmarshal(base::json::Marshal(full), &back));
  EXPECT_EQ(back, full);
}

TEST(Label, JsonLeavesOutEmptyParts) {
  EXPECT_EQ(base::json::Marshal(Label{}), "{}");
  Label l;
  l.Defaults.Show = "Show";
  // Tags without any field set is left out as a whole, not written as {}, and so is an Only that
  // is false.
  EXPECT_EQ(base::json::Marshal(l), R"({"defaults":{"show":"Show"}})");
  l.Only = true;
  l.Tags.Episode = 5;
  EXPECT_EQ(base::json::Marshal(l),
            R"({"tags":{"episode":5},"defaults":{"show":"Show"},"only":true})");
  Label back;
  ASSERT_FALSE(base::json::Unmarshal(base::json::Marshal(l), &back));
  EXPECT_EQ(back, l);
}

}  // namespace
}  // namespace zorv::meta

/*
 * Checks the finder's records without any server: how a Found is written to JSON and read back,
 * when IsSure accepts a candidate, and what best returns for a list. The JSON test compares whole
 * strings, so key order, left-out empty fields and escaping are all fixed by it, and then reads
 * the full text into a new Found. Two compile-time checks keep Finder default-constructible and
 * not copyable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "retag/retag.hpp"

namespace zorv::retag {
namespace {

using std::chrono::seconds;

static_assert(!std::is_copy_constructible_v<Finder>);
static_assert(std::is_default_constructible_v<Finder>);

TEST(Found, WritesKeysInOrderAndReadsBack) {
  Found f;
  f.Tags.Title = "Song <1>";
  f.Tags.Artist = "The Band";
  f.Length = seconds(201);
  f.Source = "Deezer";
  f.Score = 0.5;
  f.track = 7;
  f.album = 9;
  // Length is written in nanoseconds, so 201 s becomes 201000000000. Track 7 and album 9 are set
  // but don't appear, as they are not among the JSON fields.
  EXPECT_EQ(base::json::Marshal(f), R"({"tags":{"title":"Song \u003c1\u003e","artist":"The Band"},)"
                                    R"("length":201000000000,"source":"Deezer","score":0.5})");

  f.Genre = "Pop";
  f.Cover = "http://127.0.0.1/c.jpg";
  f.Size = 600;
  f.Partial = true;
  f.Ref = "deezer:1";
  std::string full = base::json::Marshal(f);
  EXPECT_EQ(full, R"({"tags":{"title":"Song \u003c1\u003e","artist":"The Band"},"genre":"Pop",)"
                  R"("cover":"http://127.0.0.1/c.jpg","size":600,"length":201000000000,)"
                  R"("source":"Deezer","score":0.5,"partial":true,"ref":"deezer:1"})");

  Found back;
  ASSERT_FALSE(base::json::Unmarshal(full, &back));
  EXPECT_EQ(back.Tags, f.Tags);
  EXPECT_EQ(back.Length, seconds(201));
  EXPECT_EQ(back.Ref, "deezer:1");
  EXPECT_EQ(back.track, 0);
  EXPECT_EQ(base::json::Marshal(back), full);
}

TEST(IsSure, NeedsScoreAndLengthsThatAgree) {
  struct Case {
    double score;
    seconds file, candidate;
    bool want;
  };
  // A gap of exactly 30 s passes and 31 s fails, whichever side is longer. A zero on either side
  // skips the length test, and 0.79 fails even with equal lengths.
  const Case cases[] = {
      {0.8, seconds(200), seconds(230), true},  {0.8, seconds(200), seconds(231), false},
      {0.8, seconds(231), seconds(200), false}, {0.8, seconds(0), seconds(500), true},
      {0.8, seconds(200), seconds(0), true},    {0.79, seconds(200), seconds(200), false},
  };
  // A length below zero (a damaged store file) counts as missing rather than overflowing.
  Found odd;
  odd.Score = 0.9;
  odd.Length = base::Duration::min();
  EXPECT_TRUE(IsSure(odd, seconds(200)));
  for (const Case& c : cases) {
    Found f;
    f.Score = c.score;
    f.Length = c.candidate;
    EXPECT_EQ(IsSure(f, c.file), c.want)
        << c.score << " " << c.file.count() << " " << c.candidate.count();
  }
  // The first entry keeps score 0 and the highest stands in the middle, so taking the first or
  // last would fail.
  std::vector<Found> list(3);
  list[1].Score = 0.7;
  list[2].Score = 0.5;
  EXPECT_EQ(detail::best(list), 0.7);
  EXPECT_EQ(detail::best({}), 0);
}

}  // namespace
}  // namespace zorv::retag

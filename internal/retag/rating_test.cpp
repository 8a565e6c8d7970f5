/*
 * Checks the guesses made from a song and the scores they give to candidates. Most rating cases
 * start from one matching pair of song and candidate and change a detail, so the expected number
 * shows which cap or floor took effect. Guesses are compared as pairs of artist and folded name,
 * in the order made, because the rating tests use the first one. The expected values rest on the
 * weights and limits in rate and must change along with them.
 */
#include "retag/rating.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorv::retag::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Matches theCandidate in title and artist and is 1 s shorter, so the pair scores 1.0 until a test
// edits it. The empty Name keeps file name guesses out.
Song theSong() {
  return Song{.Title = "Song Title", .Artist = "The Band", .Length = seconds(200), .Name = ""};
}

Found theCandidate() {
  Found f;
  f.Tags.Title = "Song Title";
  f.Tags.Artist = "The Band";
  f.Tags.Album = "Album";
  f.Length = seconds(201);
  return f;
}

// Holds just what the guess tests compare; the stream operator lets a failed expectation print
// both texts.
struct Pair {
  std::string artist, name;
  friend bool operator==(const Pair&, const Pair&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Pair& p) {
    return os << "(" << p.artist << ", " << p.name << ")";
  }
};

std::vector<Pair> pairsOf(const std::vector<guess>& gs) {
  std::vector<Pair> out;
  for (const guess& g : gs) out.push_back({g.artist, g.r.name});
  return out;
}

TEST(Rate, OneChangeAtATime) {
  struct Case {
    const char* change;
    // A plain function pointer, so the lambdas can't capture; they work on the fresh song and
    // candidate made for each case.
    void (*edit)(Song&, Found&);
    double want;
  };
  // 240 s is 40 s off, so the sum of 0.8 is capped at 0.79. A live take on one side only gives
  // 0.6, an instrumental 0.44. Without an artist tag 0.85 is capped at 0.79, and an unknown length
  // gives 0.5 + 0.1 + 0.3 = 0.9.
  const Case cases[] = {
      {"none", [](Song&, Found&) {}, 1.0},
      {"240 s", [](Song&, Found& f) { f.Length = seconds(240); }, 0.79},
      {"(Live)", [](Song&, Found& f) { f.Tags.Title = "Song Title (Live)"; }, 0.6},
      {"(Instrumental)", [](Song&, Found& f) { f.Tags.Title = "Song Title (Instrumental)"; }, 0.44},
      {"(Live) both",
       [](Song& s, Found& f) {
         s.Title = "Song Title (Live)";
         f.Tags.Title = "Song Title (Live)";
       },
       1.0},
      {"VARIOUS ARTISTS", [](Song&, Found& f) { f.Tags.AlbumArtist = "VARIOUS ARTISTS"; }, 0.99},
      {"no artist tag", [](Song& s, Found&) { s.Artist = ""; }, 0.79},
      {"length 0", [](Song&, Found& f) { f.Length = seconds(0); }, 0.9},
      {"live album", [](Song&, Found& f) { f.Tags.Album = "Live at the Arena"; }, 0.6},
      {"other artist", [](Song&, Found& f) { f.Tags.Artist = "Somebody Else"; }, 0.44},
      {"other song", [](Song&, Found& f) { f.Tags.Title = "Another Thing"; }, 0.44},
  };
  for (const Case& c : cases) {
    Song song = theSong();
    Found f = theCandidate();
    c.edit(song, f);
    std::vector<guess> gs = guessesOf(song);
    ASSERT_FALSE(gs.empty()) << c.change;
    // Guesses are made after the edit, since some cases change the song; only the first guess is
    // rated.
    EXPECT_NEAR(gs[0].rate(song.Length, f), c.want, 1e-9) << c.change;
  }
}

TEST(Rate, RaisesTitlesThatTheFileTextHolds) {
  // The title tag holds the artist too: the candidate's title is what is left of a part.
  Song song{
      .Title = "The Band - Song Title (Official)", .Artist = "Uploads", .Length = seconds(200)};
  Found f = theCandidate();
  // "Uploads" matches neither side of the dash, so the first guess takes the left side as artist
  // and the right side as title.
  std::vector<guess> gs = guessesOf(song);
  ASSERT_FALSE(gs.empty());
  EXPECT_NEAR(gs[0].rate(song.Length, f), 1.0, 1e-9);

  // A soundtrack album names the film the guess takes for the artist.
  guess g = guessesOf(Song{.Title = "Main Theme", .Artist = "Space Odyssey"})[0];
  Found ost;
  ost.Tags = {.Title = "Main Theme", .Artist = "A Composer", .Album = "Space Odyssey Soundtrack"};
  // The unknown length gives 0.5, so the sum is 0.5 + 0.1 + 0.24 = 0.84. Without the soundtrack
  // album the artist falls below 0.7 and the low cap applies.
  EXPECT_GE(g.rate(seconds(0), ost), 0.8);
  ost.Tags.Album = "Greatest Hits";
  EXPECT_LT(g.rate(seconds(0), ost), 0.45);
}

TEST(GuessesOf, ReadsTagsUploaderAndFileName) {
  Song named = theSong();
  named.Name = "The Band - Song Title.mp3";
  // The file name yields the same artist, name and take as the tags, so it is dropped as a repeat.
  EXPECT_EQ(pairsOf(guessesOf(named)), (std::vector<Pair>{{"The Band", "song title"}}));

  std::vector<guess> reversed =
      guessesOf(Song{.Title = "Song Title - The Band", .Artist = "The Band - Topic"});
  ASSERT_FALSE(reversed.empty());
  EXPECT_EQ(pairsOf(reversed)[0], (Pair{"The Band", "song title"}));
  EXPECT_THAT(reversed[0].artists, ::testing::ElementsAre("the band"));

  // "Some Records" reads as a channel, so the whole title isn't tried as a song by it.
  EXPECT_EQ(pairsOf(guessesOf(Song{.Title = "The Band - Song Title", .Artist = "Some Records"})),
            (std::vector<Pair>{{"The Band", "song title"}}));

  // There is no dash to split at, so the quoted text becomes one guess and the whole title, under
  // the uploader, a second.
  EXPECT_EQ(pairsOf(guessesOf(
                Song{.Title = "The Band “Song Title” Official Video", .Artist = "Someone"})),
            (std::vector<Pair>{{"The Band", "song title"}, {"Someone", "the band song title"}}));

  // A file name that reads differently is a guess of its own; from then on the file name's
  // reading lends its take and credits, no longer the title tag's.
  std::vector<guess> both = guessesOf(Song{.Title = "Song Title (feat. Guest)",
                                           .Artist = "The Band",
                                           .Name = "The Band - Other (Live)"});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_THAT(both[0].r.featured, ::testing::ElementsAre("guest"));
  EXPECT_EQ(both[0].r.take, "");
  EXPECT_EQ(both[1].artist, "The Band");
  EXPECT_EQ(both[1].r.name, "other");
  EXPECT_EQ(both[1].r.take, "live");
  EXPECT_THAT(both[1].r.featured, ::testing::IsEmpty());

  // With an empty title and file name no reading has a name, so nothing is added.
  EXPECT_TRUE(guessesOf(Song{}).empty());
  // Neither title nor file name carries a take here; it comes from the wording of the artist.
  EXPECT_EQ(guessesOf(Song{.Title = "Cover Song", .Artist = "Some Covers"})[0].r.take, "cover");
  // The query keeps the capitals, unlike the folded name used for comparing.
  EXPECT_EQ(guessesOf(theSong())[0].query(), "The Band Song Title");
}

TEST(Rate, Helpers) {
  EXPECT_EQ(near(seconds(200), seconds(210)), 0.6);
  EXPECT_EQ(near(seconds(200), seconds(230)), 0.2);
  // Half a second past the 30 s limit, which the line before still meets.
  EXPECT_EQ(near(seconds(200), milliseconds(230500)), 0);
  EXPECT_EQ(near(seconds(0), seconds(230)), 0.5);
  EXPECT_EQ(near(seconds(200), seconds(197)), 1);

  EXPECT_TRUE(leads("the rovers", "the rovers band"));
  // "rov" has 3 bytes and 5 are needed; the next two fail for being equal and for ending inside a
  // word.
  EXPECT_FALSE(leads("rov", "rov band"));
  EXPECT_FALSE(leads("the rovers", "the rovers"));
  EXPECT_FALSE(leads("the rovers", "the roversband"));

  EXPECT_EQ(wordsWithin("song title", "song title remix"), std::make_pair(2, 9));
  EXPECT_EQ(wordsWithin("my song x title", "song title"), std::make_pair(2, 9));
  EXPECT_EQ(wordsWithin("a b", "a b"), std::make_pair(0, 0));
  // Both have two words, so neither is the shorter one and the order isn't even looked at.
  EXPECT_EQ(wordsWithin("title song", "song x"), std::make_pair(0, 0));

  EXPECT_EQ(albumTake("Live at Wembley"), "live");
  EXPECT_EQ(albumTake("Lullaby Renditions of Hits"), "cover");
  EXPECT_EQ(albumTake("Alive"), "");
  EXPECT_EQ(creditTake("Party Tyme Karaoke"), "cover");
  EXPECT_EQ(creditTake("The Band"), "");

  EXPECT_TRUE(partNames({"the band song title"}, "song title", "The Band"));
  EXPECT_TRUE(partNames({"song title the band"}, "song title", "The Band"));
  EXPECT_FALSE(partNames({"the bandsong title"}, "song title", "The Band"));
  EXPECT_FALSE(partNames({"the band song title"}, "", "The Band"));
  EXPECT_TRUE(artistIn("A & The Band", "the band song title"));
  // "a" is a single byte and is skipped, and "band" occurs only inside "bands".
  EXPECT_FALSE(artistIn("A & Band", "the bands song"));

  EXPECT_TRUE(sameArtist("The Band", "The Band - Topic"));
  EXPECT_TRUE(sameArtist("Salt & Pepper", "Pepper feat. X"));
  EXPECT_FALSE(sameArtist("The Band", "Someone"));

  // The text matches fully as artist and title, and the missing length counts half: 0.7 + 0.3 *
  // 0.5 = 0.85.
  EXPECT_NEAR(searchScore("the band song title", seconds(0), theCandidate()), 0.85, 1e-9);
  EXPECT_NEAR(searchScore("song title the band", seconds(201), theCandidate()), 1.0, 1e-9);
}

TEST(Rate, ArtistLikeness) {
  guess g = guessesOf(Song{.Title = "Song", .Artist = "The Rovers"})[0];
  // The 0.85 comes from leads: "the rovers" has 9 bytes without its space and begins the longer
  // credit.
  EXPECT_NEAR(g.artistLike("The Rovers Band", {}), 0.85, 1e-9);
  // Featured names are compared as given, so they must already be folded like those of a reading.
  EXPECT_NEAR(g.artistLike("Someone", {"the rovers"}), 1.0, 1e-9);
  EXPECT_LT(g.artistLike("Someone", {}), 0.7);
  // With several names, a short one ("ab") counts for nothing on its own.
  guess two = guessesOf(Song{.Title = "Song", .Artist = "Ab & Cdefgh"})[0];
  // "ab" is skipped for its 2 bytes, and at that length it can't lead the whole credit either.
  EXPECT_LT(two.artistLike("Ab", {}), 0.7);
  EXPECT_NEAR(two.artistLike("Cdefgh", {}), 1.0, 1e-9);
}

}  // namespace
}  // namespace zorv::retag::detail

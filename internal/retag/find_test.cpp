// The song finder on fixture songs in the loopback catalogues, and its list helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "retag/catalogues_fixture.hpp"
#include "retag/lookup.hpp"

namespace zorv::retag {
namespace {

using catalogues::Fault;
using catalogues::Service;
using std::chrono::seconds;
using ::testing::ElementsAre;

// The file's side of most matches here. Its 201 s equal the 201000 ms that nightDrive gives a
// catalogue song, so the two lengths differ by nothing unless a test changes one of them.
const Song kNightDrive{.Title = "Night Drive", .Artist = "Alpha", .Length = seconds(201)};

// The album number is ten times the song's, so song 11 sits on album 110 and a logged path shows
// which of the two was asked for. The tests pass 0 for a song meant for Apple's catalogue alone
// and then set its apple flag.
catalogues::Song nightDrive(int64_t id, std::string album = "Roads") {
  return {.title = "Night Drive",
          .artist = "Alpha",
          .album = std::move(album),
          .length_ms = 201000,
          .deezer_id = id,
          .deezer_album = id * 10};
}

// Joins service name and path in the log's order and leaves the query out, so a test can compare
// the whole course of requests at once.
std::vector<std::string> paths(const std::vector<catalogues::Logged>& log) {
  std::vector<std::string> out;
  for (const catalogues::Logged& l : log) out.push_back(std::string(Name(l.service)) + l.path);
  return out;
}

// The file name holds only punctuation and blanks, so it yields no song. The empty log shows that
// the error comes before any request is made.
TEST_F(CataloguesTest, FindAsksNothingOfASongThatSaysNothing) {
  std::vector<Found> list;
  EXPECT_TRUE(base::Is(finder.Find(ctx, {.Title = "", .Name = "!!! ..."}, &list), ErrUnknownSong));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(fake.Log().empty());
}

TEST_F(CataloguesTest, FindStopsAtASureDeezerAnswer) {
  fake.Add(nightDrive(11));
  // Apple has the same song and could answer. That its name is missing from the logged paths below
  // therefore shows that the finder stopped by choice, not for want of a match.
  catalogues::Song apple = nightDrive(0);
  apple.apple = true;
  fake.Add(apple);
  std::vector<Found> list;
  ASSERT_FALSE(finder.Find(ctx, kNightDrive, &list));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].Source, "Deezer");
  EXPECT_TRUE(IsSure(list[0], kNightDrive.Length));
  // After the search the best candidate is completed by its track and then its album, and no other
  // catalogue follows.
  EXPECT_THAT(paths(fake.Log()),
              ElementsAre("deezer/search", "deezer/track/11", "deezer/album/110"));
}

// No song is added to the server, so each query comes back without a candidate and the finder goes
// through all its steps.
TEST_F(CataloguesTest, FindAddsTheTitleAloneWhenNothingComesClose) {
  Song song{.Title = "The Band “Song Title” Official Video",
            .Artist = "Someone",
            .Name = "Other Band - Other Title"};
  std::vector<detail::guess> guesses = detail::guessesOf(song);
  // Guards the indexes 0 to 2 used below. There may be more guesses, but only the first three are
  // asked.
  ASSERT_GE(guesses.size(), 3u);
  // The fourth query is the first guess's title without its artist, which tells something new only
  // if that guess has an artist.
  ASSERT_FALSE(guesses[0].artist.empty());
  std::vector<Found> list;
  ASSERT_FALSE(finder.Find(ctx, song, &list));
  EXPECT_THAT(asked(Service::kDeezer, "q"), ElementsAre(guesses[0].query(), guesses[1].query(),
                                                        guesses[2].query(), guesses[0].r.plain));
  // Then Apple once and MusicBrainz, as nothing is sure.
  EXPECT_EQ(fake.Log(Service::kApple).size(), 1u);
  EXPECT_GE(fake.Log(Service::kMusicBrainz).size(), 1u);
}

// The file has no artist tag. A lone match gets 0.8, just enough for IsSure, while a second artist
// with the same title leaves it at 0.79, just below. The rival's 100 s are far from the file's 200
// s, so Alpha with 201 s leads in both cases.
TEST_F(CataloguesTest, FindRaisesATitleThatStandsAlone) {
  struct Case {
    std::string name;
    bool rival;
    double score;
  };
  for (const Case& c : std::vector<Case>{{"alone", false, 0.8}, {"with a rival", true, 0.79}}) {
    // Each case gets its own server and finder, so neither songs nor cached answers carry over.
    // The finder is declared after the server and is thus destroyed before it.
    catalogues::Server fresh(&clock);
    Finder f;
    f.Deezer = fresh.DeezerBase();
    f.ITunes = fresh.ITunesAddress();
    f.MusicBrainz = fresh.MusicBrainzBase();
    f.CoverArt = fresh.CoverArtBase();
    // Without this the new finder would keep the default spacing and the system clock.
    f.pacing = finder.pacing;
    fresh.Add(nightDrive(11));
    if (c.rival) {
      catalogues::Song other = nightDrive(12, "Elsewhere");
      other.artist = "Beta";
      other.length_ms = 100000;
      fresh.Add(other);
    }
    std::vector<Found> list;
    // What it found is the check.
    (void)f.Find(ctx, {.Title = "Night Drive", .Length = seconds(200)}, &list);
    ASSERT_FALSE(list.empty()) << c.name;
    EXPECT_EQ(list[0].Tags.Artist, "Alpha") << c.name;
    EXPECT_DOUBLE_EQ(list[0].Score, c.score) << c.name;
  }
}

// The ten songs match the file equally in title, artist and length, so it is the limit of six that
// drops four of them, not a low score.
TEST_F(CataloguesTest, FindKeepsSixAtMost) {
  for (int i = 1; i <= 10; i++) fake.Add(nightDrive(i, "Album " + std::to_string(i)));
  std::vector<Found> list;
  ASSERT_FALSE(finder.Find(ctx, kNightDrive, &list));
  ASSERT_EQ(list.size(), 6u);
  for (const Found& f : list) EXPECT_GE(f.Score, 0.45);
}

TEST_F(CataloguesTest, FindTellsAFailureOnlyWhenNothingIsSure) {
  // The fault stays in force with times at -1: the second Find further down still meets it.
  fake.Script(Service::kDeezer, Fault{.times = -1, .status = 500});
  catalogues::Song apple = nightDrive(0);
  apple.apple = true;
  fake.Add(apple);
  std::vector<Found> list;
  // Deezer failed, but Apple's answer is sure, so the failure is not reported and MusicBrainz is
  // not asked.
  EXPECT_FALSE(finder.Find(ctx, kNightDrive, &list));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].Source, "Apple Music");
  EXPECT_TRUE(fake.Log(Service::kMusicBrainz).empty());

  // A song only MusicBrainz knows, unsure for its length: the list comes with Deezer's failure.
  fake.Add({.title = "Night Ride", .artist = "Alpha", .length_ms = 140000, .mbid = "r1"});
  // 200 s against 140 s is a gap of 60 s, twice what IsSure allows, so even a full score would not
  // make it sure.
  Song ride{.Title = "Night Ride", .Artist = "Alpha", .Length = seconds(200)};
  // The list still holds Apple's candidate from the first call. Finding MusicBrainz at its head
  // shows that Find replaces the contents even when it returns an error.
  base::Error err = finder.Find(ctx, ride, &list);
  EXPECT_EQ(err.Message(), "couldn't ask Deezer: it answered 500 Internal Server Error");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].Source, "MusicBrainz");
  EXPECT_FALSE(IsSure(list[0], ride.Length));
}

TEST(FinderLists, OnceAndBestFirst) {
  // Artist and album are the same throughout, so only source, title, date and length can tell two
  // candidates apart.
  auto make = [](std::string source, std::string title, std::string date, int ms, double score) {
    Found f;
    f.Source = std::move(source);
    f.Tags = {.Title = std::move(title), .Artist = "A", .Album = "X", .Date = std::move(date)};
    f.Length = std::chrono::milliseconds(ms);
    f.Score = score;
    return f;
  };
  std::vector<Found> list = {
      make("Deezer", "Song", "2001-02-03", 200400, 0.5),
      make("Deezer", "SONG", "2001", 199600, 0.6),       // the same: year and whole second agree
      make("Deezer", "Song", "2001", 200500, 0.7),       // 201 s: another
      make("Apple Music", "Song", "2001", 200400, 0.9),  // another catalogue
      make("Deezer", "Song", "2002", 200400, 0.7),       // another year
      make("Deezer", "Song", "20", 200400, 0.5),         // no year
  };
  // The first of two equal candidates stays, even with the lower score: 0.5 is kept and 0.6
  // dropped. Their titles differ only in case, and 200400 ms and 199600 ms both round to 200 s.
  std::vector<Found> kept = detail::once(list);
  std::vector<double> scores;
  for (const Found& f : kept) scores.push_back(f.Score);
  EXPECT_THAT(scores, ElementsAre(0.5, 0.7, 0.9, 0.7, 0.5));

  // Candidates with equal scores keep the order they came in: 2001 before 2002 at 0.7, and the
  // full date before "20" at 0.5.
  detail::bestFirst(kept);
  std::vector<std::string> order;
  for (const Found& f : kept) order.push_back(f.Source + " " + f.Tags.Date);
  EXPECT_THAT(order, ElementsAre("Apple Music 2001", "Deezer 2001", "Deezer 2002",
                                 "Deezer 2001-02-03", "Deezer 20"));
}

TEST_F(CataloguesTest, SearchAsksAllThreeAtOnce) {
  // Blanks ask nothing.
  base::Result<std::vector<Found>> r = finder.Search(ctx, " \t ", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fake.Log().empty());

  // Apple and MusicBrainz are asked on tasks of their own: each answer waits for the other's
  // request, so only requests in flight together end in time.
  for (int i = 1; i <= 10; i++) {
    catalogues::Song s = nightDrive(i, "Album " + std::to_string(i));
    s.apple = true;
    s.mbid = "r" + std::to_string(i);
    fake.Add(s);
  }
  fake.Script(Service::kApple, Fault{.hold_for = Service::kMusicBrainz});
  fake.Script(Service::kMusicBrainz, Fault{.hold_for = Service::kApple});
  r = finder.Search(ctx, "night drive", seconds(201));
  ASSERT_TRUE(r);
  // Ten songs in three catalogues offer 30 candidates, which the search cuts to 20.
  EXPECT_EQ(r->size(), 20u);
  catalogues::Logged apple = fake.Log(Service::kApple).at(0);
  catalogues::Logged mb = fake.Log(Service::kMusicBrainz).at(0);
  // Each request arrived before the other was answered, which together means that they overlapped.
  EXPECT_LT(apple.arrived, mb.answered);
  EXPECT_LT(mb.arrived, apple.answered);
  // MusicBrainz's dismax mode takes the text as plain words, so punctuation typed by the user is
  // not read as query syntax.
  EXPECT_EQ(web::QueryValue(mb.query, "dismax"), "true");
}

TEST_F(CataloguesTest, SearchFailsOnlyWhenAllThreeFail) {
  catalogues::Song s = nightDrive(1);
  s.apple = true;
  fake.Add(s);
  fake.Script(Service::kDeezer, Fault{.times = -1, .status = 500});
  fake.Script(Service::kMusicBrainz, Fault{.times = -1, .status = 500});
  base::Result<std::vector<Found>> r = finder.Search(ctx, "night drive", {});
  ASSERT_TRUE(r);
  // The song is on Deezer too, but that catalogue fails, so Apple's copy is the only one.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Source, "Apple Music");

  // The two earlier faults are still set, so this one makes all three catalogues fail. The error
  // returned is then Apple's.
  fake.Script(Service::kApple, Fault{.times = -1, .status = 500});
  r = finder.Search(ctx, "night drive", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "couldn't ask Apple Music: it answered 500 Internal Server Error");
}

}  // namespace
}  // namespace zorv::retag

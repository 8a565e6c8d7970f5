/*
 * Runs the song search through a real service whose outside parts are replaced: a local server
 * plays Spotify, Apple Music and the file host, and FakeSearch answers the music searches. Some
 * tests call Resolve directly and check the source, the error and the queries sent. Others add a
 * download to the engine, let it end up waiting for a place, and follow it through SearchElsewhere
 * and UseFound to the finished file. The answers must be set before the call or download that
 * needs them, as a query without one finds nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/format.hpp"
#include "service/service.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::service {
namespace {

using testing::CountingPower;
using ::testing::ElementsAre;
using testing::LogBook;
using testing::TempHome;
using testing::WaitUntil;
using testserver::Reply;
using testserver::Route;

constexpr std::string_view kTrack = "4uLU6hMCjMI75M1A2tKUQC";
constexpr std::string_view kOther = "0000000000000000000000";

// Without a track and artists the result is an ordinary upload, known only by its title and
// channel; with them it carries the facts of a song.
ytdlp::Info Upload(std::string title, std::string channel, double seconds, std::string url,
                   std::string track = "", std::vector<std::string> artists = {}) {
  ytdlp::Info i;
  i.Title = std::move(title);
  i.Channel = std::move(channel);
  i.Duration = seconds;
  i.WebpageURL = std::move(url);
  i.Track = std::move(track);
  i.Artists = std::move(artists);
  return i;
}

// A search that answers by the query's start ("https://music.youtube.com", "ytsearch3:",
// "scsearch8:", ...) and remembers every query and the song it was asked for.
class FakeSearch {
 public:
  // Answers are tried in the order they were added and the first fitting prefix wins, so replacing
  // one takes a Clear first.
  void Answer(std::string prefix, base::Result<std::vector<ytdlp::Info>> results) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(std::move(prefix), std::move(results));
  }
  // Drops the answers as well as the queries: afterwards each search finds nothing until Answer is
  // called again.
  void Clear() {
    std::lock_guard lock(mu_);
    answers_.clear();
    queries_.clear();
  }
  std::vector<std::string> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // The returned function keeps a pointer to this object, which must outlive the service using it.
  // It locks because the engine's downloads may search from other threads, and it ignores the
  // limit, so a test gets all the results it set.
  ytmusic::Searcher Searcher() {
    return [this](const base::Context&, const std::string& query, int) {
      std::lock_guard lock(mu_);
      queries_.push_back(query);
      for (const auto& [prefix, results] : answers_) {
        if (query.starts_with(prefix)) return results;
      }
      // An unknown query succeeds with no results, which leads to "no match"; a failing search has
      // to be set up with Answer.
      return base::Result<std::vector<ytdlp::Info>>(std::vector<ytdlp::Info>{});
    };
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Result<std::vector<ytdlp::Info>>>> answers_;
  std::vector<std::string> queries_;
};

// Puts the entity at props, pageProps, state, data, entity inside the page's script element, where
// the Spotify reader looks for it. The five closing braces end those four objects and the outer
// one.
std::string EmbedPage(const std::string& entity) {
  return "<html><body><script id=\"__NEXT_DATA__\" type=\"application/json\">"
         "{\"props\":{\"pageProps\":{\"state\":{\"data\":{\"entity\":" +
         entity + "}}}}}</script></body></html>";
}

std::string SpotifyTrack(std::string_view id) {
  return "https://open.spotify.com/track/" + std::string(id);
}

// A service whose Spotify, Apple Music and song search are loopback fakes.
class Songs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entity tests the reader too: the spaces around the name have to go, 200000 milliseconds
    // are 200 seconds, and the wider of the two covers is the one expected.
    server.Serve("/embed/track/" + std::string(kTrack),
                 Route::Body(EmbedPage(R"({"name":" Hit Song ","artists":[{"name":"The Band"},
                   {"name":"Guest"}],"duration":200000,"releaseDate":{"isoString":"2019-03-01T00:00:00Z"},
                   "coverArt":{"sources":[{"url":"https://i.scdn.co/small","width":64},
                   {"url":"https://i.scdn.co/large","width":640}]}})"),
                             "text/html"));
    server.Serve("/lookup", Route::Handler([](const testserver::Request& r) {
                   // Only song 1009 is known; another id gets a valid answer with no results.
                   if (web::QueryValue(r.query, "id") != "1009") {
                     return Reply{.body = R"({"results":[]})"};
                   }
                   return Reply{.body = R"({"results":[{"wrapperType":"track","trackId":1009,
                     "trackName":"Apple Tune","artistName":"Singer & Friend","collectionName":"Record - EP",
                     "collectionArtistName":"Singer","trackNumber":4,"discNumber":2,
                     "releaseDate":"2011-05-20T07:00:00Z","trackTimeMillis":180000,
                     "artworkUrl100":"https://is1.example/100x100bb.jpg"}]})"};
                 }));
    Options o;
    o.Paths = home.Paths();
    o.Log = log.logger();
    o.Power = std::make_shared<CountingPower>();
    // No browser connects in these tests, so a page meant for one fails at once with ErrNoBrowser
    // instead of waiting.
    o.BrowserWait = base::Duration(0);
    // Sends the Spotify and Apple Music reads to the local server, so no test depends on the
    // network.
    o.SpotifyHosts.Open = server.URL("");
    o.AppleHosts.Page = server.URL("");
    o.AppleHosts.Lookup = server.URL("/lookup");
    o.SongSearch = search.Searcher();
    auto started = Service::Start(std::move(o));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    s = *started;
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed at its assertion, and s is then still null.
    if (s) s->Close(base::Context::Background());
  }

  // Asks the resolver directly, without a download, so a test sees the plain source or error.
  base::Result<pagedl::Source> Resolve(pagedl::Request r) {
    return s->Songs().Resolve(base::Context::Background(), r);
  }

  // An http download of the page that is resolved first, in the main queue.
  std::string AddSong(const std::string& page, const std::string& file, meta::Label label = {}) {
    engine::AddRequest r;
    r.URL = page;
    r.Kind = std::string(engine::kKindHTTP);
    // Makes the engine ask the resolver for the page first; the file comes from the address it
    // gives back.
    r.Resolve = true;
    r.Filename = file;
    r.Directory = home.path("Music");
    r.Confirmed = true;
    r.Meta = std::move(label);
    auto added = s->Engine->Add(r);
    EXPECT_TRUE(added.has_value()) << added.error().Message();
    return added ? added->Download.ID : "";
  }
  // A download waiting for a place has the error status too, so this returns for it as well;
  // WaitingForPlace or Where tells the two apart. On a timeout the test is marked failed and the
  // last state seen is returned.
  engine::Download Settled(const std::string& id) {
    engine::Download d;
    EXPECT_TRUE(WaitUntil([&] {
      auto got = s->Engine->Get(id);
      if (got) d = *got;
      return got && (d.Status == engine::kStatusDone || d.Status == engine::kStatusError);
    })) << d.Status;
    return d;
  }

  std::string FallbackOf(const std::string& queue) {
    for (const config::Queue& q : s->Settings().Config().Queues) {
      if (q.ID == queue) return q.Fallback;
    }
    ADD_FAILURE() << "no queue " << queue;
    return "";
  }

  TempHome home;
  LogBook log;
  testserver::Server server;
  FakeSearch search;
  // Declared last, so it is destroyed first: the search, server and log the service uses are still
  // there when it goes.
  std::shared_ptr<Service> s;
};

TEST(SongOf, SplitsTheArtistTextAndTrimsItsParts) {
  meta::Tags tags{.Title = "T", .Artist = "A, B ,   , C ", .Album = "R"};
  ytmusic::Song song = SongOf(std::chrono::seconds(90), tags);
  EXPECT_EQ(song.Title, "T");
  EXPECT_THAT(song.Artists, ElementsAre("A", "B", "C"));
  EXPECT_EQ(song.Album, "R");
  EXPECT_EQ(song.Duration, std::chrono::seconds(90));
  // Without an artist text there are no artists at all, not one empty name.
  EXPECT_TRUE(SongOf({}, meta::Tags{.Title = "T"}).Artists.empty());
}

TEST_F(Songs, ASpotifySongResolvesToTheBestUpload) {
  // The song lasts 200 seconds. The live recording has exactly that length and the video is 5
  // seconds off, yet the upload with track facts, 3 seconds off, has to win: the length alone
  // doesn't decide.
  search.Answer(
      "https://music.youtube.com/search?q=The+Band+Hit+Song",
      std::vector<ytdlp::Info>{
          Upload("The Band - Hit Song (Live at Wembley)", "The Band", 200, "https://yt/live"),
          Upload("The Band - Hit Song (Official Video)", "The Band", 205, "https://yt/video"),
          Upload("Hit Song", "The Band - Topic", 203, "https://yt/audio", "Hit Song", {"The Band"}),
      });
  auto src = Resolve({.Page = SpotifyTrack(kTrack) + "?si=x"});
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->URL, "https://yt/audio");
  // The tags are Spotify's, not the upload's, so both artists are there although the upload names
  // one. The release time is cut down to its day.
  EXPECT_EQ(src->Tags, (meta::Tags{.Title = "Hit Song",
                                   .Artist = "The Band, Guest",
                                   .Date = "2019-03-01",
                                   .Cover = "https://i.scdn.co/large"}));
  EXPECT_TRUE(src->Headers.empty());
  EXPECT_FALSE(src->Caught);
  // One query only: a match in the first search ends it. The query names the first artist and
  // leaves out the guest.
  EXPECT_THAT(search.Queries(),
              ElementsAre("https://music.youtube.com/search?q=The+Band+Hit+Song#songs"));
}

TEST_F(Songs, WhatGoesToTheSearchAndWhatToTheBrowser) {
  // The two uploads of "Tagged Tune" differ only in length and address, so the length given with
  // the request has to decide between them.
  const auto good = std::vector<ytdlp::Info>{
      Upload("Apple Tune", "Singer", 181, "https://yt/apple", "Apple Tune", {"Singer"}),
      Upload("Tagged Tune", "Someone", 150, "https://yt/long", "Tagged Tune", {"Someone"}),
      Upload("Tagged Tune", "Someone", 101, "https://yt/tagged", "Tagged Tune", {"Someone"})};
  search.Answer("https://music.youtube.com", good);
  const std::string album = "https://music.apple.com/us/album/record/12";
  const std::string search_page = "https://music.youtube.com/search?q=Someone+Tagged+Tune#songs";

  // Pages that aren't one song, and search pages without a title, are the browser's.
  for (const std::string& page : {"https://open.spotify.com/album/" + std::string(kTrack), album,
                                  search_page, server.URL("/video-page")}) {
    SCOPED_TRACE(page);
    auto src = Resolve({.Page = page});
    ASSERT_FALSE(src);
    // This error can only come from asking the browser, so it shows which way the page went; the
    // empty query list below shows that no search was made on the way.
    EXPECT_TRUE(base::Is(src.error(), pagedl::ErrNoBrowser)) << src.error().Message();
  }
  EXPECT_TRUE(search.Queries().empty());

  // An album address naming one song: its facts come from the lookup.
  auto src = Resolve({.Page = album + "?i=1009"});
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->URL, "https://yt/apple");
  // The lookup's facts are tidied: "Singer & Friend" becomes two artists, " - EP" is dropped from
  // the album, and the cover's address asks for 1400x1400 instead of 100x100.
  EXPECT_EQ(src->Tags, (meta::Tags{.Title = "Apple Tune",
                                   .Artist = "Singer, Friend",
                                   .Album = "Record",
                                   .AlbumArtist = "Singer",
                                   .Track = 4,
                                   .Disc = 2,
                                   .Date = "2011-05-20",
                                   .Cover = "https://is1.example/1400x1400bb.jpg"}));

  // A search page with a title in the tags is searched for those tags and that length.
  meta::Tags tags{.Title = "Tagged Tune", .Artist = "Someone, Else", .Track = 3};
  // For 100 seconds the upload of 101 is taken and the one of 150, listed before it, is passed
  // over.
  src = Resolve({.Page = search_page, .Tags = tags, .Length = std::chrono::seconds(100)});
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->URL, "https://yt/tagged");
  // The request's tags come back untouched, with the track number that the search has no use for.
  EXPECT_EQ(src->Tags, tags);
  // The query is built from the tags, first artist and title, and happens to equal the page's own
  // address.
  EXPECT_EQ(search.Queries().back(), search_page);
}

TEST_F(Songs, NoMatchWaitsForAPlaceUnlessTheFallbackFindsIt) {
  const std::string page = SpotifyTrack(kTrack);
  const std::string want =
      "couldn't find \u201CHit Song\u201D by The Band on YouTube Music: no match";
  // Has the right artist and length, but a karaoke version must not pass for the song.
  search.Answer(
      "https://music.youtube.com",
      std::vector<ytdlp::Info>{Upload("Hit Song (Karaoke)", "The Band", 200, "https://k")});

  auto src = Resolve({.Page = page});
  ASSERT_FALSE(src);
  // The kind of error matters more than its text: NeedsPlace is what makes the engine let the
  // download wait for the user.
  const engine::NeedsPlace* place = base::As<engine::NeedsPlace>(src.error());
  ASSERT_NE(place, nullptr) << src.error().Message();
  EXPECT_EQ(place->Error(), want);
  // When the music search has no match, a plain YouTube search for three results is tried before
  // giving up. It names all the artists, unlike the first query.
  EXPECT_THAT(search.Queries(), ElementsAre(::testing::StartsWith("https://music.youtube.com"),
                                            "ytsearch3:The Band, Guest - Hit Song"));

  // The queue's fallback site finds nothing: the download still waits with the first message.
  search.Clear();
  search.Answer("https://music.youtube.com", std::vector<ytdlp::Info>{});
  src = Resolve({.Page = page, .Fallback = "soundcloud"});
  ASSERT_FALSE(src);
  ASSERT_NE(base::As<engine::NeedsPlace>(src.error()), nullptr);
  EXPECT_EQ(src.error().Message(), want);
  // The fallback site is asked last, and for eight results instead of three.
  EXPECT_EQ(search.Queries().back(), "scsearch8:The Band, Guest - Hit Song");

  // ... finds it: the download runs from there.
  search.Answer("scsearch8:", std::vector<ytdlp::Info>{
                                  Upload("Hit Song", "The Band", 199, "https://soundcloud/hit")});
  src = Resolve({.Page = page, .Fallback = "soundcloud"});
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->URL, "https://soundcloud/hit");

  // ... can't be searched: that failure, not a wait.
  search.Clear();
  // The music search has no answer set and so finds nothing, which is what lets the fallback be
  // tried and fail.
  search.Answer("scsearch8:", base::Fail(base::New("network is down")));
  src = Resolve({.Page = page, .Fallback = "soundcloud"});
  ASSERT_FALSE(src);
  EXPECT_EQ(base::As<engine::NeedsPlace>(src.error()), nullptr);
  EXPECT_EQ(src.error().Message(), "network is down");

  // A search that fails for another reason is no request for a place either.
  search.Clear();
  search.Answer("", base::Fail(base::New("yt-dlp is missing")));
  src = Resolve({.Page = page, .Fallback = "soundcloud"});
  ASSERT_FALSE(src);
  // foundSong tries the fallback only after "no match", so this error comes from the first search,
  // with the song's name put before its reason.
  EXPECT_EQ(base::As<engine::NeedsPlace>(src.error()), nullptr);
  EXPECT_EQ(src.error().Message(),
            "couldn't find \u201CHit Song\u201D by The Band on YouTube Music: yt-dlp is missing");

  // A song Spotify doesn't know.
  src = Resolve({.Page = SpotifyTrack(kOther)});
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Message(),
            "couldn't read the song from Spotify: " + spotify::ErrNothingThere.Message());
}

TEST_F(Songs, AnUnmatchedSongIsSearchedElsewhereAndTheSiteRemembered) {
  // The two files differ in size, so the size on disk tells which address a download was taken
  // from.
  server.Serve("/sc/hit.mp3", Route::Generated(4000, 7));
  server.Serve("/sc/next.mp3", Route::Generated(3000, 8));
  const std::string id = AddSong(SpotifyTrack(kTrack), "hit.mp3");
  engine::Download d = Settled(id);
  ASSERT_EQ(d.Status, engine::kStatusError);
  // Tells a download waiting for a place from one that just failed; the status is the same for
  // both.
  EXPECT_TRUE(d.Where);
  EXPECT_EQ(d.Error, "couldn't find \u201CHit Song\u201D by The Band on YouTube Music: no match");

  // One result for each case: a full match, a cover that is listed but not marked, one without a
  // title and one with a blank address. The last two are dropped, so two remain.
  search.Answer("scsearch8:The Band, Guest - Hit Song",
                std::vector<ytdlp::Info>{
                    Upload("hit song", "uploader", 201.9, server.URL("/sc/hit.mp3"), "Hit Song",
                           {"The Band", "Guest"}),
                    Upload("Hit Song cover", "Fan Covers", 200, "https://sc/cover"),
                    Upload("", "Nameless", 200, "https://sc/nameless"),
                    Upload("Hit Song", "The Band", 200, "  "),
                });
  auto found = s->Songs().SearchElsewhere(base::Context::Background(), id, "soundcloud");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  // The title is the track's "Hit Song" and not the upload's "hit song", the artists replace the
  // channel "uploader", and 201.9 seconds become 201.
  EXPECT_EQ(base::json::Marshal((*found)[0]),
            base::Sprintf(R"({"title":"Hit Song","by":"The Band, Guest","seconds":201,"url":%q,)"
                          R"("match":true})",
                          server.URL("/sc/hit.mp3")));
  EXPECT_EQ((*found)[1].Title, "Hit Song cover");
  EXPECT_EQ((*found)[1].By, "Fan Covers");
  EXPECT_FALSE((*found)[1].Match);

  struct Case {
    std::string id, site, want;
  };
  // The site is only looked at once the download is known to wait, so the first case needs the
  // waiting id; the second fails at the engine before its site counts.
  for (const Case& c :
       {Case{id, "vimeo", "can't look on vimeo"}, Case{"nope", "youtube", "no such download"}}) {
    auto failed = s->Songs().SearchElsewhere(base::Context::Background(), c.id, c.site);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), c.want);
  }

  ASSERT_FALSE(s->Songs().UseFound(id, (*found)[0].URL, "soundcloud", true));
  // Settled accepts the error status, so this relies on UseFound having taken the download out of
  // it before returning.
  d = Settled(id);
  ASSERT_EQ(d.Status, engine::kStatusDone) << d.Error;
  // The page still names the Spotify song although the file came from elsewhere.
  EXPECT_EQ(d.Page, SpotifyTrack(kTrack));
  EXPECT_EQ(std::filesystem::file_size(d.Path), 4000u);
  EXPECT_EQ(FallbackOf(d.Queue), "soundcloud");

  auto done = s->Songs().SearchElsewhere(base::Context::Background(), id, "youtube");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "this one isn't waiting for somewhere to look");
  // Refused before anything is remembered, so the queue's fallback stays "soundcloud" despite the
  // "youtube" given here; the next download depends on that.
  EXPECT_EQ(s->Songs().UseFound(id, server.URL("/sc/next.mp3"), "youtube", true).Message(),
            "this one isn't waiting for somewhere to look");

  // The next song of the queue without a YouTube Music match is found on SoundCloud at once.
  search.Clear();
  // The music search is left without an answer, so this song can only be found through the
  // remembered fallback.
  search.Answer("scsearch8:", std::vector<ytdlp::Info>{
                                  Upload("Hit Song", "The Band", 200, server.URL("/sc/next.mp3"))});
  const std::string next = AddSong(SpotifyTrack(kTrack), "next.mp3");
  d = Settled(next);
  ASSERT_EQ(d.Status, engine::kStatusDone) << d.Error;
  EXPECT_EQ(std::filesystem::file_size(d.Path), 3000u);
}

TEST_F(Songs, AWaitingSongIsDescribedByItsTagsWhenSpotifyIsSilent) {
  server.Serve("/sc/other.mp3", Route::Generated(1000, 9));
  const std::string tagged = AddSong(SpotifyTrack(kTrack) + "?si=a", "a.mp3",
                                     meta::Label{.Tags = {.Title = "Lost", .Artist = "A, , B"}});
  const std::string untagged =
      AddSong(SpotifyTrack(kTrack) + "?si=b", "b.mp3", meta::Label{.Only = true});
  // Both must be waiting before the Spotify page is removed below. Without that page Resolve would
  // fail to read the song, which is an ordinary error and not a wait.
  ASSERT_TRUE(Settled(tagged).WaitingForPlace());
  ASSERT_TRUE(Settled(untagged).WaitingForPlace());
  // From here songFor can't read the song and has to fall back on each download's own tags.
  server.Remove("/embed/track/" + std::string(kTrack));
  search.Clear();

  auto found = s->Songs().SearchElsewhere(base::Context::Background(), tagged, "youtube");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->empty());
  // The artist text reaches the query as it was stored, with its empty middle part, because
  // songFor doesn't tidy it as SongOf does.
  EXPECT_THAT(search.Queries(), ElementsAre("ytsearch8:A, , B - Lost"));

  auto nothing = s->Songs().SearchElsewhere(base::Context::Background(), untagged, "youtube");
  ASSERT_FALSE(nothing);
  // With neither Spotify nor a title in the tags there is nothing to search for, so it fails
  // before a query is sent.
  EXPECT_EQ(nothing.error().Message(), "nothing is known of this song");

  // A site other than "youtube" and "soundcloud" takes the address but isn't remembered.
  ASSERT_FALSE(s->Songs().UseFound(tagged, server.URL("/sc/other.mp3"), "elsewhere", true));
  engine::Download d = Settled(tagged);
  EXPECT_EQ(d.Status, engine::kStatusDone) << d.Error;
  EXPECT_EQ(FallbackOf(d.Queue), "");
}

}  // namespace
}  // namespace zorv::service

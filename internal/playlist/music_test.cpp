// The Spotify and Apple Music listers against loopback fakes of the two services.
#include "playlist/music.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "base/json.hpp"
#include "testserver/testserver.hpp"

namespace zorv::playlist {
namespace {

using ::testing::ElementsAre;
using testserver::Reply;
using testserver::Route;

// One id serves for all the fake items; the kind in the path tells them apart.
const std::string kID = "37i9dQZF1DXcBWIGoYBM5M";  // 22 characters

// ---- a loopback Spotify: the public embed pages and the web player's API ----

std::string EmbedPage(const std::string& entity) {
  // The five closing braces end data, state, pageProps, props and the outer object, so the entity
  // has to bring its own braces.
  return R"(<html><body><script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"state":{"data":{"entity":)" +
         entity + "}}}}}</script></body></html>";
}

// n embed track entries; the first one has two artists.
std::string EmbedTracks(int n) {
  std::string out = "[";
  for (int i = 0; i < n; i++) {
    if (i > 0) out += ",";
    // The doubled backslash leaves a JSON escape in the page, which reads as a no-break space
    // after the comma. The lister is expected to make two artists of it, shown as "A, B".
    // Durations are in milliseconds and differ by one from song to song.
    out += base::Sprintf(
        R"({"uri":"spotify:track:e%d","title":"Song %d","subtitle":"%s","duration":%d})", i, i,
        i == 0 ? "A,\\u00a0B" : "A", 180500 + i);
  }
  return out + "]";
}

// A track as the web player's API answers it; even ones carry no track number.
std::string WebTrack(int i) {
  // The index goes into the uri, name, album and cover, so a test can tell which track an entry
  // came from. Track 229 is "Tune 229" on "LP 229" with number 7, and track 100 has number 0.
  return base::Sprintf(
      R"({"__typename":"Track","uri":"spotify:track:w%d","name":"Tune %d","artists":{"items":[{"profile":{"name":"Singer"}},{"profile":{"name":"Friend"}}]},
      "albumOfTrack":{"name":"LP %d","artists":{"items":[{"profile":{"name":"Band"}}]},
      "coverArt":{"sources":[{"url":"https://c/%d","width":300}]},"date":{"isoString":"1999-02-03T00:00:00Z","precision":"DAY"}},
      "discNumber":1,"trackNumber":%d,"trackDuration":{"totalMilliseconds":215250}})",
      i, i, i, i, i % 2 == 0 ? 0 : 7);
}

// The browser's side of a Spotify session: the extension lifts a session from the signed-in
// Spotify tab when it is asked for one, with the hashes of the queries it was asked for.
struct FakeBrowser {
  std::vector<std::string> asked;
  std::shared_ptr<const spotify::Session> WantSpotify(const std::vector<std::string>& queries) {
    // Kept so that a test can check which queries the session was requested for.
    asked = queries;
    auto session = std::make_shared<spotify::Session>();
    session->Token = "Bearer browser-token";
    session->ClientToken = "ct";
    session->AppVersion = "1.2.3";
    session->UserAgent = "Browser/1";
    // Answer expects this same "hash-of-" form, so the two must change together.
    for (const std::string& q : queries) session->Hashes[q] = "hash-of-" + q;
    return session;
  }
};

// Runs the Spotify lister against a local server. The constructor installs the web player's query
// route, Embed adds public pages as a test needs them, and List points a new lister at the server.
// The addresses given to List stay those of the real service, because the lister recognises its
// items by them.
class SpotifyLister : public ::testing::Test {
 protected:
  SpotifyLister() {
    server.Serve("/pathfinder/v2/query",
                 Route::Handler([this](const testserver::Request& r) { return Answer(r); }));
  }

  // The web player's API: refuses a request without the browser's session, answers the two
  // queries the tests use, a page at a time.
  Reply Answer(const testserver::Request& r) {
    // The stale session of the Liked Songs test ends up here, with its wrong token.
    if (r.Header("Authorization") != "Bearer browser-token" || r.Header("Client-Token") != "ct") {
      return Reply{.status = 401};
    }
    auto body = base::json::Parse(r.body);
    if (!body) return Reply{.status = 400};
    const std::string op = body->Find("operationName")->text;
    // The hash must belong to the operation named in the same request, which shows that the lister
    // took it from the browser's session.
    if (body->Find("extensions")->Find("persistedQuery")->Find("sha256Hash")->text !=
        "hash-of-" + op) {
      return Reply{.status = 400};
    }
    const base::json::Value* vars = body->Find("variables");
    const int offset = std::stoi(vars->Find("offset")->text);
    const int limit = std::stoi(vars->Find("limit")->text);
    // Renders the tracks from offset up to the smaller of total and offset + limit, each inside
    // the envelope its query uses. With a total of 230, an offset of 200 and a limit of 100, that
    // is tracks 200 to 229; an offset at or past the total gives an empty page.
    auto items = [&](int total, const std::string& wrap_before, const std::string& wrap_after) {
      std::string out;
      for (int i = offset; i < std::min(total, offset + limit); i++) {
        if (!out.empty()) out += ",";
        out += wrap_before + WebTrack(i) + wrap_after;
      }
      return out;
    };
    std::string data;
    if (op == "fetchPlaylist") {
      // The total in the text and the one given to items must agree, and it is the same on each
      // page, whatever the page holds.
      data = base::Sprintf(
          R"({"data":{"playlistV2":{"__typename":"Playlist","name":"Road Trip","ownerV2":{"data":{"name":"Owner"}},
          "content":{"totalCount":230,"items":[%s]}}}})",
          items(230, R"({"itemV2":{"data":)", "}}"));
    } else if (op == "fetchLibraryTracks") {
      // The library puts a uri beside the track's data. It is the same for all of them, so a test
      // that looked at it instead of the inner uri could not tell the songs apart.
      data =
          base::Sprintf(R"({"data":{"me":{"library":{"tracks":{"totalCount":60,"items":[%s]}}}}})",
                        items(60, R"({"track":{"_uri":"spotify:track:x","data":)", "}}"));
    } else {
      return Reply{.status = 400};
    }
    return Reply{.status = 200, .body = data, .content_type = "application/json"};
  }

  // The page lives under the fixed id, so a test that embeds a kind can ask for it at that kind's
  // address with kID.
  void Embed(const std::string& kind, const std::string& entity) {
    server.Serve("/embed/" + kind + "/" + kID, Route::Body(EmbedPage(entity), "text/html"));
  }

  // Both hosts lead to the one server, and a new lister for each call keeps state from passing
  // between calls. Without a session the lister has the embed pages to read from.
  base::Result<Playlist> List(const std::string& address,
                              std::shared_ptr<const spotify::Session> session = nullptr) {
    Spotify lister;
    lister.Client = spotify::Client{.Open = server.URL(""), .API = server.URL("")};
    return lister.List(base::Context(), Request{.URL = address, .Spotify = std::move(session)});
  }

  testserver::Server server;
  FakeBrowser browser;
};

TEST_F(SpotifyLister, APlaylistOf230SongsReadInThreePagesWithTheBrowsersSession) {
  // No embed page is served in this test, so the list has to come through the session.
  auto session = browser.WantSpotify({"fetchPlaylist"});
  base::Result<Playlist> list = List("https://open.spotify.com/playlist/" + kID, session);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(server.RequestCount("/pathfinder/v2/query"), 3u);
  EXPECT_EQ(list->Title, "Road Trip");
  EXPECT_EQ(list->Site, "Spotify");
  EXPECT_EQ(list->Via, "search");
  EXPECT_EQ(list->Current, -1);
  EXPECT_EQ(list->Page, "https://open.spotify.com/playlist/" + kID);
  EXPECT_EQ(list->Note, "");
  // Asserted and not just expected, because the next lines index up to entry 229.
  ASSERT_EQ(list->Entries.size(), 230u);

  // The last entry comes from the last page, so it shows that the pages were joined in order and
  // none was cut short.
  const Entry& e = list->Entries[229];
  EXPECT_EQ(e.URL, "https://open.spotify.com/track/w229");
  EXPECT_EQ(e.Title, "Singer, Friend - Tune 229");
  EXPECT_DOUBLE_EQ(e.Duration, 215.25);
  EXPECT_EQ(e.Meta.Tags, (meta::Tags{.Title = "Tune 229",
                                     .Artist = "Singer, Friend",
                                     .Album = "LP 229",
                                     .AlbumArtist = "Band",
                                     .Track = 7,
                                     .Disc = 1,
                                     .Date = "1999-02-03",
                                     .Page = "https://open.spotify.com/track/w229",
                                     .Cover = "https://c/229"}));
  // The defaults carry the place in the playlist, 229 + 1, beside the service's own track number 7
  // in the tags.
  EXPECT_EQ(e.Meta.Defaults, (meta::Tags{.Album = "Road Trip", .Track = 230}));
  EXPECT_FALSE(e.Meta.Only);

  // A song the service gives no track number takes its place in the playlist when named.
  Playlist named = list->Named();
  // Tracks 0 and 100 have no number and take their places, 1 and 101. Track 101 is odd, so its own
  // 7 wins over its place, 102, just as "LP 100" wins over the playlist's title.
  EXPECT_EQ(named.Entries[0].Tags.Track, 1);
  EXPECT_EQ(named.Entries[100].Tags.Track, 101);
  EXPECT_EQ(named.Entries[101].Tags.Track, 7);
  EXPECT_EQ(named.Entries[100].Tags.Album, "LP 100");
  EXPECT_EQ(named.Entries[100].Tags.Page, "");
}

TEST_F(SpotifyLister, LikedSongsNeedTheBrowserThenListWithItsSession) {
  const std::string liked = "https://open.spotify.com/collection/tracks";
  // Without a session this must fail before a request goes out, as the count of 0 below shows.
  base::Result<Playlist> list = List(liked);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().SameAs(spotify::ErrLikedInBrowser));
  EXPECT_EQ(server.RequestCount("/pathfinder/v2/query"), 0u);

  // The browser is asked for a session that reads Liked Songs and brings one.
  auto session = browser.WantSpotify(spotify::LikedQueries());
  EXPECT_THAT(browser.asked, ::testing::Contains("fetchLibraryTracks"));
  list = List(liked, session);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Liked Songs");
  EXPECT_EQ(list->Page, liked);
  ASSERT_EQ(list->Entries.size(), 60u);
  EXPECT_EQ(list->Entries[59].Title, "Singer, Friend - Tune 59");
  // The list's title serves as the album default even for Liked Songs, and the last of 60 songs
  // has place 60.
  EXPECT_EQ(list->Entries[59].Meta.Defaults, (meta::Tags{.Album = "Liked Songs", .Track = 60}));

  // A session the service refuses still leaves Liked Songs to the browser, without its token.
  auto stale = std::make_shared<spotify::Session>(*session);
  stale->Token = "Bearer stale-token";
  list = List(liked, stale);
  ASSERT_FALSE(list);
  // Is and a message prefix are used here, where the first failure was compared with SameAs: this
  // error may carry the cause after the known text.
  EXPECT_TRUE(base::Is(list.error(), spotify::ErrLikedInBrowser));
  EXPECT_THAT(list.error().Message(), ::testing::StartsWith(spotify::ErrLikedInBrowser.Message()));
  // Error messages reach the user, so the session's token must not be in them.
  EXPECT_THAT(list.error().Message(), ::testing::Not(::testing::HasSubstr("stale-token")));
}

TEST_F(SpotifyLister, EmbedPagesAlbumsSongsArtistsAndPartialPlaylists) {
  Embed("album", R"({"name":"Record","subtitle":"Band","trackList":)" + EmbedTracks(3) + "}");
  base::Result<Playlist> list = List("https://open.spotify.com/album/" + kID);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Record");
  ASSERT_EQ(list->Entries.size(), 3u);
  EXPECT_EQ(list->Entries[0].Title, "Song 0");  // an album's songs go by their titles
  EXPECT_EQ(list->Entries[0].URL, "https://open.spotify.com/track/e0");
  EXPECT_EQ(list->Entries[0].Meta.Tags.Artist, "A, B");
  // The embed entries carry no track numbers, yet the tag says 3: in an album the place of a song
  // is its number.
  EXPECT_EQ(list->Entries[2].Meta.Tags.Track, 3);
  EXPECT_EQ(list->Entries[2].Meta.Defaults, (meta::Tags{.Album = "Record", .Track = 3}));

  // The entity has no uri, so the entry's address below has to come from the id that was asked
  // for.
  Embed("track", R"({"name":"Hit","artists":[{"name":"X"},{"name":"Y"}],"duration":215000})");
  list = List("https://open.spotify.com/track/" + kID);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "X, Y - Hit");
  ASSERT_EQ(list->Entries.size(), 1u);
  // List and entry get the same text by different ways: the list from its owner and title, the
  // entry from the song's artists and title.
  EXPECT_EQ(list->Entries[0].Title, "X, Y - Hit");
  EXPECT_EQ(list->Entries[0].URL, "https://open.spotify.com/track/" + kID);
  EXPECT_FALSE(list->Entries[0].Meta.Defaults.IsSet());
  // With neither a number from the service nor a default, the track stays 0 instead of becoming 1.
  EXPECT_EQ(list->Named().Entries[0].Tags.Track, 0);

  Embed("artist", R"({"name":"Band","trackList":)" + EmbedTracks(2) + "}");
  list = List("https://open.spotify.com/artist/" + kID);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Band - Top songs");
  // Top songs are no album, so their entries are titled with the artist as well.
  EXPECT_EQ(list->Entries[1].Title, "A - Song 1");
  EXPECT_FALSE(list->Entries[1].Meta.Defaults.IsSet());

  // A playlist page with 100 tracks, read without a session, counts as partial, and the note names
  // the number of songs read.
  Embed("playlist", R"({"name":"Mix","subtitle":"Someone","trackList":)" + EmbedTracks(100) + "}");
  list = List("https://open.spotify.com/playlist/" + kID);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Note,
            "Spotify shows 100 of its songs to Zorv on its own. For all of them, open the "
            "playlist in your browser and use the Zorv button on the page.");
  EXPECT_EQ(list->Entries[0].Title, "A, B - Song 0");
}

// Covers the boundary between passing and failing: an address of another site is passed on, while
// a Spotify address that can't be read gives an error that the next lister doesn't get to hide.
TEST_F(SpotifyLister, FailuresEndTheChain) {
  // Not Spotify: passed on.
  base::Result<Playlist> list = List("https://example.com/playlist/" + kID);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().SameAs(ErrNotPlaylist));

  // Each case serves its route at the embed page of its kind and compares the whole message. The
  // flag marks the case whose error must be ErrNothingThere itself and not a wrapped one.
  struct Case {
    std::string kind;
    Route route;
    std::string want;
    bool nothing_there = false;
  };
  Route broken = Route::Body("", "text/html");
  broken.status = 500;
  Route gone = Route::Body("", "text/html");
  gone.status = 404;
  // The first two cases differ in the noun, "the album" and "the song", which comes from the
  // address. The album appears again at the end with a readable page but no tracks.
  const std::vector<Case> cases = {
      {"album", broken,
       "couldn't read the album from Spotify: Spotify answered 500 Internal Server Error"},
      {"track", broken,
       "couldn't read the song from Spotify: Spotify answered 500 Internal Server Error"},
      {"playlist", gone, spotify::ErrNothingThere.Message(), true},
      {"album", Route::Body(EmbedPage(R"({"name":"Empty","trackList":[]})"), "text/html"),
       "the album has no songs Zorv can find"},
  };
  for (const Case& c : cases) {
    // Album is served twice in this loop, so the later route must take the place of the earlier
    // one.
    server.Serve("/embed/" + c.kind + "/" + kID, c.route);
    // A failure here is the answer, even in a chain whose next lister would list anything.
    struct Anything : Lister {
      base::Result<Playlist> List(const base::Context&, const Request&) const override {
        return Playlist{.Title = "fell through"};
      }
    };
    Spotify spotify;
    spotify.Client = spotify::Client{.Open = server.URL(""), .API = server.URL("")};
    // Anything answers whatever it is asked, so a Spotify error that passed for ErrNotPlaylist
    // would show up as the list "fell through".
    Listers chain({std::make_shared<Spotify>(spotify), std::make_shared<Anything>()});
    base::Result<Playlist> got = chain.List(
        base::Context(), Request{.URL = "https://open.spotify.com/" + c.kind + "/" + kID});
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    // Compares in both directions: the other errors must not be taken for ErrNothingThere.
    EXPECT_EQ(got.error().SameAs(spotify::ErrNothingThere), c.nothing_there) << c.want;
  }
}

// ---- a loopback Apple Music: the page with its catalogue data and the lookup interface ----

std::string TrackLockup(int n) {
  // The id 1000 + n is also the trackId in the lookup's answer, which is how the two are matched:
  // song 5 is 1005 in both. The artist "Band & Guest" is expected to come out as two names.
  return base::Sprintf(
      R"({"title":"Song %d","artistName":"Band & Guest","duration":200500,
      "contentDescriptor":{"kind":"song","identifiers":{"storeAdamID":%d},"url":"https://music.apple.com/us/song/s/%d"}})",
      n, 1000 + n, 1000 + n);
}

// The footer's count is given apart from the tracks, so that a page can claim more songs than it
// lists. The header supplies the album's title, artist and date.
std::string ApplePage(const std::vector<std::string>& tracks, int footer_count) {
  std::string items;
  for (const std::string& t : tracks) items += (items.empty() ? "" : ",") + t;
  return R"(<html><script type="application/json" id="serialized-server-data">{"data":[{"data":{"sections":[
      {"itemKind":"containerDetailHeaderLockup","items":[{"title":"Record","subtitleLinks":[
        {"title":"Band","segue":{"destination":{"contentDescriptor":{"kind":"artist"}}}}],
        "quaternaryTitle":"May 20, 2011"}]},
      {"itemKind":"trackLockup","items":[)" +
         items + R"(]},
      {"itemKind":"containerDetailTracklistFooterLockup","items":[{"description":")" +
         std::to_string(footer_count) + R"( songs"}]}]}}]}</script></html>)";
}

// Runs the Apple Music lister against a local server with two routes: the lookup, set up once for
// all tests, and the album page, which each test serves with the number of songs it needs.
class AppleLister : public ::testing::Test {
 protected:
  AppleLister() {
    // The lookup knows every song's track and disc number, which the page doesn't show.
    server.Serve(
        "/lookup", Route::Handler([](const testserver::Request&) {
          std::string results;
          // The answer holds the same 25 songs whatever was asked. Disc 2 appears nowhere on the
          // page, so finding it in an entry proves that the lookup was used.
          for (int n = 1; n <= 25; n++) {
            results += base::Sprintf(
                R"(%s{"wrapperType":"track","trackId":%d,"trackName":"Song %d","trackNumber":%d,"discNumber":2})",
                n > 1 ? "," : "", 1000 + n, n, n);
          }
          return Reply{.body = R"({"results":[)" + results + "]}",
                       .content_type = "application/json"};
        }));
  }
  // The page host and the lookup have separate settings; both are pointed at the server, while the
  // address stays that of the real service.
  base::Result<Playlist> List(const std::string& address) {
    AppleMusic lister;
    lister.Client = applemusic::Client{.Page = server.URL(""), .Lookup = server.URL("/lookup")};
    return lister.List(base::Context(), Request{.URL = address});
  }
  // Lists songs 1 to listed, and has the footer claim the other number.
  void Album(int listed, int footer) {
    std::vector<std::string> tracks;
    for (int n = 1; n <= listed; n++) tracks.push_back(TrackLockup(n));
    server.Serve("/us/album/record/12", Route::Body(ApplePage(tracks, footer), "text/html"));
  }
  testserver::Server server;
};

TEST_F(AppleLister, AnAlbumShowingPartOfItsSongsIsCompletedFromTheLookup) {
  // The page shows 20 songs and claims 25. Songs 21 to 25 are known to the lookup, but the list
  // still has 20 entries: the lookup adds numbers to the songs of the page, not further songs.
  Album(20, 25);
  base::Result<Playlist> list = List("https://music.apple.com/us/album/record/12");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Record");
  EXPECT_EQ(list->Site, "Apple Music");
  EXPECT_EQ(list->Via, "search");
  EXPECT_EQ(list->Page, "https://music.apple.com/us/album/record/12");
  EXPECT_EQ(list->Note, "Apple Music shows 20 of its 25 songs on this page.");
  ASSERT_EQ(list->Entries.size(), 20u);
  // Index 4 is song 5, with id 1005. Its number and disc come from the lookup, its album, album
  // artist and date from the page's header.
  const Entry& e = list->Entries[4];
  EXPECT_EQ(e.URL, "https://music.apple.com/us/song/s/1005");
  EXPECT_EQ(e.Title, "Song 5");
  EXPECT_DOUBLE_EQ(e.Duration, 200.5);
  EXPECT_EQ(e.Meta.Tags.Artist, "Band, Guest");
  EXPECT_EQ(e.Meta.Tags.Album, "Record");
  EXPECT_EQ(e.Meta.Tags.AlbumArtist, "Band");
  EXPECT_EQ(e.Meta.Tags.Track, 5);  // from the lookup
  EXPECT_EQ(e.Meta.Tags.Disc, 2);
  EXPECT_EQ(e.Meta.Tags.Date, "2011-05-20");
  EXPECT_EQ(e.Meta.Tags.Page, e.URL);
  EXPECT_EQ(e.Meta.Defaults, (meta::Tags{.Album = "Record", .Track = 5}));

  // With as many songs shown as claimed, the note must be gone.
  Album(25, 25);
  list = List("https://music.apple.com/us/album/record/12");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Note, "");
}

TEST_F(AppleLister, AnAlbumAddressNamingOneSongIsTitledLikeASong) {
  Album(3, 3);
  // The i parameter picks the song with that id, 1000 + 2, from the album's three.
  base::Result<Playlist> list = List("https://music.apple.com/us/album/record/12?i=1002");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Band, Guest - Song 2");
  ASSERT_EQ(list->Entries.size(), 1u);
  EXPECT_EQ(list->Entries[0].Title, "Band, Guest - Song 2");
  // Read as a single song, it gets no album or track defaults, though it was found on an album's
  // page.
  EXPECT_FALSE(list->Entries[0].Meta.Defaults.IsSet());

  Route broken = Route::Body("", "text/html");
  broken.status = 503;
  server.Serve("/us/album/record/12", broken);
  list = List("https://music.apple.com/us/album/record/12?i=1002");
  ASSERT_FALSE(list);
  // The message says "the album" even though the address names one song, because the noun follows
  // the address's kind.
  EXPECT_EQ(list.error().Message(),
            "couldn't read the album from Apple Music: Apple Music answered 503 Service "
            "Unavailable");

  Route gone = Route::Body("", "text/html");
  gone.status = 404;
  server.Serve("/us/album/record/12", gone);
  list = List("https://music.apple.com/us/album/record/12");
  ASSERT_FALSE(list);
  // A missing page gives the service's own error unwrapped, unlike the 503 above.
  EXPECT_TRUE(list.error().SameAs(applemusic::ErrNothingThere));

  // The other service's address must be passed on, or a chain with this lister first would never
  // reach the Spotify one.
  list = List("https://open.spotify.com/album/" + kID);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().SameAs(ErrNotPlaylist));
}

}  // namespace
}  // namespace zorv::playlist

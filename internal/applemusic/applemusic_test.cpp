// Apple Music addresses, the page's catalogue and the lookup completion against a loopback fake.
#include "applemusic/applemusic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "testserver/testserver.hpp"
#include "web/query.hpp"

namespace zorv::applemusic {
namespace {

using ::testing::ElementsAre;
using testserver::Reply;
using testserver::Route;

// Parse must hand back a cleaned address as well as the parts. In the second row the blanks, the
// geo. host, the port, the l parameter and the fragment all go, while i and the trailing slash
// stay. A song address gives its ID in both ID places, and an address without a storefront leaves
// that field empty.
TEST(Parse, RecognisesAppleMusicAddresses) {
  struct Case {
    std::string address;
    bool ok;
    Ref want;
  };
  // The refused rows each break one rule: an i that isn't a number, a playlist ID without "pl.", a
  // one-digit album ID, a three-letter storefront, an unknown kind, capitals in the host, a host
  // without "music." and a scheme other than http or https.
  const std::vector<Case> cases = {
      {"https://music.apple.com/us/album/record/1440833098",
       true,
       {"album", "1440833098", "", "us", "https://music.apple.com/us/album/record/1440833098"}},
      {" https://geo.music.apple.com:8443/de/album/record/1440833098/?i=1440833100&l=en#x ",
       true,
       {"album", "1440833098", "1440833100", "de",
        "https://music.apple.com/de/album/record/1440833098/?i=1440833100"}},
      {"http://embed.music.apple.com/album/record/12?i=",
       true,
       {"album", "12", "", "", "http://music.apple.com/album/record/12"}},
      {"https://music.apple.com/gb/song/tune/987654",
       true,
       {"song", "987654", "987654", "gb", "https://music.apple.com/gb/song/tune/987654"}},
      {"https://music.apple.com/us/playlist/mix/pl.abcDEF0123?x=1",
       true,
       {"playlist", "pl.abcDEF0123", "", "us",
        "https://music.apple.com/us/playlist/mix/pl.abcDEF0123"}},
      {"https://music.apple.com/us/artist/band/55",
       true,
       {"artist", "55", "", "us", "https://music.apple.com/us/artist/band/55"}},
      {"https://music.apple.com/us/album/record/1440833098?i=abc", false, {}},
      {"https://music.apple.com/us/playlist/mix/u-abcdef", false, {}},
      {"https://music.apple.com/us/album/record/1", false, {}},
      {"https://music.apple.com/usa/album/record/12", false, {}},
      {"https://music.apple.com/us/video/record/12", false, {}},
      {"https://Music.Apple.com/us/album/record/12", false, {}},
      {"https://apple.com/us/album/record/12", false, {}},
      {"ftp://music.apple.com/us/album/record/12", false, {}},
  };
  for (const Case& c : cases) {
    auto [ref, ok] = Parse(c.address);
    EXPECT_EQ(ok, c.ok) << c.address;
    // A refused row compares only ok, so its empty Ref makes no promise about what Parse returns
    // beside false.
    if (c.ok) {
      EXPECT_EQ(ref, c.want) << c.address;
    }
  }
  EXPECT_TRUE(Parse("https://music.apple.com/us/album/record/12?i=34").first.One());
  EXPECT_EQ(Kind("song").Noun(), "the song");
  EXPECT_EQ(Kind("artist").Noun(), "the artist's top songs");
  EXPECT_EQ(Kind("album").Noun(), "the album");
}

TEST(Text, AlbumsDatesArtistsAndCovers) {
  // These three rows fix the order in which endings come off. "Hits - EP - Single" loses both, but
  // "Hits - Single - EP" loses only the EP, so swapping the two steps would change the last
  // result.
  EXPECT_EQ(detail::cleanAlbum(" Hits - Single "), "Hits");
  EXPECT_EQ(detail::cleanAlbum("Hits - EP - Single"), "Hits");
  EXPECT_EQ(detail::cleanAlbum("Hits - Single - EP"), "Hits - Single");
  EXPECT_EQ(detail::dateOf("May 20, 2011"), "2011-05-20");
  // The gaps here are a no-break space and a narrow no-break space, and the day comes before the
  // month, so neither plain-space splitting nor one fixed word order is enough.
  EXPECT_EQ(detail::dateOf("3\u00A0March\u202F1999"), "1999-03-03");
  // A day the month doesn't have gives no date at all; it must not roll over into March.
  EXPECT_EQ(detail::dateOf("February 30, 2011"), "");
  EXPECT_EQ(detail::dateOf("2011-05-20T07:00:00Z"), "2011-05-20");
  // With no full date in the text a lone year is still an answer, but 1899 in the next row is
  // refused as a year.
  EXPECT_EQ(detail::dateOf("Album \u00B7 2011"), "2011");
  EXPECT_EQ(detail::dateOf("1899"), "");
  EXPECT_EQ(detail::dateOf(""), "");
  EXPECT_EQ(detail::yearOf("Single \u00B7 2023\u202F"), "2023");
  EXPECT_EQ(detail::albumYear("Hits - EP \u00B7 2020"),
            (std::pair<std::string, std::string>{"Hits", "2020"}));
  // Two dots make the split ambiguous, so the whole text stands as the album and the year stays
  // empty.
  EXPECT_EQ(detail::albumYear("A \u00B7 B \u00B7 2020"),
            (std::pair<std::string, std::string>{"A \u00B7 B \u00B7 2020", ""}));
  EXPECT_THAT(detail::splitArtists(" A, B & C "), ElementsAre("A", "B", "C"));
  EXPECT_THAT(detail::splitArtists("  "), ElementsAre());
  EXPECT_EQ(detail::coverTemplate("https://is1/a/{w}x{h}bb.{f}"), "https://is1/a/1400x1400bb.jpg");
  EXPECT_EQ(detail::coverTemplate(""), "");
}

// The first song is the one being filled. Its ID and title stay because they are set, and its
// empty fields come from the second song. The date is the exception: "2011" is set but gives way
// to "2011-05-20", which says more.
TEST(Text, MergeFillsGapsAndPrefersAFullDate) {
  Song page{.ID = "1", .Title = "T", .Date = "2011"};
  Song facts{.ID = "2",
             .Title = "Other",
             .Artists = {"A"},
             .Number = 3,
             .Disc = 1,
             .Date = "2011-05-20",
             .Duration = std::chrono::seconds(9)};
  detail::merge(&page, facts);
  EXPECT_EQ(page.ID, "1");
  EXPECT_EQ(page.Title, "T");
  EXPECT_THAT(page.Artists, ElementsAre("A"));
  EXPECT_EQ(page.Number, 3);
  EXPECT_EQ(page.Disc, 1);
  EXPECT_EQ(page.Date, "2011-05-20");
  EXPECT_EQ(page.Duration, std::chrono::seconds(9));
  // When both dates are full the one already there stays, even though they disagree.
  Song dated{.Date = "2011-05-20"};
  detail::merge(&dated, Song{.Date = "2012-01-01"});
  EXPECT_EQ(dated.Date, "2011-05-20");
}

// ---- the loopback Apple Music ----

std::string Link(std::string_view title, std::string_view kind) {
  // Both values go into the JSON unescaped, so callers must not pass quotes or backslashes. The
  // kind tells an artist link from a genre or album link in a header.
  return base::Sprintf(
      R"({"title":"%s","segue":{"destination":{"contentDescriptor":{"kind":"%s"}}}})", title, kind);
}

// One track as a page lists it, with blanks round the title to trim and two artists in one string
// to split. The duration is in milliseconds, so 200000 is 200 seconds. For n = 5 the ID is 1005
// and the cover path holds t5. Disc, date and album are left out, so a test can see where else
// they come from.
std::string TrackLockup(int n) {
  return base::Sprintf(
      R"({"title":" Song %d ","artistName":"Band & Guest","duration":200000,"trackNumber":%d,
      "contentDescriptor":{"kind":"song","identifiers":{"storeAdamID":%d},"url":"https://music.apple.com/us/song/s/%d"},
      "artwork":{"dictionary":{"url":"https://is1/t%d/{w}x{h}bb.{f}"}}})",
      n, n, 1000 + n, 1000 + n, n);
}

// Wraps the sections in the script element that the client searches for. Items are pasted in as
// they are, which lets a test plant one that won't decode. The second entry of the outer data
// array holds a string where the first holds an object, so each read also shows that such an entry
// does no harm.
std::string Page(const std::vector<std::pair<std::string, std::vector<std::string>>>& sections) {
  std::string out;
  for (const auto& [kind, items] : sections) {
    if (!out.empty()) out += ",";
    out += R"({"itemKind":")" + kind + R"(","items":[)";
    for (size_t i = 0; i < items.size(); i++) out += (i ? "," : "") + items[i];
    out += "]}";
  }
  return R"(<html><head><script type="application/json" id="serialized-server-data">{"data":[{"data":{"sections":[)" +
         out + R"(]}},{"data":"anything"}]}</script></head></html>)";
}

// A header with a "- Single" ending to cut, a written-out date, and a genre link after the artist
// link. Only the artist link may become the owner.
std::string AlbumHeader() {
  return R"({"title":"Record - Single","subtitleLinks":[)" + Link("Band", "artist") + "," +
         Link("Pop", "genre") + R"(],"quaternaryTitle":"May 20, 2011",
         "artwork":{"dictionary":{"url":"https://is1/album/{w}x{h}.{f}"}}})";
}

// Points the client's page and lookup addresses at one loopback server. A test serves its pages
// and sets lookup before it calls the client; without a lookup function the fake answers 404.
class Apple : public ::testing::Test {
 protected:
  Apple() {
    // The handler reads the lookup member on each request, so a test can set or replace it after
    // the constructor has run.
    server.Serve("/lookup", Route::Handler([this](const testserver::Request& r) {
                   return lookup ? lookup(r) : Reply{.status = 404};
                 }));
  }
  // The lookup address already carries a query, so the client has to add its own parameters to
  // country=us instead of starting a new query.
  Client client() const {
    return Client{.Page = server.URL(""), .Lookup = server.URL("/lookup?country=us")};
  }
  void Serve(const std::string& path, const std::string& body, int status = 200) {
    Route route = Route::Body(body, "text/html");
    route.status = status;
    server.Serve(path, route);
  }
  // The extra text lands just before the closing brace and must begin with a comma. It may repeat
  // a key: with "discNumber":2 added the object holds that key twice, and the test that does so
  // expects the later value.
  static std::string Result(int n, std::string_view extra = "") {
    return base::Sprintf(
        R"({"wrapperType":"track","trackId":%d,"trackName":"Song %d","artistName":"Band","collectionName":"Record - Single",
        "trackNumber":%d,"discNumber":1,"releaseDate":"2011-05-20T07:00:00Z","trackTimeMillis":201000,
        "artworkUrl100":"https://is1/l/100x100bb.jpg"%s})",
        1000 + n, n, n, extra);
  }

  // Declared before the server and therefore destroyed after it, so the handler never reads a
  // function that is already gone while the server shuts down.
  std::function<Reply(const testserver::Request&)> lookup;
  testserver::Server server;
};

// The footer speaks of 25 songs and the page lists 20 good ones. The list keeps those 20 and
// reports 25 as its total; the lookup knows all 25 but only fills in details and adds no songs.
TEST_F(Apple, AnAlbumListingPartOfItsSongsIsCompletedFromTheLookup) {
  std::vector<std::string> tracks;
  for (int n = 1; n <= 20; n++) tracks.push_back(TrackLockup(n));
  tracks.push_back(R"({"title":"Broken","duration":"long"})");  // doesn't decode: skipped
  // This one decodes but has no title, and it must not be counted either.
  tracks.push_back(R"({"title":""})");
  Serve("/us/album/record/1440833098",
        Page({{"containerDetailHeaderLockup", {AlbumHeader()}},
              {"trackLockup", tracks},
              {"containerDetailTracklistFooterLockup",
               {R"({"description":"25 songs, 1 hour 20 minutes"})"}}}));
  lookup = [](const testserver::Request&) {
    std::string results;
    for (int n = 1; n <= 25; n++) results += (n > 1 ? "," : "") + Result(n);
    // Lookup answers can mix in entries that aren't tracks. This one has an ID and a name like a
    // track, and only its wrapperType tells it apart.
    results += R"(,{"wrapperType":"collection","trackId":5,"trackName":"x"})";
    return Reply{.body = R"({"resultCount":26,"results":[)" + results + "]}",
                 .content_type = "application/json"};
  };
  auto [ref, ok] = Parse("https://music.apple.com/us/album/record/1440833098");
  ASSERT_TRUE(ok);
  base::Result<List> list = client().Read(base::Context(), ref);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Record");
  EXPECT_EQ(list->Owner, "Band");
  EXPECT_EQ(list->Kind, "album");
  EXPECT_EQ(list->Total, 25);
  ASSERT_EQ(list->Songs.size(), 20u);
  // Index 4 is track 5. Where page and lookup differ the page wins: two artists instead of one,
  // 200 seconds instead of 201, and the page's own cover.
  const Song& s = list->Songs[4];
  EXPECT_EQ(s.ID, "1005");
  EXPECT_EQ(s.Title, "Song 5");
  EXPECT_THAT(s.Artists, ElementsAre("Band", "Guest"));
  // A track has no album of its own here, so it takes the header's title without the "- Single"
  // ending, and the header's artist as album artist.
  EXPECT_EQ(s.Album, "Record");
  EXPECT_THAT(s.AlbumArtists, ElementsAre("Band"));
  EXPECT_EQ(s.Number, 5);
  EXPECT_EQ(s.Disc, 1);  // from the lookup
  EXPECT_EQ(s.Date, "2011-05-20");
  EXPECT_EQ(s.Cover, "https://is1/t5/1400x1400bb.jpg");
  EXPECT_EQ(s.URL, "https://music.apple.com/us/song/s/1005");
  EXPECT_EQ(s.Duration, std::chrono::seconds(200));

  std::vector<testserver::Request> pages = server.Requests("/us/album/record/1440833098");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_THAT(pages[0].Header("User-Agent"), ::testing::HasSubstr("Chrome/131.0.0.0"));
  EXPECT_EQ(pages[0].Header("Accept-Language"), "en-US,en;q=0.9");
  std::vector<testserver::Request> lookups = server.Requests("/lookup");
  ASSERT_EQ(lookups.size(), 1u);
  // One request by the album's ID asks for all its songs. The text is compared whole, so the order
  // of the parameters counts too.
  EXPECT_EQ(lookups[0].query, "country=us&entity=song&id=1440833098&limit=200");
}

TEST_F(Apple, AnAlbumThatListsAllItsSongsHasNoTotalAndAFailedLookupKeepsThePage) {
  std::vector<std::string> tracks;
  for (int n = 1; n <= 3; n++) tracks.push_back(TrackLockup(n));
  Serve("/us/album/record/12",
        Page({{"containerDetailHeaderLockup", {AlbumHeader()}},
              {"trackLockup", tracks},
              {"containerDetailTracklistFooterLockup", {R"({"description":"3 songs"})"}}}));
  lookup = [](const testserver::Request&) { return Reply{.status = 500}; };
  base::Result<List> list =
      client().Read(base::Context(), Parse("https://music.apple.com/us/album/record/12").first);
  ASSERT_TRUE(list) << list.error().Message();
  // The footer's 3 matches the songs listed, and a total of 0 means that nothing was left out.
  EXPECT_EQ(list->Total, 0);
  ASSERT_EQ(list->Songs.size(), 3u);
  // Only the lookup knows the disc, so its 500 leaves the disc at 0 without failing the read.
  EXPECT_EQ(list->Songs[0].Disc, 0);
  EXPECT_EQ(list->Songs[0].Date, "2011-05-20");  // the header's date
}

TEST_F(Apple, AnAlbumAddressNamingOneSongListsThatSongCompleted) {
  std::vector<std::string> tracks;
  for (int n = 1; n <= 4; n++) tracks.push_back(TrackLockup(n));
  Serve("/us/album/record/12",
        Page({{"containerDetailHeaderLockup", {AlbumHeader()}}, {"trackLockup", tracks}}));
  // The song's own ID is asked for, not the album's, and without an entity. The checks are EXPECT
  // because ASSERT can't be used in a function that returns a value.
  lookup = [](const testserver::Request& r) {
    EXPECT_EQ(web::QueryValue(r.query, "id"), "1003");
    EXPECT_EQ(web::QueryValue(r.query, "entity"), "");
    return Reply{.body = R"({"results":[)" + Result(3, R"(,"discNumber":2)") + "]}"};
  };
  auto [ref, ok] = Parse("https://music.apple.com/us/album/record/12?i=1003");
  ASSERT_TRUE(ok);
  base::Result<List> list = client().Read(base::Context(), ref);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Kind, "song");
  EXPECT_EQ(list->Title, "Song 3");
  // A single song's owner is all its artists joined with commas.
  EXPECT_EQ(list->Owner, "Band, Guest");
  ASSERT_EQ(list->Songs.size(), 1u);
  EXPECT_EQ(list->Songs[0].ID, "1003");
  EXPECT_EQ(list->Songs[0].Disc, 2);
  EXPECT_EQ(server.RequestCount("/lookup"), 1u);

  // The page lists 1001 to 1004, so 999 is missing and the read fails. It must fail before any
  // lookup, since the handler above accepts only 1003.
  auto [other, ok2] = Parse("https://music.apple.com/us/album/record/12?i=999");
  ASSERT_TRUE(ok2);
  list = client().Read(base::Context(), other);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().SameAs(ErrNothingThere));
}

TEST_F(Apple, ASongPageAPlaylistAndAnArtist) {
  Serve("/gb/song/tune/77",
        Page({{"songDetailHeader",
               {R"({"title":"Tune","subtitleLinks":[)" + Link("Singer", "artist") + "," +
                Link("Record - EP \u00B7 2019", "album") + R"(]})"}}}));
  lookup = [](const testserver::Request&) { return Reply{.body = R"({"results":[]})"}; };
  base::Result<List> list =
      client().Read(base::Context(), Parse("https://music.apple.com/gb/song/tune/77").first);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Kind, "song");
  EXPECT_EQ(list->Owner, "Singer");
  ASSERT_EQ(list->Songs.size(), 1u);
  EXPECT_EQ(list->Songs[0].ID, "77");
  EXPECT_EQ(list->Songs[0].Album, "Record");
  EXPECT_EQ(list->Songs[0].Date, "2019");
  EXPECT_EQ(list->Songs[0].URL, "https://music.apple.com/gb/song/tune/77");

  // The header still has its artist link, yet a playlist gets no owner, and its title isn't passed
  // on to songs as their album.
  Serve("/us/playlist/mix/pl.abc",
        Page({{"containerDetailHeaderLockup", {AlbumHeader()}},
              {"trackLockup",
               {TrackLockup(1), R"({"title":"Other","artistName":"X","album":"LP - Single",
                  "contentDescriptor":{"identifiers":{"storeAdamID":"42"}}})"}}}));
  list =
      client().Read(base::Context(), Parse("https://music.apple.com/us/playlist/mix/pl.abc").first);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Record");
  EXPECT_EQ(list->Owner, "");
  ASSERT_EQ(list->Songs.size(), 2u);
  EXPECT_EQ(list->Songs[0].Album, "");
  EXPECT_THAT(list->Songs[0].AlbumArtists, ElementsAre());
  EXPECT_EQ(list->Songs[1].Album, "LP");
  // This item gives its ID as a string and has no URL, so one is built from the address's
  // storefront and the ID, with "song" in place of a name.
  EXPECT_EQ(list->Songs[1].URL, "https://music.apple.com/us/song/song/42");

  Serve("/artist/band/55",
        Page({{"artistDetailHeader", {R"({"title":" Band "})"}},
              {"artistFeaturedContentAndTracks", {R"({"tracks":[)" + TrackLockup(7) + "]}"}}}));
  list = client().Read(base::Context(), Parse("https://music.apple.com/artist/band/55").first);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Band");
  EXPECT_EQ(list->Owner, "Band");
  ASSERT_EQ(list->Songs.size(), 1u);
  EXPECT_EQ(list->Songs[0].Album, "Band");        // the header title stands as the album
  EXPECT_EQ(server.RequestCount("/lookup"), 1u);  // only the song page asked it
}

TEST_F(Apple, Failures) {
  const std::string path = "/us/album/record/12";
  const Ref ref = Parse("https://music.apple.com/us/album/record/12").first;
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The rows follow a read from the outside in: the HTTP status, the script element, its closing
  // tag, the JSON, then the content. An empty catalogue counts as nothing there, while a header
  // without tracks gets a message that names the kind.
  const std::vector<Case> cases = {
      {404, "", ErrNothingThere.Message()},
      {503, "", "Apple Music answered 503 Service Unavailable"},
      {200, "<html></html>", "Apple Music's page has no catalog"},
      {200, R"(<script id="serialized-server-data">{"data":[)",
       "Apple Music's page has no catalog"},
      {200, R"(<script id="serialized-server-data">{"data":]</script>)",
       "couldn't read Apple Music's catalog: "},
      {200, R"(<script id="serialized-server-data">{"data":[]}</script>)",
       ErrNothingThere.Message()},
      {200, Page({{"containerDetailHeaderLockup", {AlbumHeader()}}}),
       "the album has no songs Zorv can find"},
  };
  for (const Case& c : cases) {
    Serve(path, c.body, c.status);
    base::Result<List> list = client().Read(base::Context(), ref);
    ASSERT_FALSE(list) << c.body;
    // Only the start is compared, because the text after "catalog: " comes from the JSON reader.
    EXPECT_THAT(list.error().Message(), ::testing::StartsWith(c.want)) << c.body;
  }
}

// Song takes its facts from the lookup and never fetches the page, which the request count of 0
// confirms.
TEST_F(Apple, TheFactsOfOneSongComeFromTheLookupAlone) {
  lookup = [](const testserver::Request& r) {
    if (web::QueryValue(r.query, "id") == "1009") {
      // Song 1008 comes first in the answer, so the right one has to be found by its ID and not by
      // its place.
      return Reply{.body = R"({"results":[)" + Result(8) + "," + Result(9) + "]}"};
    }
    return Reply{.body = R"({"results":[]})"};
  };
  base::Result<Song> song =
      client().Song(base::Context(), Parse("https://music.apple.com/us/album/r/12?i=1009").first);
  ASSERT_TRUE(song) << song.error().Message();
  EXPECT_EQ(song->Title, "Song 9");
  EXPECT_EQ(song->Album, "Record");
  // The lookup's 100x100 picture address is rewritten to the 1400x1400 one.
  EXPECT_EQ(song->Cover, "https://is1/l/1400x1400bb.jpg");
  EXPECT_EQ(song->Duration, std::chrono::seconds(201));
  EXPECT_EQ(song->URL, "");
  EXPECT_EQ(server.RequestCount("/us/album/r/12"), 0u);

  song = client().Song(base::Context(), Parse("https://music.apple.com/us/song/x/1010").first);
  ASSERT_FALSE(song);
  // Here the sentinel is wrapped in a longer message, so it has to be found with Is.
  EXPECT_TRUE(base::Is(song.error(), ErrNothingThere));
  EXPECT_EQ(song.error().Message(),
            "couldn't read the song from Apple Music: " + ErrNothingThere.Message());
}

}  // namespace
}  // namespace zorv::applemusic

// Spotify addresses, the embed reader and the web player client against a loopback Spotify.
#include "spotify/spotify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/format.hpp"
#include "base/json.hpp"
#include "testserver/testserver.hpp"

namespace zorv::spotify {
namespace {

using ::testing::ElementsAre;
using testserver::Reply;
using testserver::Route;

constexpr std::string_view kID = "37i9dQZF1DXcBWIGoYBM5M";  // 22 characters

// The accepted rows cover what Parse lets vary: outer spaces, an upper-case scheme, a port, a
// language prefix, /embed/, a query and a trailing slash. The refused rows break one rule each,
// such as an ID of 21 characters, another kind, a subdomain or an upper-case host name.
TEST(Parse, RecognisesSpotifyAddressesAndURIs) {
  struct Case {
    std::string address;
    bool ok;
    Ref want;
  };
  const std::string id(kID);
  const std::vector<Case> cases = {
      {"https://open.spotify.com/playlist/" + id, true, {"playlist", id}},
      {"  http://open.spotify.com/album/" + id + "/  ", true, {"album", id}},
      {"HTTPS://open.spotify.com/intl-de/embed/track/" + id + "?si=x#y", true, {"track", id}},
      {"https://open.spotify.com/intl-pt-BR/artist/" + id, true, {"artist", id}},
      {"https://open.spotify.com:443/playlist/" + id, true, {"playlist", id}},
      {"https://open.spotify.com/collection/tracks", true, {"collection", "tracks"}},
      {"spotify:collection:tracks", true, {"collection", "tracks"}},
      {"spotify:user:someone:collection", true, {"collection", "tracks"}},
      {"spotify:album:" + id, true, {"album", id}},
      {"https://open.spotify.com/playlist/" + id.substr(1), false, {}},
      {"https://open.spotify.com/episode/" + id, false, {}},
      {"https://www.open.spotify.com/playlist/" + id, false, {}},
      {"https://Open.Spotify.com/playlist/" + id, false, {}},
      {"https://example.com/playlist/" + id, false, {}},
      {"ftp://open.spotify.com/playlist/" + id, false, {}},
      {"spotify:episode:" + id, false, {}},
      {"https://open.spotify.com/intl-deu/playlist/" + id, false, {}},
  };
  for (const Case& c : cases) {
    auto [ref, ok] = Parse(c.address);
    EXPECT_EQ(ok, c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(ref, c.want) << c.address;
    }
  }
}

TEST(Parse, NounsAndPublicAddresses) {
  EXPECT_EQ(Kind("album").Noun(), "the album");
  EXPECT_EQ(Kind("playlist").Noun(), "the playlist");
  EXPECT_EQ(Kind("track").Noun(), "the song");
  EXPECT_EQ(Kind("artist").Noun(), "the artist's top songs");
  EXPECT_EQ(Kind("collection").Noun(), "your Liked Songs");
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((Ref{"album", std::string(kID)}).URL(),
            "https://open.spotify.com/album/" + std::string(kID));
  EXPECT_EQ((Ref{"collection", "tracks"}).URL(), "https://open.spotify.com/collection/tracks");
  EXPECT_EQ((Ref{"album", "x"}).uri(), "spotify:album:x");
}

TEST(Sessions, UsableAndLikedAndPick) {
  EXPECT_FALSE(Usable(nullptr));
  // Has a token but no hash, so it isn't usable yet; the hash added below is what changes that.
  Session s{.Token = "Bearer t", .Hashes = {}};
  EXPECT_FALSE(Usable(&s));
  s.Hashes["fetchPlaylistMetadata"] = "h";
  EXPECT_TRUE(Usable(&s));
  EXPECT_TRUE(ReadsLiked(&s));
  // Neither name asked for has a hash, so the answer is the alias that pick tries after
  // fetchPlaylist. Once fetchPlaylist has its own hash, it wins.
  EXPECT_EQ(detail::pick(s, {"fetchPlaylist", "fetchPlaylistContents"}), "fetchPlaylistMetadata");
  s.Hashes["fetchPlaylist"] = "h2";
  EXPECT_EQ(detail::pick(s, {"fetchPlaylist"}), "fetchPlaylist");
  Session no_token{.Hashes = {{"fetchPlaylist", "h"}}};
  EXPECT_FALSE(Usable(&no_token));
  // An empty hash counts as none: getAlbum makes the session usable, but the empty
  // fetchLibraryTracks entry can't read Liked Songs.
  Session album_only{.Token = "Bearer t",
                     .Hashes = {{"getAlbum", "h"}, {"fetchLibraryTracks", ""}}};
  EXPECT_TRUE(Usable(&album_only));
  EXPECT_FALSE(ReadsLiked(&album_only));
  EXPECT_THAT(LikedQueries(),
              ElementsAre("fetchLibraryTracks", "fetchPlaylist", "fetchPlaylistContents"));
}

TEST(Sessions, ReadFromTheBrowsersJSON) {
  Session s;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"token":"Bearer abc","client_token":"ct","app_version":"1.2","user_agent":"UA","hashes":{"getAlbum":"h1"}})",
      &s));
  EXPECT_EQ(s.Token, "Bearer abc");
  EXPECT_EQ(s.ClientToken, "ct");
  EXPECT_EQ(s.AppVersion, "1.2");
  EXPECT_EQ(s.UserAgent, "UA");
  EXPECT_EQ(s.Hashes.at("getAlbum"), "h1");
}

TEST(SplitArtists, OnlyACommaWithANoBreakSpaceSeparates) {
  EXPECT_THAT(detail::splitArtists("A,\u00A0B"), ElementsAre("A", "B"));
  EXPECT_THAT(detail::splitArtists("Earth, Wind & Fire"), ElementsAre("Earth, Wind & Fire"));
  // Both pieces are blank after trimming, so nothing is left.
  EXPECT_THAT(detail::splitArtists(" ,\u00A0 "), ElementsAre());
}

// ---- the embed page ----

std::string EmbedPage(const std::string& entity_json) {
  // The script elements before and after the data make sure that the pattern picks the one with
  // the right id and stops at its own closing tag.
  return "<html><head><script src=\"x.js\"></script></head><body>\n<script id=\"__NEXT_DATA__\" "
         "type=\"application/json\">{\"props\":{\"pageProps\":{\"state\":{\"data\":{\"entity\":" +
         entity_json + "}}}}}</script><script>after()</script></body></html>";
}

std::string TrackList(int n) {
  std::string out = "[";
  for (int i = 0; i < n; i++) {
    if (i > 0) out += ",";
    // Each row has something to clean up: spaces around the title, a no-break space in the artists
    // line and a fraction of 0.7 ms in the duration. The escape stands as plain text in the raw
    // string and is decoded by the JSON reader.
    out += base::Sprintf(
        R"({"uri":"spotify:track:t%d","title":" Song %d ","subtitle":"A,\u00a0B","duration":%d.7})",
        i, i, 180000 + i);
  }
  return out + "]";
}

// Serves hand-made embed pages. Each test gets its own server, and serving a path again replaces
// the earlier page, which tests that read the same address repeatedly rely on.
class Embeds : public ::testing::Test {
 protected:
  Client client() const { return Client{.Open = server.URL(""), .API = server.URL("")}; }
  void Page(const std::string& kind, const std::string& entity, int status = 200) {
    Route route = Route::Body(EmbedPage(entity), "text/html");
    route.status = status;
    server.Serve("/embed/" + kind + "/" + std::string(kID), route);
  }
  Ref ref(const char* kind) const { return Ref{kind, std::string(kID)}; }
  testserver::Server server;
};

TEST_F(Embeds, PlaylistsOfAHundredEntriesArePartial) {
  // Of the four pictures the one without an address is skipped although it is the widest, and the
  // two 640s tie; the first wins because only a greater width replaces the best so far.
  Page("playlist", R"({"name":" Mix ","subtitle":"Spotify","coverArt":{"sources":[
      {"url":"https://i/small","width":64},{"url":"","width":900},{"url":"https://i/big","width":640},
      {"url":"https://i/big2","width":640}]},"trackList":)" +
                       TrackList(100) + "}");
  base::Result<List> list = client().Embed(base::Context(), ref("playlist"));
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->Partial);
  EXPECT_EQ(list->Title, "Mix");
  EXPECT_EQ(list->Owner, "Spotify");
  EXPECT_EQ(list->Cover, "https://i/big");
  ASSERT_EQ(list->Songs.size(), 100u);
  const Song& s = list->Songs[3];
  EXPECT_EQ(s.ID, "t3");
  EXPECT_EQ(s.Title, "Song 3");
  EXPECT_THAT(s.Artists, ElementsAre("A", "B"));
  EXPECT_EQ(s.Duration, std::chrono::milliseconds(180003));
  // A playlist page doesn't tell the songs' albums, so both fields keep their defaults.
  EXPECT_EQ(s.Album, "");
  EXPECT_EQ(s.Number, 0);

  server.ClearLog();
  // One row under the limit of 100, so the list counts as complete.
  Page("playlist", R"({"name":"Mix","trackList":)" + TrackList(99) + "}");
  list = client().Embed(base::Context(), ref("playlist"));
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->Partial);
  std::vector<testserver::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Header("User-Agent"), ::testing::StartsWith("Mozilla/5.0 (X11; Linux"));
}

TEST_F(Embeds, AlbumsNumberTheirSongsAndNeverArePartial) {
  // Without coverArt the cover comes from visualIdentity. The javascript address is the widest but
  // not fetchable, so the 640 picture wins.
  Page(
      "album",
      R"({"name":"Record","subtitle":"Band,\u00a0Guest","releaseDate":{"isoString":"2011-05-20T00:00:00Z"},
      "visualIdentity":{"image":[{"url":"https://i/a","maxWidth":300},{"url":"javascript:x","maxWidth":999},
      {"url":"https://i/b","maxWidth":640}]},"trackList":)" +
          TrackList(120) + "}");
  base::Result<List> list = client().Embed(base::Context(), ref("album"));
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->Partial);
  EXPECT_EQ(list->Cover, "https://i/b");
  ASSERT_EQ(list->Songs.size(), 120u);
  // Index 119 is the last of 120 songs; numbers start at 1, so it is number 120.
  const Song& s = list->Songs[119];
  EXPECT_EQ(s.Number, 120);
  EXPECT_EQ(s.Album, "Record");
  EXPECT_THAT(s.AlbumArtists, ElementsAre("Band", "Guest"));
  EXPECT_EQ(s.Date, "2011-05-20");
  EXPECT_EQ(s.Cover, "https://i/b");
}

TEST_F(Embeds, ASongAndAnArtist) {
  // A name with a comma stays whole in Artists, while Owner joins both names into X, Y, Z. The
  // subtitle must have no effect, and 2020 is too short for a date.
  Page("track", R"({"name":"Hit","subtitle":"ignored","artists":[{"name":"X"},{"name":"Y, Z"}],
      "duration":215000,"releaseDate":{"isoString":"2020"}})");
  base::Result<List> list = client().Embed(base::Context(), ref("track"));
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Owner, "X, Y, Z");
  ASSERT_EQ(list->Songs.size(), 1u);
  EXPECT_EQ(list->Songs[0].ID, kID);
  EXPECT_EQ(list->Songs[0].Title, "Hit");
  EXPECT_THAT(list->Songs[0].Artists, ElementsAre("X", "Y, Z"));
  EXPECT_EQ(list->Songs[0].Duration, std::chrono::seconds(215));
  EXPECT_EQ(list->Songs[0].Date, "");

  Page("artist", R"({"name":"Band","subtitle":"Top","trackList":)" + TrackList(2) + "}");
  list = client().Embed(base::Context(), ref("artist"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Owner, "Band");
  EXPECT_EQ(list->Songs.size(), 2u);
}

TEST_F(Embeds, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The 401 ends as ErrNothingThere because Embed sends no session that could be refused. The last
  // two rows are 200 answers: one without the data script, one with a null entity.
  const std::vector<Case> cases = {
      {401, "", ErrNothingThere.Message()},
      {404, "", ErrNothingThere.Message()},
      {500, "", "Spotify answered 500 Internal Server Error"},
      {200, "<html>no data</html>", "the Spotify page has changed: Zorv can't read it"},
      {200, EmbedPage("null"), ErrNothingThere.Message()},
  };
  for (const Case& c : cases) {
    Route route = Route::Body(c.body, "text/html");
    route.status = c.status;
    server.Serve("/embed/playlist/" + std::string(kID), route);
    base::Result<List> list = client().Embed(base::Context(), ref("playlist"));
    ASSERT_FALSE(list) << c.status;
    EXPECT_EQ(list.error().Message(), c.want);
  }
  // With the server gone the exchange itself fails. Just the start of the message is compared,
  // since the rest comes from the network layer.
  server.Stop();
  base::Result<List> list = client().Embed(base::Context(), ref("playlist"));
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), ::testing::StartsWith("couldn't reach Spotify: "));
}

// ---- the web player's API ----

// A track record as the web player's answers carry it.
std::string Track(int i) {
  // The values exercise the reader's rules: a trailing space in the name, a second artist that is
  // blank, and a zero trackDuration that leaves duration to be used. Track numbers are i + 1, so
  // Track(229) is number 230.
  return base::Sprintf(
      R"({"__typename":"Track","uri":"spotify:track:w%d","name":"Tune %d ","artists":{"items":[{"profile":{"name":"Singer"}},{"profile":{"name":" "}}]},
      "albumOfTrack":{"name":"LP","artists":{"items":[{"profile":{"name":"Band"}}]},
      "coverArt":{"sources":[{"url":"https://c/%d","width":300}]},"date":{"isoString":"1999-02-03T00:00:00Z","precision":"DAY"}},
      "discNumber":1,"trackNumber":%d,"trackDuration":{"totalMilliseconds":0},"duration":{"totalMilliseconds":215000}})",
      i, i, i, i + 1);
}

// The fake API: every request is checked against the session, then answered by operation.
class WebPlayer : public ::testing::Test {
 protected:
  // These values double as the fake's expectations: Answer compares the headers of a request with
  // this same session.
  WebPlayer() {
    session.Token = "Bearer secret-token";
    session.ClientToken = "client-tok";
    session.AppVersion = "1.2.3";
    session.UserAgent = "Browser/1";
    server.Serve("/pathfinder/v2/query",
                 Route::Handler([this](const testserver::Request& r) { return Answer(r); }));
  }

  Client client() const { return Client{.Open = server.URL(""), .API = server.URL("")}; }

  // A wrong header gives 401, and unreadable JSON or a wrong hash gives 400, so a badly built
  // query shows up as ErrSessionRefused in the calling test. What passes is logged and handed to
  // the test's handler.
  Reply Answer(const testserver::Request& r) {
    if (r.method != "POST" || r.Header("App-Platform") != "WebPlayer" ||
        r.Header("Content-Type") != "application/json;charset=UTF-8" ||
        r.Header("Accept") != "application/json" || r.Header("Authorization") != session.Token ||
        r.Header("Client-Token") != session.ClientToken ||
        r.Header("Spotify-App-Version") != session.AppVersion ||
        r.Header("User-Agent") != session.UserAgent) {
      return Reply{.status = 401};
    }
    auto body = base::json::Parse(r.body);
    if (!body) return Reply{.status = 400};
    std::string operation = body->Find("operationName")->text;
    const base::json::Value* hash =
        body->Find("extensions")->Find("persistedQuery")->Find("sha256Hash");
    // Give stores the hash as hash-of- and the operation name, so a hash sent with another
    // operation's name is refused.
    if (body->Find("extensions")->Find("persistedQuery")->Find("version")->text != "1" ||
        hash->text != "hash-of-" + operation) {
      return Reply{.status = 400};
    }
    const base::json::Value* vars = body->Find("variables");
    {
      std::lock_guard lock(mu);
      seen.push_back(base::json::Marshal(*vars) + " " + operation);
    }
    // A query that gets this far must carry offset and limit as numbers; stoi throws on other
    // text.
    int offset = std::stoi(vars->Find("offset")->text);
    int limit = std::stoi(vars->Find("limit")->text);
    std::string data = handler(operation, vars, offset, limit);
    return Reply{.status = 200, .body = data, .content_type = "application/json"};
  }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  // Replaces the session's hashes, so it holds these operations and no others.
  void Give(std::initializer_list<std::string> operations) {
    session.Hashes.clear();
    for (const std::string& op : operations) session.Hashes[op] = "hash-of-" + op;
  }

  // A playlist of `total` entries, a few of them episodes.
  static std::string PlaylistPage(int total, int offset, int limit, std::string_view name) {
    std::string items;
    // The last page comes out short: 230 entries at offset 200 with limit 100 give 30. An offset
    // past the total gives an empty page.
    for (int i = offset; i < std::min(total, offset + limit); i++) {
      if (!items.empty()) items += ",";
      // Entries 5 and 6 must not become songs, so a playlist of 7 or more entries yields two songs
      // fewer than it has entries.
      if (i == 5) {
        items +=
            R"({"itemV2":{"data":{"__typename":"Episode","uri":"spotify:episode:e","name":"Talk"}}})";
      } else if (i == 6) {
        items += R"({"itemV2":{"data":{"uri":"spotify:track:untyped","name":"No type"}}})";
      } else {
        items += R"({"itemV2":{"data":)" + Track(i) + "}}";
      }
    }
    return base::Sprintf(
        R"({"data":{"playlistV2":{"__typename":"Playlist","name":"%s","ownerV2":{"data":{"name":" Owner "}},
        "images":{"items":[{"sources":[{"url":"https://p/1","width":60},{"url":"https://p/2","width":640}]}]},
        "content":{"totalCount":%d,"items":[%s]}}}})",
        name, total, items);
  }

  std::mutex mu;
  std::vector<std::string> seen;
  // Gets the operation, its variables, offset and limit, and returns the body of the 200 answer. A
  // test has to set it before a query passes the checks, as calling an empty std::function throws.
  std::function<std::string(const std::string&, const base::json::Value*, int, int)> handler;
  Session session;
  // Declared last and so destroyed first, while the members that its route uses still exist.
  testserver::Server server;
};

TEST_F(WebPlayer, APlaylistOf230EntriesIsReadInThreePages) {
  Give({"fetchPlaylist"});
  // Another playlist's URI gets an empty object, so the checks below also prove that the right one
  // was asked for.
  handler = [](const std::string&, const base::json::Value* vars, int offset, int limit) {
    if (vars->Find("uri")->text != "spotify:playlist:" + std::string(kID)) return std::string("{}");
    return PlaylistPage(230, offset, limit, "Road Trip");
  };
  base::Result<List> list =
      client().Read(base::Context(), Ref{"playlist", std::string(kID)}, &session);
  ASSERT_TRUE(list) << list.error().Message();
  const std::string uri = "\"uri\":\"spotify:playlist:" + std::string(kID) + "\"";
  const std::string flags =
      "\"enableWatchFeedEntrypoint\":false,\"includeEpisodeContentRatingsV2\":false";
  // Compares the variables as text, so their order counts too. 230 entries take offsets 0, 100 and
  // 200.
  EXPECT_THAT(
      Seen(),
      ElementsAre("{" + uri + ",\"offset\":0,\"limit\":100," + flags + "} fetchPlaylist",
                  "{" + uri + ",\"offset\":100,\"limit\":100," + flags + "} fetchPlaylist",
                  "{" + uri + ",\"offset\":200,\"limit\":100," + flags + "} fetchPlaylist"));
  EXPECT_EQ(list->Title, "Road Trip");
  EXPECT_EQ(list->Owner, "Owner");
  EXPECT_EQ(list->Cover, "https://p/2");
  EXPECT_FALSE(list->Partial);
  ASSERT_EQ(list->Songs.size(), 228u);  // an episode and an untyped entry skipped
  const Song& s = list->Songs.back();
  EXPECT_EQ(s.ID, "w229");
  EXPECT_EQ(s.Title, "Tune 229");
  EXPECT_THAT(s.Artists, ElementsAre("Singer"));
  EXPECT_EQ(s.Album, "LP");
  EXPECT_THAT(s.AlbumArtists, ElementsAre("Band"));
  EXPECT_EQ(s.Cover, "https://c/229");
  EXPECT_EQ(s.Date, "1999-02-03");
  EXPECT_EQ(s.Disc, 1);
  EXPECT_EQ(s.Number, 230);
  EXPECT_EQ(s.Duration, std::chrono::seconds(215));  // from "duration" when trackDuration is 0
}

TEST_F(WebPlayer, AShortPageEndsTheReadingWhateverTheTotalSays) {
  Give({"fetchPlaylistContents"});
  handler = [](const std::string&, const base::json::Value*, int offset, int) {
    // The page holds 99 of the 100 entries asked for but claims 500; 15 is the length of the text
    // "totalCount":99 with its quotes. Going by the total would lead to a second request.
    return PlaylistPage(offset == 0 ? 99 : 0, offset, 100, "Short")
        .replace(PlaylistPage(99, 0, 100, "Short").find("\"totalCount\":99"), 15,
                 "\"totalCount\":500");
  };
  base::Result<List> list =
      client().Web(base::Context(), Ref{"playlist", std::string(kID)}, session);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Songs.size(), 97u);
  ASSERT_EQ(Seen().size(), 1u);
  // Read under its own name and without the two flags.
  EXPECT_EQ(Seen()[0], "{\"uri\":\"spotify:playlist:" + std::string(kID) +
                           "\",\"offset\":0,\"limit\":100} fetchPlaylistContents");
}

TEST_F(WebPlayer, APlaylistTheSessionCantReadComesFromTheEmbedPage) {
  // The session is usable but has no playlist operation: Web must fail, and Read must then turn to
  // the embed page.
  Give({"getAlbum"});
  server.Serve(
      "/embed/playlist/" + std::string(kID),
      Route::Body(EmbedPage(R"({"name":"Public","trackList":)" + TrackList(3) + "}"), "text/html"));
  const Ref ref{"playlist", std::string(kID)};
  base::Result<List> web = client().Web(base::Context(), ref, session);
  ASSERT_FALSE(web);
  EXPECT_TRUE(base::Is(web.error(), ErrSessionRefused));
  EXPECT_EQ(web.error().Message(), ErrSessionRefused.Message() + ": it never asked for a playlist");
  base::Result<List> list = client().Read(base::Context(), ref, &session);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Public");
  EXPECT_EQ(list->Songs.size(), 3u);
}

TEST_F(WebPlayer, AnUnnamedPlaylistTakesItsNameFromTheEmbedPageAndErrorsAreRefusals) {
  Give({"fetchPlaylist"});
  // The empty name is what sends Read to the embed page. The API's answer still has an owner and
  // pictures, yet title, owner and cover are all expected from the embed page; the three songs
  // come from the API.
  handler = [](const std::string&, const base::json::Value*, int offset, int limit) {
    return PlaylistPage(3, offset, limit, "");
  };
  server.Serve("/embed/playlist/" + std::string(kID),
               Route::Body(EmbedPage(R"({"name":"Named","subtitle":"Someone",
                   "coverArt":{"sources":[{"url":"https://e/c","width":1}]}})"),
                           "text/html"));
  base::Result<List> list =
      client().Read(base::Context(), Ref{"playlist", std::string(kID)}, &session);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Named");
  EXPECT_EQ(list->Owner, "Someone");
  EXPECT_EQ(list->Cover, "https://e/c");
  EXPECT_EQ(list->Songs.size(), 3u);

  // A refusal can come with status 200: null data with an errors list counts as one, and the
  // listed message ends up in the error text.
  handler = [](const std::string&, const base::json::Value*, int, int) {
    return std::string(R"({"data":null,"errors":[{"message":"PersistedQueryNotFound"}]})");
  };
  // Web is called directly, because Read would hide the error by falling back to the embed page
  // served above.
  base::Result<List> web =
      client().Web(base::Context(), Ref{"playlist", std::string(kID)}, session);
  ASSERT_FALSE(web);
  EXPECT_TRUE(base::Is(web.error(), ErrSessionRefused));
  EXPECT_EQ(web.error().Message(), ErrSessionRefused.Message() + ": PersistedQueryNotFound");

  handler = [](const std::string&, const base::json::Value*, int, int) {
    return std::string(R"({"data":{"playlistV2":{"__typename":"NotFound"}}})");
  };
  web = client().Web(base::Context(), Ref{"playlist", std::string(kID)}, session);
  ASSERT_FALSE(web);
  EXPECT_TRUE(base::Is(web.error(), ErrNothingThere));
}

TEST_F(WebPlayer, AnAlbumInPagesWithItsDateRule) {
  Give({"getAlbum"});
  std::string precision = "YEAR";
  // Captures precision by reference, so changing the variable later changes the next answers
  // without a new handler.
  handler = [&](const std::string&, const base::json::Value* vars, int offset, int) {
    EXPECT_EQ(vars->Find("locale")->text, "");
    std::string items;
    for (int i = offset; i < std::min(150, offset + 100); i++) {
      if (!items.empty()) items += ",";
      // Track 120 gets disc 120 / 100 + 1 = 2 and number 120 % 100 + 1 = 21. The duration of
      // 1000.9 ms must be cut to 1000.
      items += base::Sprintf(
          R"({"track":{"uri":"spotify:track:a%d","name":"T%d","artists":{"items":[{"profile":{"name":"Band"}}]},
          "discNumber":%d,"trackNumber":%d,"duration":{"totalMilliseconds":1000.9}}})",
          i, i, i / 100 + 1, i % 100 + 1);
    }
    return base::Sprintf(
        R"({"data":{"albumUnion":{"__typename":"Album","name":" Double ","artists":{"items":[{"profile":{"name":"Band"}},{"profile":{"name":"Guest"}}]},
        "coverArt":{"sources":[{"url":"https://a/c","width":640}]},"date":{"isoString":"2001-07-09T00:00:00Z","precision":"%s"},
        "tracksV2":{"totalCount":150,"items":[%s]}}}})",
        precision, items);
  };
  const Ref ref{"album", std::string(kID)};
  base::Result<List> list = client().Read(base::Context(), ref, &session);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Seen().size(), 2u);
  EXPECT_EQ(list->Title, "Double");
  EXPECT_EQ(list->Owner, "Band, Guest");
  ASSERT_EQ(list->Songs.size(), 150u);
  const Song& s = list->Songs[120];
  EXPECT_EQ(s.ID, "a120");
  EXPECT_EQ(s.Album, "Double");
  EXPECT_THAT(s.AlbumArtists, ElementsAre("Band", "Guest"));
  EXPECT_EQ(s.Cover, "https://a/c");
  // The answer's date is 2001-07-09, but a precision of YEAR leaves just the year.
  EXPECT_EQ(s.Date, "2001");
  EXPECT_EQ(s.Disc, 2);
  EXPECT_EQ(s.Number, 21);
  EXPECT_EQ(s.Duration, std::chrono::milliseconds(1000));

  precision = "DAY";
  list = client().Web(base::Context(), ref, session);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Songs[0].Date, "2001-07-09");
}

TEST_F(WebPlayer, LikedSongsFromTheLibrary) {
  Give({"fetchLibraryTracks"});
  handler = [](const std::string& op, const base::json::Value* vars, int offset, int limit) {
    EXPECT_EQ(op, "fetchLibraryTracks");
    // The library query names no playlist and asks for 50 entries at a time, so 120 entries take
    // three requests.
    EXPECT_EQ(vars->Find("uri"), nullptr);
    EXPECT_EQ(limit, 50);
    std::string items;
    for (int i = offset; i < std::min(120, offset + limit); i++) {
      if (!items.empty()) items += ",";
      // Even entries carry their URI just in the outer _uri, odd ones from 3 on also inside data.
      // The inner one must win: entry 3 becomes w3, not z.
      if (i % 2 == 0) {
        items += R"({"track":{"_uri":"spotify:track:x)" + std::to_string(i) +
                 R"(","data":{"name":"Untyped"}}})";
      } else if (i == 1) {
        items += R"({"track":{"_uri":"spotify:episode:y","data":{"name":"Episode"}}})";
      } else {
        items += R"({"track":{"_uri":"spotify:track:z","data":)" + Track(i) + "}}";
      }
    }
    return R"({"data":{"me":{"library":{"tracks":{"totalCount":120,"items":[)" + items + "]}}}}}";
  };
  const Ref liked{"collection", "tracks"};
  base::Result<List> list = client().Read(base::Context(), liked, &session);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Seen().size(), 3u);
  EXPECT_EQ(list->Title, "Liked Songs");
  EXPECT_EQ(list->Kind, "collection");
  EXPECT_EQ(list->URL(), "https://open.spotify.com/collection/tracks");
  // 120 entries less the episode at index 1, which is why entry 2 is the second song.
  ASSERT_EQ(list->Songs.size(), 119u);
  EXPECT_EQ(list->Songs[0].ID, "x0");
  EXPECT_EQ(list->Songs[0].Title, "Untyped");
  EXPECT_EQ(list->Songs[1].ID, "x2");
  EXPECT_EQ(list->Songs[2].ID, "w3");
}

TEST_F(WebPlayer, LikedSongsFallBackToTheirPlaylist) {
  // Without fetchLibraryTracks the songs are read as a playlist, here through the alias of
  // fetchPlaylist and under the alias's own name.
  Give({"fetchPlaylistMetadata"});
  handler = [](const std::string& op, const base::json::Value* vars, int offset, int limit) {
    EXPECT_EQ(op, "fetchPlaylistMetadata");
    EXPECT_EQ(vars->Find("uri")->text, "spotify:playlist:37i9dQZF1F5p3rmiWPIYgZ");
    // Four entries stay clear of the special ones at 5 and 6. The name and owner served here must
    // not reach the list, which keeps the fixed title and the ID tracks.
    return PlaylistPage(4, offset, limit, "Some name");
  };
  base::Result<List> list = client().Read(base::Context(), Ref{"collection", "tracks"}, &session);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Liked Songs");
  EXPECT_EQ(list->Owner, "");
  EXPECT_EQ(list->ID, "tracks");
  EXPECT_EQ(list->Songs.size(), 4u);
}

TEST_F(WebPlayer, LikedSongsWithoutAWorkingSession) {
  const Ref liked{"collection", "tracks"};
  base::Result<List> list = client().Read(base::Context(), liked, nullptr);
  ASSERT_FALSE(list);
  // Without a session the plain sentinel comes back; the failed read further down wraps two
  // errors, so that one is tested with Is.
  EXPECT_TRUE(list.error().SameAs(ErrLikedInBrowser));

  Give({"fetchLibraryTracks", "fetchPlaylist"});
  // A copy, since Answer compares with the fixture's session and would accept a token changed
  // there. No handler is needed: the 401 comes first.
  Session expired = session;
  expired.Token = "Bearer expired";  // the fake answers 401 to any other token
  // Open stays empty and would mean the public host, so this also relies on Liked Songs not being
  // read from the embed page.
  list = Client{.API = server.URL("")}.Read(base::Context(), liked, &expired);
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrLikedInBrowser));
  EXPECT_TRUE(base::Is(list.error(), ErrSessionRefused));
  EXPECT_EQ(list.error().Message(), ErrLikedInBrowser.Message() + " (" +
                                        ErrSessionRefused.Message() + " (401 Unauthorized))");
  EXPECT_THAT(list.error().Message(), ::testing::Not(::testing::HasSubstr("expired")));

  // Web turns down a single song because of its kind, even though this session is valid.
  base::Result<List> song = client().Web(base::Context(), Ref{"track", std::string(kID)}, session);
  ASSERT_FALSE(song);
  EXPECT_EQ(song.error().Message(), "the song isn't read through the web player's API");
}

}  // namespace
}  // namespace zorv::spotify

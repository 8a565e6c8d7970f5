/*
 * Runs the episode lister against a local server that plays both the TMDB-style interface and
 * TVmaze. The fixture sets a fixed clock and serves one show with two seasons; tests add, replace
 * or remove routes to bring about failures and limits. They check the finished entries and also
 * the requests the server received, which shows what was asked and what was not. The last parts
 * test the title helpers directly and a page on another host than the interface.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/format.hpp"
#include "playlist/playlist.hpp"
#include "testserver/testserver.hpp"

namespace zorv::playlist {
namespace {

using testserver::Reply;
using testserver::Route;

Reply Json(std::string body, int status = 200) {
  return Reply{.status = status, .body = std::move(body), .content_type = "application/json"};
}

// The spaces around the name must be trimmed, and season 0 must not be asked for.
constexpr char kShow[] =
    R"({"id":42,"name":" The Show ","seasons":[{"season_number":0},{"season_number":1},{"season_number":2}]})";
// Of these three, two are listed: the second has no name and no runtime, and number 0 is dropped.
constexpr char kSeason1[] = R"({"season_number":1,"episodes":[
  {"season_number":1,"episode_number":1,"name":" Pilot ","runtime":45,"air_date":"2020-01-01"},
  {"season_number":1,"episode_number":2,"name":"","air_date":"2020-01-08"},
  {"season_number":1,"episode_number":0,"name":"Behind the scenes","air_date":"2020-01-09"}]})";
// The episodes carry no season number, yet must come out as season 2. Against the fixed clock only
// the first has aired; the last has no date and is left out.
constexpr char kSeason2[] = R"({"episodes":[
  {"episode_number":3,"name":"Today","air_date":"2024-06-01"},
  {"episode_number":4,"name":"Tomorrow","air_date":"2024-06-02"},
  {"episode_number":5,"name":"Someday"}]})";

class EpisodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points TVmaze at the local server too, so a lookup there doesn't go out to the public
    // interface.
    lister.TVmaze = server.URL("/maze/");
    lister.Now = [] { return base::Time::FromUnix(1717243200); };  // 2024-06-01 12:00 UTC
    server.Serve("/tmdb/3/tv/42", Route::Handler([](const auto&) { return Json(kShow); }));
    server.Serve("/tmdb/3/tv/42/season/1",
                 Route::Handler([](const auto&) { return Json(kSeason1); }));
    server.Serve("/tmdb/3/tv/42/season/2",
                 Route::Handler([](const auto&) { return Json(kSeason2); }));
  }

  Request ShowPage(const std::string& path) {
    Request r;
    r.URL = server.URL(path);
    // The base address has a query and a fragment: the key must end up behind the request's path,
    // and "#top" must vanish.
    r.TMDB = server.URL("/tmdb/?api_key=k1#top");
    r.Headers = {{"Referer", "https://tv.example/"}};
    return r;
  }

  testserver::Server server;
  Episodes lister;
};

TEST_F(EpisodesTest, TMDBShowWithTheEpisodeInTheQuery) {
  auto list = lister.List({}, ShowPage("/watch/tv/42?s=2&e=3&x=y#t"));
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "The Show");
  EXPECT_EQ(list->Site, "127.0.0.1");
  EXPECT_EQ(list->Via, "browser");
  EXPECT_EQ(list->Headers.at("Referer"), "https://tv.example/");
  // Two from season 1 and one from season 2, so season 2 episode 3, the page's own, has index 2.
  ASSERT_EQ(list->Entries.size(), 3u);
  EXPECT_EQ(list->Current, 2);

  const Entry& pilot = list->Entries[0];
  // Only s and e change. The encoded query comes out sorted by key, the unrelated x stays and the
  // fragment is gone.
  EXPECT_EQ(pilot.URL, server.URL("/watch/tv/42?e=1&s=1&x=y"));
  EXPECT_EQ(pilot.Title, "S1 E1 · Pilot");
  // 45 minutes times 60.
  EXPECT_EQ(pilot.Duration, 2700);
  EXPECT_EQ(pilot.Group, "Season 1");
  EXPECT_TRUE(pilot.Meta.Only);
  EXPECT_EQ(pilot.Meta.Tags, (meta::Tags{.Title = "Pilot",
                                         .Show = "The Show",
                                         .Season = 1,
                                         .Episode = 1,
                                         .Date = "2020-01-01",
                                         .Page = pilot.URL}));
  EXPECT_EQ(list->Entries[1].Title, "S1 E2");
  EXPECT_EQ(list->Entries[1].Meta.Tags.Title, "Episode 2");
  EXPECT_EQ(list->Entries[2].Title, "S2 E3 · Today");  // airing today counts

  auto asked = server.Requests();
  ASSERT_EQ(asked.size(), 3u);  // the show, then seasons 1 and 2; no specials
  EXPECT_EQ(asked[0].target, "/tmdb/3/tv/42?api_key=k1");
  EXPECT_EQ(asked[2].target, "/tmdb/3/tv/42/season/2?api_key=k1");
  EXPECT_EQ(asked[0].Header("Accept"), "application/json");
  // The page's headers are for the playlist's entries and must not be sent to the interface.
  EXPECT_FALSE(asked[0].Has("Referer"));
}

TEST_F(EpisodesTest, EpisodeInThePath) {
  auto list = lister.List({}, ShowPage("/series/42/1/2/"));
  ASSERT_TRUE(list) << list.error().Message();
  // The trailing slash of the page's path is not carried over.
  EXPECT_EQ(list->Entries[0].URL, server.URL("/series/42/1/1"));
  EXPECT_EQ(list->Entries[2].URL, server.URL("/series/42/2/3"));
  EXPECT_EQ(list->Current, 1);

  // No show path, an id that is no number, a season without its episode, and no id at all.
  for (const char* path : {"/movie/42", "/tv/abc", "/tv/42/1", "/tv/"}) {
    auto none = lister.List({}, ShowPage(path));
    ASSERT_FALSE(none) << path;
    EXPECT_TRUE(base::Is(none.error(), ErrNotPlaylist)) << path;
  }
  // The one request is from the list above. "/tv/42/1" has a valid id, so this also shows that a
  // refused address asks nothing.
  EXPECT_EQ(server.RequestCount("/tmdb/3/tv/42"), 1u);
}

TEST_F(EpisodesTest, TMDBFailuresAndLimits) {
  // The show and season 1 still answer, so the failure comes halfway through and must discard what
  // was already gathered.
  server.Remove("/tmdb/3/tv/42/season/2");
  auto list = lister.List({}, ShowPage("/tv/42"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(),
            "couldn't read The Show's season 2 from TMDB: TMDB answered 404 Not Found");

  // One aired episode is no list.
  server.Serve("/tmdb/3/tv/7", Route::Handler([](const auto&) {
                 return Json(R"({"name":"Solo","seasons":[{"season_number":1}]})");
               }));
  // By the fixed clock of 2024 the second episode, dated 2030, hasn't aired. That leaves one,
  // below the two a list needs.
  server.Serve("/tmdb/3/tv/7/season/1", Route::Handler([](const auto&) {
                 return Json(R"({"episodes":[{"episode_number":1,"air_date":"2020-01-01"},
                                             {"episode_number":2,"air_date":"2030-01-01"}]})");
               }));
  list = lister.List({}, ShowPage("/tv/7"));
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));

  // Seasons of 400 episodes: asking stops once 1,000 are gathered.
  server.Serve("/tmdb/3/tv/9", Route::Handler([](const auto&) {
                 return Json(R"({"name":"Long","seasons":[{"season_number":1},{"season_number":2},
                                 {"season_number":3},{"season_number":4}]})");
               }));
  // Builds one body that serves all four seasons; their numbers come from the request, not from
  // the body.
  std::string season = R"({"episodes":[)";
  for (int i = 1; i <= 400; i++) {
    season +=
        base::Sprintf(R"(%s{"episode_number":%d,"air_date":"2001-01-01"})", i > 1 ? "," : "", i);
  }
  season += "]}";
  for (int s = 1; s <= 4; s++) {
    server.Serve(base::Sprintf("/tmdb/3/tv/9/season/%d", s),
                 Route::Handler([season](const auto&) { return Json(season); }));
  }
  list = lister.List({}, ShowPage("/tv/9"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Entries.size(), 1000u);
  // After two seasons there are 800, so the third is still asked for. It makes 1200, which stops
  // the fourth, and the list is cut to 1000.
  EXPECT_EQ(server.RequestCount("/tmdb/3/tv/9/season/3"), 1u);
  EXPECT_EQ(server.RequestCount("/tmdb/3/tv/9/season/4"), 0u);
}

TEST_F(EpisodesTest, TVmazeByThePageTitle) {
  std::string asked_query;
  int status = 200;
  std::string name = "The Show";
  // The handler holds references to the three variables above, so assigning to them later changes
  // its next answer.
  server.Serve("/maze/singlesearch/shows", Route::Handler([&](const testserver::Request& r) {
                 asked_query = r.query;
                 return Json(base::Sprintf(R"({"name":%q,"_embedded":{"episodes":[
                     {"season":1,"number":1,"name":"One","runtime":30,"airdate":"2019-05-01"},
                     {"season":1,"number":null,"name":"Special","airdate":"2019-05-02"},
                     {"season":2,"number":1,"name":"","airdate":"2020-05-01"}]}})",
                                           name),
                             status);
               }));
  Request request = ShowPage("/tv/5?season=1&episode=1");
  // Without a TMDB address the show is looked up by its title.
  request.TMDB.clear();
  request.Title = "Watch The Show - Season 2 Episode 3 | Streamsite";
  auto list = lister.List({}, request);
  ASSERT_TRUE(list) << list.error().Message();
  // The name sent is the title without "Watch" and without everything from " - " on.
  EXPECT_EQ(asked_query, "embed=episodes&q=The+Show");
  // The special has a null number and is dropped.
  ASSERT_EQ(list->Entries.size(), 2u);
  // The title speaks of season 2 episode 3, but the address says 1 and 1, and the address decides.
  EXPECT_EQ(list->Current, 0);
  // The page used the long key names, so they are the ones rewritten.
  EXPECT_EQ(list->Entries[0].URL, server.URL("/tv/5?episode=1&season=1"));
  EXPECT_EQ(list->Entries[0].Duration, 1800);
  EXPECT_EQ(list->Entries[1].URL, server.URL("/tv/5?episode=1&season=2"));
  EXPECT_EQ(list->Entries[1].Title, "S2 E1");

  // An address that is not http or https is no TMDB-style interface: TVmaze answers instead.
  request.URL = "https://tv.example/tv/42";
  for (std::string tmdb : {"ftp://127.0.0.1/tmdb/", "file:///tmdb/", "tmdb/"}) {
    request.TMDB = tmdb;
    list = lister.List({}, request);
    ASSERT_TRUE(list) << tmdb;
    EXPECT_EQ(list->Title, "The Show") << tmdb;
  }

  // "another show" does not occur in the page's title, so the answer is refused although the
  // lookup worked. request.TMDB still holds the last unsuitable address, which keeps TVmaze in
  // use.
  name = "Another Show";
  list = lister.List({}, request);
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));

  status = 404;
  list = lister.List({}, request);
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));

  // Unlike a show that isn't found, a server failure must be reported as such, with its status.
  status = 500;
  list = lister.List({}, request);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(),
            "couldn't look the show up on TVmaze: TVmaze answered 500 Internal Server Error");

  // Nothing is left before the marker, so there is no name to search. The server still answers
  // 500: had it been asked, the error would be a different one.
  request.Title = "S01E02";
  list = lister.List({}, request);
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));
}

TEST(ShowName, FromPageTitles) {
  struct {
    const char* title;
    const char* name;
  } cases[] = {
      {"Watch The Show - Season 2 Episode 3 | Site", "The Show"},
      {"The Show S01E02 online", "The Show"},
      {"The Show 1x02", "The Show"},
      {"Show: Name | Site", "Show: Name"},
      {"Spider-Man – Episode 4", "Spider-Man"},
      {"WATCH   Lost: ", "Lost"},
      {"Lost", "Lost"},
      {"Season 1", ""},
  };
  // The cases cover each kind of marker, a colon inside a name and at its end, a hyphen inside a
  // word, and a title that is all marker.
  for (const auto& c : cases) EXPECT_EQ(detail::showNameOf(c.title), c.name) << c.title;
  // Case and punctuation don't count, but words must match whole, and a name without letters or
  // digits matches nothing.
  EXPECT_TRUE(detail::sameShow("The Show!", "watch the show season 2"));
  EXPECT_FALSE(detail::sameShow("The Show", "The Showdown"));
  EXPECT_FALSE(detail::sameShow("!!", "anything"));
}

// The interface may live on any host, whatever the page's site is.
TEST_F(EpisodesTest, TMDBOnAnotherHostThanThePage) {
  for (std::string page : {"https://tv.example/tv/42", "https://watch.example.org/show/42/1/1"}) {
    Request request = ShowPage("/tv/42");
    request.URL = page;
    // No TVmaze route is served here, so falling back to the title would fail the test.
    request.Title = "Nothing TVmaze knows";
    auto list = lister.List({}, request);
    ASSERT_TRUE(list) << page << ": " << list.error().Message();
    EXPECT_EQ(list->Title, "The Show") << page;
    EXPECT_EQ(list->Entries.size(), 3u) << page;
  }
  // One request for each page: both addresses lead to id 42.
  EXPECT_EQ(server.RequestCount("/tmdb/3/tv/42"), 2u);
}

}  // namespace
}  // namespace zorv::playlist

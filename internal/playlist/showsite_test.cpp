/*
 * Runs ShowSite against a local server that plays a show site's JSON interface and keeps each
 * request for the tests to look at. The fixture's routes cover the show itself, its paged episode
 * lists, the title search and two further seasons. Page() gives a request for episode 3 as a
 * browser would have met it, and a test changes second_page or search_status before calling List
 * to bring on a failure. The last test checks the splitting of titles into name and season without
 * a server.
 */
#include <gtest/gtest.h>

#include <string>

#include "playlist/playlist.hpp"
#include "testserver/testserver.hpp"
#include "web/url.hpp"

namespace zorv::playlist {
namespace {

using testserver::Reply;
using testserver::Route;

// The type carries a charset parameter, so the lister has to accept JSON that is labelled with
// more than the bare media type.
Reply JsonUtf8(std::string body, int status = 200) {
  return Reply{
      .status = status, .body = std::move(body), .content_type = "application/json; charset=utf-8"};
}

// A show site with a show in two seasons, its page's episode found only in English.
class ShowSiteTest : public ::testing::Test {
 protected:
  // The handlers that capture `this` read the fixture's members when a request arrives, so a test
  // can still change an answer after SetUp has run.
  void SetUp() override {
    // The two titles differ so that a test can tell which one is used, and "ja" stands before "en"
    // so that the first language looked at is the wrong one.
    server.Serve(
        "/api/show/the-show", Route::Handler([](const auto&) {
          return JsonUtf8(R"({"title":"Die Show","title_en":"The Show","locales":["ja","en"]})");
        }));
    server.Serve("/api/show/the-show/episodes",
                 Route::Handler([this](const testserver::Request& r) {
                   web::Values q = web::ParseQuery(r.query);
                   // A query with "ep" is the look for the page's language. Both languages have an
                   // episode 3, so the number alone can't decide it: just the English slug "abc"
                   // matches the page's "/ep-3-abc".
                   if (q.contains("ep")) {
                     return JsonUtf8(q["lang"][0] == "en"
                                         ? R"({"result":[{"slug":"abc","episode_number":3}]})"
                                         : R"({"result":[{"slug":"zzz","episode_number":3}]})");
                   }
                   // Page one of two. Episodes 0 and 2.5 are there to be dropped: the expected
                   // list goes straight from E1 and E2 to E3, which comes from second_page.
                   if (q["page"][0] == "1") {
                     return JsonUtf8(R"({"pages":[{},{}],"result":[{"slug":"x1","episode_number":1},
                         {"slug":"x2","episode_number":2},{"slug":"x0","episode_number":0},
                         {"slug":"xh","episode_number":2.5}]})");
                   }
                   return JsonUtf8(second_page);
                 }));
    // Of these results "the-show-2" alone ends up in the list. The others are a film, a show whose
    // name merely begins alike, a second claim to season 2 that differs in case and a colon, a
    // season whose episodes fail to load, and a slug that would climb out of the interface's path
    // if it were put into an address as it stands.
    server.Serve("/api/fsearch", Route::Handler([this](const testserver::Request& r) {
                   search_body = r.body;
                   search_type = r.Header("Content-Type");
                   return JsonUtf8(R"({"result":[
                     {"slug":"the-show-2","type":"tv","title_en":"The Show 2nd Season"},
                     {"slug":"the-show-film","type":"movie","title_en":"The Show Season 3"},
                     {"slug":"shows","type":"tv","title_en":"The Shows Season 4"},
                     {"slug":"dup","type":"tv","title_en":"THE SHOW: Season 2"},
                     {"slug":"broken","type":"tv","title":"the show season 5"},
                     {"slug":"../../admin?x=1","type":"tv","title_en":"The Show Season 6"}]})",
                                   search_status);
                 }));
    server.Serve(
        "/api/show/the-show-2/episodes", Route::Handler([](const auto&) {
          return JsonUtf8(
              R"({"pages":[1],"result":[{"slug":"q1","episode_number":1},{"slug":"q2","episode_number":2}]})");
        }));
    // A later season that answers with status 500 is left out, and the listing still succeeds.
    server.Serve("/api/show/broken/episodes",
                 Route::Handler([](const auto&) { return JsonUtf8("{}", 500); }));
  }

  // Builds the request afresh for each call. Its Referer should reach the site, its Accept should
  // give way to the JSON one, and its Cookie header should not be sent on, although the cookies
  // themselves are kept in the list.
  Request Page() {
    Request r;
    r.URL = server.URL("/the-show/ep-3-abc");
    r.Headers = {{"Referer", "https://site.example/"}, {"Accept", "text/html"}, {"Cookie", "s=1"}};
    r.Cookies = {{.Name = "s", .Value = "1", .Domain = "127.0.0.1"}};
    return r;
  }

  testserver::Server server;
  ShowSite lister;
  // The answer to any page of the first season but page one. It holds the page's own episode, so a
  // test that replaces it also decides whether that season can be read.
  std::string second_page = R"({"pages":[1,2],"result":[{"slug":"abc","episode_number":3}]})";
  std::string search_body, search_type;
  int search_status = 200;
};

TEST_F(ShowSiteTest, ListsEverySeasonInThePagesLanguage) {
  auto list = lister.List({}, Page());
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "The Show");
  EXPECT_EQ(list->Site, "127.0.0.1");
  EXPECT_EQ(list->Via, "browser");
  EXPECT_EQ(list->Cookies.size(), 1u);
  std::vector<std::string> titles, urls;
  for (const Entry& e : list->Entries) {
    titles.push_back(e.Title);
    urls.push_back(e.URL);
    EXPECT_EQ(e.Language, "en");
  }
  // Seasons come in order, each with its episodes by number, and the title carries both numbers.
  EXPECT_EQ(titles, (std::vector<std::string>{"S1 E1", "S1 E2", "S1 E3", "S2 E1", "S2 E2"}));
  EXPECT_EQ(urls[2], server.URL("/the-show/ep-3-abc"));
  EXPECT_EQ(urls[3], server.URL("/the-show-2/ep-1-q1"));
  // Current counts from 0 in the whole list, so 2 is "S1 E3", the episode of the page asked for.
  EXPECT_EQ(list->Current, 2);
  const Entry& e = list->Entries[3];
  EXPECT_EQ(e.Group, "Season 2");
  EXPECT_EQ(
      e.Meta.Tags,
      (meta::Tags{
          .Title = "Episode 1", .Show = "The Show", .Season = 2, .Episode = 1, .Page = e.URL}));
  EXPECT_TRUE(e.Meta.Only);

  // The search asks for the English title "The Show", not for "Die Show" from the same answer.
  EXPECT_EQ(search_body, R"({"query":"The Show"})");
  EXPECT_EQ(search_type, "application/json");
  // Holds for the requests of the language look, the episode pages and the search alike.
  for (const testserver::Request& r : server.Requests()) {
    EXPECT_EQ(r.Header("Accept"), "application/json") << r.target;
    EXPECT_EQ(r.Header("Referer"), "https://site.example/") << r.target;
    EXPECT_FALSE(r.Has("Cookie")) << r.target;
    // A slug from the site's answer stays one path element.
    EXPECT_TRUE(r.target.starts_with("/api/show/") || r.target == "/api/fsearch") << r.target;
  }
  // "dup" repeats a season already found and "shows" has another name, so neither is even asked
  // for its episodes.
  EXPECT_EQ(server.RequestCount("/api/show/dup/episodes"), 0u);
  EXPECT_EQ(server.RequestCount("/api/show/shows/episodes"), 0u);
}

// A season that claims ever more pages is read up to 100 of them, then taken for a bad answer.
TEST_F(ShowSiteTest, AtMostAHundredPagesOfASeason) {
  // Makes a "pages" array of 5000 elements: the first 1 and 4999 more from the loop.
  second_page = R"({"pages":[1)";
  for (int i = 1; i < 5000; i++) second_page += ",1";
  second_page += R"(],"result":[{"slug":"abc","episode_number":3}]})";
  auto list = lister.List({}, Page());
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist)) << list.error().Message();
  // Two looks for the page's language, then a hundred pages of its season.
  EXPECT_EQ(server.RequestCount("/api/show/the-show/episodes"), 102u);
}

TEST_F(ShowSiteTest, FailuresOfTheSearchAndOfSeasons) {
  search_status = 503;
  auto list = lister.List({}, Page());
  ASSERT_TRUE(list) << list.error().Message();
  // With the search down the other seasons stay unknown, but the page's own season still gives its
  // three episodes.
  EXPECT_EQ(list->Entries.size(), 3u);

  // The page's own season failing ends the listing with that failure.
  second_page = R"({"result":[)" + std::string(5 << 20, ' ') + "]}";
  // The answer is 5 MiB of blanks inside valid JSON, over the 4 MiB of kMaxShowAnswer, so it is
  // its size that is refused and not its form.
  list = lister.List({}, Page());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "the show's episode list is too large for Zorv to read");
}

TEST_F(ShowSiteTest, NotAShowSite) {
  // The paths in turn lack the code after the number, have capitals in the slug, start the slug
  // with a dash, and have one path element too many.
  for (const char* path :
       {"/the-show/ep-3", "/The-Show/ep-3-abc", "/-x/ep-3-abc", "/a/b/ep-3-abc"}) {
    Request r = Page();
    r.URL = server.URL(path);
    auto list = lister.List({}, r);
    ASSERT_FALSE(list) << path;
    EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist)) << path;
  }
  // The address alone rules these pages out, so nothing may be sent to a site that is not a show
  // site.
  EXPECT_TRUE(server.Requests().empty());

  // The address has the right shape here, but the interface answers with HTML, which means some
  // other kind of site.
  server.Serve("/api/show/page", Route::Body("<html></html>", "text/html"));
  Request r = Page();
  r.URL = server.URL("/page/ep-1-a");
  auto list = lister.List({}, r);
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));

  // No locale has the page's episode.
  r.URL = server.URL("/the-show/ep-3-nope");
  // The slug "nope" matches neither the Japanese nor the English episode 3, so the page's language
  // can't be told.
  list = lister.List({}, r);
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));

  // With no server to reach, the failure is reported as one of reading the episodes, with the
  // cause after the colon.
  server.Stop();
  list = lister.List({}, Page());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Message().starts_with("couldn't read the show's episodes: "))
      << list.error().Message();
}

TEST(SplitSeason, NamesAndSeasons) {
  using P = std::pair<std::string, int64_t>;
  // Season numbers may be ordinals, and blanks around the title go.
  EXPECT_EQ(detail::splitSeason(" The Show 2nd Season "), P("The Show", 2));
  // The colon goes with the season, and no blank is needed before the number.
  EXPECT_EQ(detail::splitSeason("The Show: season12"), P("The Show", 12));
  // Season 0 is not taken as a season, so the title stays whole and counts as season 1.
  EXPECT_EQ(detail::splitSeason("The Show Season 0"), P("The Show Season 0", 1));
  EXPECT_EQ(detail::splitSeason("The Show"), P("The Show", 1));
  // Nothing would be left for the name, so the title is kept whole.
  EXPECT_EQ(detail::splitSeason("Season 2"), P("Season 2", 1));
}

}  // namespace
}  // namespace zorv::playlist

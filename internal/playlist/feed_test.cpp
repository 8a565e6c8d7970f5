/*
 * Checks the feed reader from the inside out: address guessing, dates and durations, whole
 * documents through ParseFeed, and at the end fetching from a local test server. The kPodcast
 * document serves both the parser tests, which swap its namespace address, and the server tests,
 * so a change to it touches expectations in both. The server tests read back recorded requests and
 * their counts to show what was sent and what was never fetched.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/format.hpp"
#include "playlist/playlist.hpp"
#include "testserver/testserver.hpp"

namespace zorv::playlist {
namespace {

using testserver::Route;

// The false cases mark the pattern's edges: "feedback" runs on after feed, bare libsyn.com lacks
// the subdomain, and the last one doesn't parse as an address. "type=Atom" shows that capitals
// don't matter and that a parameter may follow &.
TEST(LooksLikeFeed, ByPathQueryOrHost) {
  struct {
    const char* address;
    bool feed;
  } cases[] = {
      {"https://example.com/blog/feed", true},
      {"https://example.com/shows/podcast.xml", true},
      {"https://example.com/list?format=rss", true},
      {"https://example.com/list?a=1&type=Atom", true},
      {"https://feeds.example.com/show", true},
      {"https://show.libsyn.com/", true},
      {"https://anchor.fm/s/12345", true},
      {"https://example.com/feeds/", true},
      {"https://example.com/feedback", false},
      {"https://example.com/watch?v=1", false},
      {"https://libsyn.com/", false},
      {"::not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeFeed(c.address), c.feed) << c.address;
}

// Some refused cases match a pattern and fail later: 30 Feb at the length of the month, Xyz at the
// list of day names. 2024-02-29 passes through the leap-year rule.
TEST(FeedDates, TheFormsFeedsWrite) {
  struct {
    const char* text;
    const char* date;
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02"},
      {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02"},
      {"  Tue, 3 Jan 2006 15:04:05 PST ", "2006-01-03"},
      {"Tue, 3 Jan 2006 15:04:05 +0100", "2006-01-03"},
      {"3 Jan 2006 15:04:05 +0100", "2006-01-03"},
      {"Mon, 02 Jan 2006 15:04 -0700", "2006-01-02"},
      {"Mon, 02 Jan 2006 15:04:05.250 +0000", "2006-01-02"},
      {"2024-02-29T23:30:00+05:00", "2024-02-29"},
      {"2024-03-01T10:00:00.5Z", "2024-03-01"},
      {"2024-03-01", "2024-03-01"},
      {"Mon, 2 Jan 2006 15:04 -0700", ""},  // no seconds needs a two-digit day
      {"3 Jan 2006 15:04:05 PST", ""},      // without a day name the zone is numeric
      {"Mon, 30 Feb 2006 15:04:05 GMT", ""},
      {"Xyz, 02 Jan 2006 15:04:05 GMT", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::feedDate(c.text), c.date) << c.text;
}

// 1:02:03 is 3600 + 120 + 3 = 3723. Comparing doubles exactly works here because 90.5 has an exact
// binary form.
TEST(FeedDurations, ClockFormsAndSeconds) {
  EXPECT_EQ(detail::feedDuration("1:02:03"), 3723);
  EXPECT_EQ(detail::feedDuration(" 75 "), 75);
  EXPECT_EQ(detail::feedDuration("1:15"), 75);
  EXPECT_EQ(detail::feedDuration("90.5"), 90.5);
  EXPECT_EQ(detail::feedDuration(""), 0);
  EXPECT_EQ(detail::feedDuration("1:xx"), 0);
  EXPECT_EQ(detail::feedDuration("-5"), 0);
}

// The prefix is pod, so Apple's elements can be told by their namespace alone. The text is plain
// ASCII, so the declared encoding changes nothing in it. The first item is complete, the second
// has an enclosure that doesn't resolve and an episode that is no number, and the third has no
// address and must be dropped.
constexpr char kPodcast[] = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<rss version="2.0" xmlns:pod="http://www.itunes.com/dtds/podcast-1.0.dtd">
<channel>
  <title>  The   Show
  </title>
  <link>https://show.example/</link>
  <pod:author>Ann Host</pod:author>
  <pod:image href="/art/show.jpg"/>
  <item>
    <title>Second &amp; last</title>
    <pod:title>Episode Two</pod:title>
    <guid> ep-2 </guid>
    <pubDate>Wed, 3 Jan 2024 10:00:00 GMT</pubDate>
    <enclosure url="media/ep2.mp3" type="audio/mpeg"/>
    <pod:duration>1:02:03</pod:duration>
    <pod:episode> 2 </pod:episode>
    <pod:season>1</pod:season>
    <pod:image href="https://cdn.example/ep2.jpg"/>
  </item>
  <item>
    <title>First</title>
    <link>https://show.example/ep1</link>
    <enclosure url="ftp://files.example/ep1.mp3"/>
    <pubDate>not a date</pubDate>
    <pod:episode>one</pod:episode>
  </item>
  <item><title>Nothing to fetch</title></item>
</channel>
</rss>)";

// Feeds write Apple's podcast namespace in small letters or, as Apple's own documents do, with
// capitals; both are the same namespace.
class PodcastSpelling : public ::testing::TestWithParam<std::string> {};

TEST_P(PodcastSpelling, PodcastItemsCarryKnownTags) {
  std::string doc = kPodcast;
  const std::string plain = "http://www.itunes.com/dtds/podcast-1.0.dtd";
  // The document must contain the plain spelling: if find gave npos, replace would throw.
  doc.replace(doc.find(plain), plain.size(), GetParam());
  auto list = ParseFeed(doc, "https://feeds.example/show/rss.xml");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "The Show");
  EXPECT_TRUE(list->Podcast);
  EXPECT_TRUE(list->NewestFirst);
  EXPECT_EQ(list->Page, "https://feeds.example/show/rss.xml");
  EXPECT_EQ(list->Feed, "https://feeds.example/show/rss.xml");
  // ParseFeed doesn't set Current, so this is the value a new Playlist starts with.
  EXPECT_EQ(list->Current, -1);
  // Two of three items remain, as the last has neither enclosure nor link.
  ASSERT_EQ(list->Entries.size(), 2u);

  const Entry& two = list->Entries[0];
  // A relative link replaces the last segment of the feed's path, so /show/ stays.
  EXPECT_EQ(two.URL, "https://feeds.example/show/media/ep2.mp3");
  EXPECT_EQ(two.Title, "Episode Two");  // the later title wins
  EXPECT_EQ(two.Duration, 3723);
  EXPECT_EQ(two.ID, "ep-2");
  meta::Tags want{.Title = "Episode Two",
                  .Artist = "Ann Host",
                  .Album = "The Show",
                  .Track = 2,
                  .Show = "The Show",
                  .Season = 1,
                  .Episode = 2,
                  .Date = "2024-01-03",
                  .Cover = "https://cdn.example/ep2.jpg"};
  EXPECT_EQ(two.Meta.Tags, want);
  EXPECT_FALSE(two.Meta.Defaults.IsSet());

  // An ftp enclosure leaves the item to its link; its tags are still known ones.
  const Entry& one = list->Entries[1];
  EXPECT_EQ(one.URL, "https://show.example/ep1");
  EXPECT_EQ(one.Meta.Tags.Date, "");
  // "one" isn't made of digits, so it reads as 0.
  EXPECT_EQ(one.Meta.Tags.Episode, 0);
  // The item has no image, so the channel's is used; its leading slash replaces the feed's whole
  // path.
  EXPECT_EQ(one.Meta.Tags.Cover, "https://feeds.example/art/show.jpg");
}

// The first value equals the text being replaced, so that run reads the document unchanged.
INSTANTIATE_TEST_SUITE_P(ParseFeed, PodcastSpelling,
                         ::testing::Values("http://www.itunes.com/dtds/podcast-1.0.dtd",
                                           "http://www.itunes.com/DTDs/PodCast-1.0.dtd",
                                           "https://www.itunes.com/DTDs/Podcast-1.0.dtd"));

// No item has an enclosure, so the values land in Defaults and Tags stays unset. The channel names
// no author, which makes the title "Blog" the Artist.
TEST(ParseFeed, LinksOnlyFeedCarriesFallBacks) {
  auto list = ParseFeed(R"(<rss><channel><title>Blog</title>
      <item><title>Post</title><link>/posts/1</link></item>
      <item><title>Other</title><link>/posts/2</link></item></channel></rss>)",
                        "http://blog.example/feed");
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->Podcast);
  ASSERT_EQ(list->Entries.size(), 2u);
  EXPECT_EQ(list->Entries[0].URL, "http://blog.example/posts/1");
  EXPECT_FALSE(list->Entries[0].Meta.Tags.IsSet());
  EXPECT_EQ(list->Entries[0].Meta.Defaults.Title, "Post");
  EXPECT_EQ(list->Entries[0].Meta.Defaults.Artist, "Blog");
}

TEST(ParseFeed, AtomWithRelativeLinks) {
  // The xml delimiter is needed: the javascript link contains a closing bracket followed by a
  // quote, which would end a plain raw string.
  auto list = ParseFeed(R"xml(<?xml version="1.0"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title>Uploads from  Some Channel </title>
  <entry><title>New</title><published>2024-05-02T08:00:00+00:00</published>
    <link rel="self" href="/self"/><link rel="alternate" href="/watch/2"/></entry>
  <entry><title>Old</title><published> </published><updated>2023-01-01T00:00:00Z</updated>
    <link href="javascript:alert(1)"/><link href="watch/1"/></entry>
  <entry><title>Nowhere</title><link rel="self" href="/x"/></entry>
</feed>)xml",
                        "https://video.example/feeds/channel.xml");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Title, "Some Channel");
  EXPECT_FALSE(list->Podcast);
  // The third entry has nothing but a self link and is dropped.
  ASSERT_EQ(list->Entries.size(), 2u);
  // The self link stands first but is passed over for the alternate one.
  EXPECT_EQ(list->Entries[0].URL, "https://video.example/watch/2");
  EXPECT_EQ(list->Entries[0].Meta.Defaults.Date, "2024-05-02");
  // The javascript link doesn't resolve to http or https, so the next link is tried; without a
  // leading slash it stays below /feeds/.
  EXPECT_EQ(list->Entries[1].URL, "https://video.example/feeds/watch/1");
  // The blank published element gives way to updated.
  EXPECT_EQ(list->Entries[1].Meta.Defaults.Date, "2023-01-01");
}

// An entry with an enclosure makes the list a podcast even when that address can't be used.
TEST(ParseFeed, AtomEnclosureOfAnyScheme) {
  auto list = ParseFeed(R"xml(<feed xmlns="http://www.w3.org/2005/Atom"><title>Talks</title>
  <entry><title>One</title><link rel="enclosure" href="ftp://files.example/1.mp3"/>
    <link rel="alternate" href="/talks/1"/></entry>
  <entry><title>Two</title><link href="/talks/2"/></entry>
</feed>)xml",
                        "https://talks.example/feed.atom");
  ASSERT_TRUE(list) << list.error().Message();
  // Set by the first entry alone, as the second has no enclosure.
  EXPECT_TRUE(list->Podcast);
  ASSERT_EQ(list->Entries.size(), 2u);
  EXPECT_EQ(list->Entries[0].URL, "https://talks.example/talks/1");
}

TEST(ParseFeed, NotAFeedOrNothingInIt) {
  // Four ways to the same error: an empty document, a root of another kind, text without any
  // element, and a feed without items.
  for (const char* doc : {"", "<html><body>hi</body></html>", "not xml at all",
                          "<rss><channel><title>x</title></channel></rss>"}) {
    auto list = ParseFeed(doc, "https://example.com/feed");
    ASSERT_FALSE(list) << doc;
    EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist)) << doc;
  }
  // Leniency: an element left open still gives what was read before it; no title gives "Feed".
  auto list = ParseFeed(
      "<RSS><channel><item><link>https://a.example/1</link></item>"
      "<item><link>https://a.example/2</link><title>x</item>",
      "https://example.com/feed");
  // The capitals of <RSS> pass because the root's name is lowered. The title "x" belongs to an
  // item, so the channel has none.
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Title, "Feed");
}

// Titles count from 0, so a title tells the item's place in the document.
std::string ManyItems(int n) {
  std::string doc = "<rss><channel><title>Many</title>";
  for (int i = 0; i < n; i++) {
    doc += base::Sprintf(
        "<item><title>%d</title><enclosure url=\"https://a.example/%d.mp3\"/></item>", i, i);
  }
  return doc + "</channel></rss>";
}

TEST(ParseFeed, StopsAtAThousandEntries) {
  // One item more than kMaxFeedEntries; the last title, 999, shows that the end of the document is
  // what gets cut.
  auto list = ParseFeed(ManyItems(1001), "https://example.com/feed");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Entries.size(), 1000u);
  EXPECT_EQ(list->Entries.back().Title, "999");
}

// GoogleTest builds a new fixture for each test, so request counts start from zero. The feed's
// Client stays unset, so Read makes its own.
class FeedServer : public ::testing::Test {
 protected:
  testserver::Server server;
  Feed feed;
};

// The browser's headers and cookies must come back on the list but must not go out with the feed's
// own request, so both sides are checked.
TEST_F(FeedServer, ReadsWithItsOwnHeadersAndKeepsTheBrowsers) {
  server.Serve("/show/podcast.xml", Route::Body(kPodcast, "application/rss+xml"));
  Request request;
  request.URL = server.URL("/show/podcast.xml");
  request.Headers = {{"Referer", "https://page.example/"}};
  request.Cookies = {{.Name = "a", .Value = "1", .Domain = "127.0.0.1"}};
  auto list = feed.List({}, request);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Entries[0].URL, server.URL("/show/media/ep2.mp3"));
  EXPECT_EQ(list->Headers, request.Headers);
  EXPECT_EQ(list->Cookies, request.Cookies);
  auto asked = server.Requests("/show/podcast.xml");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("User-Agent"), "Zorv (podcasts)");
  EXPECT_EQ(
      asked[0].Header("Accept"),
      "application/rss+xml, application/atom+xml, application/xml, text/xml;q=0.9, */*;q=0.5");
  EXPECT_FALSE(asked[0].Has("Cookie"));
  EXPECT_FALSE(asked[0].Has("Referer"));
}

TEST_F(FeedServer, RefusalsAndOversizedFeeds) {
  Route refused = Route::Body("oops", "text/plain");
  // A refusal still has a body here, but the message is built from the status alone.
  refused.status = 500;
  server.Serve("/broken/feed", refused);
  auto list = feed.Read({}, server.URL("/broken/feed"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "the feed's site answered 500 Internal Server Error");

  // A body past the cap fails while reading, even without a length announced.
  Route huge = Route::Generated(kMaxFeed + 1);
  // Chunked framing sends no total length, so the limit has to act on the bytes as they arrive.
  huge.framing = Route::Framing::kChunked;
  server.Serve("/huge.rss", huge);
  list = feed.Read({}, server.URL("/huge.rss"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "the feed is too large for Zorv to read");

  // A refusing feed typed in stops the chain with its own error.
  Listers chain({std::make_shared<Feed>()});
  // The path ends in /feed, so List treats the address as a feed and returns the error of its
  // read.
  list = chain.List({}, Request{.URL = server.URL("/broken/feed")});
  ASSERT_FALSE(list);
  EXPECT_FALSE(base::Is(list.error(), ErrNotPlaylist));
}

TEST_F(FeedServer, PageFeedsTakeTheFirstPodcastAmongThree) {
  const std::string video = R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>V</title>
      <entry><title>a</title><link href="/v/1"/></entry><entry><title>b</title><link href="/v/2"/></entry></feed>)";
  server.Serve("/video", Route::Body(video, "application/atom+xml"));
  Route missing = Route::Body("no", "text/plain");
  missing.status = 404;
  server.Serve("/missing", missing);
  server.Serve("/pod", Route::Body(kPodcast, "application/rss+xml"));
  server.Serve("/late", Route::Body(kPodcast, "application/rss+xml"));

  Request page;
  // This path doesn't look like a feed's, which sends List on to the page's feeds.
  page.URL = server.URL("/page");
  // The ftp address and the page's own cost no turn. Then /video is read but is no podcast,
  // /missing fails, and /pod wins on the third and last turn, before /late.
  page.Feeds = {"ftp://files.example/feed", server.URL("/page"), server.URL("/video"),
                server.URL("/missing"),     server.URL("/pod"),  server.URL("/late")};
  auto list = feed.List({}, page);
  ASSERT_TRUE(list) << list.error().Message();
  // Page holds the address of the feed that was read, not that of the page it was found on.
  EXPECT_EQ(list->Page, server.URL("/pod"));
  EXPECT_TRUE(list->Headers.empty());
  EXPECT_EQ(server.RequestCount("/page"), 0u);

  // A fourth usable feed is never read.
  page.Feeds = {server.URL("/video"), server.URL("/missing"), server.URL("/video"),
                server.URL("/pod")};
  list = feed.List({}, page);
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));
  // The one request is from the first List call above.
  EXPECT_EQ(server.RequestCount("/pod"), 1u);

  // The same video feed typed in is a list of its own.
  server.Serve("/channel/feed.atom", Route::Body(video, "application/atom+xml"));
  list = feed.List({}, Request{.URL = server.URL("/channel/feed.atom")});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Entries.size(), 2u);
}

}  // namespace
}  // namespace zorv::playlist

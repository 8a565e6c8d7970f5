// Fetching caption files and picking tracks, against the loopback test server.
#include <gtest/gtest.h>

#include "subs/subs.hpp"
#include "testserver/testserver.hpp"

namespace zorv::subs {
namespace {

using testserver::Route;

// Long enough for the word count to decide: 24 of its 33 words stand in the English row, above the
// minimum of 8 hits.
const char kEnglish[] =
    "WEBVTT\n\n00:00.000 --> 00:02.000\nWhat is this? I'm not sure that you have it.\n\n"
    "00:02.000 --> 00:04.000\nThe thing is, it was with your friend and you don't know.\n\n"
    "00:04.000 --> 00:06.000\nBe careful with that, and tell me what you are doing.\n";

// The German counterpart: 21 of its 31 words stand in the German row.
const char kGerman[] =
    "WEBVTT\n\n00:00.000 --> 00:02.000\nIch weiß nicht, was du mit den Sachen willst.\n\n"
    "00:02.000 --> 00:04.000\nDas ist es nicht, und wir sind ja auch nicht da.\n\n"
    "00:04.000 --> 00:06.000\nSie ist zu mir gekommen, aber es war nicht die Zeit.\n";

// The only cue text is picture names, so hasWords counts two pictures against no text lines and
// Pick passes the track over.
const char kThumbnails[] =
    "WEBVTT\n\n00:00.000 --> 00:05.000\nsprite.jpg#xywh=0,0,160,90\n\n"
    "00:05.000 --> 00:10.000\nsprite.jpg#xywh=160,0,160,90\n";

// The body is ordinary text, so only the status can make Fetch fail.
Route Status(int status) {
  Route route = Route::Body("nothing here", "text/plain");
  route.status = status;
  return route;
}

// GoogleTest builds a new fixture for each test, so the server's request log starts empty and
// index 0 is the test's own first request.
class Fetching : public ::testing::Test {
 protected:
  testserver::Server server_;
};

// The names come in mixed letter case to show that matching ignores it. Some headers pass through,
// while those that would change where the request goes or what part and encoding come back must
// not.
TEST_F(Fetching, SendsTheDownloadsHeadersAndCookies) {
  server_.Serve("/c.vtt", Route::Body(kEnglish, "text/vtt"));
  std::map<std::string, std::string> headers = {{"referer", "https://page.example/watch"},
                                                {"HOST", "evil.example"},
                                                {"Range", "bytes=0-1"},
                                                {"accept-encoding", "identity"},
                                                {"x-custom-THING", "1"},
                                                {"Content-Length", "5"},
                                                {"connection", "close"},
                                                {"Cookie", "from=map"}};
  auto text = Fetch(base::Context(), server_.URL("/c.vtt"), headers, {});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, kEnglish);
  auto request = server_.Requests("/c.vtt").at(0);
  EXPECT_EQ(request.Header("Referer"), "https://page.example/watch");
  EXPECT_EQ(request.Header("X-Custom-Thing"), "1");
  // Cookies come from the jar, matched to the captions' host, never the page's own header.
  EXPECT_FALSE(request.Has("Cookie"));
  // Neither Accept nor User-Agent is in the map, so these two values are the defaults.
  EXPECT_EQ(request.Header("Accept"), "*/*");
  EXPECT_EQ(request.Header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/140.0 Safari/537.36");
  // The map's range would ask for the first two bytes only, while Fetch needs the whole file.
  EXPECT_FALSE(request.Has("Range"));
  EXPECT_NE(request.Header("Host"), "evil.example");
  EXPECT_NE(request.Header("Accept-Encoding"), "identity");

  // Only the first cookie's domain matches the loopback address in the URL, so the second must
  // stay out, and the map's own Cookie entry must lose to the jar.
  std::vector<cookies::Cookie> jar = {{"session", "42", "127.0.0.1", "/", false, true, 0},
                                      {"other", "x", "elsewhere.example", "/", false, false, 0}};
  ASSERT_TRUE(Fetch(base::Context(), server_.URL("/c.vtt"),
                    {{"user-agent", "Custom/1"}, {"Cookie", "from=map"}}, jar));
  // The log still holds the first call's request, so this one is at index 1.
  request = server_.Requests("/c.vtt").at(1);
  EXPECT_EQ(request.Header("Cookie"), "session=42");
  EXPECT_EQ(request.Header("User-Agent"), "Custom/1");
}

// Takes Fetch through its outcomes: a compressed body, each error message of its own, the exact
// size limit, and cancellation.
TEST_F(Fetching, Answers) {
  Route gzipped = Route::Body(kGerman, "text/vtt");
  gzipped.gzip = true;
  server_.Serve("/gz.vtt", gzipped);
  auto text = Fetch(base::Context(), server_.URL("/gz.vtt"), {}, {});
  ASSERT_TRUE(text) << text.error().Message();
  // The caller gets the unpacked text, not the compressed bytes.
  EXPECT_EQ(*text, kGerman);

  server_.Serve("/missing.vtt", Status(404));
  auto missing = Fetch(base::Context(), server_.URL("/missing.vtt"), {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the captions' site answered 404");

  // 6 MiB with a good status, so the size check alone decides.
  server_.Serve("/big.vtt", Route::Generated(6 << 20));
  auto big = Fetch(base::Context(), server_.URL("/big.vtt"), {}, {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "caption file is too large");

  // Exactly 5 MiB, or 5,242,880 bytes, must come back whole, because only a body above the limit
  // is refused.
  server_.Serve("/limit.vtt", Route::Generated(5 << 20));
  auto limit = Fetch(base::Context(), server_.URL("/limit.vtt"), {}, {});
  ASSERT_TRUE(limit) << limit.error().Message();
  EXPECT_EQ(limit->size(), size_t{5 << 20});

  // The body has bytes but nothing apart from white space, which Fetch trims before it tests for
  // emptiness.
  server_.Serve("/blank.vtt", Route::Body(" \n\t\r\n", "text/vtt"));
  auto blank = Fetch(base::Context(), server_.URL("/blank.vtt"), {}, {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "caption file is empty");

  // The context ends before the call. The error must still be recognisable through Is, so that
  // callers needn't compare messages.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto canceled = Fetch(ctx, server_.URL("/gz.vtt"), {}, {});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::kCanceled)) << canceled.error().Message();
}

// Serves an English, a German and a thumbnail file and a 404. Paths without a route, such as /a,
// serve for tracks that are chosen or rejected by label and so never requested.
class Picking : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Serve("/en.vtt", Route::Body(kEnglish, "text/vtt"));
    server_.Serve("/de.vtt", Route::Body(kGerman, "text/vtt"));
    server_.Serve("/thumbs.vtt", Route::Body(kThumbnails, "text/vtt"));
    server_.Serve("/gone.vtt", Status(404));
  }
  // Makes a full address from a route path, so a picked URL can be compared with server_.URL of
  // the same path.
  Track T(std::string_view path, std::string lang) {
    return Track{server_.URL(path), std::move(lang)};
  }
  testserver::Server server_;
};

TEST_F(Picking, ByLabel) {
  // The exact label wins although a regional one stands earlier, because the whole list is
  // searched for exact labels first.
  auto picked = Pick(base::Context(), {T("/a", "en-US"), T("/b", "en")}, "en", {}, {});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->URL, server_.URL("/b"));
  EXPECT_EQ(picked->Text, "");

  // Without an exact "pt", the first label starting with "pt-" wins, in list order.
  picked = Pick(base::Context(), {T("/a", "fr"), T("/b", "pt-BR"), T("/c", "pt-PT")}, "pt", {}, {});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->URL, server_.URL("/b"));

  // A wanted region accepts a longer form of itself but not the bare "pt".
  picked = Pick(base::Context(), {T("/a", "pt"), T("/b", "pt-BR-x")}, "pt-BR", {}, {});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->URL, server_.URL("/b"));

  // "EN" equals neither "en" nor starts with "en-", and being labelled it isn't judged by its
  // words either.
  EXPECT_FALSE(Pick(base::Context(), {T("/a", "EN")}, "en", {}, {})) << "letter case counts";
  EXPECT_FALSE(Pick(base::Context(), {T("/a", "en")}, "", {}, {}));
  // None of the five calls above sent a request, as labels alone settled them.
  EXPECT_TRUE(server_.Requests().empty());
}

// The fetches run in list order: German words, a picture list, a 404, then English as the fourth
// and last one allowed. The track labelled "en" is skipped without using up a fetch. The wanted
// "en-US" is compared by its first part, "en".
TEST_F(Picking, UnlabelledTrackByItsWords) {
  auto picked = Pick(base::Context(),
                     {T("/de.vtt", ""), T("/en-labelled", "en"), T("/thumbs.vtt", "und"),
                      T("/gone.vtt", ""), T("/en.vtt", "und")},
                     "en-US", {{"Referer", "https://page.example/"}}, {});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->URL, server_.URL("/en.vtt"));
  // A track chosen by its words brings its text along, so the caller needn't fetch it again.
  EXPECT_EQ(picked->Text, kEnglish);
  EXPECT_EQ(server_.RequestCount("/en-labelled"), 0u)
      << "a wanted region never takes the bare language";
  EXPECT_EQ(server_.Requests("/en.vtt").at(0).Header("Referer"), "https://page.example/");

  // The English file is read first and rejected, so the search goes on past a readable track in
  // another language.
  picked = Pick(base::Context(), {T("/en.vtt", ""), T("/de.vtt", "")}, "de", {}, {});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->URL, server_.URL("/de.vtt"));
}

// The 404, the picture list and the repeated German address each use up one of the four fetches,
// so the English track in fifth place is never reached.
TEST_F(Picking, AtMostFourFetches) {
  server_.ClearLog();
  auto picked = Pick(base::Context(),
                     {T("/de.vtt", ""), T("/gone.vtt", ""), T("/thumbs.vtt", ""),
                      T("/de.vtt", "und"), T("/en.vtt", "")},
                     "en", {}, {});
  EXPECT_FALSE(picked);
  EXPECT_EQ(server_.Requests().size(), 4u);
  EXPECT_EQ(server_.RequestCount("/en.vtt"), 0u);
}

}  // namespace
}  // namespace zorv::subs

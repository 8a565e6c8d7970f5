/*
 * Checks the browser-like headers, the Content-Range reader, the status error and the header name
 * form. No network is used: requests are filled but not sent, and answers are built by hand with
 * just the header under test. The header tests look at both what must be present and what must
 * have been left out.
 */
#include "net/browser.hpp"

#include <gtest/gtest.h>

namespace zorv::net {
namespace {

TEST(SetBrowserHeaders, BrowserDefaultsPageHeadersAndCookies) {
  Request request;
  request.url = "https://media.example.com:8443/v/seg1.ts";
  // Set before the call, to show that the page's own "bytes=0-" doesn't replace it.
  request.headers.Set("Range", "bytes=10-");
  // The names come in mixed case because skipping must not depend on spelling. BodyUse is left at
  // kRanges, which is why "identity" is expected below although the page asks for gzip.
  SetBrowserHeaders(request,
                    {{"referer", "https://www.example.com/watch"},
                     {"user-agent", "Page/1.0"},
                     {"x-custom-thing", "1"},
                     {"Cookie", "stolen=1"},
                     {"HOST", "elsewhere"},
                     {"Connection", "close"},
                     {"content-length", "5"},
                     {"Accept-Encoding", "gzip"},
                     {"range", "bytes=0-"}},
                    "a=1; s=2");
  // The page's value wins over the default because it is set later.
  EXPECT_EQ(request.headers.Get("User-Agent"), "Page/1.0");
  EXPECT_EQ(request.headers.Get("Accept"), "*/*");
  EXPECT_EQ(request.headers.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(request.headers.Get("Referer"), "https://www.example.com/watch");
  EXPECT_EQ(request.headers.Get("Cookie"), "a=1; s=2");
  EXPECT_EQ(request.headers.Get("Range"), "bytes=10-");
  EXPECT_FALSE(request.headers.Has("Host"));
  EXPECT_FALSE(request.headers.Has("Connection"));
  EXPECT_FALSE(request.headers.Has("Content-Length"));
  // Names go out in their canonical form.
  std::vector<std::string> names;
  // Walks the stored names, since their exact spelling is what is being checked.
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Custom-Thing"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Referer"), names.end());
}

// Referer goes along as a control: it must still arrive, so dropping every page header would fail
// the test.
TEST(SetBrowserHeaders, ThePagesValidatorsStayBehind) {
  Request request;
  request.url = "http://127.0.0.1:1/x";
  SetBrowserHeaders(request,
                    {{"If-None-Match", "\"abc\""},
                     {"if-modified-since", "Mon, 01 Jan 2024 00:00:00 GMT"},
                     {"If-Range", "\"abc\""},
                     {"if-match", "*"},
                     {"If-Unmodified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"},
                     {"Referer", "http://127.0.0.1/page"}},
                    "");
  for (const char* name :
       {"If-None-Match", "If-Modified-Since", "If-Range", "If-Match", "If-Unmodified-Since"}) {
    EXPECT_FALSE(request.headers.Has(name)) << name;
  }
  EXPECT_EQ(request.headers.Get("Referer"), "http://127.0.0.1/page");
}

TEST(SetBrowserHeaders, DefaultsAloneWithoutPageData) {
  Request request;
  request.url = "http://127.0.0.1:1/x";
  SetBrowserHeaders(request, {}, "");
  EXPECT_EQ(request.headers.Get("User-Agent"), kBrowserUserAgent);
  // The three are User-Agent, Accept and, for the default kRanges, Accept-Encoding. An empty
  // cookie text must not add a fourth.
  EXPECT_EQ(request.headers.size(), 3u);
  EXPECT_FALSE(request.headers.Has("Cookie"));
}

TEST(RangeTotal, ContentRangeForms) {
  struct Case {
    std::string header;
    int64_t want;
  };
  // Covers padding around the number, an unknown range with a known total, an unknown total, a
  // missing slash, a negative number and trailing letters.
  const Case cases[] = {
      {"bytes 0-0/123456", 123456},
      {"bytes 0-99/ 77 ", 77},
      {"bytes */500", 500},
      {"bytes 0-0/*", 0},
      {"bytes 0-0", 0},
      {"bytes 0-0/-5", 0},
      {"bytes 0-0/12x", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    Response answer;
    // The empty row leaves the header unset, so it tests a missing Content-Range.
    if (!c.header.empty()) answer.headers.Set("Content-Range", c.header);
    EXPECT_EQ(RangeTotal(answer), c.want) << c.header;
  }
}

TEST(StatusError, TextAndKind) {
  // Wrapping puts its text in front and must keep the StatusError within reach of base::As.
  base::Error err = base::Wrap(NewStatusError(404), "fetching");
  EXPECT_EQ(err.Message(), "fetching: server said 404 Not Found");
  // ASSERT ends the test here on null, so the next line can't dereference it.
  ASSERT_NE(base::As<StatusError>(err), nullptr);
  EXPECT_EQ(base::As<StatusError>(err)->Code, 404);
  // 599 has no reason phrase, so the message ends with the space that comes before it in the
  // format.
  EXPECT_EQ(NewStatusError(599).Message(), "server said 599 ");
}

TEST(CanonicalHeader, Forms) {
  EXPECT_EQ(detail::canonicalHeader("content-type"), "Content-Type");
  EXPECT_EQ(detail::canonicalHeader("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(detail::canonicalHeader("dnt"), "Dnt");
  // A space is not a token character, so the whole name stays as it was, its first letter
  // included.
  EXPECT_EQ(detail::canonicalHeader("bad name"), "bad name");
}

}  // namespace
}  // namespace zorv::net

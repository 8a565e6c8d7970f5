#include "web/web.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "web/query.hpp"

namespace zorv::web {
namespace {

using Map = std::map<std::string, std::string>;

TEST(Headers, NoneGivesNone) { EXPECT_TRUE(Headers({}).empty()); }

TEST(Headers, DropsConnectionCookieAndRangeHeadersWhateverTheirCase) {
  Map in = {
      {"Cookie", "a=1"},
      {"RANGE", "bytes=0-"},
      {"range", "bytes=1-"},
      {"Accept-Encoding", "gzip"},
      {"Host", "x"},
      {"Proxy-Authorization", "p"},
      {"Transfer-Encoding", "c"},
      {"TE", "trailers"},
      {"Priority", "u=1"},
      {"Upgrade", "h2c"},
      {"If-None-Match", "\"e\""},
      {"If-Range", "x"},
      {"If-Modified-Since", "x"},
      {"Keep-Alive", "5"},
      {"Connection", "close"},
      {"Content-Length", "3"},
      {"Trailer", "x"},
      {"Proxy-Connection", "x"},
      {"User-Agent", "Mozilla/5.0"},
      {"Referer", "https://example.com/page"},
      {"x-Custom-ID", "7"},
  };
  Map want = {
      {"User-Agent", "Mozilla/5.0"}, {"Referer", "https://example.com/page"}, {"x-Custom-ID", "7"}};
  EXPECT_EQ(Headers(in), want);
}

TEST(Headers, ChecksNamesAndValues) {
  Map in = {
      {"", "empty name"},
      {"Bad Name", "space"},
      {"Bad:Name", "colon"},
      {"Odd!#$%&'*+-.^_`|~", "token chars"},
      {"X-Break", "a\r\nInjected: 1"},
      {"X-Newline", "a\nb"},
      {"X-Del", std::string("a\x7f", 2)},
      {"X-Nul", std::string("a\0b", 3)},
      {"X-Tab", "a\tb"},
      {"X-Long", std::string(8193, 'v')},
      {"X-Limit", std::string(8192, 'v')},
      {"X-Utf8", "caf\xc3\xa9"},
  };
  Map want = {
      {"Odd!#$%&'*+-.^_`|~", "token chars"},
      {"X-Tab", "a\tb"},
      {"X-Limit", std::string(8192, 'v')},
      {"X-Utf8", "caf\xc3\xa9"},
  };
  EXPECT_EQ(Headers(in), want);
}

TEST(Headers, KeepsAtMost64) {
  Map in;
  for (int i = 0; i < 100; i++) in["X-H" + std::to_string(1000 + i)] = "v";
  in["Cookie"] = "c";
  Map out = Headers(in);
  EXPECT_EQ(out.size(), 64u);
  for (const auto& [name, value] : out) EXPECT_EQ(in.at(name), value);
}

TEST(Address, AcceptsHttpAndHttpsWithAHost) {
  for (const char* text :
       {"http://example.com", "https://example.com/a?b=c#d", "HTTPS://Example.com:8443/x",
        "Http://user:pw@host/", "http://[::1]:80/"}) {
    auto [url, ok] = Address(text);
    EXPECT_TRUE(ok) << text;
    ASSERT_TRUE(url.has_value()) << text;
  }
  auto [url, ok] = Address("HTTPS://Example.com:8443/x");
  EXPECT_EQ(url->Scheme, "https");
  EXPECT_EQ(url->Host, "Example.com:8443");
}

TEST(Address, RefusesOtherSchemesAndHostlessAddressesButGivesThemBack) {
  struct Case {
    const char* text;
    const char* scheme;
  };
  for (const Case& c :
       {Case{"ftp://example.com/file", "ftp"}, Case{"mailto:a@example.com", "mailto"},
        Case{"http:///path", "http"}, Case{"https:example.com", "https"},
        Case{"/relative/path", ""}, Case{"relative", ""}, Case{"//example.com/x", ""}}) {
    auto [url, ok] = Address(c.text);
    EXPECT_FALSE(ok) << c.text;
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(url->Scheme, c.scheme) << c.text;
  }
}

TEST(Address, UnparsableGivesNothing) {
  for (const char* text :
       {"http://exa mple.com/", "http://example.com:80x/", "http://a b/", "https://example.com/%zz",
        "http://example.com/\n", ":nothing", "1a:b", "http://[::1/", "http://%41/"}) {
    auto [url, ok] = Address(text);
    EXPECT_FALSE(ok) << text;
    EXPECT_FALSE(url.has_value()) << text;
  }
}

TEST(URL, Parts) {
  auto url = Parse("https://us%40er:p%3Ass@Example.com:8080/a%20b/c?q=1&r=%20#frag%21");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(url->Scheme, "https");
  EXPECT_EQ(*url->Username, "us@er");
  EXPECT_EQ(*url->Password, "p:ss");
  EXPECT_EQ(url->Host, "Example.com:8080");
  EXPECT_EQ(url->Hostname(), "Example.com");
  EXPECT_EQ(url->Port(), "8080");
  EXPECT_EQ(url->Path, "/a b/c");
  EXPECT_EQ(url->RawQuery, "q=1&r=%20");
  EXPECT_EQ(url->Fragment, "frag!");
  EXPECT_EQ(url->String(), "https://us%40er:p%3Ass@Example.com:8080/a%20b/c?q=1&r=%20#frag%21");

  auto v6 = Parse("http://[fe80::1%25en0]:9/");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->Host, "[fe80::1%en0]:9");
  EXPECT_EQ(v6->Hostname(), "fe80::1%en0");
  EXPECT_EQ(v6->String(), "http://[fe80::1%25en0]:9/");

  auto opaque = Parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Opaque, "someone@example.com");
  EXPECT_EQ(opaque->Host, "");

  auto rel = Parse("../x/y?z");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Path, "../x/y");
  EXPECT_EQ(rel->RawQuery, "z");
}

std::string Decoded(const URL& u) {
  return u.Scheme + "|" + u.Opaque + "|" + u.Username.value_or("<none>") + "|" +
         u.Password.value_or("<none>") + "|" + u.Host + "|" + u.Path + "|" + u.RawQuery + "|" +
         u.Fragment + "|" + (u.ForceQuery ? "?" : "") + (u.OmitHost ? "omit" : "");
}

TEST(URL, WritesBackWhatItRead) {
  for (const char* text :
       {"http://example.com", "https://example.com/", "http://a/b?", "//host/p", "/abs/path",
        "rel/path", "file:///etc/hosts", "http://h/%2F%2f", "http://h/a;b,c=d@e", "http://h/x#a b",
        "https://h/p?q#", "*", "http://u@h", "http://:80/", "scheme:/only/path"}) {
    auto url = Parse(text);
    ASSERT_TRUE(url) << text << ": " << url.error().Message();
    std::string again = url->String();
    auto reparsed = Parse(again);
    ASSERT_TRUE(reparsed) << again;
    EXPECT_EQ(Decoded(*reparsed), Decoded(*url)) << text << " -> " << again;
    EXPECT_EQ(reparsed->String(), again);
  }
  EXPECT_EQ(Parse("http://h/%2F%2f")->String(), "http://h/%2F%2f");
  EXPECT_EQ(Parse("http://h/a b")->String(), "http://h/a%20b");
  EXPECT_EQ(Parse("scheme:/only/path")->String(), "scheme:/only/path");
  EXPECT_EQ(Parse("http://a/b?")->String(), "http://a/b?");
}

TEST(URL, ErrorsNameTheReference) {
  auto bad = Parse("http://example.com:80x/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "parse \"http://example.com:80x/\": invalid port \":80x\" after host");
  auto colon = Parse("a:b/c");
  ASSERT_TRUE(colon);  // "a" is a scheme
  auto seg = Parse("1a:b/c");
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().Message(),
            "parse \"1a:b/c\": first path segment in URL cannot contain colon");
}

TEST(Query, UnescapesPairsAsFormsAndWritesThemInKeyOrder) {
  using P = QueryPair;
  EXPECT_THAT(QueryPairs("a=1&b=x+y%21&c&bad=%zz&semi=1;2&=e"),
              ::testing::ElementsAre(P{"a", "1"}, P{"b", "x y!"}, P{"c", ""}, P{"", "e"}));
  EXPECT_EQ(QueryEscape("PL a/b&c~"), "PL+a%2Fb%26c~");
  EXPECT_EQ(QueryValue("i=&i=2&q=a+b", "i"), "");
  EXPECT_EQ(QueryValue("x=1&q=a+b", "q"), "a b");
  EXPECT_EQ(QueryValue("x=1", "q"), "");
  EXPECT_EQ(EncodeQuery({{"limit", "200"}, {"id", "12 3"}, {"entity", "song"}}),
            "entity=song&id=12+3&limit=200");
}

// The examples of RFC 3986, section 5.4, resolved against its base.
TEST(URL, ResolveReference) {
  auto base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct {
    std::string ref, want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g/../h", "http://a/b/c/h"},
      {"./g/.", "http://a/b/c/g/"},
      {"a%20b", "http://a/b/c/a%20b"},
  };
  for (const auto& c : cases) {
    auto ref = Parse(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
  EXPECT_EQ(*PathUnescape("My%20Dir"), "My Dir");
  EXPECT_FALSE(PathUnescape("bad%zz"));
}

}  // namespace
}  // namespace zorv::web

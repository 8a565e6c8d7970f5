#include <gtest/gtest.h>

#include <string>

#include "web/url.hpp"

namespace zorv::web {
namespace {

std::string Resolved(const std::string& base, const std::string& ref) {
  auto b = Parse(base);
  auto r = Parse(ref);
  if (!b || !r) return "<unparsed>";
  return ResolveReference(*b, *r).String();
}

// The normal and abnormal examples of RFC 3986 section 5.4, and a few a feed holds.
TEST(ResolveReference, ResolvesAsBrowsersDo) {
  const std::string base = "http://a/b/c/d;p?q";
  struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},     {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},   {"/g", "http://a/g"},
      {"//g", "http://g"},         {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},  {".", "http://a/b/c/"},
      {"..", "http://a/b/"},       {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},   {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},      {"g/../h", "http://a/b/c/h"},
      {"ftp://x/y", "ftp://x/y"},  {"episode%201.mp3", "http://a/b/c/episode%201.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolved(base, c.ref), c.want) << c.ref;
}

TEST(Query, ParsesAndEncodesInSortedOrder) {
  Values values = ParseQuery("s=2&e=3&q=a+b%21&bad=%zz&x;y=1&s=4");
  EXPECT_EQ(values["s"], (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(values["q"], (std::vector<std::string>{"a b!"}));
  EXPECT_FALSE(values.contains("bad"));
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(EncodeQuery(values), "e=3&q=a+b%21&s=2&s=4");
  EXPECT_EQ(QueryEscape("Doctor Who & co/1"), "Doctor+Who+%26+co%2F1");
}

}  // namespace
}  // namespace zorv::web

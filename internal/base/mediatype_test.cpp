#include "base/mediatype.hpp"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

TEST(ParseMediaType, TypeAndParameters) {
  auto mt = ParseMediaType("Text/HTML; Charset=\"utf-8\"; q=0.5;");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->type, "text/html");
  EXPECT_EQ(mt->params.at("charset"), "utf-8");
  EXPECT_EQ(mt->params.at("q"), "0.5");
}

TEST(ParseMediaType, QuotedStringEscapes) {
  auto mt = ParseMediaType(R"(attachment; filename="a \"b\" \c.txt")");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->params.at("filename"), R"(a "b" \c.txt)");
}

TEST(ParseMediaType, Refusals) {
  const char* bad[] = {
      "",
      "text/",
      "text/html extra",
      "a; b",
      "a; b=",
      "a; b=\"unterminated",
      "a; b=1; b=2",
      "a; b=\"x\r\ny\"",
  };
  for (const char* v : bad) EXPECT_FALSE(ParseMediaType(v).has_value()) << v;
  EXPECT_TRUE(ParseMediaType("a; b=1; b=1").has_value());
}

TEST(ParseMediaType, ExtendedValueWithBadEscapeIsLeftOut) {
  auto mt = ParseMediaType("attachment; filename*=UTF-8''bad%zz; filename=ok");
  ASSERT_TRUE(mt.has_value());
  EXPECT_EQ(mt->params.at("filename"), "ok");
}

}  // namespace
}  // namespace zorv::base

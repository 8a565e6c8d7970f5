#include "base/trim.hpp"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

TEST(Trim, SpaceIsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n a b \u00a0\u3000"), "a b");
  EXPECT_EQ(TrimLeftSpace("  a "), "a ");
  EXPECT_EQ(TrimRightSpace("  a "), "  a");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(Trim, CutsetIsCharacters) {
  EXPECT_EQ(Trim("–-a–b—|", "-\u2013\u2014|"), "a–b");
  EXPECT_EQ(Trim(". .a. .", " ."), "a");
  EXPECT_EQ(TrimLeft("xxay", "x"), "ay");
  EXPECT_EQ(TrimRight("xayy", "y"), "xa");
  // A stray byte of a character in the cutset is not that character.
  EXPECT_EQ(Trim("\xe2\x80"
                 "a\x93",
                 "\u2013"),
            "\xe2\x80"
            "a\x93");
}

}  // namespace
}  // namespace zorv::base

/*
 * Checks encode and decode against fixed pairs in both directions, then the texts decode must
 * refuse with ErrNotText.
 */
#include "relay/text.hpp"

#include <gtest/gtest.h>

namespace zorv::relay::detail {
namespace {

TEST(Text, EncodesWithoutPaddingAndDecodesBack) {
  // RFC 4648's examples, unpadded, and bytes that need the URL alphabet's two characters.
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    EXPECT_EQ(decode(c.text).value(), c.bytes) << c.text;
  }
}

TEST(Text, RefusesPaddingTheStandardAlphabetAndImpossibleLengths) {
  // The last four have 1 or 5 characters, so their length alone refuses them; the first four have
  // a possible length and fail on a character.
  for (std::string text : {"Zg==", "Zm8=", "+/8", "ab/c", "Z", "Zm9vY", "Zm 9v", "Zm9v\n"}) {
    auto got = decode(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(base::Is(got.error(), ErrNotText));
  }
}

}  // namespace
}  // namespace zorv::relay::detail

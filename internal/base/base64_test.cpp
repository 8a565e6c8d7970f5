#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv::base {
namespace {

TEST(Base64, RoundTripsRFC4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(EncodeBase64(bytes), text);
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RefusesEveryOtherSpelling) {
  for (const char* text : {
           "Zg",        // padding left out
           "Zg=",       // padding cut short
           "Zh==",      // bits set after the last byte
           "Zm9=",      // the same with one pad
           "Zm9v\n",    // a line break
           "Zm 9v",     // a blank
           "Zm9v====",  // padding alone
           "Zg==Zm9v",  // padding in the middle
           "Zm9-",      // the URL alphabet
           "=Zm9",      // padding first
       }) {
    EXPECT_FALSE(DecodeBase64(text)) << text;
  }
  auto err = DecodeBase64("Zm9v*m9v");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace zorv::base

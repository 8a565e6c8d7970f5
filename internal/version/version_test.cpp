/*
 * Tests the rules through the detail functions, since String and IsPackaged see only the texts of
 * this one build.
 */
#include "version/version.hpp"

#include <gtest/gtest.h>

namespace zorv::version {
namespace {

TEST(Version, EmptyTextIsDevAndOnlyExactTrueIsPackaged) {
  EXPECT_EQ(detail::versionOr(""), "dev");
  EXPECT_EQ(detail::versionOr("0.12.4"), "0.12.4");
  // The build's own text varies, so it only has to exist.
  EXPECT_FALSE(String().empty());
  EXPECT_TRUE(detail::packaged("true"));
  for (const char* text : {"", "True", "TRUE", "1", "yes", "true ", " true", "truee"}) {
    EXPECT_FALSE(detail::packaged(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace zorv::version

/*
 * Checks size texts at the unit and rounding borders, and query cutting on a text that mixes web
 * addresses with an ftp one.
 */
#include "base/texts.hpp"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

TEST(SizeText, RoundsHalvesToEven) {
  const int64_t mib = 1024 * 1024;
  // 2^20 times 2^20 is 2^40, one TB here; 2048 of them stay in TB, the last unit.
  const int64_t tib = mib * mib;
  struct Case {
    int64_t bytes;
    std::string text;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1 KB"},
               {1536, "2 KB"},
               {2560, "2 KB"},
               {mib, "1.0 MB"},
               {10 * mib - 1, "10.0 MB"},
               {10 * mib, "10 MB"},
               {2048 * tib, "2048 TB"},
               {-5, "-5 B"}};
  for (const Case& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

TEST(WithoutQueries, CutsEveryAddress) {
  // The colon after exp=1 goes too, as the cut runs on to white space, a quote or an angle
  // bracket.
  EXPECT_EQ(WithoutQueries("GET https://cdn.example.test/v.mp4?sig=abc&exp=1: 403, "
                           "then \"HTTP://b.example.test/x#frag\" and ftp://c/?q=1"),
            "GET https://cdn.example.test/v.mp4 403, then \"HTTP://b.example.test/x\" and "
            "ftp://c/?q=1");
  EXPECT_EQ(WithoutQueries("no address here?"), "no address here?");
}

}  // namespace
}  // namespace zorv::base

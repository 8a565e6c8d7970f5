#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

// ASCII texts take a path of their own; each case checks it agrees with the full mapping that
// mixed texts get.
TEST(ToLower, AsciiAndOtherTextsLowerAlike) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Docs/Report 2026.PDF", "docs/report 2026.pdf"},
      {"@[`{ AZaz09~", "@[`{ azaz09~"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"Ärger/ÉTÉ.TXT", "ärger/été.txt"},
      {"DES\u212ATOP.INI", "desktop.ini"},  // the Kelvin sign lower-cases to an ASCII k
      {"\u0130STANBUL", "i\u0307stanbul"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zorv::base

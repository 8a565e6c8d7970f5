/*
 * Scales a byte count to a readable unit and leaves the rounding to printf; cuts queries and
 * fragments from web addresses with one regular expression.
 */
#include "base/texts.hpp"

#include <re2/re2.h>

#include <cstdio>

namespace zorv::base {

std::string SizeText(int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double n = static_cast<double>(bytes);
  int unit = 0;
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    unit++;
  }
  // printf rounds an exact half to the even digit.
  char buf[64];
  // The unit is chosen before rounding: one byte less than 10 MB is still below 10 here and prints
  // as "10.0 MB".
  if (unit >= 2 && n < 10) {
    std::snprintf(buf, sizeof buf, "%.1f %s", n, kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f %s", n, kUnits[unit]);
  }
  return buf;
}

std::string WithoutQueries(std::string_view text) {
  static const RE2 address(R"re((?i)(https?://[^\s?#"'<>]*)[?#][^\s"'<>]*)re");
  std::string out(text);
  RE2::GlobalReplace(&out, address, R"(\1)");
  return out;
}

}  // namespace zorv::base

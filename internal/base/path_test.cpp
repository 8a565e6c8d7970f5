#include "base/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv::base {
namespace {

TEST(PathTest, CleanPath) {
  struct PathCase {
    std::string in, out;
  } paths[] = {
      {"/music/", "/music"},
      {"/music//a/../b/./", "/music/b"},
      {"/", "/"},
      {"/a/b/..", "/a"},
      {"rel/x/..", "rel"},
      {"", "."},
  };
  for (const auto& c : paths) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorv::base

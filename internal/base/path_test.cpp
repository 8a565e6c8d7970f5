#include "base/path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.hpp"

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
      // ".." stops at the root, and a relative path keeps the ".." it can't resolve.
      {"/../a", "/a"},
      {"//a/", "/a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/../b/", "../b"},
  };
  for (const auto& c : paths) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// The cases every guard of a path leans on: the folder itself, "..", trailing and repeated "/",
// a name that merely starts like the folder's, relative against absolute, and empty texts.
TEST(PathTest, WithinAndBelow) {
  struct Case {
    std::string path, folder;
    bool within, below;
  } cases[] = {
      {"/w/abc/data.part", "/w/abc", true, true},
      {"/w/abc/sub/x.mp4", "/w/abc", true, true},
      {"/w/abc", "/w/abc", true, false},
      {"/w/abc/", "/w/abc", true, false},
      {"/w/abc/x.mp4", "/w/abc/", true, true},
      {"//w//abc///x.mp4", "/w/abc", true, true},
      {"/w/abc/sub/../x.mp4", "/w/abc", true, true},
      {"/w/abc/../def/data.part", "/w/abc", false, false},
      {"/w/abc/..", "/w/abc", false, false},
      {"/w/abc/./.", "/w/abc", true, false},
      {"/w/abcd/data.part", "/w/abc", false, false},
      {"/w/abc/..data", "/w/abc", true, true},
      {"/w/data.part", "/w/abc", false, false},
      {"/w", "/w/abc", false, false},
      {"/etc/passwd", "/w/abc", false, false},
      {"/anything/at/all", "/", true, true},
      {"/", "/", true, false},
      {"/..", "/", true, false},
      {"relative/x", "/w/abc", false, false},
      {"/w/abc/x", "w/abc", false, false},
      {"a/b", "a", true, true},
      {"x", ".", true, true},
      {"../x", ".", false, false},
      {"../x", "..", true, true},
      {"../../x", "..", false, false},
      {"", "/w", false, false},
      {"/w/x", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
    EXPECT_EQ(PathBelow(c.path, c.folder), c.below) << c.path << " below " << c.folder;
  }
}

// On disk a folder is also found through a link to it; what the text already says still holds
// for paths that don't exist.
TEST(PathTest, WithinOnDiskFollowsLinks) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorv-path-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "real/sub");
  std::filesystem::create_directory_symlink(root / "real", root / "link");
  const std::string real = (root / "real").string();
  const std::string link = (root / "link").string();
  struct Case {
    std::string path, folder;
    bool want;
  } cases[] = {
      {link + "/sub", real, true},
      {real + "/sub", link, true},
      {link, real, true},
      {real + "/not/there", real, true},
      {link + "/not/there", real, true},
      {(root / "elsewhere").string(), real, false},
      {real + "/../elsewhere", real, false},
      {real, (root / "missing").string(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathWithinOnDisk(c.path, c.folder), c.want) << c.path << " in " << c.folder;
  }
  EXPECT_FALSE(PathWithin(link + "/sub", real));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zorv::base

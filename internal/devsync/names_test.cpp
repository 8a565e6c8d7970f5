/*
 * Runs the name and path rules over tables of cases: names a Windows computer can hold, names left
 * out of syncing, relative paths taken as they are, and a folder joined with a relative path.
 * Clean applies the Ignored and Portable rules to each part of a path, so a change to either can
 * fail its test too.
 */
#include <gtest/gtest.h>

#include "devsync/devsync.hpp"

namespace zorv::devsync {
namespace {

TEST(Names, Portable) {
  struct Case {
    std::string_view name;
    bool portable;
  };
  // Only the part before the first "." is compared with the device names: "con.tar.gz" is cut to
  // "con" and refused, while "LPT10" has five characters and passes.
  const Case cases[] = {
      {"report.pdf", true},
      {"COM0", true},
      {"LPT10", true},
      {"console", true},
      {"Auxiliary.txt", true},
      {"naïve café.txt", true},
      {"\xff\xfe.txt", true},  // broken UTF-8 is no control character
      {"", false},
      {"aux.txt", false},
      {"con.tar.gz", false},
      {"Con", false},
      {"lpt9.log", false},
      {"nul", false},
      {"report.", false},
      {"trailing ", false},
      {"a<b", false},
      {"a>b", false},
      {"a:b", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"tab\tname", false},
      {"bell\x07", false},
      {"\xc3\x01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Portable(c.name), c.portable) << '"' << c.name << '"';
}

TEST(Names, Ignored) {
  struct Case {
    std::string_view name;
    bool ignored;
  };
  // "tmp" is shorter than the suffix ".tmp", so it is kept. System names must match whole, which
  // keeps "thumbs.db.txt".
  const Case cases[] = {
      {".git", true},
      {".", true},
      {"..", true},
      {"~$budget.xlsx", true},
      {"Thumbs.db", true},
      {"DESKTOP.INI", true},
      {"$Recycle.Bin", true},
      {"System Volume Information", true},
      {"video.mp4.part", true},
      {"page.crdownload", true},
      {"data.TMP", true},
      {"notes.tmp", true},
      {"notes.txt", false},
      {"tmp", false},
      {"a.tmp.txt", false},
      {"~budget.xlsx", false},
      {"thumbs.db.txt", false},
      {"partial.mp4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Ignored(c.name), c.ignored) << '"' << c.name << '"';
}

TEST(Names, Clean) {
  for (std::string_view ok : {"a/b.txt", "a", "Photos/2024/IMG 0001.jpg", "naïve/café.txt"}) {
    auto got = Clean(ok);
    // Stops the test here on a refusal, since the next line dereferences the optional.
    ASSERT_TRUE(got) << ok;
    EXPECT_EQ(*got, ok);
  }
  // "a/" fails on the empty part after its slash. The last entry gives its length because a plain
  // literal would end at the NUL and become "a", an accepted path.
  const std::string_view refused[] = {
      "",          "/a",          "a//b",    "a/",
      "./a",       "a/../b",      "a\\b",    "a/.hidden/b",
      "a/con.txt", "a/b?",        "..",      "a/.",
      "a/b.part",  "x/Thumbs.db", "report.", std::string_view("a\0b", 3),
  };
  for (std::string_view bad : refused) EXPECT_FALSE(Clean(bad)) << '"' << bad << '"';
}

TEST(Names, Join) {
  struct Case {
    std::string_view folder, rel, want;
  };
  // Join puts in its own "/" and leaves doubles to the cleaning: "/" and "a" make "//a", then
  // "/a".
  const Case cases[] = {
      {"/srv/Sync", "a/b.txt", "/srv/Sync/a/b.txt"},
      {"/srv/Sync/", "b.txt", "/srv/Sync/b.txt"},
      {"/srv//Sync/./x/..", "a/b.txt", "/srv/Sync/a/b.txt"},
      {"/", "a", "/a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Join(c.folder, c.rel), c.want) << c.folder << " + " << c.rel;
}

}  // namespace
}  // namespace zorv::devsync

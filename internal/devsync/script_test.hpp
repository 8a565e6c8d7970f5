// The sync script the two-computer tests run, in process and over real links: the files a linked
// folder starts with, the changes made on both sides, and what both folders hold once synced.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "testutil/testutil.hpp"

namespace zorv::devsync::testing {

inline void Put(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testutil::WriteFile(path, data);
}

// The folder's files (no parts folder) and their contents.
inline std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string rel = std::filesystem::relative(e.path(), folder).string();
    if (rel.starts_with(".zorv-sync")) continue;
    if (e.is_regular_file()) out[rel] = testutil::ReadFile(e.path().string());
  }
  return out;
}

// A file of several body chunks, moved by the script.
inline std::string MovedData() { return std::string(40000, 'm'); }

// The files of A's folder before the first sync.
inline void ScriptStart(const std::string& mine) {
  Put(mine + "/keep.txt", "keep");
  Put(mine + "/edit.txt", "first");
  Put(mine + "/gone.txt", "gone");
  Put(mine + "/big/moved.bin", MovedData());
  Put(mine + "/both.txt", "base");
}

// The changes after it, on A's folder (mine) and B's (theirs): a new file, an edit, a deletion, a
// move, and an edit on each side of the same file.
inline void ScriptChanges(const std::string& mine, const std::string& theirs) {
  Put(mine + "/new.txt", "new");
  Put(mine + "/edit.txt", "second");
  std::filesystem::remove(mine + "/gone.txt");
  std::filesystem::create_directories(mine + "/elsewhere");
  std::filesystem::rename(mine + "/big/moved.bin", mine + "/elsewhere/moved.bin");
  Put(mine + "/both.txt", "from A, longer");
  Put(theirs + "/both.txt", "from B");
}

// What B's folder holds once the changes synced; one edit of both.txt wins on both sides and the
// other is kept aside on B, named by its computer and the date.
inline void ScriptCheck(std::map<std::string, std::string> here,
                        std::map<std::string, std::string> there) {
  EXPECT_EQ(there["new.txt"], "new");
  EXPECT_EQ(there["edit.txt"], "second");
  EXPECT_FALSE(there.count("gone.txt"));
  EXPECT_EQ(there["elsewhere/moved.bin"], MovedData());
  EXPECT_FALSE(there.count("big/moved.bin"));
  EXPECT_EQ(here["both.txt"], there["both.txt"]);
  int asides = 0;
  for (auto& [path, data] : there)
    if (path.starts_with("both (")) {
      asides++;
      EXPECT_NE(path.find("'s, "), std::string::npos) << path;
    }
  EXPECT_EQ(asides, 1);
}

}  // namespace zorv::devsync::testing

/*
 * Trashes real files and folders below the private home, then checks three things: the source is
 * gone, its content is under Trash/files, and its record under Trash/info names the old path. The
 * tests share one Trash folder, so they use different item names.
 */
#include "platform/trash.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "platform/test_support.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using testing::Home;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string TrashDir() { return Home() + "/data/Trash"; }

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Decodes "%20" to a space (hex 20 is 32). A "%" with fewer than two characters after it is
    // copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "YYYY-MM-DDThh:mm:ss"
bool IsDeletionDate(const std::string& s) {
  // A "d" stands for a digit and other characters for themselves, so "2024-06-01T12:00:00" fits.
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// Checks the .trashinfo record of a trashed item and returns the path it records.
std::string InfoPath(const std::string& name) {
  std::string info = ReadFile(TrashDir() + "/info/" + name + ".trashinfo");
  std::istringstream lines(info);
  std::string header, path, date;
  std::getline(lines, header);
  std::getline(lines, path);
  std::getline(lines, date);
  std::string extra;
  bool more = static_cast<bool>(std::getline(lines, extra));
  // An empty record already fails at the header, so info.back() is not reached for it. A fourth
  // line fails too.
  if (header != "[Trash Info]" || !path.starts_with("Path=") ||
      !date.starts_with("DeletionDate=") || !IsDeletionDate(date.substr(13)) || more ||
      info.back() != '\n') {
    ADD_FAILURE() << "trashinfo: " << info;
    return "";
  }
  return Unescape(path.substr(5));
}

TEST(Trash, MovesAFileIntoTheTrash) {
  TempDir dir;
  std::string file = dir / "clip 1 (final).mp4";
  WriteFile(file, "the bytes");
  ASSERT_FALSE(Trash(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ReadFile(TrashDir() + "/files/clip 1 (final).mp4"), "the bytes");
  EXPECT_EQ(InfoPath("clip 1 (final).mp4"), file);
}

TEST(Trash, MovesAFolderWithItsFiles) {
  TempDir dir;
  WriteFile(dir / "album/01.mp3", "one");
  WriteFile(dir / "album/cover.jpg", "jpg");
  // The trailing slash must not show up in the item's name or its recorded path.
  ASSERT_FALSE(Trash(dir / "album/"));
  EXPECT_FALSE(fs::exists(dir / "album"));
  EXPECT_EQ(ReadFile(TrashDir() + "/files/album/01.mp3"), "one");
  EXPECT_EQ(InfoPath("album"), dir / "album");
}

TEST(Trash, FailsForAMissingPathBeforeTouchingTheTrash) {
  TempDir dir;
  // Clears what earlier tests left, so that a Trash folder found afterwards could only come from
  // this call.
  fs::remove_all(TrashDir());
  base::Error err = Trash(dir / "missing.mp4");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "lstat " + (dir / "missing.mp4") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(TrashDir()));
}

}  // namespace
}  // namespace zorv::platform

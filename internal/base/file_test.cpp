/*
 * Runs the file layer against real files, each test in a folder of its own, and checks contents,
 * modes and error numbers. An Error is true when it is a failure while a Result is true when it
 * has a value, so ASSERT_FALSE around a write and ASSERT_TRUE around a read both expect success.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/oserror.hpp"

namespace zorv::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // folders.
    dir_ = (fs::temp_directory_path() /
            ("zorv-file-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // Clears leftovers but makes no folder, so a test starts without dir_ and makes it through
    // MakeDirs or AtomicWrite.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, AtomicWriteMakesFoldersReplacesAndLeavesNothingBehind) {
  const std::string path = dir_ + "/a/b/state.json";
  ASSERT_FALSE(AtomicWrite(path, "first"));
  // Larger than ReadFile's 65536-byte buffer, so reading it back takes at least four reads (3 x
  // 65536 = 196608, with 3392 left).
  ASSERT_FALSE(AtomicWrite(path, std::string(200000, 'x')));
  auto data = ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::string(200000, 'x'));
  EXPECT_EQ(Stat(path)->st_mode & 0777, 0600u);
  EXPECT_EQ(Stat(dir_ + "/a")->st_mode & 0777, 0700u);
  int entries = 0;
  // Each existing entry adds 1, so a total of 1 means that only state.json is there.
  for (const auto& e : fs::directory_iterator(dir_ + "/a/b")) entries += e.exists();
  EXPECT_EQ(entries, 1);

  // A failed rename leaves the old file and no temporary file.
  Error err = AtomicWrite(
      path, "lost", AtomicOptions{.rename = [](const std::string& from, const std::string& to) {
        return LinkError("rename", from, to, EACCES);
      }});
  // The replacement rename's own error comes back with its number intact.
  EXPECT_EQ(ErrnoOf(err), EACCES);
  EXPECT_EQ(ReadFile(path)->size(), 200000u);
  entries = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/a/b")) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

// Without making folders a vanished folder stays gone; an exact mode ignores the umask.
TEST_F(FileTest, AtomicWriteCanKeepToTheFolderAndTheExactMode) {
  Error err = AtomicWrite(dir_ + "/gone/known.json", "x", AtomicOptions{.make_folders = false});
  EXPECT_EQ(ErrnoOf(err), ENOENT) << err.Message();
  EXPECT_FALSE(fs::exists(dir_ + "/gone"));

  ASSERT_FALSE(MakeDirs(dir_, 0700));
  // Under this umask 0644 loses its group and other bits and becomes 0600. The mask belongs to the
  // whole process, so it is put back before the assertions, which may leave the test early.
  const mode_t old_mask = ::umask(077);
  Error shared =
      AtomicWrite(dir_ + "/shared", "x", AtomicOptions{.mode = 0644, .exact_mode = true});
  Error masked = AtomicWrite(dir_ + "/masked", "x", 0644);
  ::umask(old_mask);
  ASSERT_FALSE(shared);
  ASSERT_FALSE(masked);
  EXPECT_EQ(Stat(dir_ + "/shared")->st_mode & 0777, 0644u);
  EXPECT_EQ(Stat(dir_ + "/masked")->st_mode & 0777, 0600u);
}

TEST_F(FileTest, ReadPrefixStopsAtTheEnd) {
  ASSERT_FALSE(AtomicWrite(dir_ + "/f", "hello"));
  EXPECT_EQ(*ReadPrefix(dir_ + "/f", 3), "hel");
  EXPECT_EQ(*ReadPrefix(dir_ + "/f", 100), "hello");
  EXPECT_EQ(ErrnoOf(ReadPrefix(dir_ + "/none", 3).error()), ENOENT);
}

TEST_F(FileTest, ErrorsNameTheCallAndCarryTheErrorNumber) {
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  // The text names open, the call that failed, not ReadFile.
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  auto maybe = ReadFileIfExists(dir_ + "/none");
  // The Result succeeded, and the optional inside it is what is empty.
  ASSERT_TRUE(maybe);
  EXPECT_FALSE(*maybe);
  EXPECT_FALSE(RemoveIfExists(dir_ + "/none"));
  EXPECT_EQ(ErrnoOf(Remove(dir_ + "/none")), ENOENT);

  ASSERT_FALSE(MakeDirs(dir_, 0755));
  ASSERT_FALSE(AtomicWrite(dir_ + "/file", "x", 0644));
  // The recursion meets the plain file as the parent and stops with ENOTDIR before trying to make
  // sub.
  Error err = MakeDirs(dir_ + "/file/sub", 0700);
  EXPECT_EQ(ErrnoOf(err), ENOTDIR) << err.Message();
}

TEST_F(FileTest, RenameNoReplaceAndCopyNewNeverOverwrite) {
  ASSERT_FALSE(AtomicWrite(dir_ + "/a", "A", 0644));
  ASSERT_FALSE(AtomicWrite(dir_ + "/b", "B", 0644));
  Error err = RenameNoReplace(dir_ + "/a", dir_ + "/b");
  EXPECT_EQ(ErrnoOf(err), EEXIST);
  EXPECT_EQ(err.Message(), "rename " + dir_ + "/a " + dir_ + "/b: file exists");
  EXPECT_EQ(*ReadFile(dir_ + "/b"), "B");
  EXPECT_EQ(ErrnoOf(CopyNew(dir_ + "/a", dir_ + "/b")), EEXIST);
  // Shows that the refused copy didn't unlink the file already there.
  EXPECT_EQ(*ReadFile(dir_ + "/b"), "B");

  ASSERT_FALSE(CopyNew(dir_ + "/a", dir_ + "/c"));
  EXPECT_EQ(*ReadFile(dir_ + "/c"), "A");
  ASSERT_FALSE(RenameNoReplace(dir_ + "/a", dir_ + "/d"));
  EXPECT_FALSE(ReadFileIfExists(dir_ + "/a").value());
  EXPECT_EQ(*ReadFile(dir_ + "/d"), "A");

  // A hard link shares its inode with /d, while /c has the same content in a file of its own;
  // SameFile must tell these apart.
  ASSERT_FALSE(Link(dir_ + "/d", dir_ + "/e"));
  EXPECT_TRUE(SameFile(dir_ + "/d", dir_ + "/e"));
  EXPECT_FALSE(SameFile(dir_ + "/d", dir_ + "/c"));
}

TEST_F(FileTest, ListDirAndRemoveAll) {
  ASSERT_FALSE(MakeDirs(dir_ + "/a/b", 0755));
  ASSERT_FALSE(WriteFile(dir_ + "/a/f", "f"));
  ASSERT_FALSE(WriteFile(dir_ + "/outside", "kept"));
  ASSERT_FALSE(Symlink(dir_ + "/outside", dir_ + "/a/b/link"));
  auto names = ListDir(dir_ + "/a");
  ASSERT_TRUE(names);
  // The listing order is up to the file system, so it is sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "f"}));
  EXPECT_EQ(ErrnoOf(ListDir(dir_ + "/missing").error()), ENOENT);

  // A link inside is removed, not what it leads to; nothing there is no error.
  ASSERT_FALSE(RemoveAll(dir_ + "/a"));
  EXPECT_FALSE(fs::exists(dir_ + "/a"));
  EXPECT_TRUE(fs::exists(dir_ + "/outside"));
  EXPECT_FALSE(RemoveAll(dir_ + "/a"));
}

TEST_F(FileTest, ScopedFdOwnsItsDescriptor) {
  ASSERT_FALSE(AtomicWrite(dir_ + "/f", "hello", 0600));
  int raw = -1;
  {
    auto fd = OpenFile(dir_ + "/f", O_RDONLY);
    ASSERT_TRUE(fd);
    ScopedFd moved = std::move(*fd);
    // Moving took the descriptor and left -1 behind, so only moved closes it.
    EXPECT_FALSE(fd->valid());
    raw = moved.get();
    EXPECT_GE(::fcntl(raw, F_GETFD), 0);
    EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);
  }
  // moved went out of scope above, so the raw number must no longer name an open file.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace zorv::base

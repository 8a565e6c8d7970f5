/*
 * Checks watch links on real files, with a work folder for the part file and a second folder for
 * the final path. Where the second folder lies picks the kind of link: the same base as the work
 * folder gives a hard link, /dev/shm a symbolic one. The cases follow a link from Make through
 * growth to Finish, then check that files which are not watch links survive Finish and RemoveInto.
 */
#include "watchlink/watchlink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/oserror.hpp"

namespace zorv::watchlink {
namespace {

namespace fs = std::filesystem;

// A fresh folder under base, removed at the end.
class Dir {
 public:
  explicit Dir(const std::string& base) {
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change.
    std::string tmpl = base + "/watchlink-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    // Deleting entries needs write permission on the folder. The error_code overloads keep the
    // destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Either mode writes into the existing file and keeps its inode, so a link to it stays valid.
void Write(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// symlink_status looks at the link itself, so this is also true for a link whose target is gone.
bool IsSymlink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

std::string DiskBase() { return ::testing::TempDir(); }

TEST(Watchlink, HardLinkShowsTheGrowingPartFile) {
  Dir work(DiskBase()), dest(DiskBase());
  const std::string part = work / "data.part", final_path = dest / "film.mp4";
  Write(part, "abc");
  ASSERT_TRUE(Make(final_path, part));
  EXPECT_FALSE(IsSymlink(final_path));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(part.c_str(), &a), 0);
  ASSERT_EQ(::stat(final_path.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Written under the part name and read back under the final one.
  Write(part, "def", true);
  EXPECT_EQ(Read(final_path), "abcdef");
  EXPECT_TRUE(IsHard(final_path, part));

  // A second Make changes nothing.
  EXPECT_TRUE(Make(final_path, part));
  EXPECT_TRUE(IsHard(final_path, part));

  // Finishing leaves the final path holding the whole file.
  ASSERT_FALSE(Finish(final_path, part, true));
  EXPECT_EQ(Read(final_path), "abcdef");
  EXPECT_FALSE(IsSymlink(final_path));
}

TEST(Watchlink, AcrossFileSystemsASymbolicLinkThenTheFileMovedIntoPlace) {
  // /dev/shm is normally a separate in-memory file system, and a hard link can't cross file
  // systems, so Make has to fall back.
  Dir work(DiskBase()), dest("/dev/shm");
  const std::string part = work / "data.part", final_path = dest / "song.m4a";
  Write(part, "first");
  ASSERT_TRUE(Make(final_path, part));
  EXPECT_TRUE(IsSymlink(final_path));
  EXPECT_TRUE(Shows(final_path, part));
  EXPECT_FALSE(IsHard(final_path, part));
  Write(part, " second", true);
  EXPECT_EQ(Read(final_path), "first second");

  ASSERT_FALSE(Finish(final_path, part, true));
  // The link has given way to a real file, and the part file is gone after the copy.
  EXPECT_FALSE(IsSymlink(final_path));
  EXPECT_EQ(Read(final_path), "first second");
  EXPECT_FALSE(fs::exists(part));
}

TEST(Watchlink, MakeLeavesAnotherFileAloneAndReplacesAnOldLink) {
  Dir work(DiskBase()), dest(DiskBase());
  const std::string part = work / "data.part", final_path = dest / "a.bin";
  Write(part, "new");
  Write(final_path, "somebody else's");
  EXPECT_FALSE(Make(final_path, part));
  EXPECT_EQ(Read(final_path), "somebody else's");

  const std::string stale = dest / "b.bin";
  // The target doesn't exist, so the link can't count as showing the part file, but it still
  // occupies the name.
  fs::create_symlink(work / "gone.part", stale);
  ASSERT_TRUE(Make(stale, part));
  EXPECT_EQ(Read(stale), "new");
}

TEST(Watchlink, FinishWithoutLinkMovesThePart) {
  Dir work(DiskBase()), dest("/dev/shm");
  const std::string part = work / "data.part", final_path = dest / "x.bin";
  Write(part, "payload");
  ASSERT_FALSE(Finish(final_path, part, false));
  EXPECT_EQ(Read(final_path), "payload");
  EXPECT_FALSE(fs::exists(part));
  struct stat st {};
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  // The mask keeps the permission bits only; the copied file must have mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Watchlink, FinishFailsWhenTheCopyCannotBeMade) {
  Dir work(DiskBase()), dest("/dev/shm");
  const std::string part = work / "data.part", final_path = dest / "x.bin";
  Write(part, "payload");
  Write(final_path, "already there");
  // Not linked: an existing file is not deleted, and the copy refuses to overwrite it.
  base::Error err = Finish(final_path, part, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(Read(final_path), "already there");
  // The source must outlive a failed copy, or the download would be lost.
  EXPECT_EQ(Read(part), "payload");
}

TEST(Watchlink, FinishNeverReplacesAFileItDidNotPut) {
  // With linked true the result must be the same: the file at the final path is no symbolic link,
  // so Finish may not delete it.
  for (bool linked : {false, true}) {
    Dir work(DiskBase()), dest(DiskBase());
    const std::string part = work / "data.part", final_path = dest / "x.bin";
    Write(part, "payload");
    Write(final_path, "the user's own");  // put there while the download ran
    base::Error err = Finish(final_path, part, linked);
    ASSERT_TRUE(err) << linked;
    EXPECT_EQ(base::ErrnoOf(err), EEXIST) << linked;
    EXPECT_EQ(Read(final_path), "the user's own") << linked;
    EXPECT_EQ(Read(part), "payload") << linked;
  }
}

TEST(Watchlink, RemoveIntoRemovesOnlyLinksIntoTheWorkFolder) {
  Dir work(DiskBase()), dest(DiskBase()), shm("/dev/shm");
  const std::string part = work / "data.part";
  Write(part, "part");

  const std::string hard = dest / "hard.mp4";
  ASSERT_TRUE(Make(hard, part));
  EXPECT_FALSE(RemoveInto(hard, work.path()));
  // Looking without following links makes sure the name itself is gone, not just its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(hard)));
  EXPECT_TRUE(fs::exists(part));

  const std::string soft = shm / "soft.mp4";
  ASSERT_TRUE(Make(soft, part));
  ASSERT_TRUE(IsSymlink(soft));
  EXPECT_FALSE(RemoveInto(soft, work.path()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(soft)));
  EXPECT_TRUE(fs::exists(part));

  const std::string users = dest / "users.mp4";
  Write(users, "the user's own");
  // RemoveInto reports no error when it leaves a file alone, so the next line has to check that
  // the file is still there.
  EXPECT_FALSE(RemoveInto(users, work.path()));
  EXPECT_EQ(Read(users), "the user's own");

  const std::string elsewhere = dest / "elsewhere.mp4";
  // A symbolic link whose target lies outside the work folder must stay.
  fs::create_symlink(users, elsewhere);
  EXPECT_FALSE(RemoveInto(elsewhere, work.path()));
  EXPECT_TRUE(IsSymlink(elsewhere));

  // A missing path is a success with nothing to do.
  EXPECT_FALSE(RemoveInto(dest / "nothing.mp4", work.path()));
}

}  // namespace
}  // namespace zorv::watchlink

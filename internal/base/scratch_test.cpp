/*
 * Checks scratch files against a real temporary folder: which names the pattern accepts, and which
 * files a sweep removes or leaves. Every sweep is judged by both the paths it returns and what
 * remains on disk. Held files come from ScratchFile::Make, in this process or in a forked child,
 * while leftovers are plain files written without a lock or files whose holder let go or was
 * killed.
 */
#include "base/scratch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zorv::base {
namespace {

namespace fs = std::filesystem;

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir("/tmp/zorv-scratch-");
    ASSERT_TRUE(made.has_value());
    dir_ = *made;
  }
  // A test's scratch folder: a leftover fails nothing.
  void TearDown() override { (void)RemoveAll(dir_); }
  // The stream closes at the end of its statement and takes no lock, so a matching file looks like
  // a dead run's.
  std::string Put(const std::string& name, const std::string& data = "mine") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << data;
    return path;
  }

  const ScratchName pattern_{.prefix = "Song.repairing.", .suffix = ".m4a"};
  std::string dir_;
};

TEST(ScratchName, MatchesOnlyTheFullPatternWithLowerCaseHex) {
  const ScratchName song{.prefix = "Song.repairing.", .suffix = ".m4a"};
  // A full name here has 15 + 12 + 4 = 31 characters; the upper-case one has them too and fails
  // only at the digit check.
  const std::pair<std::string, bool> cases[] = {
      {"Song.repairing.0a1b2c3d4e5f.m4a", true},
      {"Song.repairing.m4a", false},                // the fixed name a user may have
      {"Song.repairing.0A1B2C3D4E5F.m4a", false},   // not ours: upper case
      {"Song.repairing.0a1b2c3d4e5.m4a", false},    // a digit short
      {"Song.repairing.0a1b2c3d4e5fa.m4a", false},  // a digit over
      {"Song.repairing.0a1b2c3d4e5g.m4a", false},
      {"Song.repairing.0a1b2c3d4e5f.mp3", false},
      {"Other.repairing.0a1b2c3d4e5f.m4a", false},
      {"xSong.repairing.0a1b2c3d4e5f.m4a", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(song.Matches(name), want) << name;
  // An empty suffix matches any ending, so the length alone turns away ".png": 27 characters
  // against 11 + 12 = 23.
  const ScratchName cover{.prefix = "zorv-cover-", .suffix = ""};
  EXPECT_TRUE(cover.Matches("zorv-cover-00ff00ff00ff"));
  EXPECT_FALSE(cover.Matches("zorv-cover-00ff00ff00ff.png"));
}

TEST_F(ScratchTest, MakesFreshNamesAndSweepsOnlyUnheldLeftovers) {
  auto first = ScratchFile::Make(dir_, pattern_, 0600);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = ScratchFile::Make(dir_, pattern_, 0640);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->path(), second->path());
  EXPECT_TRUE(pattern_.Matches(fs::path(first->path()).filename().string())) << first->path();
  EXPECT_EQ(Stat(first->path())->st_mode & 0777, 0600u);
  EXPECT_EQ(Stat(first->path())->st_size, 0);

  // A leftover of a dead run, and names that only look like one.
  std::string dead = Put("Song.repairing.00112233aabb.m4a", "half a song");
  std::string users = Put("Song.repairing.m4a");
  std::string other = Put("Other.repairing.00112233aabb.m4a");
  fs::create_directory(dir_ + "/Song.repairing.001122334455.m4a");
  fs::create_symlink(users, dir_ + "/Song.repairing.ffffffffffff.m4a");

  // A flock belongs to the open file, not the process, so the sweep's own open is refused the lock
  // even here, where the maker is the same process.
  auto removed = SweepScratch(dir_, pattern_);
  EXPECT_EQ(removed, std::vector<std::string>{dead});
  EXPECT_FALSE(fs::exists(dead));
  for (const std::string& path : {first->path(), second->path(), users, other}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(fs::is_directory(dir_ + "/Song.repairing.001122334455.m4a"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/Song.repairing.ffffffffffff.m4a"));

  // Let go, its file is a leftover like any other.
  std::string let_go = first->path();
  *first = ScratchFile();
  // Assigning an empty ScratchFile closed the old descriptor, which freed the lock.
  EXPECT_EQ(SweepScratch(dir_, pattern_), std::vector<std::string>{let_go});
  EXPECT_TRUE(fs::exists(second->path()));
  EXPECT_TRUE(SweepScratch(dir_ + "/gone", pattern_).empty());
}

// A run in another program holds its file while it lives; killed, it leaves a leftover.
TEST_F(ScratchTest, AKilledMakersFileIsSweptAndALiveOnesIsNot) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Made after the fork, so the parent shares no descriptor that would keep the lock past the
    // child's death.
    auto made = ScratchFile::Make(dir_, pattern_, 0600);
    std::string path = made ? made->path() : "";
    // If Make failed, the newline goes alone and the parent reads an empty path.
    path.push_back('\n');
    if (::write(pipe_fds[1], path.data(), path.size()) < 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  std::string path;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') path.push_back(c);
  ::close(pipe_fds[0]);
  ASSERT_FALSE(path.empty());

  // The child sent the path after Make returned, so the lock is already held.
  EXPECT_TRUE(SweepScratch(dir_, pattern_).empty());
  EXPECT_TRUE(fs::exists(path));
  ::kill(child, SIGKILL);
  // The kill only sends the signal; once the child is reaped, its descriptors are closed and the
  // lock is gone.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(SweepScratch(dir_, pattern_), std::vector<std::string>{path});
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace zorv::base

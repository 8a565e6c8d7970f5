/*
 * Checks the retrying, the naming of holders and the file operations, partly with faked failures
 * and partly on real files. A test that fakes something takes a seam, replaces the functions it
 * needs and installs it with a SeamGuard before calling the function under test; with FakeSeam,
 * the FakeClock records each wait and moves on by it. The seam is shared by the process, so such
 * tests must not run at the same time in one process. The holder search is tried on a real child
 * process.
 */
#include "platform/rename.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/process.hpp"
#include "testutil/testutil.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

using ScratchDir = testutil::TempDir;

// A clock that moves only when the code under test sleeps, so five seconds of waiting take none.
struct FakeClock {
  base::MonoClock::time_point now{};
  std::vector<base::Duration> waits;
  base::Duration Elapsed() const { return now - base::MonoClock::time_point{}; }
};

// Installs a seam for one test and puts the previous one back afterwards.
class SeamGuard {
 public:
  // SetSeamForTesting returns the seam it replaces, which is kept here for the destructor. Declare
  // the guard after the clock and the locals that the lambdas capture, so that the old seam is
  // back before they are gone.
  explicit SeamGuard(detail::Seam seam) : previous_(detail::SetSeamForTesting(std::move(seam))) {}
  ~SeamGuard() { detail::SetSeamForTesting(std::move(previous_)); }

 private:
  detail::Seam previous_;
};

// Only the clock and the sleep are faked: rename, remove and the holder search stay real until a
// test replaces them, and the limit stays 5 s. The seam keeps the pointer, so clock must outlive
// it.
detail::Seam FakeSeam(FakeClock* clock) {
  detail::Seam seam = detail::SystemSeam();
  seam.now = [clock] { return clock->now; };
  seam.sleep = [clock](base::Duration d) {
    clock->waits.push_back(d);
    clock->now += d;
  };
  return seam;
}

// Has the signature of Seam::rename, so a test can assign it as a rename that stays busy.
base::Error Busy(const std::string& from, const std::string& to) {
  return base::LinkError("rename", from, to, EBUSY);
}

TEST(InUseError, NamesTheHolders) {
  struct Case {
    std::vector<std::string> by;
    const char* want;
  };
  const Case cases[] = {
      {{}, "another program has it open: close it there, then try again"},
      {{"vlc"}, "vlc has it open: close it there, then try again"},
      {{"vlc", "mpv"}, "vlc and mpv have it open: close it there, then try again"},
      {{"vlc", "mpv", "Totem Player"},
       "vlc, mpv and Totem Player have it open: close it there, then try again"},
  };
  for (const Case& c : cases) EXPECT_EQ((InUseError{c.by, base::New("x")}.Error()), c.want);
}

TEST(Rename, RetriesWithDoublingWaitsForFiveSeconds) {
  FakeClock clock;
  detail::Seam seam = FakeSeam(&clock);
  int tries = 0;
  seam.rename = [&](const std::string& from, const std::string& to) {
    tries++;
    return Busy(from, to);
  };
  std::vector<std::string> asked;
  seam.holders = [&](const std::vector<std::string>& paths) {
    asked = paths;
    return std::vector<std::string>{"vlc", "mpv"};
  };
  SeamGuard guard(seam);
  base::Error err = Rename("/music/a.mp3", "/music/b.mp3");
  ASSERT_TRUE(err);
  std::vector<base::Duration> want = {milliseconds(10), milliseconds(20),  milliseconds(40),
                                      milliseconds(80), milliseconds(160), milliseconds(320)};
  // After 320 ms the doubled wait would be 640 ms, which the cap cuts to 500. The fourteen waits
  // lie between fifteen tries, as one try comes before the first wait and one after the last.
  for (int i = 0; i < 8; i++) want.push_back(milliseconds(500));
  EXPECT_EQ(clock.waits, want);
  EXPECT_EQ(tries, 15);
  EXPECT_LE(clock.Elapsed(), std::chrono::seconds(5));
  // Both paths are searched, since the busy file may be the one moved or the one replaced.
  EXPECT_EQ(asked, (std::vector<std::string>{"/music/a.mp3", "/music/b.mp3"}));
  EXPECT_EQ(err.Message(), "vlc and mpv have it open: close it there, then try again");
  const InUseError* in_use = base::As<InUseError>(err);
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->By, (std::vector<std::string>{"vlc", "mpv"}));
  EXPECT_EQ(in_use->Unwrap().Message(),
            "rename /music/a.mp3 /music/b.mp3: device or resource busy");
  EXPECT_EQ(base::ErrnoOf(err), EBUSY);  // the cause stays testable through the wrapping
}

TEST(Rename, HeldForSixSecondsFailsNamingTheHolder) {
  FakeClock clock;
  detail::Seam seam = FakeSeam(&clock);
  seam.rename = [&](const std::string& from, const std::string& to) {
    // The last try comes at 4.63 s on the fake clock, before the release at 6 s, so the successful
    // branch is not reached.
    return clock.Elapsed() < std::chrono::seconds(6) ? Busy(from, to) : base::Error();
  };
  seam.holders = [](const std::vector<std::string>&) {
    return std::vector<std::string>{"Movie Player"};
  };
  SeamGuard guard(seam);
  base::Error err = Rename("/v/a", "/v/b");
  EXPECT_EQ(err.Message(), "Movie Player has it open: close it there, then try again");
}

TEST(Rename, InUseWithNobodyNamed) {
  FakeClock clock;
  detail::Seam seam = FakeSeam(&clock);
  seam.rename = Busy;
  seam.holders = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
  SeamGuard guard(seam);
  base::Error err = Rename("/v/a", "/v/b");
  EXPECT_EQ(err.Message(), "another program has it open: close it there, then try again");
  // An empty list of names still gives an InUseError: the busy code decides the kind of error, not
  // whether a holder was found.
  ASSERT_NE(base::As<InUseError>(err), nullptr);
}

TEST(Rename, AccessDeniedWithNobodyNamedIsThePlainError) {
  FakeClock clock;
  detail::Seam seam = FakeSeam(&clock);
  int tries = 0;
  seam.rename = [&](const std::string& from, const std::string& to) {
    tries++;
    return base::LinkError("rename", from, to, EACCES);
  };
  seam.holders = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
  SeamGuard guard(seam);
  base::Error err = Rename("/ro/a", "/ro/b");
  EXPECT_EQ(err.Message(), "rename /ro/a /ro/b: permission denied");
  // EACCES is retried because held accepts it, but inUse does not, so the error comes back
  // unwrapped.
  EXPECT_EQ(base::As<InUseError>(err), nullptr);
  EXPECT_EQ(tries, 15);  // still waited the five seconds out
}

TEST(Rename, AccessDeniedNeverBlamesAProgramThatHasTheFileOpen) {
  FakeClock clock;
  detail::Seam seam = FakeSeam(&clock);
  bool asked = false;
  for (int code : {EACCES, EPERM}) {
    seam.rename = [code](const std::string& from, const std::string& to) {
      return base::LinkError("rename", from, to, code);
    };
    seam.holders = [&](const std::vector<std::string>&) {
      asked = true;
      return std::vector<std::string>{"editor"};
    };
    // The guard gets a copy, so seam can be given another rename in the next pass, after the
    // destructor has put the previous seam back.
    SeamGuard guard(seam);
    base::Error err = Rename("/a", "/b");
    EXPECT_EQ(base::ErrnoOf(err), code);
    EXPECT_EQ(base::As<InUseError>(err), nullptr) << err.Message();
  }
  EXPECT_FALSE(asked);
}

TEST(Rename, OtherFailuresReturnAtOnce) {
  FakeClock clock;
  detail::Seam seam = FakeSeam(&clock);
  bool asked = false;
  seam.holders = [&](const std::vector<std::string>&) {
    asked = true;
    return std::vector<std::string>{"x"};
  };
  SeamGuard guard(seam);
  ScratchDir dir;
  base::Error err = Rename(dir / "missing", dir / "b");
  EXPECT_EQ(err.Message(),
            base::Sprintf("rename %s %s: no such file or directory", dir / "missing", dir / "b"));
  WriteAll(dir / "a", "a");
  EXPECT_EQ(base::ErrnoOf(Rename(dir / "a", dir / "no/such/folder/b")), ENOENT);
  // ENOENT is not a code that held accepts, so no wait was recorded and no holder was looked for.
  EXPECT_TRUE(clock.waits.empty());
  EXPECT_FALSE(asked);
}

TEST(Rename, HeldForThreeHundredMillisecondsSucceeds) {
  // Real time: the file is released 300 ms after the first try.
  ScratchDir dir;
  WriteAll(dir / "a", "new");
  WriteAll(dir / "b", "old");
  detail::Seam seam = detail::SystemSeam();
  const auto released = base::MonoClock::now() + milliseconds(300);
  int tries = 0;
  // real keeps the system's rename, copied before the assignment replaces it. Tries at about 0,
  // 10, 30, 70, 150 and 310 ms would succeed at the sixth, but real sleeps can run longer, so the
  // test asks only for more than one.
  seam.rename = [&, real = seam.rename](const std::string& from, const std::string& to) {
    tries++;
    if (base::MonoClock::now() < released) return Busy(from, to);
    return real(from, to);
  };
  SeamGuard guard(seam);
  EXPECT_FALSE(Rename(dir / "a", dir / "b"));
  EXPECT_GT(tries, 1);
  EXPECT_EQ(testutil::ReadFile(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Rename, ReplacesAnExistingFileAndMovesFolders) {
  ScratchDir dir;
  WriteAll(dir / "a", "new");
  WriteAll(dir / "b", "old");
  ASSERT_FALSE(Rename(dir / "a", dir / "b"));
  EXPECT_EQ(testutil::ReadFile(dir / "b"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
  fs::create_directory(dir / "d");
  WriteAll(dir / "d/f", "f");
  ASSERT_FALSE(Rename(dir / "d", dir / "e"));
  EXPECT_EQ(testutil::ReadFile(dir / "e/f"), "f");
}

TEST(Rename, NoReplaceLeavesAnExistingTargetAlone) {
  ScratchDir dir;
  WriteAll(dir / "a", "new");
  WriteAll(dir / "b", "old");
  base::Error err = RenameNoReplace(dir / "a", dir / "b");
  EXPECT_EQ(base::ErrnoOf(err), EEXIST);
  EXPECT_EQ(testutil::ReadFile(dir / "b"), "old");
  EXPECT_EQ(testutil::ReadFile(dir / "a"), "new");
  ASSERT_FALSE(RenameNoReplace(dir / "a", dir / "c"));
  EXPECT_EQ(testutil::ReadFile(dir / "c"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Rename, AcrossFileSystemsFailsAtOnce) {
  ScratchDir here;
  struct stat a {
  }, b{};
  // The order matters: b is filled before the two devices are compared. When /dev/shm is absent,
  // not writable or on the same file system, the case can't be set up and the test is skipped.
  if (::stat(here.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  WriteAll(here / "a", "a");
  std::string there = "/dev/shm/zorv-rename-" + std::to_string(::getpid());
  auto start = base::MonoClock::now();
  base::Error err = Rename(here / "a", there);
  // EXDEV is not retried; a retried failure would take more than four seconds on the real clock
  // used here.
  EXPECT_LT(base::MonoClock::now() - start, milliseconds(1000));
  EXPECT_EQ(base::ErrnoOf(err), EXDEV);
  EXPECT_TRUE(fs::exists(here / "a"));
  ::unlink(there.c_str());
}

TEST(Replace, PutsTheTemporaryInTheTargetsPlace) {
  ScratchDir dir;
  WriteAll(dir / "song.mp3", "old");
  WriteAll(dir / "song.tagging.mp3", "new");
  ASSERT_FALSE(Replace(dir / "song.tagging.mp3", dir / "song.mp3"));
  EXPECT_EQ(testutil::ReadFile(dir / "song.mp3"), "new");
  EXPECT_FALSE(fs::exists(dir / "song.tagging.mp3"));
}

TEST(Replace, FailedRenameLeavesNoTemporaryAndReportsTheRename) {
  ScratchDir dir;
  WriteAll(dir / "target", "old");
  WriteAll(dir / "temp", "new");
  FakeClock clock;
  detail::Seam seam = FakeSeam(&clock);
  seam.rename = Busy;
  seam.holders = [](const std::vector<std::string>&) { return std::vector<std::string>{"vlc"}; };
  int removals = 0;
  // The real remove runs on the third try, after waits of 10 and 20 ms on the fake clock, so the
  // file is really gone at the end.
  seam.remove = [&, real = seam.remove](const std::string& path) {
    // The temporary file is itself held for a moment: the removal waits it out.
    if (++removals < 3) return base::PathError("remove", path, EBUSY);
    return real(path);
  };
  SeamGuard guard(seam);
  base::Error err = Replace(dir / "temp", dir / "target");
  EXPECT_EQ(err.Message(), "vlc has it open: close it there, then try again");
  EXPECT_EQ(removals, 3);
  EXPECT_FALSE(fs::exists(dir / "temp"));
  EXPECT_EQ(testutil::ReadFile(dir / "target"), "old");
}

TEST(Replace, ReportsTheRenameNotTheRemoval) {
  FakeClock clock;
  detail::Seam seam = FakeSeam(&clock);
  // Neither EXDEV nor EROFS is retried, so each fake runs once, and neither path has to exist.
  seam.rename = [](const std::string& from, const std::string& to) {
    return base::LinkError("rename", from, to, EXDEV);
  };
  seam.remove = [](const std::string& path) { return base::PathError("remove", path, EROFS); };
  SeamGuard guard(seam);
  EXPECT_EQ(Replace("/r", "/t").Message(), "rename /r /t: invalid cross-device link");
}

TEST(Remove, FilesAndEmptyFolders) {
  ScratchDir dir;
  WriteAll(dir / "f", "x");
  fs::create_directory(dir / "d");
  EXPECT_FALSE(Remove(dir / "f"));
  EXPECT_FALSE(Remove(dir / "d"));
  EXPECT_FALSE(fs::exists(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "d"));
  EXPECT_EQ(Remove(dir / "f").Message(), "remove " + (dir / "f") + ": no such file or directory");
  fs::create_directory(dir / "full");
  WriteAll(dir / "full/x", "x");
  // unlink refuses a folder first, then the folder removal fails because of its content; the
  // second error is the one reported.
  EXPECT_EQ(base::ErrnoOf(Remove(dir / "full")), ENOTEMPTY);
}

TEST(CopyFile, RefusesToCopyAFileOntoItself) {
  ScratchDir dir;
  WriteAll(dir / "song.mp3", "music");
  ASSERT_EQ(::symlink((dir / "song.mp3").c_str(), (dir / "link.mp3").c_str()), 0);
  ASSERT_EQ(::link((dir / "song.mp3").c_str(), (dir / "hard.mp3").c_str()), 0);
  // The same path, a symbolic link and a hard link lead to one device and inode, which is what
  // CopyFile compares; comparing names would miss the two links.
  for (const char* other : {"song.mp3", "link.mp3", "hard.mp3"}) {
    base::Error err = CopyFile(dir / "song.mp3", dir / other);
    ASSERT_TRUE(err) << other;
    EXPECT_NE(err.Message().find("they are the same file"), std::string::npos) << err.Message();
    EXPECT_EQ(testutil::ReadFile(dir / "song.mp3"), "music") << other;
  }
}

TEST(CopyFile, CopiesAndTruncates) {
  ScratchDir dir;
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  WriteAll(dir / "from", data);
  // The old target is 100000 bytes longer than the source, so a tail left behind would make the
  // comparison fail.
  WriteAll(dir / "to", std::string(400000, 'x'));
  ASSERT_FALSE(CopyFile(dir / "from", dir / "to"));
  EXPECT_EQ(testutil::ReadFile(dir / "to"), data);
  // The umask takes bits away from the mode given on creation: 022 leaves 0644 as it is, while 077
  // would give 0600.
  mode_t old = ::umask(022);
  ASSERT_FALSE(CopyFile(dir / "from", dir / "new"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(CopyFile(dir / "missing", dir / "x").Message(),
            "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(Holders, AppNames) {
  // Pid 42 is passed as self, pid 11 has no name and pid 13 repeats vlc: these three drop out and
  // the rest keep their order.
  std::vector<detail::Holder> records = {{10, "vlc"}, {42, "zorv"}, {11, ""},
                                         {12, "mpv"}, {13, "vlc"},  {14, "Editor"}};
  EXPECT_EQ(detail::appNames(records, 42), (std::vector<std::string>{"vlc", "mpv", "Editor"}));
}

TEST(Holders, FindsAnotherProgramOnceAndNeverThisOne) {
  ScratchDir dir;
  WriteAll(dir / "a", "a");
  WriteAll(dir / "b", "b");
  WriteAll(dir / "free", "f");
  std::ifstream own(dir / "a");  // this program's own handle
  ASSERT_TRUE(own);
  EXPECT_TRUE(detail::holders({dir / "a", dir / "free"}).empty());

  // After sh -c and its script, the next argument becomes $0 and the one after it $1, so a is
  // opened as descriptor 3 and b as 4. exec turns the shell into sleep under the same pid, with
  // both descriptors still open.
  base::Command cmd{.program = "sh",
                    .args = {"-c", "exec sleep 60 3<\"$0\" 4<\"$1\"", dir / "a", dir / "b"}};
  auto child = base::Process::Start(cmd);
  ASSERT_TRUE(child) << child.error().Message();
  // Until it execs, the child is still "sh" holding the files.
  const std::vector<std::string> want = {"sleep"};
  std::vector<std::string> found;
  // Searches again every 20 ms for up to 20 seconds, as an early search may come before the child
  // has opened the files and find nobody. The child holds two of the paths but is named once.
  for (auto end = base::MonoClock::now() + std::chrono::seconds(20);
       found != want && base::MonoClock::now() < end;) {
    found = detail::holders({dir / "a", dir / "b", dir / "missing"});
    if (found != want) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(found, want);
  EXPECT_TRUE(detail::holders({dir / "free"}).empty());
  EXPECT_TRUE(detail::holders({dir / "missing"}).empty());
  (*child)->KillGroup(SIGKILL);
  (*child)->Wait();
}

}  // namespace
}  // namespace zorv::platform

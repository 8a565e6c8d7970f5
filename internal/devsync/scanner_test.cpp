/*
 * Checks that a scan built from change notifications equals a full walk. A first scan walks the
 * tree and starts the watch; most tests then change files on disk and scan again, with
 * ScanLikeAWalk comparing the result to detail::scan. Equal results don't show how they were
 * reached, so Listed() is checked too: 0 when nothing was read, a few folders when notifications
 * were enough, the whole tree when the scanner walked.
 */
#include "devsync/scanner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/file.hpp"
#include "devsync/times_test.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devsync {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

constexpr Clock::time_point kOld = Clock::time_point(seconds(1700000000));
// Ten minutes after kOld, so that the tree's files are settled at the first scan; a busy file
// would have its folder read again and upset the counts of Listed().
constexpr Clock::time_point kNow = kOld + seconds(600);

// A watch that reports nothing, or can't watch anything: the scanner must not trust it.
class blindWatch : public platform::FolderWatch {
 public:
  // With adds false no folder can be watched, so scans have to walk. With adds true every folder
  // seems watched and Take never has a change, so the scanner reads nothing until another rule
  // makes it walk.
  explicit blindWatch(bool adds) : adds_(adds) {}
  bool Add(int, const std::string&) override { return adds_; }
  Changes Take() override { return {}; }

 private:
  bool adds_;
};

class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-scanner-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    folder_ = root_ + "/Sync";
    // Ten folders, three deep, two files in each.
    for (const std::string sub :
         {"", "a/", "a/b/", "a/b/c/", "a/d/", "e/", "e/f/", "e/f/g/", "e/f/g/h/", "i/"}) {
      Put(sub + "one.txt", "one in " + sub);
      Put(sub + "two.txt", "two in " + sub);
    }
  }
  void TearDown() override { EXPECT_FALSE(base::RemoveAll(root_)); }

  void Put(const std::string& rel, std::string_view data, Clock::time_point mod = kOld) {
    testutil::WriteFile(folder_ + "/" + rel, data);
    SetMod(rel, mod);
  }
  void SetMod(const std::string& rel, Clock::time_point mod) {
    testing::SetModTime(folder_ + "/" + rel, mod);
  }
  void Move(const std::string& from, const std::string& to) {
    ASSERT_FALSE(base::Rename(folder_ + "/" + from, folder_ + "/" + to)) << from;
  }

  // Scans through scanner and checks the result against a walk with the same previous index
  // and time.
  detail::Scanned ScanLikeAWalk(detail::Scanner& scanner, const Index& previous,
                                Clock::time_point now) {
    auto got = scanner.Scan(previous, now);
    auto walked = detail::scan(folder_, previous, now);
    EXPECT_TRUE(got && walked);
    if (!got || !walked) return {};
    EXPECT_EQ(got->index, walked->index);
    EXPECT_EQ(got->left_out, walked->left_out);
    return std::move(*got);
  }

  static constexpr size_t kFolders = 10;
  std::string root_, folder_;
};

TEST_F(Scanner, AnUnchangedFolderIsNotReadAgain) {
  detail::Scanner scanner(folder_, platform::NewFolderWatch);
  const auto first = ScanLikeAWalk(scanner, {}, kNow);
  EXPECT_EQ(first.index.size(), 2 * kFolders);
  EXPECT_EQ(scanner.Listed(), kFolders);
  for (int i = 1; i <= 2; i++) {
    ScanLikeAWalk(scanner, first.index, kNow + seconds(20 * i));
    EXPECT_EQ(scanner.Listed(), 0u);
  }
}

TEST_F(Scanner, ChangesBetweenScansAreSeenWhereTheyWere) {
  struct Case {
    std::string name;
    std::function<void()> change;
    size_t listed;  // folders read again
  };
  // Moving two.txt from a/b/c to i changes the entries of 2 folders. The new folder case reads
  // a/b, a/b/new and a/b/new/deeper, so 3. Removing e/f/g needs only its parent e/f, as g and h
  // are gone. Where a whole folder is moved, everything is walked.
  const std::vector<Case> cases = {
      {"a new file deep down", [&] { Put("e/f/g/h/new.txt", "new"); }, 1},
      {"an edit keeping size and time",
       [&] {
         // Size and time are those of the old file, so the sum in previous is taken over and the
         // index comes out the same; only Listed() shows that the edit was noticed.
         Put("e/f/g/h/one.txt", "ONE IN e/f/g/h/");
         SetMod("e/f/g/h/one.txt", kOld);
       },
       1},
      {"a file deleted", [&] { ASSERT_FALSE(base::Remove(folder_ + "/e/f/g/two.txt")); }, 1},
      {"a file renamed in its folder", [&] { Move("a/b/c/one.txt", "a/b/c/uno.txt"); }, 1},
      {"a file moved to another folder", [&] { Move("a/b/c/two.txt", "i/dos.txt"); }, 2},
      {"a name Windows can't hold", [&] { Put("a/d/what?.txt", "left out"); }, 1},
      {"a new folder", [&] { Put("a/b/new/deeper/x.txt", "x"); }, 3},
      {"a folder removed", [&] { ASSERT_FALSE(base::RemoveAll(folder_ + "/e/f/g")); }, 1},
      {"a folder replaced by a file",
       [&] {
         ASSERT_FALSE(base::RemoveAll(folder_ + "/a/d"));
         Put("a/d", "now a file");
       },
       1},
      {"a folder renamed", [&] { Move("e/f", "e/F"); }, kFolders},
      {"a folder moved in from outside",
       [&] {
         // Filled before it is moved in, so no notification tells of z.txt itself. The walk reads
         // the 10 usual folders and this one, 11.
         testutil::WriteFile(root_ + "/outside/z.txt", "z");
         ASSERT_FALSE(base::Rename(root_ + "/outside", folder_ + "/i/outside"));
       },
       kFolders + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once, so that tree goes first and each case gets a new one. The
    // scanner must be made after this, because folder_ then has a new path.
    TearDown();
    SetUp();
    detail::Scanner scanner(folder_, platform::NewFolderWatch);
    const auto first = ScanLikeAWalk(scanner, {}, kNow);
    c.change();
    ScanLikeAWalk(scanner, first.index, kNow + seconds(20));
    EXPECT_EQ(scanner.Listed(), c.listed);
  }
}

TEST_F(Scanner, BusyFilesAndSumsThePreviousIndexDoesntGiveAreLookedAtAgain) {
  detail::Scanner scanner(folder_, platform::NewFolderWatch);
  Put("a/b/busy.txt", "still written", kNow - seconds(2));
  const auto first = ScanLikeAWalk(scanner, {}, kNow);
  ASSERT_TRUE(first.index.at("a/b/busy.txt").Busy);
  // Ten seconds on, the busy file has its sum and is no longer busy, from a look at its folder.
  const auto later = ScanLikeAWalk(scanner, first.index, kNow + seconds(10));
  EXPECT_FALSE(later.index.at("a/b/busy.txt").Busy);
  EXPECT_FALSE(later.index.at("a/b/busy.txt").Sum.empty());
  EXPECT_EQ(scanner.Listed(), 1u);
  // A previous index without a file's sum makes it summed again, as a walk would; one that gives
  // another sum for the same size and time has it taken over.
  Index previous = later.index;
  previous.erase("e/one.txt");
  // A made-up sum, so finding it in the result shows it came from previous and not from the file.
  previous.at("i/two.txt").Sum = std::string(64, 'f');
  const auto again = ScanLikeAWalk(scanner, previous, kNow + seconds(30));
  EXPECT_EQ(again.index.at("i/two.txt").Sum, std::string(64, 'f'));
  EXPECT_EQ(scanner.Listed(), 1u);
}

TEST_F(Scanner, LostNotificationsWalkTheWholeFolder) {
  // Alternating changes to two files queue more notifications than the system holds.
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  detail::Scanner scanner(folder_, platform::NewFolderWatch);
  const auto first = ScanLikeAWalk(scanner, {}, kNow);
  // inotify merges an event with an identical one queued just before it, so changes to a single
  // file would not fill the queue. The times only go back from kOld, so neither file becomes busy.
  for (int i = 0; i <= queued; i++) SetMod(i % 2 ? "a/one.txt" : "a/two.txt", kOld - seconds(i));
  // Comes after the overflow, so its own notification is lost and only a walk can find it.
  Put("e/f/g/h/new.txt", "new");
  const auto second = ScanLikeAWalk(scanner, first.index, kNow + seconds(20));
  EXPECT_EQ(scanner.Listed(), kFolders);
  // The walk starts a new watch: the next change is read where it was again.
  Put("i/new.txt", "new");
  ScanLikeAWalk(scanner, second.index, kNow + seconds(40));
  EXPECT_EQ(scanner.Listed(), 1u);
}

TEST_F(Scanner, WithoutAWatchToTrustEveryScanWalks) {
  struct Case {
    std::string name;
    detail::Scanner::WatchMaker watch;
  };
  const std::vector<Case> cases = {
      {"no watch", nullptr},
      {"no watch made", [] { return std::unique_ptr<platform::FolderWatch>(); }},
      {"folders that can't be watched",
       [] { return std::unique_ptr<platform::FolderWatch>(new blindWatch(false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Scanner scanner(folder_, c.watch);
    const auto first = ScanLikeAWalk(scanner, {}, kNow);
    // The cases share one tree, and each adds a file named after itself, which leaves the folder
    // count at 10.
    Put("e/f/g/h/" + c.name, "changed");
    ScanLikeAWalk(scanner, first.index, kNow + seconds(20));
    EXPECT_EQ(scanner.Listed(), kFolders);
  }
}

TEST_F(Scanner, TheClockGoingBackOrAnHourPassingWalksAgain) {
  // A watch that never tells anything: only a walk sees a change.
  detail::Scanner scanner(
      folder_, [] { return std::unique_ptr<platform::FolderWatch>(new blindWatch(true)); });
  auto last = scanner.Scan({}, kNow);
  ASSERT_TRUE(last);
  ASSERT_TRUE(scanner.Scan(last->index, kNow + seconds(20)));
  // Nothing was read, so the scanner did rely on the watch, and the walks below come from the time
  // alone.
  EXPECT_EQ(scanner.Listed(), 0u);
  // The last scan was at kNow + 20 s, so kNow + 10 s is the clock going back. The second step
  // comes exactly an hour after that walk, which is already enough for another.
  const std::vector<std::pair<Clock::time_point, std::string>> steps = {
      {kNow + seconds(10), "changed unseen"},
      {kNow + seconds(10) + std::chrono::hours(1), "changed unseen again"},
  };
  for (const auto& [at, text] : steps) {
    SCOPED_TRACE(text);
    Put("a/b/c/one.txt", text);
    last = scanner.Scan(last->index, at);
    ASSERT_TRUE(last);
    EXPECT_EQ(scanner.Listed(), kFolders);
    EXPECT_EQ(last->index.at("a/b/c/one.txt").Size, int64_t(text.size()));
  }
}

TEST_F(Scanner, AFolderGoneOrReplacedIsScannedAsAWalkWouldBe) {
  detail::Scanner scanner(folder_, platform::NewFolderWatch);
  const auto first = ScanLikeAWalk(scanner, {}, kNow);
  ASSERT_FALSE(base::Rename(folder_, root_ + "/Old"));
  auto gone = scanner.Scan(first.index, kNow + seconds(20));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrFolderMissing));
  // The old folder lives on as root_/Old, so this is a different folder under the same path, with
  // one file and no subfolders. None of the 20 files in first.index may linger.
  Put("other.txt", "a new folder in its place");
  ScanLikeAWalk(scanner, first.index, kNow + seconds(40));
  EXPECT_EQ(scanner.Listed(), 1u);
}

}  // namespace
}  // namespace zorv::devsync

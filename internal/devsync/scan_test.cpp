/*
 * Builds small real folder trees in a temporary directory and checks what detail::scan makes of
 * them: the index, the left-out names, the busy marks, the sums and the errors. The scan's time is
 * an argument and most files get a chosen modification time, so a file can go from busy to settled
 * without waiting. Sums are carried over by handing one scan's index to the next as its previous
 * one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/file.hpp"
#include "devsync/devsync.hpp"
#include "devsync/times_test.hpp"
#include "library/library.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devsync {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-scan-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    folder_ = root_ + "/Sync";
    // A base::Error is true when it holds a failure, so ASSERT_FALSE here means the call must
    // succeed.
    ASSERT_FALSE(base::MakeDirs(folder_, 0700));
  }
  void TearDown() override { EXPECT_FALSE(base::RemoveAll(root_)); }

  // Writes a file in the synced folder with its modification time set to mod.
  void Put(const std::string& rel, std::string_view data, Clock::time_point mod = kOld) {
    const std::string path = folder_ + "/" + rel;
    testutil::WriteFile(path, data);
    // Writing stamps the file with the current time, so the chosen time has to be set afterwards.
    SetMod(rel, mod);
  }
  void SetMod(const std::string& rel, Clock::time_point mod) {
    testing::SetModTime(folder_ + "/" + rel, mod);
  }
  // A failed scan is recorded with EXPECT, since ASSERT can't be used in a function that returns a
  // value, and the caller goes on with an empty result.
  detail::Scanned MustScan(const Index& previous, Clock::time_point now) {
    auto got = detail::scan(folder_, previous, now);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? std::move(*got) : detail::Scanned{};
  }

  static constexpr Clock::time_point kOld = Clock::time_point(seconds(1700000000));
  std::string root_, folder_;
};

TEST_F(Scan, ListsWhatSyncsAndReportsWhatWindowsCantHold) {
  Put("b.txt", "bee");
  Put("a/deep/c.txt", "sea");
  Put("a/x.bin", "");
  Put("report.", "dot");
  Put("CON/inside.txt", "never read");
  Put("what?/inside.txt", "never read");
  Put("back\\slash.txt", "not portable");
  Put("bad\xff.txt", "broken name");
  for (std::string ignored :
       {".git/config", "~$budget.xlsx", "Thumbs.db", "video.mp4.part", "data.TMP", ".hidden"}) {
    Put(ignored, "ignored");
  }
  // Links, to files and folders inside and outside, are neither followed nor listed, and nor
  // are pipes.
  testutil::WriteFile(root_ + "/outside/secret.txt", "outside");
  ASSERT_FALSE(base::Symlink(root_ + "/outside", folder_ + "/outlink"));
  ASSERT_FALSE(base::Symlink("a", folder_ + "/inlink"));
  ASSERT_FALSE(base::Symlink("b.txt", folder_ + "/b-link.txt"));
  // Opening a pipe for reading blocks until a writer comes, so a scan that tried to sum this one
  // would hang.
  ASSERT_EQ(::mkfifo((folder_ + "/pipe").c_str(), 0600), 0);

  const auto got = MustScan({}, kOld + seconds(60));
  std::vector<std::string> paths;
  for (const auto& [path, entry] : got.index) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/deep/c.txt", "a/x.bin", "b.txt"}));
  // A folder whose name can't be kept is reported once, with a slash, and nothing inside it is.
  // Ignored names, links and the pipe must be missing here as well as from the index.
  EXPECT_EQ(got.left_out, (std::vector<std::string>{"CON/", "back\\slash.txt", "bad\uFFFD.txt",
                                                    "report.", "what?/"}));
  const Entry& b = got.index.at("b.txt");
  EXPECT_EQ(b.Size, 3);
  EXPECT_EQ(b.Mod, 1700000000);
  EXPECT_FALSE(b.Busy);
  EXPECT_EQ(b.Sum, *library::QuickSum(folder_ + "/b.txt"));
}

TEST_F(Scan, SumsAndBusyFollowTheTimes) {
  const Clock::time_point now = kOld + seconds(1000);
  // Sums cover the whole of a small file and the two ends of a large one.
  std::string large(300 * 1024, 'x');
  large[200 * 1024] = 'y';  // the middle is never read
  Put("large.bin", large, kOld);
  Put("recent.txt", "still being written", now - seconds(2));
  Put("future.txt", "clock ahead", now + seconds(100));

  auto first = MustScan({}, now);
  EXPECT_EQ(first.index.at("large.bin").Sum, *library::QuickSum(folder_ + "/large.bin"));
  for (const char* busy : {"recent.txt", "future.txt"}) {
    EXPECT_TRUE(first.index.at(busy).Busy) << busy;
    EXPECT_EQ(first.index.at(busy).Sum, "") << busy;
  }

  auto later = MustScan(first.index, now + seconds(10));
  EXPECT_FALSE(later.index.at("recent.txt").Busy);
  EXPECT_EQ(later.index.at("recent.txt").Sum, *library::QuickSum(folder_ + "/recent.txt"));
  EXPECT_TRUE(later.index.at("future.txt").Busy);
  // The file is dated now + 100, so it is 4 seconds old here and 6 in the next line: the age at
  // which a file stops being busy lies between the two.
  EXPECT_TRUE(MustScan(later.index, now + seconds(104)).index.at("future.txt").Busy);
  EXPECT_FALSE(MustScan(later.index, now + seconds(106)).index.at("future.txt").Busy);

  // Same size and time: the old sum is taken over without reading, even though the bytes
  // changed. Another time: summed afresh.
  const std::string old_sum = later.index.at("large.bin").Sum;
  std::string changed = large;
  // The changed byte is at the very start, in a part the sum covers; in the unread middle it would
  // leave the sum as it was, and the check for a new sum below would fail.
  changed[0] = 'z';
  Put("large.bin", changed, kOld);
  EXPECT_EQ(MustScan(later.index, now).index.at("large.bin").Sum, old_sum);
  SetMod("large.bin", kOld + seconds(1));
  const std::string new_sum = MustScan(later.index, now).index.at("large.bin").Sum;
  EXPECT_NE(new_sum, old_sum);
  EXPECT_EQ(new_sum, *library::QuickSum(folder_ + "/large.bin"));

  // A busy file keeps a sum it was given but stays busy.
  Index previous = later.index;
  SetMod("recent.txt", now - seconds(1));
  // Mod holds whole seconds since the epoch: now is 1700001000, so this is 1700000999. With size
  // and time matching the file, the sum in previous applies although the file is only 1 second
  // old.
  previous["recent.txt"].Mod = (now - seconds(1)).time_since_epoch() / seconds(1);
  auto kept = MustScan(previous, now).index.at("recent.txt");
  EXPECT_TRUE(kept.Busy);
  EXPECT_EQ(kept.Sum, previous["recent.txt"].Sum);
}

TEST_F(Scan, MissingFolders) {
  Put("file.txt", "x");
  ASSERT_FALSE(base::Symlink(folder_, root_ + "/link-to-sync"));
  for (const std::string& path : {root_ + "/nowhere", folder_ + "/file.txt"}) {
    auto got = detail::scan(path, {}, kOld);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(base::Is(got.error(), ErrFolderMissing)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), "the folder isn't there");
  }
  // The synced folder itself may be reached through a link.
  auto linked = detail::scan(root_ + "/link-to-sync", {}, kOld + seconds(60));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->index.size(), 1u);
}

TEST_F(Scan, UnreadableSubfolderIsLeftOutQuietly) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every folder";
  }
  Put("open/a.txt", "a");
  Put("closed/b.txt", "b");
  ASSERT_EQ(::chmod((folder_ + "/closed").c_str(), 0), 0);
  // The result is checked only after the folder's mode is put back: an ASSERT that fails leaves
  // the test at once, and TearDown couldn't then empty the closed folder.
  auto got = detail::scan(folder_, {}, kOld + seconds(60));
  ::chmod((folder_ + "/closed").c_str(), 0700);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->index.size(), 1u);
  EXPECT_TRUE(got->index.contains("open/a.txt"));
  EXPECT_TRUE(got->left_out.empty());
}

TEST_F(Scan, TooManyFiles) {
  // Empty files, busy at the scan's time, so that nothing is read.
  const size_t per_folder = 1000;
  // Files are spread 1000 to a folder: file 2500 becomes d2/f2500, and d2 is made when i is 2000.
  for (size_t i = 0; i < kMaxFiles; i++) {
    const std::string dir = folder_ + "/d" + std::to_string(i / per_folder);
    if (i % per_folder == 0) {
      ASSERT_FALSE(base::MakeDirs(dir, 0700));
    }
    base::ScopedFd fd(::open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_TRUE(fd.valid());
  }
  const auto now = Clock::now();
  auto full = detail::scan(folder_, {}, now);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->index.size(), kMaxFiles);

  // Exactly kMaxFiles was still accepted; one file more makes the whole scan fail instead of
  // giving a shortened index.
  testutil::WriteFile(folder_ + "/one-more.txt", "");
  auto over = detail::scan(folder_, {}, now);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "the folder has too many files to sync");
}

}  // namespace
}  // namespace zorv::devsync

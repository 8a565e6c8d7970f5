/*
 * Runs the engine's file features against real folders: parts on another drive, moves, replaced
 * files, name clashes and their answers, what a player can read, and the search for an existing
 * download. Most engine tests script a run through runner_, start the engine, add a download and
 * wait for its status. A held script stops the run at a known point until Release, so that the
 * test can act in between. The Moving tests call the move functions directly and use child
 * processes for failures that a privileged parent couldn't provoke. Records that should exist at
 * start are put into store_ before Start.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/oserror.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/file_control.hpp"
#include "engine/handoffs.hpp"
#include "engine/have.hpp"
#include "engine/placing.hpp"
#include "engine/test_helpers.hpp"
#include "platform/facilities.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using testing::ReadFile;
using testing::WaitUntil;
using testing::WriteFile;
namespace fs = std::filesystem;

// A folder on another file system than the temporary folder.
class ShmDir {
 public:
  ShmDir() {
    std::string pattern = "/dev/shm/zorv-files-XXXXXX";
    // mkdtemp replaces the X's inside the buffer and returns a pointer to it, so pattern has to be
    // writable.
    path_ = ::mkdtemp(pattern.data());
  }
  ~ShmDir() {
    std::error_code ec;
    // A test may leave the folder read-only, which would stop an unprivileged user from deleting
    // its contents. Errors go into ec, because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class FilesTest : public EngineTest {
 protected:
  std::shared_ptr<Engine> StartWithDrives() {
    Options o = MakeOptions();
    // Uses the platform's real drive check, so the choice of a parts folder depends on where the
    // test's folders actually lie.
    o.SameDrive = [](const std::string& a, const std::string& b) {
      return platform::SameDrive(a, b);
    };
    engine_ = Engine::New(o);
    return engine_;
  }
};

TEST_F(FilesTest, PartsOnAnotherDriveLiveInAHiddenFolderThatGoesAway) {
  ShmDir dest;
  std::string work_seen;
  unsigned mode = 0;
  runner_->SetDefault([&](const base::Context&, const Job& job, Reporter& r) -> base::Error {
    work_seen = job.WorkDir;
    fs::create_directories(job.WorkDir);
    // The mode is read during the run, because the parts folder is deleted once the download has
    // finished.
    struct stat st {};
    ::stat(fs::path(job.WorkDir).parent_path().c_str(), &st);
    mode = st.st_mode & 0777;
    WriteFile(job.WorkDir + "/data.part", "bytes");
    auto path = r.ClaimPath("x.bin");
    if (!path) return path.error();
    // A rename fails between file systems, so its success also proves that the work folder lies on
    // the destination's drive.
    fs::rename(job.WorkDir + "/data.part", *path);
    return {};
  });
  StartWithDrives();
  AddRequest req = Request("https://example.test/x.bin");
  req.Directory = dest.path();
  std::string id = Added(req).ID;
  ASSERT_TRUE(WaitStatus(id, kStatusDone));
  EXPECT_EQ(fs::path(work_seen).parent_path().string(), dest / ".zorv");
  EXPECT_EQ(mode, 0700u);
  EXPECT_EQ(ReadFile(dest / "x.bin"), "bytes");
  // The clean-up may come after the status turns to done, hence the wait instead of a direct
  // check.
  EXPECT_TRUE(testing::WaitUntil([&] { return !fs::exists(dest / ".zorv"); }));
}

TEST_F(FilesTest, MovingAFinishedFileAcrossDrivesCarriesItsSideFiles) {
  ShmDir shm;
  // The captions and lyrics share the video's stem and travel with it. The text file shares the
  // stem too but isn't a side file, so it must stay behind.
  runner_->SetDefault([](const base::Context&, const Job&, Reporter& r) -> base::Error {
    auto path = r.ClaimPath("x.mp4");
    if (!path) return path.error();
    std::string folder = fs::path(*path).parent_path().string();
    WriteFile(*path, "video");
    WriteFile(folder + "/x.en.srt", "captions");
    WriteFile(folder + "/x.lrc", "lyrics");
    WriteFile(folder + "/x.notes.txt", "stays");
    return {};
  });
  Start();
  std::string id = Added(Request("https://example.test/x.mp4")).ID;
  ASSERT_TRUE(WaitStatus(id, kStatusDone));
  std::string from = engine_->Get(id)->Path;
  std::string folder = fs::path(from).parent_path().string();
  // A base::Error is true when it holds an error, so ASSERT_FALSE here means that the move
  // succeeded.
  ASSERT_FALSE(engine_->Files().Move(id, shm.path(), "x.mp4", false));
  EXPECT_EQ(ReadFile(shm / "x.mp4"), "video");
  EXPECT_EQ(ReadFile(shm / "x.en.srt"), "captions");
  EXPECT_EQ(ReadFile(shm / "x.lrc"), "lyrics");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_FALSE(fs::exists(folder + "/x.en.srt"));
  EXPECT_TRUE(fs::exists(folder + "/x.notes.txt"));
  EXPECT_EQ(engine_->Get(id)->Path, shm / "x.mp4");

  // Moving onto itself changes nothing.
  EXPECT_FALSE(engine_->Files().Move(id, shm.path(), "x.mp4", false));
  EXPECT_EQ(ReadFile(shm / "x.mp4"), "video");
}

// Runs fn in a child process without the right to write into read-only folders.
int AsNobody(const std::function<int()>& fn) {
  // The child works on a copy of the parent's memory, so its exit status is the only result that
  // comes back. It leaves through _exit, which runs no destructors, so the parent's temporary
  // folders aren't deleted early.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group must be dropped first, since the process may no longer change it once it has given
    // up its user ID. Status 99 is reserved for a failure to drop either.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, which matches neither outcome the
  // caller expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Moving, AFailedOverwriteAcrossDrivesLeavesTheOldFile) {
  testing::TempDir src;
  ShmDir dest;
  // The source stays open to everyone, so the destination is the only folder that can make the
  // child's move fail.
  fs::permissions(src.path(), fs::perms::all);
  WriteFile(src / "x.mp4", "new");
  WriteFile(dest / "x.mp4", "old");
  // Without write permission no new entry can be made in the destination and none can be replaced.
  // Root ignores these bits, which is why the move runs in AsNobody.
  fs::permissions(dest.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  int got =
      AsNobody([&] { return detail::moveFile(src / "x.mp4", dest / "x.mp4", true, {}) ? 1 : 0; });
  ASSERT_NE(got, 99) << "can't drop privileges here";
  // The child turns an error from moveFile into 1, so this expects the move to fail.
  EXPECT_EQ(got, 1);
  EXPECT_EQ(ReadFile(dest / "x.mp4"), "old");
  EXPECT_EQ(ReadFile(src / "x.mp4"), "new");

  // With write permission back, the same move has to go through, which shows that the permission
  // was the cause of the failure.
  fs::permissions(dest.path(), fs::perms::owner_all);
  ASSERT_FALSE(detail::moveFile(src / "x.mp4", dest / "x.mp4", true, {}));
  EXPECT_EQ(ReadFile(dest / "x.mp4"), "new");
  EXPECT_FALSE(fs::exists(src / "x.mp4"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dest.path())) entries++;
  // The single entry is x.mp4 itself, so no temporary file from either attempt is left over.
  EXPECT_EQ(entries, 1);
}

// An overwrite across drives whose last step fails and whose way back fails too leaves the user's
// file under its hidden name: the error names that path and the log records it. The child process
// gets a private mount table with a small file system as the source folder; the removed source is
// held open, so its blocks stay taken and the copy back runs out of space. What is at the target
// is a folder, so the rename onto it fails.
TEST(Moving, AFailedWayBackIsReportedAndLogged) {
  testing::TempDir src;
  ShmDir dest;
  // The entry inside matters little to the rename, which fails anyway because a file can't replace
  // a folder.
  fs::create_directories(dest / "x.mp4/inside");
  // The small file system holds 64 KiB. While the removed 40 KiB source is held open, at most 24
  // KiB are free, too little for the 40 KiB copy back.
  const std::string contents(40 * 1024, 'v');
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The mounts are made private before the new one is added, so it doesn't spread to the
    // parent's table. This needs privileges, and status 99 reports their absence.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", src.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(99);
    }
    WriteFile(src / "x.mp4", contents);
    // An unlinked file keeps its blocks until its last descriptor is closed, so this must be
    // opened before the move and closed after it.
    int held = ::open((src / "x.mp4").c_str(), O_RDONLY);
    std::string report;
    base::Logger log = base::Logger::ToFunction([&](const base::Record& r) {
      // Only errors are collected, so the log check further down also proves the level of the
      // message.
      if (r.level != base::Level::kError) return;
      report += "log: " + r.message;
      for (const base::Attr& a : r.attrs) report += " " + a.key + "=" + a.value;
      report += "\n";
    });
    base::Error err = detail::moveFile(src / "x.mp4", dest / "x.mp4", true, log);
    // The error text goes in front of the log lines already gathered, and both travel through the
    // pipe as one string.
    report = "err: " + err.Message() + "\n" + report;
    ::close(held);
    bool sent =
        ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  // Reading ends when all write ends are closed, which is why the parent closes its own first. It
  // reads before it waits, as a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 99) << "can't mount a file system of its own here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::string hidden = dest / ".x.mp4.zorv-moving";
  // The whole 40 KiB must be there, since this hidden copy is the last one left after both steps
  // failed.
  EXPECT_EQ(ReadFile(hidden), contents);
  EXPECT_TRUE(fs::is_directory(dest / "x.mp4"));
  EXPECT_NE(report.find("err: "), std::string::npos) << report;
  // The full path is searched for in the error and again in the log line, so the user can find the
  // file from either.
  EXPECT_NE(report.find("so it is kept as \"" + hidden + "\""), std::string::npos) << report;
  EXPECT_NE(report.find("log: a moved file is left under a hidden name: moving it back failed "
                        "path=" +
                        hidden),
            std::string::npos)
      << report;
}

// A file that takes the name after the check for it is kept, on one drive and across drives;
// with overwrite, or as a new name of the same file, the move goes through.
TEST(Moving, ARelocationNeverReplacesUnasked) {
  testing::TempDir src;
  ShmDir other;
  WriteFile(src / "x.mp4", "new");
  // The first round stays on one drive and the second crosses to another. Both must report EEXIST
  // and leave both files as they were.
  for (const std::string& folder : {src.path(), other.path()}) {
    SCOPED_TRACE(folder);
    std::string to = (fs::path(folder) / "y.mp4").string();
    WriteFile(to, "there");
    base::Error err = detail::relocate(src / "x.mp4", to, false);
    EXPECT_EQ(base::ErrnoOf(err), EEXIST) << err.Message();
    EXPECT_EQ(ReadFile(to), "there");
    EXPECT_EQ(ReadFile(src / "x.mp4"), "new");
  }
  // The y.mp4 left by the loop's first round still says "there", so this overwrites a real file.
  ASSERT_FALSE(detail::relocate(src / "x.mp4", src / "y.mp4", true));
  EXPECT_EQ(ReadFile(src / "y.mp4"), "new");
  EXPECT_FALSE(fs::exists(src / "x.mp4"));
  WriteFile(src / "same.mp4", "same");
  ASSERT_FALSE(detail::relocate(src / "same.mp4", src / "same.mp4", false));
  EXPECT_EQ(ReadFile(src / "same.mp4"), "same");
}

// A stream's name loses one media extension in any letter case, only at its very end.
TEST(Placing, WithoutMediaExtension) {
  struct Case {
    std::string name, want;
  };
  // "a.mp4.mkv" loses only its last extension, "amp4" has no dot to mark one, and "a.flac" stays
  // whole because that extension isn't on the list.
  for (const Case& c : std::vector<Case>{
           {"a.mp4", "a"},
           {"a.MKV", "a"},
           {"a.WebM", "a"},
           {"a.m4A", "a"},
           {"a.Mp3", "a"},
           {"a.OPUS", "a"},
           {"/m/a.ogg", "/m/a"},
           {"a.mp4.mkv", "a.mp4"},
           {"a.mp4.txt", "a.mp4.txt"},
           {"a.mp4x", "a.mp4x"},
           {"amp4", "amp4"},
           {"a.flac", "a.flac"},
       }) {
    EXPECT_EQ(detail::withoutMediaExtension(c.name), c.want) << c.name;
  }
}

TEST_F(FilesTest, AReplacedFileIsSetAsideThenDroppedWhenDone) {
  runner_->SetDefault(
      runner_->Hold([](const base::Context&, const Job&, Reporter& r) -> base::Error {
        auto path = r.ClaimPath("song.bin");
        if (!path) return path.error();
        WriteFile(*path, "new");
        return {};
      }));
  Start();
  std::string folder = dir_ / "music";
  WriteFile(folder + "/song.bin", "old");
  AddRequest req = Request("https://example.test/a.bin");
  req.Directory = folder;
  std::string id = Added(req).ID;
  ASSERT_TRUE(WaitStatus(id, kStatusDownloading));
  // Without permission to overwrite, the existing song.bin makes the move fail. The next call
  // allows it, and the file is then listed in Replace.
  EXPECT_TRUE(base::Is(engine_->Files().Move(id, folder, "song.bin", false), ErrFileThere));
  ASSERT_FALSE(engine_->Files().Move(id, folder, "song.bin", true));
  EXPECT_EQ(engine_->Get(id)->Replace, std::vector<std::string>{folder + "/song.bin"});
  runner_->Release("https://example.test/a.bin");
  ASSERT_TRUE(WaitStatus(id, kStatusDone));
  EXPECT_EQ(ReadFile(folder + "/song.bin"), "new");
  // Deleted once the engine's lock is let go, right after the download counts as done.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder + "/.song.bin.zorv-replaced"); }));
  EXPECT_TRUE(engine_->Get(id)->Replace.empty());
}

TEST_F(FilesTest, ADiscardedDownloadPutsReplacedFilesBackAndRemovesOnlyItsLinks) {
  std::string folder = dir_ / "music";
  std::string work = dir_ / "work";
  std::string hex = "0123456789abcdef0123456789abcdef";
  WriteFile(work + "/" + hex + "/data.part", "part");
  WriteFile(folder + "/.a.bin.zorv-replaced", "a old");
  WriteFile(folder + "/.b.bin.zorv-replaced", "b aside");
  WriteFile(folder + "/b.bin", "b appeared");
  // A hard link makes a.bin the same file as data.part, which is how the clean-up can recognise it
  // as the download's own.
  ASSERT_EQ(::link((work + "/" + hex + "/data.part").c_str(), (folder + "/a.bin").c_str()), 0);
  Download d;
  d.ID = "gone";
  d.URL = "https://example.test/a.bin";
  d.Kind = std::string(kKindHTTP);
  // The record says a removal was under way when the list was saved, and Start has to complete it.
  d.Status = std::string(kStatusRemoving);
  d.Directory = folder;
  d.Path = folder + "/a.bin";
  d.Work = hex;
  d.Replace = {folder + "/a.bin", folder + "/b.bin"};
  Download user = d;
  user.ID = "user";
  // The second record is being removed as well, but mine.bin has no link to its work folder, so
  // the file must survive.
  user.Path = folder + "/mine.bin";
  user.Work = "fedcba9876543210fedcba9876543210";
  user.Replace = {};
  WriteFile(folder + "/mine.bin", "the user's");
  store_->Put({d, user});
  Start();
  // The link has to go before the old file can take its name back. For b.bin a new file holds the
  // name, so the old one stays hidden.
  EXPECT_EQ(ReadFile(folder + "/a.bin"), "a old");
  EXPECT_FALSE(fs::exists(folder + "/.a.bin.zorv-replaced"));
  EXPECT_EQ(ReadFile(folder + "/b.bin"), "b appeared");
  EXPECT_EQ(ReadFile(folder + "/.b.bin.zorv-replaced"), "b aside");
  // One warning is expected and it is for b.bin, as a.bin could be put back.
  EXPECT_EQ(log_.Count("couldn't put a replaced file back: its name is taken"), 1);
  EXPECT_EQ(ReadFile(folder + "/mine.bin"), "the user's");
}

TEST_F(FilesTest, ClashKeepBothForAStream) {
  Start();
  std::string folder = dir_ / "songs";
  WriteFile(folder + "/Song.mkv", "x");
  AddRequest req = Request("https://example.test/live.m3u8");
  req.Directory = folder;
  // Paused, the download doesn't run, so it claims no name and changes nothing while the clashes
  // are asked for.
  req.Paused = true;
  std::string id = Added(req).ID;
  auto c = engine_->Files().Clash(id, folder, "Song");
  // There are two layers to check: the call itself may fail, and when it succeeds it may still
  // have found no clash.
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Existing, "Song.mkv");
  EXPECT_EQ((*c)->KeepBoth, "Song (1)");
  // The new file has another extension than Song.mkv, yet it uses up "Song (1)" for the stream,
  // which moves the suggestion on to "Song (2)".
  WriteFile(folder + "/Song (1).mp4", "x");
  c = engine_->Files().Clash(id, folder, "Song");
  EXPECT_EQ((*c)->KeepBoth, "Song (2)");
  c = engine_->Files().Clash(id, folder, "Other");
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

// Downloads that wait in "there" because their names are taken, and the answers to them.
class SettleTest : public FilesTest {
 protected:
  void SetUp() override {
    // The base class must come first, since dir_ and runner_ are used right below.
    FilesTest::SetUp();
    folder_ = dir_ / "music";
    // Each run claims its name at once, then waits to be released before it writes the file.
    auto hold = runner_->Hold(nullptr);
    runner_->SetDefault(
        [hold](const base::Context& ctx, const Job& job, Reporter& r) -> base::Error {
          auto path = r.ClaimPath(job.Filename);
          if (!path) return path.error();
          // When the run is cancelled, the hold returns the context's error and no file is
          // written.
          if (base::Error err = hold(ctx, job, r)) return err;
          // The address in the contents lets a test tell a new file from the "old" one and see
          // which download wrote it.
          WriteFile(*path, "new " + job.URL);
          return {};
        });
  }
  // Adds a download of url into the folder under name, which an existing file already takes.
  std::string Waiting(const std::string& url, const std::string& name) {
    WriteFile(folder_ + "/" + name, "old");
    AddRequest req = Request(url);
    req.Directory = folder_;
    req.Filename = name;
    req.AskIfThere = true;
    std::string id = Added(req).ID;
    // The status is checked without waiting, so Add must have parked the download before it
    // returns. EXPECT is used because ASSERT can't appear in a function that returns a value.
    EXPECT_EQ(StatusOf(id), kStatusThere);
    EXPECT_EQ(engine_->Get(id)->There, folder_ + "/" + name);
    return id;
  }
  std::string folder_;
};

TEST_F(SettleTest, WrongAnswersAndDownloads) {
  Start();
  std::string id = Waiting("https://example.test/a.bin", "a.bin");
  // Answers are matched by letter case: "Replace" here and "Both" further down are refused
  // although their lowercase forms are valid.
  EXPECT_EQ(engine_->Files().Settle(id, "Replace").Message(), "answer skip, replace or both");
  EXPECT_EQ(engine_->Files().Settle("nope", "skip").Message(), "no such download");
  EXPECT_EQ(engine_->Files().SettleAll("Both").error().Message(), "answer skip, replace or both");
  AddRequest other = Request("https://example.test/b.bin");
  other.Paused = true;
  std::string paused = Added(other).ID;
  EXPECT_EQ(engine_->Files().Settle(paused, "both").Message(),
            "it isn't waiting on a file already in its folder");
  // None of the refused calls may have changed the download that really is waiting.
  EXPECT_EQ(StatusOf(id), kStatusThere);
}

TEST_F(SettleTest, ReplaceSetsTheFileAsideAndDropsItWhenDone) {
  Start();
  std::string id = Waiting("https://example.test/a.bin", "a.bin");
  ASSERT_FALSE(engine_->Files().Settle(id, "replace"));
  // This is a copy taken right after the answer: There is cleared and the old path has moved to
  // Replace.
  Download d = *engine_->Get(id);
  EXPECT_EQ(d.Replace, std::vector<std::string>{folder_ + "/a.bin"});
  EXPECT_EQ(d.There, "");
  // Setting aside happens separately from the answer, so the test waits for it. The run is
  // released only afterwards, while the old file can still be read.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder_ + "/.a.bin.zorv-replaced"); }));
  EXPECT_EQ(ReadFile(folder_ + "/.a.bin.zorv-replaced"), "old");
  runner_->Release("https://example.test/a.bin");
  ASSERT_TRUE(WaitStatus(id, kStatusDone));
  EXPECT_EQ(ReadFile(folder_ + "/a.bin"), "new https://example.test/a.bin");
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder_ + "/.a.bin.zorv-replaced"); }));
}

TEST_F(SettleTest, ReplaceThenRemovedUnfinishedPutsTheFileBack) {
  Start();
  std::string id = Waiting("https://example.test/a.bin", "a.bin");
  ASSERT_FALSE(engine_->Files().Settle(id, "replace"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder_ + "/.a.bin.zorv-replaced"); }));
  // The run is still held and thus unfinished, which is the case where replaced files are put back
  // and not deleted.
  ASSERT_FALSE(engine_->Actions().Remove(id, true));
  ASSERT_TRUE(WaitStatus(id, "<gone>"));
  // Checked at once after the download has gone from the list, so the old file must be back by
  // then.
  EXPECT_EQ(ReadFile(folder_ + "/a.bin"), "old");
  EXPECT_FALSE(fs::exists(folder_ + "/.a.bin.zorv-replaced"));
}

TEST_F(SettleTest, BothKeepsTheFileAndSkipRemovesTheDownload) {
  Start();
  std::string both = Waiting("https://example.test/a.bin", "a.bin");
  std::string skip = Waiting("https://example.test/b.bin", "b.bin");
  ASSERT_FALSE(engine_->Files().Settle(both, "both"));
  ASSERT_FALSE(engine_->Files().Settle(skip, "skip"));
  // Only the first run needs a release, as the skipped download never gets to run.
  runner_->Release("https://example.test/a.bin");
  ASSERT_TRUE(WaitStatus(both, kStatusDone));
  // a.bin is kept, so the new file gets the first free number.
  EXPECT_EQ(engine_->Get(both)->Path, folder_ + "/a (1).bin");
  EXPECT_EQ(ReadFile(folder_ + "/a.bin"), "old");
  ASSERT_TRUE(WaitStatus(skip, "<gone>"));
  EXPECT_EQ(ReadFile(folder_ + "/b.bin"), "old");
}

TEST_F(SettleTest, SettleAllAnswersEveryWaitingDownload) {
  Start();
  auto sub = engine_->Subscribe();
  auto none = engine_->Files().SettleAll("both");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // With nobody waiting, the call counts 0 and must not announce anything either.
  EXPECT_TRUE(testing::Drain(*sub.Events).empty());

  std::string a = Waiting("https://example.test/a.bin", "a.bin");
  std::string b = Waiting("https://example.test/b.bin", "b.bin");
  // The events of the two additions are thrown away, so that the first one read later comes from
  // SettleAll.
  testing::Drain(*sub.Events);
  auto n = engine_->Files().SettleAll("replace");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto events = testing::Drain(*sub.Events);
  ASSERT_FALSE(events.empty());
  // The change to several downloads is announced first as one reset, which tells subscribers to
  // read the list again.
  EXPECT_EQ(events.front().Kind, "reset");
  EXPECT_EQ(engine_->Get(b)->Replace, std::vector<std::string>{folder_ + "/b.bin"});
  EXPECT_NE(StatusOf(a), kStatusThere);

  std::string c = Waiting("https://example.test/c.bin", "c.bin");
  std::string d = Waiting("https://example.test/d.bin", "d.bin");
  n = engine_->Files().SettleAll("skip");
  ASSERT_TRUE(n);
  // The count is 2 and not 4, because a and b have been answered and no longer wait.
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(WaitStatus(c, "<gone>"));
  EXPECT_TRUE(WaitStatus(d, "<gone>"));
  EXPECT_EQ(ReadFile(folder_ + "/c.bin"), "old");
  sub.End();
}

TEST_F(FilesTest, AvailableOfFinishedAndQueuedDownloads) {
  runner_->Set("https://example.test/f.bin", FakeRunner::Finish("f.bin", "0123456789"));
  runner_->Set("https://example.test/live.m3u8", runner_->Hold(nullptr));
  Start();
  std::string done = Added(Request("https://example.test/f.bin")).ID;
  ASSERT_TRUE(WaitStatus(done, kStatusDone));
  auto a = engine_->Handoffs().Available(done, 4);
  ASSERT_TRUE(a);
  // The file has 10 bytes, so 6 are left from offset 4. Offset 40 lies past the end and must give
  // 0, not a negative number.
  EXPECT_EQ(a->N, 6);
  EXPECT_TRUE(a->Done);
  a = engine_->Handoffs().Available(done, 40);
  EXPECT_EQ(a->N, 0);
  AddRequest req = Request("https://example.test/live.m3u8");
  req.Paused = true;
  std::string live = Added(req).ID;
  a = engine_->Handoffs().Available(live, 0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Live);
  EXPECT_EQ(a->N, 0);
  // A stream that hasn't run has no file yet, so the answer is a success with an empty path, not
  // an error.
  EXPECT_EQ(a->Path, "");
  EXPECT_EQ(engine_->Handoffs().Available("nope", 0).error().Message(), "no such download");
}

// A growing file whose sound comes separately; it remembers what players asked for.
class GrowingFile : public Tracks {
 public:
  // Pretends that 100 bytes are there: offset 30 leaves 70, and offsets beyond 100 give 0.
  int64_t Have(int64_t offset) override { return std::max<int64_t>(100 - offset, 0); }
  std::string Path() override { return "/growing/video.part"; }
  void Want(int64_t offset) override {
    std::lock_guard lock(mu_);
    wanted_.push_back(offset);
  }
  std::pair<std::string, bool> Sound() override { return {"/growing/sound.part", true}; }
  std::vector<int64_t> Wanted() {
    std::lock_guard lock(mu_);
    return wanted_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> wanted_;
};

TEST_F(FilesTest, AvailableAndWantReachTheRunningDownloadsFile) {
  auto growing = std::make_shared<GrowingFile>();
  auto hold = runner_->Hold(nullptr);
  runner_->SetDefault(
      [&, hold](const base::Context& ctx, const Job& job, Reporter& r) -> base::Error {
        // The reported 40 bytes differ from what GrowingFile offers on purpose. From offset 30
        // they would leave 10, so the 70 expected below shows that the running file is asked.
        r.Progress({.Size = 100, .Done = 40});
        r.Readable(growing);
        if (base::Error err = hold(ctx, job, r)) return err;
        return base::New("the server went away");
      });
  Start();
  std::string id = Added(Request("https://example.test/live.m3u8")).ID;
  // Waits until the run has handed over its readable file, because before that Available has no
  // path to give.
  ASSERT_TRUE(WaitUntil([&] { return engine_->Handoffs().Available(id, 0)->Path != ""; }));
  auto a = engine_->Handoffs().Available(id, 30);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Path, "/growing/video.part");
  EXPECT_EQ(a->N, 70);
  EXPECT_EQ(a->Size, 100);
  EXPECT_TRUE(a->Live);
  EXPECT_FALSE(a->Done);
  EXPECT_EQ(a->Sound, "/growing/sound.part");
  EXPECT_TRUE(a->Separate);
  engine_->Handoffs().Want(id, 4096);
  // A wish for an unknown download is ignored and must not end up at this file.
  engine_->Handoffs().Want("nope", 1);
  EXPECT_EQ(growing->Wanted(), std::vector<int64_t>{4096});

  runner_->Release("https://example.test/live.m3u8");
  ASSERT_TRUE(WaitStatus(id, kStatusError));
  auto failed = engine_->Handoffs().Available(id, 0);
  ASSERT_FALSE(failed);
  // After the failure the file is cut off: Available refuses, and the wish for 8192 sent below
  // must not reach it.
  EXPECT_TRUE(base::Is(failed.error(), ErrCantWatch));
  engine_->Handoffs().Want(id, 8192);
  EXPECT_EQ(growing->Wanted(), std::vector<int64_t>{4096});
}

TEST_F(FilesTest, StartSweepsPartsFoldersOfLeftovers) {
  std::string folder = settings_.DownloadDir;
  std::string keep = "11111111111111111111111111111111";
  std::string stale = "22222222222222222222222222222222";
  WriteFile(folder + "/.zorv/" + keep + "/data.part", "k");
  WriteFile(folder + "/.zorv/" + stale + "/data.part", "s");
  // Not a work folder's name, so the sweep has to leave it alone although no download refers to
  // it.
  WriteFile(folder + "/.zorv/notes/x", "n");
  Download d;
  d.ID = "kept";
  d.URL = "https://example.test/k.bin";
  d.Kind = std::string(kKindHTTP);
  d.Status = std::string(kStatusPaused);
  d.Directory = folder;
  d.Work = keep;
  // WorkIn and Work together form the full path by which the sweep recognises the folder to keep.
  d.WorkIn = folder + "/.zorv";
  store_->Put({d});
  Start();
  EXPECT_TRUE(fs::exists(folder + "/.zorv/" + keep + "/data.part"));
  EXPECT_FALSE(fs::exists(folder + "/.zorv/" + stale));
  EXPECT_TRUE(fs::exists(folder + "/.zorv/notes/x"));
}

Download D(std::string status, int64_t created, std::string url, std::string label = "",
           std::string title = "") {
  Download d;
  // The ID is built before the arguments are moved away. It spells out status, time, address and
  // title, so a case can name its expected result, such as "queued1xshow.1x02.mkv".
  d.ID = status + std::to_string(created) + url + title;
  d.Status = std::move(status);
  // Created is given in whole seconds and scaled to nanoseconds, so 2 is later than 1.
  d.Created = base::Time::FromUnixNano(created * 1'000'000'000);
  d.URL = std::move(url);
  d.Label = std::move(label);
  d.Title = std::move(title);
  return d;
}

TEST_F(FilesTest, HaveRanksAndEpisodes) {
  // The downloads wait in a queue that doesn't run, so none of them changes while it is asked.
  settings_.Queues = {testing::Queue("main", 3), testing::Queue("idle", 1)};
  struct Case {
    std::string name;
    std::vector<Download> list;
    HaveQuery query;
    std::string want;  // the id found, "" for none
  };
  HaveQuery link{.URL = "u"};
  // The address matches nothing in the list, so a hit has to come from the title and label:
  // "S01E02" equals "1x02", and "720p HD" counts as "720p".
  HaveQuery episode{.URL = "other", .Title = "Show S01E02", .Label = "720p HD"};
  // No range is set, so this asks for the whole video and must not be answered with a clipped
  // download of the same address.
  HaveQuery clip{.URL = "u"};
  // Status outweighs age: a queued download from second 0 beats a done one from second 1. Between
  // two errors the later one wins.
  std::vector<Case> cases = {
      {"queued beats done", {D("done", 1, "u"), D("queued", 0, "u")}, link, "queued0u"},
      {"later of two errors", {D("error", 1, "u"), D("error", 2, "u")}, link, "error2u"},
      {"paused beats error", {D("error", 5, "u"), D("paused", 1, "u")}, link, "paused1u"},
      {"removing never", {D("removing", 1, "u")}, link, ""},
      {"other link", {D("queued", 1, "v")}, link, ""},
      {"same episode and quality",
       {D("queued", 1, "x", "720p", "show.1x02.mkv")},
       episode,
       "queued1xshow.1x02.mkv"},
      {"other quality", {D("queued", 1, "x", "1080p", "show.1x02.mkv")}, episode, ""},
      {"other episode", {D("queued", 1, "x", "720p", "show.1x03.mkv")}, episode, ""},
  };
  Download clipped = D("queued", 1, "u");
  clipped.Choice.Clip = {.From = 1, .To = 2};
  cases.push_back({"a clip is not the whole", {clipped}, clip, ""});
  for (Case& c : cases) {
    for (Download& d : c.list) d.Queue = "idle";
    store_->Put(c.list);
    Start();
    auto [found, ok] = engine_->Handoffs().Have(c.query);
    EXPECT_EQ(ok ? found.ID : "", c.want) << c.name;
    EXPECT_EQ(ok, !c.want.empty()) << c.name;
    // Each case needs a fresh engine, since the list put into the store is read when the engine
    // starts.
    engine_->Shutdown(base::Context());
    engine_.reset();
  }
  // A resolution is picked out of the label and put in lower case. A label without one is trimmed
  // and lowercased as a whole.
  EXPECT_EQ(detail::qualityKey("Best (1080P)"), "1080p");
  EXPECT_EQ(detail::qualityKey(" HD "), "hd");
}

}  // namespace
}  // namespace zorv::engine

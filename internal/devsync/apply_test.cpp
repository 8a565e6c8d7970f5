/*
 * Runs plans of sync actions against real files in a scratch folder and checks what ends up on
 * disk, in the saved state and in the returned error. The fixture sets up a local folder and a
 * peer's folder that an in-memory transport reads from, then hands both to a syncer. A test writes
 * files, takes their entries as the scan result, lists actions and calls Run, which goes straight
 * to the syncer's apply step. Bin calls and requests to the peer land in one shared event list, so
 * their relative order can be checked. Modification times are set explicitly, so entries can be
 * compared exactly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/file.hpp"
#include "devsync/syncer.hpp"
#include "devsync/test_transport.hpp"
#include "platform/trash.hpp"
#include "syncseams/syncseams.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devsync {
namespace {

constexpr int64_t kMod = 1700000000;  // long ago: nothing is busy

// Gives a test its own root with here_ (the synced folder), there_ (the peer's files) and a state
// folder. The syncer is built last because its config takes the transport and callbacks that
// capture the fixture.
class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-apply-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    here_ = root_ + "/here";
    there_ = root_ + "/there";
    ASSERT_FALSE(base::MakeDirs(here_, 0755));
    ASSERT_FALSE(base::MakeDirs(there_, 0755));
    transport_ = std::make_shared<testing::MemoryTransport>(there_);
    Config cfg;
    cfg.State = root_ + "/state";
    cfg.Transport = transport_;
    cfg.ID = "me";
    cfg.Name = "Office PC";
    // Stands in for the trash: it notes the full path and really deletes the file, so that the
    // steps after a bin, such as clearing emptied folders, see the file gone.
    cfg.Bin = [this](const std::string& path) {
      binned_.push_back(path);
      std::lock_guard lock(events_mu_);
      events_.push_back("bin");
      return base::RemoveIfExists(path);
    };
    cfg.Changed = [this] { changed_calls_++; };
    // Pulls are fetched on tasks of their own, and the page is told from them.
    transport_->OnAsk([this](const Request& r) {
      std::lock_guard lock(events_mu_);
      events_.push_back("ask " + r.Path);
    });
    auto s = Syncer::New(std::move(cfg));
    ASSERT_TRUE(s) << s.error().Message();
    syncer_ = std::move(*s);
    // The ID also names the state file, link-<ID>.json, which the first test reads back. Dir must
    // be here_, since action paths are relative to it.
    link_ = Link{.ID = "0123456789abcdef",
                 .Device = "peer",
                 .DeviceName = "Laptop",
                 .Dir = here_,
                 .Mode = "mirror"};
  }
  // A test's scratch folder: a leftover fails nothing.
  void TearDown() override { (void)base::RemoveAll(root_); }

  // The times are set after the write, because writing would move the modification time to now.
  // Nanoseconds are zero, matching the whole seconds that EntryOf keeps. The path needs a slash:
  // the part before the last one is created as the parent folder.
  static void Put(const std::string& path, std::string_view data, int64_t mod = kMod) {
    const size_t slash = path.rfind('/');
    ASSERT_FALSE(base::MakeDirs(path.substr(0, slash), 0755));
    testutil::WriteFile(path, data);
    const struct timespec times[2] = {{mod, 0}, {mod, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Describes a file the way a scan would for these tests: size, modification time in whole
  // seconds, not busy. Call it again after a Put, since an entry is only a snapshot.
  static Entry EntryOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return Entry{st.st_size, st.st_mtim.tv_sec, "", false};
  }
  // A file there and the pull that fetches it.
  Action PullOf(const std::string& rel, std::string_view data, int64_t mod = kMod) {
    // The file is written first so that the action's entry has the size and time the peer's copy
    // really has. An entry that didn't match would make the fetch look like a file changed
    // meanwhile.
    Put(there_ + "/" + rel, data, mod);
    return Action{"pull", rel, "", EntryOf(there_ + "/" + rel)};
  }
  // The bool tells whether files were changed and the error tells what failed. They are
  // independent: a plan that places one file and fails on another returns both.
  [[nodiscard]] std::pair<bool, base::Error> Run(const Index& local, std::vector<Action> actions) {
    return TestSeams(*syncer_).apply(base::Context::Background(), local, std::move(actions), link_);
  }
  // Pass the entry of the version being fetched, which is the peer's, not that of the local file
  // it will replace.
  std::string Part(const std::string& rel, const Entry& e) {
    return here_ + "/.zorv-sync/" + partName(rel, e);
  }

  std::string root_, here_, there_;
  // Shared with the syncer, so a test can still set faults and read the requests after the syncer
  // has been built.
  std::shared_ptr<testing::MemoryTransport> transport_;
  std::unique_ptr<Syncer> syncer_;
  Link link_;
  // Held while appending to events_, because the ask callback can run on a pull's own task.
  std::mutex events_mu_;
  std::vector<std::string> binned_, events_;
  std::atomic<int> changed_calls_ = 0;
};

// Covers seven actions of six kinds in one plan and checks the files first, then the state saved
// on disk.
TEST_F(Apply, KindsRunInOrderAndTheBaseFollows) {
  Put(here_ + "/a.txt", "old a");
  Put(here_ + "/c.txt", "mine");
  Put(here_ + "/m/x.bin", "moved content");
  Put(here_ + "/keep.bin", "same content");
  const Index local{{"a.txt", EntryOf(here_ + "/a.txt")},
                    {"c.txt", EntryOf(here_ + "/c.txt")},
                    {"m/x.bin", EntryOf(here_ + "/m/x.bin")},
                    {"keep.bin", EntryOf(here_ + "/keep.bin")}};
  const Action pull_b = PullOf("b.txt", "bbbb");
  // A different time from the local c.txt, so the later check on Mod proves that the pulled file
  // gets the peer's time.
  const Action pull_c = PullOf("c.txt", "theirs", kMod + 5);
  // Listed out of order on purpose. The pull of c.txt stands before the aside that renames the
  // local one; run as listed, "mine" would be replaced before it was kept. The copy's entry has
  // the 12 bytes of "same content" but its own time and the busy flag, both checked below.
  std::vector<Action> plan{
      pull_b,
      {"bin", "a.txt", "", {}},
      pull_c,
      {"aside", "c (Office PC's, 2026-01-05).txt", "c.txt", {}},
      {"move", "n/x.bin", "m/x.bin", local.at("m/x.bin")},
      {"copy", "k2.bin", "keep.bin", Entry{12, kMod + 9, "", true}},
      {"agree", "keep.bin", "", local.at("keep.bin")},
  };
  auto [changed, err] = Run(local, plan);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(changed);
  // The aside ran before the bin, the bin before any fetch.
  EXPECT_EQ(events_, (std::vector<std::string>{"bin", "ask b.txt", "ask c.txt"}));
  EXPECT_EQ(testutil::ReadFile(here_ + "/c (Office PC's, 2026-01-05).txt"), "mine");
  EXPECT_EQ(testutil::ReadFile(here_ + "/c.txt"), "theirs");
  EXPECT_EQ(testutil::ReadFile(here_ + "/b.txt"), "bbbb");
  EXPECT_EQ(testutil::ReadFile(here_ + "/n/x.bin"), "moved content");
  EXPECT_EQ(testutil::ReadFile(here_ + "/k2.bin"), "same content");
  // The copy takes its time from the action's entry, not from keep.bin, which has kMod.
  EXPECT_EQ(EntryOf(here_ + "/k2.bin").Mod, kMod + 9);
  EXPECT_EQ(EntryOf(here_ + "/c.txt").Mod, kMod + 5);
  EXPECT_FALSE(base::Lstat(here_ + "/a.txt"));
  // x.bin was the only file in m, so moving it to n leaves m empty.
  EXPECT_FALSE(base::Lstat(here_ + "/m")) << "the emptied folder goes";
  EXPECT_FALSE(base::Lstat(here_ + "/.zorv-sync")) << "no parts folder stays behind";

  // The saved base holds every recorded step, never busy.
  memory saved;
  ASSERT_FALSE(detail::readJSON(root_ + "/state/link-" + link_.ID + ".json", &saved));
  // The five are the two pulled files, the targets of the move and the copy, and the agreed file.
  // The name made by the aside isn't among them.
  EXPECT_EQ(saved.base.size(), 5u);
  EXPECT_FALSE(saved.base.contains("a.txt"));
  EXPECT_FALSE(saved.base.contains("m/x.bin"));
  EXPECT_EQ(saved.base.at("b.txt"), pull_b.Entry);
  // The copy's entry was given as busy, so this shows the flag being cleared on saving.
  EXPECT_FALSE(saved.base.at("k2.bin").Busy);
}

// The plan rests on a scan that may be out of date by the time it runs, so the user's later edits
// must win over it.
TEST_F(Apply, FilesChangedSinceTheScanStay) {
  Put(here_ + "/bin-me.txt", "scanned");
  Put(here_ + "/keep.txt", "mine");
  Put(here_ + "/taken.txt", "scanned");
  Put(here_ + "/edited-while-fetched.txt", "scanned");
  // Must be taken before the edits below. Built after them, it would match the disk and nothing
  // would count as changed.
  const Index local{{"bin-me.txt", EntryOf(here_ + "/bin-me.txt")},
                    {"keep.txt", EntryOf(here_ + "/keep.txt")},
                    {"taken.txt", EntryOf(here_ + "/taken.txt")},
                    {"edited-while-fetched.txt", EntryOf(here_ + "/edited-while-fetched.txt")}};
  // Edited after the scan.
  Put(here_ + "/bin-me.txt", "edited after the scan", kMod + 100);
  // The aside's new name is taken, so keep.txt must not be pulled over.
  Put(here_ + "/keep (aside).txt", "someone else");
  // Saved by the user while its new version was being fetched.
  transport_->OnAsk([&](const Request& r) {
    // The save lands while the request is being answered, so a check made before the fetch can't
    // see it. Only one made after the fetch, before the file is placed, keeps the user's version.
    if (r.Path == "edited-while-fetched.txt")
      Put(here_ + "/edited-while-fetched.txt", "saved meanwhile", kMod + 200);
  });
  // keep.txt itself still matches the scan, so no edit holds its pull back; the failed aside has
  // to.
  auto [changed, err] =
      Run(local, {{"bin", "bin-me.txt", "", {}},
                  {"aside", "keep (aside).txt", "keep.txt", {}},
                  PullOf("keep.txt", "theirs"),
                  PullOf("edited-while-fetched.txt", "their version", kMod + 50)});
  // Leaving a file alone because it changed locally isn't a failure, so there is neither an error
  // nor a change to report.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(changed);
  EXPECT_TRUE(binned_.empty());
  EXPECT_EQ(testutil::ReadFile(here_ + "/bin-me.txt"), "edited after the scan");
  EXPECT_EQ(testutil::ReadFile(here_ + "/keep.txt"), "mine");
  EXPECT_EQ(testutil::ReadFile(here_ + "/edited-while-fetched.txt"), "saved meanwhile");
  // The fetched version waits in its part for the next session.
  const Entry theirs = EntryOf(there_ + "/edited-while-fetched.txt");
  EXPECT_EQ(testutil::ReadFile(Part("edited-while-fetched.txt", theirs)), "their version");
}

// Calls fetch directly, without apply, to show how the size of an existing part decides where the
// request starts. Of 100 bytes, a part of 40 asks from 40, one of 120 can't be a beginning and
// starts again from 0, and one of 100 needs no request.
TEST_F(Apply, PartsResume) {
  const std::string full(100, 'x');
  partsDir(here_);
  struct Case {
    const char* name;
    std::string part;   // what the part holds before; "-" for no part
    int64_t want_from;  // -1: no request at all
    // The first count given to the callback. A resumed fetch first reports what it already holds,
    // such as 40; one from 0 reports only once bytes have come, here all 100 together.
    int64_t first_progress;
  };
  // The oversized part is filled with 'y', so any byte kept from it would show in the content
  // check.
  const Case cases[] = {
      {"no part", "-", 0, 100},
      {"40 bytes", std::string(40, 'x'), 40, 40},
      {"120 bytes of 100", std::string(120, 'y'), 0, 100},
      {"complete", full, -1, 100},
  };
  for (const Case& c : cases) {
    const Action pull = PullOf("f.bin", full);
    if (c.part != "-") Put(Part("f.bin", pull.Entry), c.part);
    std::vector<int64_t> progress;
    // The transport's list of requests grows over all the cases, so only the difference counts.
    const size_t asked_before = transport_->Asked().size();
    base::Error err = TestSeams(*syncer_).fetch(
        base::Context::Background(), "peer", Part("f.bin", pull.Entry), 100, kMod,
        Request{.Op = "read", .Link = link_.ID, .Path = "f.bin"},
        [&](int64_t n) { progress.push_back(n); });
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    const auto asked = transport_->Asked();
    if (c.want_from < 0) {
      EXPECT_EQ(asked.size(), asked_before) << c.name;
    } else {
      ASSERT_EQ(asked.size(), asked_before + 1) << c.name;
      EXPECT_EQ(asked.back().From, c.want_from) << c.name;
    }
    ASSERT_FALSE(progress.empty()) << c.name;
    EXPECT_EQ(progress.front(), c.first_progress) << c.name;
    EXPECT_EQ(testutil::ReadFile(Part("f.bin", pull.Entry)), full) << c.name;
    // With no part beforehand, the file would carry the current time unless fetch set it.
    EXPECT_EQ(EntryOf(Part("f.bin", pull.Entry)).Mod, kMod) << c.name;
    // The cases share one part path, so a part left here would be resumed by the next case.
    ASSERT_FALSE(base::RemoveIfExists(Part("f.bin", pull.Entry)));
  }
}

// Two kinds of failure: one that concerns a single file is counted and the plan goes on, while an
// unreachable peer ends the plan.
TEST_F(Apply, FailuresAreCountedAndAnUnreachablePeerStops) {
  const Action refused = PullOf("a.txt", "aaaa");
  const Action other_size = PullOf("b.txt", "bbbb");
  const Action gone = PullOf("c.txt", "cccc");
  transport_->SetFault("a.txt", {testing::Fault::kRefuse, 0, "no, thanks"});
  transport_->SetFault("b.txt", {testing::Fault::kOtherSize});
  transport_->SetFault("c.txt", {testing::Fault::kGone});
  // Half of the 4 bytes, as if from an earlier run. Once the peer answers with another size, these
  // bytes belong to a version that no longer exists.
  Put(Part("b.txt", other_size.Entry), "bb");
  auto [changed, err] = Run({}, {refused, other_size, gone});
  EXPECT_FALSE(changed);
  // All three are counted, but only the first one's reason is quoted.
  EXPECT_EQ(err.Message(), "3 files didn't sync: a.txt: no, thanks");
  EXPECT_FALSE(base::Lstat(Part("b.txt", other_size.Entry))) << "a changed file's part goes";

  transport_->SetFault("a.txt", {});
  transport_->SetFault("c.txt", {});
  // b.txt still has its fault, so a.txt is placed while b.txt fails, and both results come back.
  std::tie(changed, err) = Run({}, {refused, other_size});
  EXPECT_TRUE(changed);
  EXPECT_EQ(err.Message(), "1 file didn't sync: b.txt: it changed meanwhile; next time");

  // A body cut at 60 of 100 stops the plan; the next run asks from 60.
  const Action cut = PullOf("d.bin", std::string(100, 'd'));
  const Action later = PullOf("e.bin", "e");
  transport_->SetFault("d.bin", {testing::Fault::kCut, 60});
  std::tie(changed, err) = Run({}, {cut, later});
  EXPECT_EQ(err.Message(), "couldn't reach it directly: it stopped at 60 of 100 bytes");
  EXPECT_TRUE(base::Is(err, ErrPeerUnreachable));
  EXPECT_EQ(transport_->Asked().back().Path, "d.bin") << "nothing later is tried";
  transport_->SetFault("d.bin", {});
  std::tie(changed, err) = Run({}, {cut, later});
  ASSERT_FALSE(err) << err.Message();
  const auto asked = transport_->Asked();
  // The last two requests are d.bin and then e.bin, so the one before the last is the resumed
  // d.bin.
  EXPECT_EQ(asked[asked.size() - 2].From, 60);
  EXPECT_EQ(testutil::ReadFile(here_ + "/d.bin"), std::string(100, 'd'));

  // Every byte came, but the end record carries the other side's failure: not placed.
  const Action failed_at_end = PullOf("g.bin", "gggg");
  transport_->SetFault("g.bin", {testing::Fault::kEndError, 0, "the disk failed"});
  std::tie(changed, err) = Run({}, {failed_at_end});
  // Reported like the cut body, as trouble reaching the peer, not as a counted file.
  EXPECT_EQ(err.Message(), "couldn't reach it directly: the disk failed");
  EXPECT_FALSE(base::Lstat(here_ + "/g.bin")) << "a file whose answer failed isn't placed";

  // An unreachable peer stops at once, too.
  transport_->SetFault("f.bin", {testing::Fault::kUnreachable});
  std::tie(changed, err) = Run({}, {PullOf("f.bin", "f")});
  EXPECT_TRUE(base::Is(err, ErrPeerUnreachable)) << err.Message();
}

// "agree" and "forget" touch only the recorded base: no file "a" exists here, and forgetting "b",
// which was never recorded, is no error.
TEST_F(Apply, RecordsOnlyChangesNoFileAndShowsNoProgress) {
  auto [changed, err] =
      Run({}, {{"agree", "a", "", Entry{1, kMod, "", true}}, {"forget", "b", "", {}}});
  EXPECT_FALSE(err);
  EXPECT_FALSE(changed);
  EXPECT_EQ(syncer_->View().links->size(), 0u);
  EXPECT_EQ(changed_calls_, 0) << "no syncing status";
  const memory m = TestSeams(*syncer_).memoryCopy(link_.ID);
  EXPECT_EQ(m.base.size(), 1u);
  EXPECT_FALSE(m.base.at("a").Busy);
}

// Binning the only file in a/b empties b and then a, and both go. A plain file in the place of a
// needed folder is not replaced; the pull fails, and the bin before it still counts.
TEST_F(Apply, FoldersOnTheWay) {
  Put(here_ + "/a/b/last.txt", "x");
  Put(here_ + "/file", "not a folder");
  const Index local{{"a/b/last.txt", EntryOf(here_ + "/a/b/last.txt")},
                    {"file", EntryOf(here_ + "/file")}};
  auto [changed, err] = Run(local, {{"bin", "a/b/last.txt", "", {}}, PullOf("file/x.txt", "x")});
  EXPECT_EQ(err.Message(), "1 file didn't sync: file/x.txt: file isn't a folder");
  EXPECT_FALSE(base::Lstat(here_ + "/a"));
  EXPECT_TRUE(base::Lstat(here_));

  // A copy whose target was taken fails without leaving its temporary behind, and a leftover of
  // a killed copy is cleared by the next run.
  Put(here_ + "/.zorv-sync/copy-123.part", "left by a killed run");
  Put(here_ + "/src", "content");
  Put(here_ + "/dst", "taken");
  // dst matches its scan, so it isn't a late edit: a copy simply never replaces an existing file,
  // and says so as a failure.
  const Index local2{{"src", EntryOf(here_ + "/src")}, {"dst", EntryOf(here_ + "/dst")}};
  std::tie(changed, err) = Run(local2, {{"copy", "dst", "src", EntryOf(here_ + "/src")}});
  EXPECT_EQ(err.Message(), "1 file didn't sync: dst: dst is there already");
  // The parts folder can only be gone if both the old leftover and this copy's own temporary are.
  EXPECT_FALSE(base::Lstat(here_ + "/.zorv-sync"));
}

TEST_F(Apply, BinsIntoTheTrash) {
  const std::string data_home = root_ + "/data";
  // Puts the trash inside the scratch folder instead of the user's own. The variable holds for the
  // whole process, so it is unset straight after apply, before the result is checked.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", data_home.c_str(), 1), 0);
  Put(here_ + "/old.txt", "old");
  // Through the program's real Trash.
  Config cfg;
  // A state folder of its own keeps this syncer's records apart from those of the fixture's.
  cfg.State = root_ + "/state2";
  cfg.Transport = transport_;
  cfg.Bin = platform::Trash;
  auto s = Syncer::New(std::move(cfg));
  ASSERT_TRUE(s);
  auto [changed, err] =
      TestSeams(**s).apply(base::Context::Background(), {{"old.txt", EntryOf(here_ + "/old.txt")}},
                           {{"bin", "old.txt", "", {}}}, link_);
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(changed);
  EXPECT_EQ(testutil::ReadFile(data_home + "/Trash/files/old.txt"), "old");
}

// The Changed callback fires only when the lists differ from those noted last: once for the first
// lists, not for the same ones again, and once more when they become empty.
TEST_F(Apply, NoteSkipped) {
  TestSeams(*syncer_).noteSkipped(link_, {"bad:name"}, {"A.txt"}, {"b.TXT"});
  EXPECT_EQ(changed_calls_, 1);
  TestSeams(*syncer_).noteSkipped(link_, {"bad:name"}, {"A.txt"}, {"b.TXT"});
  EXPECT_EQ(changed_calls_, 1) << "the same list tells nothing";
  TestSeams(*syncer_).noteSkipped(link_, {}, {}, {});
  EXPECT_EQ(changed_calls_, 2);
}

}  // namespace
}  // namespace zorv::devsync

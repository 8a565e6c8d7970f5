/*
 * These tests cover the state an engine picks up and leaves behind: how it mends a saved list,
 * sweeps leftover work folders, sets a damaged list file aside, and batches saves and events.
 * Tests of loading first put downloads in the store or a list file and data under the work folder,
 * and only then make the engine, because both the list and the folders are dealt with while it is
 * being made. Results are read back through the engine, the store or the disk.
 */
#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StateTest : public EngineTest {
 protected:
  // The base SetUp assigns a queue list of its own, so this one has to come after it, and before
  // Start, which hands the settings to the engine.
  void SetUp() override {
    EngineTest::SetUp();
    settings_.Queues = {testing::Queue("main", 3), testing::Queue("q", 3)};
    runner_->SetDefault(FakeRunner::UntilCancelled());
  }
  // Builds a download as a saved list would hold it. The letter repeated 32 times is the folder
  // name, so Saved(..., 'a') and Work('a') mean the same folder. Position is left unset, so
  // loading has to number it.
  Download Saved(std::string id, std::string status, char work) {
    Download d;
    d.ID = std::move(id);
    d.URL = "https://example.test/" + d.ID;
    d.Kind = "http";
    d.Queue = "q";  // a stopped queue: loading starts nothing
    d.Status = std::move(status);
    d.Directory = settings_.DownloadDir;
    d.Work = std::string(32, work);
    return d;
  }
  std::string Work(char c) { return dir_ / ("work/" + std::string(32, c)); }
};

// Five of the six entries hold something a restart has to mend. The last, failed, is the control:
// its check had already ended, so apart from its missing position it must come through as saved.
TEST_F(StateTest, LoadMendsTheSavedList) {
  Download removing = Saved("r", "removing", 'a');
  Download downloading = Saved("d", "downloading", 'b');
  downloading.Note = "Trying again in 5 seconds (1 of 3)";
  // The one saved position, so the numbering of the others goes on from 8.
  downloading.Position = 7;
  Download pausing = Saved("p", "pausing", 'c');
  Download checking = Saved("k", "done", 'd');
  checking.Check = {
      .Algo = "sha256", .Want = std::string(64, '1'), .Result = "checking", .Read = 5};
  Download no_queue = Saved("n", "paused", 'e');
  no_queue.Queue = "";
  Download failed = Saved("f", "error", 'f');
  failed.Check = {.Result = "mismatch"};
  store_->Put({removing, downloading, pausing, checking, no_queue, failed});
  testing::WriteFile(Work('a') + "/data.part", "x");
  testing::WriteFile(Work('b') + "/data.part", "x");

  Start();
  auto list = engine_->List();
  std::vector<std::string> ids;
  for (const Download& d : list) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "p", "k", "n", "f"}));
  EXPECT_FALSE(fs::exists(Work('a')));  // the removed download's leftovers are gone
  EXPECT_TRUE(fs::exists(Work('b') + "/data.part"));
  EXPECT_EQ(list[0].Status, "queued");
  EXPECT_EQ(list[0].Note, "");
  EXPECT_EQ(list[1].Status, "paused");
  EXPECT_EQ(list[2].Check.Result, "");
  EXPECT_EQ(list[2].Check.Read, 0);
  EXPECT_EQ(list[2].Check.Want, std::string(64, '1'));
  EXPECT_EQ(list[3].Queue, "main");
  EXPECT_EQ(list[4].Check.Result, "mismatch");
  // Without positions: numbered after the highest saved one, the last in the list lowest.
  EXPECT_EQ(list[0].Position, 7);
  EXPECT_EQ(list[4].Position, 8);
  EXPECT_EQ(list[3].Position, 9);
  EXPECT_EQ(list[2].Position, 10);
  EXPECT_EQ(list[1].Position, 11);
  AddRequest r = Request("https://example.test/new");
  r.Queue = "q";
  // Later additions continue the same numbering: loading gave out positions up to 11, so this one
  // gets 12.
  EXPECT_EQ(Added(r).Position, 12);
}

TEST_F(StateTest, StartSweepsWorkFoldersNoUnfinishedDownloadNames) {
  // An errored download counts as unfinished: sweepWork leaves out just the done ones when it
  // gathers the folders to keep. Folder 'x' belongs to no entry at all.
  store_->Put({Saved("q1", "queued", 'a'), Saved("d1", "done", 'b'), Saved("e1", "error", 'c')});
  for (char c : {'a', 'b', 'c', 'x'}) testing::WriteFile(Work(c) + "/data.part", "x");
  testing::WriteFile(dir_ / "work/notes.txt", "a plain file stays");
  fs::create_directories(dir_ / "elsewhere");
  // The link has a work folder's name but leads out of the work root; whatever happens to the
  // link, its target must survive.
  fs::create_directory_symlink(dir_ / "elsewhere", Work('y'));
  Start();
  EXPECT_TRUE(fs::exists(Work('a')));
  EXPECT_FALSE(fs::exists(Work('b')));  // a finished download's folder goes too
  EXPECT_TRUE(fs::exists(Work('c')));
  EXPECT_FALSE(fs::exists(Work('x')));
  EXPECT_TRUE(fs::exists(dir_ / "work/notes.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(StateTest, RemovalTouchesNothingOutsideTheWorkFolders) {
  Download dotted = Saved("a", "removing", 'a');
  // Each entry tries another way out. From the work root, ".." is the temporary folder itself and
  // "../victim" is the folder beside it; the third reaches the same victim through WorkIn.
  dotted.Work = "..";
  Download nested = Saved("b", "removing", 'b');
  nested.Work = "../victim";
  Download foreign = Saved("c", "removing", 'c');
  foreign.WorkIn = dir_.path();
  foreign.Work = "victim";
  store_->Put({dotted, nested, foreign});
  testing::WriteFile(dir_ / "victim/keep.txt", "mine");
  fs::create_directories(dir_ / "work");
  Start();
  // The entries still leave the list although their folders were not deleted, so a bad path can't
  // keep a removal pending forever.
  EXPECT_TRUE(engine_->List().empty());
  EXPECT_EQ(testing::ReadFile(dir_ / "victim/keep.txt"), "mine");
  EXPECT_TRUE(fs::exists(dir_ / "work"));
}

TEST_F(StateTest, DamagedListIsSetAsideAndNoWorkFolderIsSwept) {
  std::string path = dir_ / "list.json";
  // The JSON breaks off after a key, so the list can't be parsed.
  testing::WriteFile(path, "[{\"id\": \"abc\", \"status\": ");
  testing::WriteFile(Work('a') + "/data.part", "partial");
  store_.reset();
  auto o = MakeOptions();
  o.Store = NewListFile(path);
  engine_ = Engine::New(o);
  EXPECT_EQ(log_.Count("couldn't load the download list"), 1);
  // With the list unreadable, no folder is known to be unused, and a sweep would delete partial
  // data that the set-aside list may still name.
  EXPECT_TRUE(fs::exists(Work('a') + "/data.part"));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    aside += e.path().filename().string().starts_with("list.json.broken-");
  }
  EXPECT_EQ(aside, 1);
  Added(Request("https://example.test/after"));
  // The file is read only after Shutdown, which has to have written the pending save by then.
  engine_->Shutdown(base::Context());
  std::vector<Download> saved;
  ASSERT_FALSE(NewListFile(path)->Load(&saved));
  EXPECT_EQ(saved.size(), 1u);
}

TEST_F(StateTest, SavesAreCoalescedAndEndWithShutdown) {
  Start();
  for (int i = 0; i < 50; i++) {
    AddRequest r = Request("https://example.test/" + std::to_string(i));
    r.Queue = "q";
    Added(r);
  }
  engine_->Shutdown(base::Context());
  // A save for each of the 50 adds would reach 50. Fewer shows that changes share saves, and the
  // next check that the last save missed none of them.
  EXPECT_LT(store_->Saves(), 50);
  EXPECT_EQ(store_->Saved().size(), 50u);
}

TEST_F(StateTest, AFullSubscriberLosesEventsButGetsReset) {
  Start();
  auto sub = engine_->Subscribe();
  std::vector<std::string> ids;
  for (int i = 0; i < 300; i++) {
    AddRequest r = Request("https://example.test/" + std::to_string(i));
    r.Queue = "q";
    ids.push_back(Added(r).ID);
  }
  // Counting one event for each add, the first 256 fill the queue and the other 44 are lost. The
  // reset then takes the place of ids[0], which leaves ids[1] to ids[255] and the reset: 256
  // again.
  EXPECT_EQ(sub.Events->Size(), 256u);
  EXPECT_EQ(engine_->AddMany({Request("https://example.test/0")}).Existed, 1);
  auto events = testing::Drain(*sub.Events);
  ASSERT_EQ(events.size(), 256u);
  EXPECT_EQ(events.back().Kind, "reset");
  EXPECT_EQ(events.front().Kind, "added");
  EXPECT_EQ(events.front().Download.ID, ids[1]);  // the oldest made room

  sub.End();
  // Ending twice must be harmless, and the add that follows must not reach the closed queue.
  sub.End();
  EXPECT_TRUE(sub.Events->Closed());
  Added(Request("https://example.test/late"));
  EXPECT_TRUE(testing::Drain(*sub.Events).empty());
}

TEST_F(StateTest, GetAndList) {
  Start();
  EXPECT_EQ(engine_->Get("nothing").error().Message(), "no such download");
  EXPECT_EQ(engine_->Activity("nothing").error().Message(), "no such download");
  AddRequest r = Request("https://example.test/x");
  r.Queue = "q";
  Download d = Added(r);
  Download got = *engine_->Get(d.ID);
  // Get hands out a copy, so changing it must leave the engine's own entry as it was.
  got.Title = "changed copy";
  EXPECT_EQ(engine_->Get(d.ID)->Title, "");
}

}  // namespace
}  // namespace zorv::engine

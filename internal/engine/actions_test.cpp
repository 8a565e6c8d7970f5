/*
 * Runs the download actions against a real engine with a fake runner and a test store. A table
 * pairs each prepared state with each action and checks the status and the answer that follow; the
 * tests after it look at files, events, log lines and fields the table doesn't cover. Tests set
 * the runner's default script and fill the store before they start the engine. A stubborn run,
 * which ignores cancellation until the shared release channel lets it go, holds a download in
 * "pausing" or "removing" long enough to be looked at.
 */
#include "engine/actions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Compared with what StatusOf and WaitStatus report for a download that has left the list.
constexpr std::string_view kGone = "<gone>";
// Spelled out here instead of taken from the engine's constants, so a changed wording fails the
// tests.
constexpr std::string_view kNotPending = "download is not waiting for confirmation";
constexpr std::string_view kNotWaiting = "this one isn't waiting for somewhere to look";

// One download brought into a given state, in an engine whose queue "q" stays stopped.
class ActionsTest : public EngineTest {
 protected:
  // The default script runs until it is cancelled, so a started download doesn't finish by itself
  // in the middle of a test.
  void SetUp() override {
    EngineTest::SetUp();
    settings_.Queues = {testing::Queue("main", 3), testing::Queue("q", 1)};
    runner_->SetDefault(FakeRunner::UntilCancelled());
  }
  // Closing the channel comes first, so that a run still blocked on it can end before the engine
  // is taken down.
  void TearDown() override {
    release_->Close();
    EngineTest::TearDown();
  }
  // The wait given here limits how long a removal waits for its run. A long one keeps "removing"
  // in place until the run is released; a short one makes the engine give up on it.
  std::shared_ptr<Engine> StartWith(base::Duration remove_wait) {
    Options o = MakeOptions();
    o.RemoveWait = remove_wait;
    engine_ = Engine::New(o);
    return engine_;
  }
  // Queue "q" keeps a saved download from being started. Work is the same for every download made
  // here, so tests that save several give each further one its own letter.
  Download Saved(std::string id, std::string status) {
    Download d;
    d.ID = std::move(id);
    d.URL = "https://example.test/" + d.ID;
    d.Kind = "http";
    d.Queue = "q";
    d.Position = 1;
    d.Status = std::move(status);
    d.Created = base::Time::FromUnix(1700000000);
    d.Directory = settings_.DownloadDir;
    d.Work = std::string(32, 'b');
    return d;
  }
  // A run that ignores cancellation until the test lets it go.
  FakeRunner::Script Stubborn() {
    auto release = release_;
    // Shared through a pointer, so copies of the script count together; a plain captured number
    // would start again in each copy.
    auto calls = std::make_shared<std::atomic<int>>(0);
    return [release, calls](const base::Context& ctx, const Job& job, Reporter&) -> base::Error {
      // Only the first run of a "stubborn" link ignores cancellation: a run of another download
      // may reach here before it does.
      if (job.URL.find("stubborn") != std::string::npos && (*calls)++ == 0) release->Recv();
      // Even after its release the run ends only once its context is cancelled, as an ordinary one
      // would.
      ctx.Wait();
      return ctx.Err();
    };
  }

  // One sent value lets one blocked run go; closing the channel frees a run that was never sent
  // one.
  std::shared_ptr<base::Chan<int>> release_ = std::make_shared<base::Chan<int>>(1);
};

enum class Action { kPause, kResume, kRemove, kConfirm, kUseFound };

struct ActionCase {
  std::string state;  // how the download is prepared
  Action action;
  std::string status;  // its status right after the action ("<gone>": left the list)
  std::string err;     // the action's answer
};

// GoogleTest finds this by its name and uses it when it prints a parameter. The action appears as
// its number, so "queued / 2" is a Remove.
void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << c.state << " / " << static_cast<int>(c.action);
}

std::string Name(Action a) {
  switch (a) {
    case Action::kPause:
      return "Pause";
    case Action::kResume:
      return "Resume";
    case Action::kRemove:
      return "Remove";
    case Action::kConfirm:
      return "Confirm";
    case Action::kUseFound:
      return "UseFound";
  }
  return "";
}

// One table cell per test: Prepare builds the state and Do performs the action on it.
class ActionByStatus : public ActionsTest, public ::testing::WithParamInterface<ActionCase> {
 protected:
  // Brings one download into the named state and returns its id.
  std::string Prepare(const std::string& state) {
    Download d = Saved("aaaaaaaaaaaa", "queued");
    if (state == "pending" || state == "queued" || state == "paused" || state == "done" ||
        state == "there") {
      // These states need no run, so they are written to the store and loaded when the engine
      // starts.
      d.Status = state;
      if (state == "there") d.There = settings_.DownloadDir + "/aaaaaaaaaaaa";
      store_->Put({d});
      StartWith(10s);
      return d.ID;
    }
    if (state == "error" || state == "error, waiting for a place") {
      d.Status = "error";
      d.Error = "it broke";
      // This flag alone separates the two error states, and it is what makes UseFound acceptable.
      d.Where = state != "error";
      store_->Put({d});
      StartWith(10s);
      return d.ID;
    }
    if (state == "downloading, run in progress") {
      StartWith(10s);
      std::string id = Added(Request("https://example.test/run")).ID;
      // The action must meet a live run, so the state counts as reached only when the runner
      // reports one.
      EXPECT_TRUE(WaitUntil([&] { return runner_->Running() == 1; }));
      return id;
    }
    if (state == "downloading, waiting for its next try") {
      settings_.Queues = {testing::Queue("main", 3, 3, 1h)};
      runner_->SetDefault(FakeRunner::Fail(base::New("flaky")));
      StartWith(10s);
      std::string id = Added(Request("https://example.test/retry")).ID;
      // A download between tries still has the status "downloading", the same as a running one.
      // The note is what shows that its run has failed and another try is pending.
      EXPECT_TRUE(WaitUntil([&] {
        auto got = engine_->Get(id);
        return got && !got->Note.empty();
      }));
      EXPECT_EQ(StatusOf(id), "downloading");
      return id;
    }
    if (state == "pausing" || state == "removing") {
      runner_->SetDefault(Stubborn());
      // With an hour to wait, a removal can't give up on the stubborn run during the test, so the
      // state lasts until the run is released.
      StartWith(1h);
      std::string id = Added(Request("https://example.test/stubborn")).ID;
      EXPECT_TRUE(WaitUntil([&] { return runner_->Running() == 1; }));
      if (state == "pausing") {
        EXPECT_FALSE(engine_->Actions().Pause(id));
      } else {
        EXPECT_FALSE(engine_->Actions().Remove(id, false));
      }
      EXPECT_EQ(StatusOf(id), state);
      return id;
    }
    ADD_FAILURE() << "unknown state " << state;
    // The empty id stops the test at its first assertion, before any action is tried.
    return "";
  }
  base::Error Do(Action a, const std::string& id) {
    switch (a) {
      case Action::kPause:
        return engine_->Actions().Pause(id);
      case Action::kResume:
        return engine_->Actions().Resume(id);
      case Action::kRemove:
        return engine_->Actions().Remove(id, false);
      case Action::kConfirm:
        // An empty request keeps the download's own folder, name and queue and doesn't ask for a
        // pause, so a pending download becomes queued.
        return engine_->Actions().Confirm(id, {});
      case Action::kUseFound:
        // The link is well formed, so a refusal can only come from the download's state.
        return engine_->Actions().UseFound(id, "https://example.test/found");
    }
    return {};
  }
};

// Checks the answer first, then the status. Most statuses are set before the action returns and
// are read at once; a removal finishes in the background and has to be waited for.
TEST_P(ActionByStatus, GivesTheTablesOutcome) {
  const ActionCase& c = GetParam();
  std::string id = Prepare(c.state);
  ASSERT_FALSE(id.empty());
  base::Error err = Do(c.action, id);
  EXPECT_EQ(err ? err.Message() : "", c.err);
  if (c.status == kGone) {
    if (c.state == "pausing") release_->TrySend(1);  // its run ends only when let go
    EXPECT_TRUE(WaitStatus(id, kGone)) << StatusOf(id);
  } else if (c.state == "downloading, run in progress" && c.action == Action::kPause) {
    // The fake run ends as soon as it is cancelled, so "pausing" may already have become
    // "paused" by the time we look.
    std::string now = StatusOf(id);
    EXPECT_TRUE(now == "pausing" || now == "paused") << now;
    EXPECT_TRUE(WaitStatus(id, "paused")) << StatusOf(id);
  } else {
    EXPECT_EQ(StatusOf(id), c.status);
  }
  // Whatever was tried on it, a download being removed must still leave the list once its run is
  // let go.
  if (c.state == "removing") {
    release_->TrySend(1);
    EXPECT_TRUE(WaitStatus(id, kGone));
  }
}

// Each row gives one starting state and the outcome of the five actions on it: 11 rows make 55
// cases.
std::vector<ActionCase> Table() {
  struct Row {
    std::string state;
    std::string pause, resume, remove, confirm, use_found;
  };
  // A marker used only inside this table, not a status; the loop below turns it into the expected
  // status and error text.
  const std::string refused = "refused";
  // A "pausing" download that is resumed reads "queued" at once, though its old run hasn't ended.
  // Pausing or resuming one that is pending, done or there changes nothing and is no error.
  std::vector<Row> rows = {
      {"pending", "pending", "pending", "<gone>", "queued", refused},
      {"queued", "paused", "queued", "<gone>", refused, refused},
      {"downloading, run in progress", "pausing", "downloading", "<gone>", refused, refused},
      {"downloading, waiting for its next try", "paused", "downloading", "<gone>", refused,
       refused},
      {"pausing", "pausing", "queued", "<gone>", refused, refused},
      {"paused", "paused", "queued", "<gone>", refused, refused},
      {"error", "error", "queued", "<gone>", refused, refused},
      {"error, waiting for a place", "error", "queued", "<gone>", refused, "queued"},
      {"done", "done", "done", "<gone>", refused, refused},
      {"removing", "removing", "removing", "removing", refused, refused},
      {"there", "there", "there", "<gone>", refused, refused},
  };
  std::vector<ActionCase> out;
  for (const Row& r : rows) {
    std::pair<Action, std::string> cells[] = {{Action::kPause, r.pause},
                                              {Action::kResume, r.resume},
                                              {Action::kRemove, r.remove},
                                              {Action::kConfirm, r.confirm},
                                              {Action::kUseFound, r.use_found}};
    for (const auto& [action, outcome] : cells) {
      ActionCase c{r.state, action, outcome, ""};
      if (outcome == refused) {
        // A refused action changes nothing.
        c.status = r.state.starts_with("downloading") ? "downloading"
                   : r.state.starts_with("error")     ? "error"
                                                      : r.state;
        // Only Confirm and UseFound are ever marked refused, so two texts are enough.
        c.err = action == Action::kConfirm ? kNotPending : kNotWaiting;
      }
      out.push_back(c);
    }
  }
  return out;
}

// Test names may hold only letters, digits and underscores, so every other character is replaced:
// "error, waiting for a place" with UseFound becomes "error__waiting_for_a_place_UseFound".
INSTANTIATE_TEST_SUITE_P(Table, ActionByStatus, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<ActionCase>& case_info) {
                           std::string name =
                               case_info.param.state + "_" + Name(case_info.param.action);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(ActionsTest, UnknownIDIsNoSuchDownload) {
  StartWith(10s);
  for (base::Error err :
       {engine_->Actions().Pause("nope"), engine_->Actions().Resume("nope"),
        engine_->Actions().Remove("nope", true), engine_->Actions().Confirm("nope", {}),
        engine_->Actions().UseFound("nope", "https://example.test/x")}) {
    EXPECT_EQ(err.Message(), "no such download");
  }
  // The link is judged before the id, so the answer is about the link although the download is
  // unknown too.
  EXPECT_EQ(engine_->Actions().UseFound("nope", "ftp://example.test/x").Message(),
            "that doesn't look like a link (it should start with http:// or https://)");
}

// The removal's wait is short and the run never reacts, so the engine must drop the download while
// the run is still going.
TEST_F(ActionsTest, RemoveOfARunThatIgnoresCancellationEndsAfterTheWaitWithOneWarning) {
  runner_->SetDefault(Stubborn());
  StartWith(300ms);
  // Subscribed before the download is added, so that the removal event can't be missed.
  auto sub = engine_->Subscribe();
  std::string id = Added(Request("https://example.test/stubborn")).ID;
  ASSERT_TRUE(WaitUntil([&] { return runner_->Running() == 1; }));
  ASSERT_FALSE(engine_->Actions().Remove(id, false));
  EXPECT_EQ(StatusOf(id), "removing");
  EXPECT_FALSE(engine_->Actions().Remove(id, false));  // a second Remove does nothing
  EXPECT_TRUE(WaitStatus(id, kGone));
  EXPECT_EQ(runner_->Running(), 1);  // the run still goes on
  EXPECT_EQ(log_.Count("download didn't stop in time; removing it anyway"), 1);
  // The second Remove returns before it logs, so the line appears once.
  EXPECT_EQ(log_.Count("download removed"), 1);
  bool removed = false;
  for (const Event& e : testing::Drain(*sub.Events)) {
    if (e.Kind == "removed") {
      removed = true;
      EXPECT_EQ(e.Download.ID, id);
      // A removal event names the download by its id and leaves the rest blank.
      EXPECT_TRUE(e.Download.URL.empty());
    }
  }
  EXPECT_TRUE(removed);
  release_->TrySend(1);
  EXPECT_TRUE(WaitUntil([&] { return runner_->Running() == 0; }));
  // The late end of the run must not bring the download back into the list.
  EXPECT_EQ(StatusOf(id), kGone);
}

// Covers four cases: done without asking for deletion, done with it, done with a file that never
// existed, and failed with deletion asked for.
TEST_F(ActionsTest, RemoveDeletesAFinishedFileOnlyWhenAsked) {
  std::string file = dir_ / "Downloads/kept.bin";
  std::string other = dir_ / "Downloads/deleted.bin";
  testing::WriteFile(file, "one");
  testing::WriteFile(other, "two");
  Download keep = Saved("aaaaaaaaaaa1", "done");
  keep.Path = file;
  Download del = Saved("aaaaaaaaaaa2", "done");
  del.Path = other;
  del.Work = std::string(32, 'c');
  Download gone = Saved("aaaaaaaaaaa3", "done");
  gone.Path = dir_ / "Downloads/never.bin";
  gone.Work = std::string(32, 'd');
  Download failed = Saved("aaaaaaaaaaa4", "error");
  // Points at the kept file on purpose: a download that wasn't done must not lose its file even
  // when deletion is asked for.
  failed.Path = file;
  failed.Work = std::string(32, 'e');
  store_->Put({keep, del, gone, failed});
  StartWith(10s);
  EXPECT_FALSE(engine_->Actions().Remove(keep.ID, false));
  EXPECT_FALSE(engine_->Actions().Remove(del.ID, true));
  EXPECT_FALSE(engine_->Actions().Remove(gone.ID, true));
  EXPECT_FALSE(engine_->Actions().Remove(failed.ID, true));
  for (const auto& id : {keep.ID, del.ID, gone.ID, failed.ID}) EXPECT_TRUE(WaitStatus(id, kGone));
  EXPECT_EQ(testing::ReadFile(file), "one");
  EXPECT_FALSE(std::filesystem::exists(other));
  // A file that is already missing counts as deleted, so it gives no warning.
  EXPECT_EQ(log_.Count("couldn't delete the file"), 0);
  // The store may be written a little after the list changes, so the check waits for it.
  EXPECT_TRUE(store_->Saved().empty() || WaitUntil([&] { return store_->Saved().empty(); }));
}

TEST_F(ActionsTest, ConfirmPlacesAPendingDownload) {
  Download stream = Saved("aaaaaaaaaaa1", "pending");
  stream.Kind = "stream";
  Download plain = Saved("aaaaaaaaaaa2", "pending");
  plain.Work = std::string(32, 'c');
  plain.Position = 7;
  Download queued = Saved("aaaaaaaaaaa3", "queued");
  queued.Work = std::string(32, 'd');
  store_->Put({stream, plain, queued});
  StartWith(10s);
  std::string folder = dir_ / "Chosen/deeper";
  // Neither folder level exists yet, so the confirmation has to create both. The name loses ".mp4"
  // because this download is a stream.
  ASSERT_FALSE(
      engine_->Actions().Confirm(stream.ID, {.Directory = folder, .Filename = "clip.mp4"}));
  auto got = engine_->Get(stream.ID);
  EXPECT_EQ(got->Filename, "clip");
  EXPECT_EQ(got->Directory, folder);
  EXPECT_EQ(got->Status, "queued");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));  // the probe file is gone

  // An http download keeps its extension. Moving from "q" to "main" also gives it a new position,
  // which must lie past the 7 it was saved with.
  ASSERT_FALSE(engine_->Actions().Confirm(
      plain.ID, {.Filename = "file.mp4", .Paused = true, .Queue = "main"}));
  got = engine_->Get(plain.ID);
  EXPECT_EQ(got->Filename, "file.mp4");
  EXPECT_EQ(got->Status, "paused");
  EXPECT_EQ(got->Queue, "main");
  EXPECT_GT(got->Position, 7);

  // The folder is tested before the status.
  std::string blocked = dir_ / "afile";
  testing::WriteFile(blocked, "x");
  base::Error err = engine_->Actions().Confirm(queued.ID, {.Directory = blocked + "/sub"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message(), kNotPending);
  // With the download's own usable folder the folder test passes, and the status is what refuses
  // it.
  EXPECT_EQ(engine_->Actions().Confirm(queued.ID, {}).Message(), kNotPending);
}

// Puts one stubborn run, one failed and one finished download side by side and sends each bulk
// action over all of them.
TEST_F(ActionsTest, ResumeAllSkipsPausingAndClearDoneKeepsFiles) {
  runner_->SetDefault(Stubborn());
  Download failed = Saved("aaaaaaaaaaa1", "error");
  // In "main" the resumed download can really start, unlike one in the stopped queue.
  failed.Queue = "main";
  failed.Error = "x";
  Download done = Saved("aaaaaaaaaaa2", "done");
  done.Path = dir_ / "Downloads/done.bin";
  done.Work = std::string(32, 'c');
  testing::WriteFile(done.Path, "kept");
  store_->Put({failed, done});
  StartWith(10s);
  std::string stubborn = Added(Request("https://example.test/stubborn")).ID;
  ASSERT_TRUE(WaitUntil([&] { return runner_->Running() == 1; }));
  ASSERT_FALSE(engine_->Actions().Pause(stubborn));
  EXPECT_EQ(StatusOf(stubborn), "pausing");
  engine_->Actions().ResumeAll();
  EXPECT_EQ(StatusOf(stubborn), "pausing");
  // The scheduler may already have started it, so the test only asks that it is no longer failed.
  EXPECT_NE(StatusOf(failed.ID), "error");
  engine_->Actions().ClearDone();
  EXPECT_TRUE(WaitStatus(done.ID, kGone));
  EXPECT_EQ(testing::ReadFile(done.Path), "kept");
  // The resumed download's link isn't a stubborn one, so its run obeys the cancellation and it
  // gets to "paused" without a release.
  engine_->Actions().PauseAll();
  EXPECT_TRUE(WaitStatus(failed.ID, "paused")) << StatusOf(failed.ID);
  release_->TrySend(1);
  EXPECT_TRUE(WaitStatus(stubborn, "paused"));
}

// Here Resolve is set and Where is not, the opposite of the table's waiting state, and UseFound
// must accept it as well.
TEST_F(ActionsTest, UseFoundMovesTheOldLinkToThePage) {
  Download d = Saved("aaaaaaaaaaa1", "error");
  d.Error = "no match";
  d.Resolve = true;
  store_->Put({d});
  StartWith(10s);
  ASSERT_FALSE(engine_->Actions().UseFound(d.ID, "https://example.test/found"));
  auto got = engine_->Get(d.ID);
  EXPECT_EQ(got->URL, "https://example.test/found");
  // No page was saved, so the old link moves there instead of being lost.
  EXPECT_EQ(got->Page, d.URL);
  EXPECT_FALSE(got->Resolve);
  EXPECT_EQ(got->Error, "");
  EXPECT_EQ(got->Status, "queued");
}

TEST(CheckWritable, MakesTheFolderAndLeavesNothing) {
  testing::TempDir dir;
  std::string folder = dir / "a/b";
  EXPECT_FALSE(checkWritable(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // Without write permission the probe can't be created. That failure isn't a taken name, so it is
  // reported after the first try.
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root isn't held back by permission bits, so the refusal can be tested only as another user.
  if (::geteuid() != 0) {
    EXPECT_EQ(checkWritable(folder).Message(), "can't write to " + folder);
  }
}

}  // namespace
}  // namespace zorv::engine

/*
 * Drives a whole engine with a scripted runner and checks what its downloads, log, events and
 * saved list say afterwards. A test sets its queues and the runner's behaviour first, because the
 * engine takes them when it is made, then adds downloads and waits for a status or a count. Runs
 * go on in other threads, so results are polled for, and values shared with a runner are atomic or
 * locked. The cases go from queue order through retries, claimed paths and reports to limits and
 * shutdown.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/queue_control.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::EngineTest;
using namespace std::chrono_literals;

std::vector<std::string> Texts(const std::vector<Said>& said) {
  std::vector<std::string> out;
  for (const Said& s : said) out.push_back(s.Text);
  return out;
}

// Adds ways to read back what happened: the order of starts from the log, the lines said about a
// download, and the values its events carried.
class RunTest : public EngineTest {
 protected:
  // The ids of the downloads in the order the engine started them.
  std::vector<std::string> StartedIDs() {
    // Relies on the message and the "id" attribute that start() logs; changing either there
    // empties this list.
    std::vector<std::string> ids;
    for (const auto& r : log_.Records()) {
      if (r.message != "download started") continue;
      for (const auto& a : r.attrs) {
        if (a.key == "id") ids.push_back(a.value);
      }
    }
    return ids;
  }
  std::vector<std::string> ActivityOf(const std::string& id) {
    auto said = engine_->Activity(id);
    return said ? Texts(*said) : std::vector<std::string>{};
  }
  // The notes, errors and statuses that "updated" events carried for one download, in order,
  // without repeats.
  static std::vector<std::string> Seen(const std::vector<Event>& events, const std::string& id,
                                       std::string Download::*field) {
    std::vector<std::string> out;
    for (const Event& e : events) {
      if (e.Download.ID != id) continue;
      const std::string& v = e.Download.*field;
      // Empty values are passed over and equal neighbours merged, so a note that is cleared and
      // then set to the same text counts once.
      if (!v.empty() && (out.empty() || out.back() != v)) out.push_back(v);
    }
    return out;
  }
};

// Five downloads share two places, and the held runs make the limit visible: the third has to be
// queued while two run.
TEST_F(RunTest, MainRunsTwoAtOnceInOrderAndIsDoneOnce) {
  settings_.Queues = {testing::Queue("main", 2)};
  runner_->SetDefault(runner_->Hold(FakeRunner::Finish("f.bin")));
  Start();
  std::vector<std::string> urls, ids;
  for (int i = 1; i <= 5; i++) {
    urls.push_back("https://example.test/" + std::to_string(i));
    ids.push_back(Added(Request(urls.back())).ID);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Running() == 2; }));
  EXPECT_EQ(StatusOf(ids[2]), "queued");
  for (const std::string& url : urls) runner_->Release(url);
  for (const std::string& id : ids) ASSERT_TRUE(WaitStatus(id, "done")) << id;
  // The highest number of runs at one time over the whole test, which catches a brief third run
  // that polling could miss.
  EXPECT_EQ(runner_->Most(), 2);
  EXPECT_EQ(StartedIDs(), ids);
  ASSERT_TRUE(testing::WaitUntil([&] { return !QueueEvents().empty(); }));
  // Leaves time for a second "done" event to show up, which the exact comparison below would then
  // catch.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(QueueEvents(), std::vector<std::string>{"done:main"});
  // The main queue goes on running once it is empty; the other queue in the next test stops.
  EXPECT_TRUE(engine_->Queues().QueueRunning("main"));
}

// A queue other than main waits for StartQueue, so all five downloads can be added and reordered
// before the first one starts.
TEST_F(RunTest, OtherQueueRunsByPositionThenStopsAndIsDone) {
  settings_.Queues = {testing::Queue("main", 3), testing::Queue("q", 2)};
  runner_->SetDefault(runner_->Hold(FakeRunner::Finish("f.bin")));
  Start();
  std::vector<std::string> urls, ids;
  for (int i = 1; i <= 5; i++) {
    urls.push_back("https://example.test/" + std::to_string(i));
    AddRequest r = Request(urls.back());
    r.Queue = "q";
    ids.push_back(Added(r).ID);
  }
  // The call returns an error, so false means it worked. The order is now fifth, first, second,
  // third, fourth.
  ASSERT_FALSE(engine_->Queues().ToFront(ids[4]));  // the fifth goes first
  engine_->Queues().StartQueue("q");
  ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Running() == 2; }));
  // Each release frees one place; the next by position takes it.
  for (const std::string& url : {urls[0], urls[4], urls[1], urls[2], urls[3]}) {
    size_t before = runner_->Started().size();
    runner_->Release(url);
    // Starts go from two to five, so the first three releases each wait for one more start and the
    // last two have none to wait for. Without the wait, two places could free up together and the
    // order of starts would prove less.
    if (before < 5) {
      ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Started().size() == before + 1; }));
    }
  }
  for (const std::string& id : ids) ASSERT_TRUE(WaitStatus(id, "done"));
  EXPECT_EQ(StartedIDs(), (std::vector<std::string>{ids[4], ids[0], ids[1], ids[2], ids[3]}));
  EXPECT_EQ(runner_->Most(), 2);
  ASSERT_TRUE(testing::WaitUntil([&] { return QueueEvents().size() == 3; }));
  // Once its last download is done the queue stops by itself, and it says so before it says it is
  // done.
  EXPECT_EQ(QueueEvents(), (std::vector<std::string>{"started:q", "stopped:q", "done:q"}));
  EXPECT_FALSE(engine_->Queues().QueueRunning("q"));
}

// Covers the three wordings and both sides of the rounding.
TEST(RetryNote, Forms) {
  EXPECT_EQ(detail::retryNote(1, 3, 30s), "Trying again in 30 seconds (1 of 3)");
  EXPECT_EQ(detail::retryNote(2, 3, 1s), "Trying again in 1 second (2 of 3)");
  // 0.6 rounds up to 1 and takes the singular form, just as an exact second does.
  EXPECT_EQ(detail::retryNote(1, 2, 600ms), "Trying again in 1 second (1 of 2)");
  EXPECT_EQ(detail::retryNote(1, 2, 1500ms), "Trying again in 2 seconds (1 of 2)");
  // 0.4 rounds down to 0, so it reads like no wait at all.
  EXPECT_EQ(detail::retryNote(3, 3, 400ms), "Trying again straight away (3 of 3)");
  EXPECT_EQ(detail::retryNote(1, 1, 0s), "Trying again straight away (1 of 1)");
}

// An address in an error message may carry a query. The download's own error keeps the message
// whole for the user, while the log gets it with the queries taken out.
TEST_F(RunTest, FailedRunsLogNoQueries) {
  runner_->SetDefault(
      FakeRunner::Fail(base::New("fetching https://cdn.example.test/a?token=secret failed")));
  Start();
  Download d = Added(Request("https://example.test/a?token=secret"));
  ASSERT_TRUE(WaitStatus(d.ID, "error"));
  EXPECT_EQ(engine_->Get(d.ID)->Error, "fetching https://cdn.example.test/a?token=secret failed");
  ASSERT_EQ(log_.Count("download failed"), 1);
  // Looks through each attribute of each record, so a new log line that leaks the query fails here
  // too.
  for (const auto& rec : log_.Records()) {
    for (const auto& a : rec.attrs) {
      EXPECT_EQ(a.value.find("secret"), std::string::npos) << rec.message << " " << a.key;
    }
  }
}

// Three retries, 600 ms apart, make four runs: the first one and the three the notes count.
TEST_F(RunTest, FailuresAreTriedAgainThenFail) {
  settings_.Queues = {testing::Queue("main", 3, 3, 600ms)};
  runner_->SetDefault(FakeRunner::Fail(base::New("the server hung up")));
  Start();
  // Subscribed before the download is added, so that no note is missed.
  auto sub = engine_->Subscribe();
  Download d = Added(Request("https://example.test/a.zip"));
  ASSERT_TRUE(WaitStatus(d.ID, "error"));
  auto events = testing::Drain(*sub.Events);
  EXPECT_EQ(Seen(events, d.ID, &Download::Note),
            (std::vector<std::string>{"Trying again in 1 second (1 of 3)",
                                      "Trying again in 1 second (2 of 3)",
                                      "Trying again in 1 second (3 of 3)"}));
  Download failed = *engine_->Get(d.ID);
  EXPECT_EQ(failed.Error, "the server hung up");
  // The last failure clears the retry note, leaving the error to stand alone.
  EXPECT_EQ(failed.Note, "");
  EXPECT_EQ(runner_->Jobs().size(), 4u);
  auto said = ActivityOf(d.ID);
  EXPECT_EQ(std::count(said.begin(), said.end(), "Failed: the server hung up"), 4);
  EXPECT_EQ(said.front(), "Started");
  EXPECT_EQ(log_.Count("download failed; trying again"), 3);
  // The count takes whole messages: the three "trying again" lines begin with the same words and
  // aren't included.
  EXPECT_EQ(log_.Count("download failed"), 1);
}

// With a wait of zero armRetry() starts the next run itself. The status stays at downloading
// between tries, so waiting for "error" means waiting for the last of the three runs.
TEST_F(RunTest, NoWaitTriesAgainAtOnce) {
  settings_.Queues = {testing::Queue("main", 1, 2, 0s)};
  runner_->SetDefault(FakeRunner::Fail(base::New("boom")));
  Start();
  Download d = Added(Request("https://example.test/a.zip"));
  ASSERT_TRUE(WaitStatus(d.ID, "error"));
  EXPECT_EQ(runner_->Jobs().size(), 3u);
}

// The queue allows three retries, yet one job is expected, because a missing match asks for a
// place instead of trying again.
TEST_F(RunTest, NoMatchWaitsForAPlaceWithoutRetries) {
  settings_.Queues = {testing::Queue("main", 3, 3, 0s)};
  // The error is wrapped, so this also shows that the engine finds the NeedsPlace inside and takes
  // its own text, "no match", as the download's error.
  runner_->SetDefault(FakeRunner::Fail(base::Wrap(NewNeedsPlace(""), "searching for the song")));
  Start();
  Download d = Added(Request("https://example.test/song"));
  ASSERT_TRUE(WaitStatus(d.ID, "error"));
  Download got = *engine_->Get(d.ID);
  EXPECT_EQ(got.Error, "no match");
  EXPECT_TRUE(got.Where);
  EXPECT_TRUE(got.WaitingForPlace());
  EXPECT_EQ(runner_->Jobs().size(), 1u);
}

// Both kinds of failure mean that the link itself is no good, so despite three allowed retries
// each download runs once: two downloads, two jobs.
TEST_F(RunTest, UnfoundAndWrongLinkExpire) {
  settings_.Queues = {testing::Queue("main", 3, 3, 0s)};
  runner_->Set("https://example.test/page",
               FakeRunner::Fail(NewUnfound(base::New("the page gave no video"))));
  runner_->Set("https://example.test/file",
               FakeRunner::Fail(NewWrongLink("the file changed size")));
  Start();
  Download page = Added(Request("https://example.test/page"));
  Download file = Added(Request("https://example.test/file"));
  ASSERT_TRUE(WaitStatus(page.ID, "error"));
  ASSERT_TRUE(WaitStatus(file.ID, "error"));
  EXPECT_TRUE(engine_->Get(page.ID)->Expired);
  EXPECT_EQ(engine_->Get(page.ID)->Error, "the page gave no video");
  EXPECT_EQ(engine_->Get(file.ID)->Error, "the file changed size");
  EXPECT_EQ(runner_->Jobs().size(), 2u);
}

// The download is put straight into the store as queued, the way a list from an earlier run of the
// program would hold it, and the engine gets a runner for "http" alone.
TEST_F(RunTest, KindWithoutRunnerFailsWhenItsTurnComes) {
  Download saved;
  saved.ID = "aaaaaaaaaaaa";
  saved.URL = "https://example.test/v";
  saved.Kind = "stream";
  saved.Status = "queued";
  saved.Work = std::string(32, 'a');
  saved.Directory = settings_.DownloadDir;
  store_->Put({saved});
  auto o = MakeOptions();
  o.Runners = {{"http", runner_}};
  engine_ = Engine::New(o);
  // No waiting is needed: the engine's first scheduling pass has already failed the download when
  // New returns.
  EXPECT_EQ(engine_->Get(saved.ID)->Status, "error");
  EXPECT_EQ(engine_->Get(saved.ID)->Error, "this kind of address can't be downloaded yet");
}

// Follows one download to its end: the claimed path, the size, the dropped cookies, the call to
// Mark and the log.
TEST_F(RunTest, FinishedDownloadAndItsMark) {
  std::vector<std::string> marked;
  // Mark is called from the run's task while the test reads the list, so both sides take this
  // lock.
  std::mutex marked_mu;
  runner_->SetDefault([](const base::Context&, const Job& job, Reporter& r) -> base::Error {
    auto path = r.ClaimPath("file.bin");
    if (!path) return path.error();
    testing::WriteFile(*path, "12345");
    // A size of 0 stands for unknown here. When the run ends, finishedLocked() takes Done for it,
    // which gives the 5 expected below.
    r.Progress({.Size = 0, .Done = 5});
    EXPECT_EQ(job.Connections, 4);
    EXPECT_FALSE(job.WorkDir.empty());
    return {};
  });
  auto o = MakeOptions();
  o.Mark = [&](const std::string& path, const std::string& url, const std::string& page) {
    std::lock_guard lock(marked_mu);
    marked.push_back(path + " " + url + " " + page);
    // The mark fails on purpose: the download must still end as done, with only a warning in the
    // log.
    return base::New("no xattrs here");
  };
  engine_ = Engine::New(o);
  AddRequest r = Request("https://example.test/f?token=secret");
  r.Page = "https://example.test/";
  r.Cookies = {{.Name = "sid", .Value = "1", .Domain = "example.test"}};
  Download d = Added(r);
  ASSERT_TRUE(WaitStatus(d.ID, "done"));
  Download got = *engine_->Get(d.ID);
  std::string path = settings_.DownloadDir + "/file.bin";
  EXPECT_EQ(got.Path, path);
  EXPECT_EQ(got.Size, 5);  // no size reported: the bytes fetched
  EXPECT_TRUE(got.Cookies.empty());
  EXPECT_FALSE(got.Finished.IsZero());
  EXPECT_EQ(testing::ReadFile(path), "12345");
  {
    std::lock_guard lock(marked_mu);
    // Mark gets the full address with its query, unlike the log, which is checked at the end.
    EXPECT_EQ(marked, std::vector<std::string>{path + " " + r.URL + " " + r.Page});
  }
  EXPECT_TRUE(
      testing::WaitUntil([&] { return log_.Count("couldn't mark the file as downloaded") == 1; }));
  auto said = ActivityOf(d.ID);
  EXPECT_EQ(said.back(), "Finished");
  for (const auto& rec : log_.Records()) {
    for (const auto& a : rec.attrs)
      EXPECT_EQ(a.value.find("secret"), std::string::npos) << rec.message;
  }
}

// Two downloads want the same name in the same folder and neither writes a file, so only the
// claims can keep their paths apart.
TEST_F(RunTest, ClaimPathNeverHandsOutOneNameTwice) {
  runner_->SetDefault([](const base::Context& ctx, const Job&, Reporter& r) -> base::Error {
    auto path = r.ClaimPath("same.bin");
    if (!path) return path.error();
    auto again = r.ClaimPath("same.bin");  // a second claim keeps its own path
    EXPECT_EQ(*again, *path);
    // Both runs stay open, because the path of a download that is done no longer counts as
    // claimed.
    ctx.Wait();
    return ctx.Err();
  });
  Start();
  Download a = Added(Request("https://example.test/a"));
  Download b = Added(Request("https://example.test/b"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return !engine_->Get(a.ID)->Path.empty() && !engine_->Get(b.ID)->Path.empty(); }));
  // Compared as a set, since either run may be the first to claim.
  std::set<std::string> paths = {engine_->Get(a.ID)->Path, engine_->Get(b.ID)->Path};
  EXPECT_EQ(paths, (std::set<std::string>{settings_.DownloadDir + "/same.bin",
                                          settings_.DownloadDir + "/same (1).bin"}));
  // A claim reserves the name in the list alone and creates no file.
  EXPECT_FALSE(std::filesystem::exists(settings_.DownloadDir + "/same.bin"));
}

// A runner puts a file at its claimed path right away: the saved list names the path before
// ClaimPath answers, or before WaitClaimSaved does after ClaimPathUnsaved, so a crash then
// leaves no file that no download knows of.
TEST_F(RunTest, ClaimPathIsSavedBeforeItIsAnswered) {
  settings_.Queues = {testing::Queue("main", 2)};
  // Both runs count in these from their own threads.
  std::atomic<int> saved_first = 0, looked = 0;
  runner_->SetDefault([&](const base::Context& ctx, const Job& job, Reporter& r) -> base::Error {
    const bool later = job.URL.ends_with("later");
    auto path = later ? r.ClaimPathUnsaved("kept.bin") : r.ClaimPath("kept.bin");
    if (!path) return path.error();
    if (later) {
      r.WaitClaimSaved();
      r.WaitClaimSaved();  // nothing left to wait for
    }
    // The store is read from inside the run, straight after the claim has been answered, so a save
    // that came only later wouldn't be found.
    for (const Download& d : store_->Saved()) {
      if (d.Path == *path) ++saved_first;
    }
    // Raised after saved_first, so that once both runs have looked, the other count is final too.
    ++looked;
    ctx.Wait();
    return ctx.Err();
  });
  Start();
  Download a = Added(Request("https://example.test/kept"));
  Download b = Added(Request("https://example.test/kept-later"));
  ASSERT_TRUE(testing::WaitUntil([&] { return looked.load() == 2; }));
  EXPECT_NE(engine_->Get(a.ID)->Path, engine_->Get(b.ID)->Path);
  EXPECT_EQ(saved_first.load(), 2);
}

// An empty name becomes "download". That name is taken by a file on the disk which no download
// claimed, so the next free one, "download (1)", is handed out and the existing file keeps its
// content.
TEST_F(RunTest, ClaimPathSkipsFilesOnDiskAndNamesEmptyOnesDownload) {
  testing::WriteFile(settings_.DownloadDir + "/download", "someone's file");
  runner_->SetDefault(FakeRunner::Finish(""));
  Start();
  Download d = Added(Request("https://example.test/x"));
  ASSERT_TRUE(WaitStatus(d.ID, "done"));
  EXPECT_EQ(engine_->Get(d.ID)->Path, settings_.DownloadDir + "/download (1)");
  EXPECT_EQ(testing::ReadFile(settings_.DownloadDir + "/download"), "someone's file");
}

// Calls most of the reporter's methods in one run and checks what each left in the download and in
// its activity.
TEST_F(RunTest, ReportsChangeTheDownload) {
  std::atomic<bool> reported = false;
  runner_->SetDefault([&](const base::Context& ctx, const Job&, Reporter& r) -> base::Error {
    r.Checksum({"md5", std::string(32, 'b')});  // the page gave one already: ignored
    r.Titled("From the server");
    // The first title is kept, so this one changes nothing.
    r.Titled("Second title");
    r.StageProgress(1, 2);  // no stage: nothing
    r.Stage("Merging");
    // The same stage again returns early, and so adds no second "Merging…" line and doesn't reset
    // the stage's progress.
    r.Stage("Merging");
    r.StageProgress(3, 10);
    // The text is trimmed and then cut at 400 bytes, with "…" added after them.
    r.Said("  " + std::string(500, 'x') + "  ");
    r.Said(std::string(399, 'y') + "é");  // 401 bytes: cut before the é, never inside it
    r.Note("Slow server");
    r.Relinked({.URL = "https://cdn.example.test/fresh", .Headers = {{"X-A", "1"}}});
    reported = true;
    ctx.Wait();
    return ctx.Err();
  });
  Start();
  AddRequest req = Request("https://example.test/page");
  req.Checksum = std::string(64, 'a');
  // Together with Caught this makes start() set Relinking to "page", so the empty value checked
  // later shows that Relinked cleared it.
  req.Resolve = true;
  req.Caught = true;
  req.Kind = "stream";
  Download d = Added(req);
  ASSERT_TRUE(testing::WaitUntil([&] { return reported.load(); }));
  Download got = *engine_->Get(d.ID);
  // The checksum that came with the request wins over the server's, which is offered later.
  EXPECT_EQ(got.Check.From, "page");
  EXPECT_EQ(got.Check.Want, std::string(64, 'a'));
  EXPECT_EQ(got.Title, "From the server");
  EXPECT_EQ(got.Stage, "Merging");
  EXPECT_EQ(got.StageDone, 3);
  EXPECT_EQ(got.StageOf, 10);
  EXPECT_EQ(got.Speed, 0);
  EXPECT_EQ(got.Note, "Slow server");
  EXPECT_EQ(got.URL, "https://cdn.example.test/fresh");
  EXPECT_FALSE(got.Resolve);
  EXPECT_EQ(got.Relinking, "");
  EXPECT_EQ(got.Headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_FALSE(got.Heard.IsZero());
  auto said = ActivityOf(d.ID);
  // Five lines from ten calls: titles, notes, checksums and stage progress change the download but
  // say nothing in its activity.
  ASSERT_EQ(said.size(), 5u);
  EXPECT_EQ(said[0], "Started");
  EXPECT_EQ(said[1], "Merging…");
  EXPECT_EQ(said[2], std::string(400, 'x') + "…");
  EXPECT_EQ(said[3], std::string(399, 'y') + "…");
  EXPECT_EQ(said[4], "Got a fresh link from its page");
}

// An empty sum is ignored and doesn't count as the first one, so the real sum after it is kept and
// noted as coming from the server.
TEST_F(RunTest, ServerChecksumIsKeptWhenNoneIsKnown) {
  runner_->SetDefault([&](const base::Context&, const Job&, Reporter& r) -> base::Error {
    r.Checksum({});
    r.Checksum({"sha1", std::string(40, 'c')});
    // Borrows the fake runner's normal ending with a blank job, as only the reporter matters here.
    return FakeRunner::Finish("c.bin")(base::Context(), Job(), r);
  });
  Start();
  Download d = Added(Request("https://example.test/c"));
  ASSERT_TRUE(WaitStatus(d.ID, "done"));
  EXPECT_EQ(engine_->Get(d.ID)->Check.From, "server");
  EXPECT_EQ(engine_->Get(d.ID)->Check.Algo.String(), "sha1");
}

TEST_F(RunTest, RelinkingIsSetForACaughtPage) {
  runner_->SetDefault(FakeRunner::UntilCancelled());
  Start();
  AddRequest req = Request("https://site.example.test/watch");
  req.Resolve = true;
  req.Caught = true;
  Download d = Added(req);
  // Already set in the answer to the add, because start() fills it in under the lock, before the
  // run's task does its work.
  EXPECT_EQ(d.Relinking, "page");
  // The task may not have reached the runner yet, so an empty list of jobs is accepted.
  EXPECT_TRUE(runner_->Jobs().empty() || runner_->Jobs()[0].Resolve);
}

// A download a device sent keeps its rule for its whole life: every run's job says so, also once
// the program has started again from the saved list; another download's job doesn't.
TEST_F(RunTest, ADevicesDownloadKeepsItsRuleAcrossRestarts) {
  runner_->SetDefault(FakeRunner::UntilCancelled());
  Start();
  AddRequest mine = Request("https://example.test/mine.bin");
  AddRequest sent = Request("https://example.test/sent.bin");
  sent.FromDevice = true;
  std::vector<std::string> ids;
  for (AddRequest* r : {&mine, &sent}) {
    // Added paused, so that neither runs before the shutdown and the jobs counted later all come
    // from the second engine.
    r->Paused = true;
    r->Confirmed = true;
    ids.push_back(Added(*r).ID);
  }
  engine_->Shutdown(base::WithTimeout(base::Context(), 10s).first);
  ASSERT_EQ(store_->Saved().size(), 2u);

  // The second start reads the list that the first engine saved in the same store.
  Start();
  for (const std::string& id : ids) ASSERT_FALSE(engine_->Actions().Resume(id));
  ASSERT_TRUE(WaitUntil([&] { return runner_->Jobs().size() == 2; }));
  // Matched by address, since the two runs may reach the runner in either order.
  for (const Job& job : runner_->Jobs()) EXPECT_EQ(job.FromDevice, job.URL == sent.URL) << job.URL;
}

// A hundred reports, at least 10 ms apart, must lead to far fewer events and saves, without losing
// the last values.
TEST_F(RunTest, ProgressIsThrottled) {
  std::atomic<bool> reporting_done = false;
  std::chrono::steady_clock::duration elapsed{};
  // The run is held until the event and the save of its start are over, so that those aren't
  // counted with the reports.
  runner_->SetDefault(runner_->Hold([&](const base::Context& ctx, const Job&, Reporter& r) {
    auto begin = std::chrono::steady_clock::now();
    for (int i = 1; i <= 100; i++) {
      r.Progress({.Size = 1000, .Done = i * 10, .Speed = 100, .Resumable = true});
      std::this_thread::sleep_for(10ms);
    }
    // A plain variable will do: it is written before the atomic flag is set and read after the
    // flag has been seen.
    elapsed = std::chrono::steady_clock::now() - begin;
    reporting_done = true;
    ctx.Wait();
    return ctx.Err();
  }));
  Start();
  auto sub = engine_->Subscribe();
  Download d = Added(Request("https://example.test/p"));
  ASSERT_TRUE(testing::WaitUntil([&] { return store_->Saves() >= 1; }));
  std::this_thread::sleep_for(300ms);  // the start's event is well behind
  testing::Drain(*sub.Events);
  int saves_before = store_->Saves();
  runner_->Release(d.URL);
  ASSERT_TRUE(testing::WaitUntil([&] { return reporting_done.load(); }));
  std::this_thread::sleep_for(200ms);
  int updated = 0;
  for (const Event& e : testing::Drain(*sub.Events)) updated += e.Kind == "updated";
  int saves = store_->Saves() - saves_before;
  // Whole-number division plus one for the first event: 1100 ms of reports gives 1100 / 250 = 4,
  // so 5 events are allowed.
  auto allowed_events = elapsed / 250ms + 1;
  auto allowed_saves = elapsed / 3s + 1;
  EXPECT_GE(updated, 2);
  EXPECT_LE(updated, allowed_events) << "reports took " << elapsed / 1ms << " ms";
  if (elapsed < 1240ms) {
    EXPECT_LE(updated, 5);
  }
  // An entry's first progress report asks for a save at once, and the next may come 3 seconds
  // later, so about a second of reports should give just one.
  EXPECT_GE(saves, 1);
  EXPECT_LE(saves, allowed_saves);
  // Throttling holds back events and saves, not the values: the last report, 100 * 10, is in the
  // download.
  EXPECT_EQ(engine_->Get(d.ID)->Done, 1000);
}

// Stopping the queue cancels its run and asks for it to be requeued, so the download ends up
// queued instead of paused.
TEST_F(RunTest, StoppingAQueueSendsItsRunsBackInLine) {
  settings_.Queues = {testing::Queue("main", 3), testing::Queue("q", 3)};
  runner_->SetDefault(FakeRunner::UntilCancelled());
  Start();
  AddRequest r = Request("https://example.test/q1");
  r.Queue = "q";
  Download d = Added(r);
  engine_->Queues().StartQueue("q");
  ASSERT_TRUE(WaitStatus(d.ID, "downloading"));
  ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Running() == 1; }));
  engine_->Queues().StopQueue("q");
  ASSERT_TRUE(WaitStatus(d.ID, "queued"));
  EXPECT_EQ(ActivityOf(d.ID).back(), "Stopped");
  EXPECT_FALSE(engine_->Queues().QueueRunning("q"));
  ASSERT_TRUE(testing::WaitUntil([&] { return QueueEvents().size() == 2; }));
  // There is no "done" event, because the queue was stopped with a download still in it.
  EXPECT_EQ(QueueEvents(), (std::vector<std::string>{"started:q", "stopped:q"}));
}

// The same page is added again with a direct link while the first run is still looking for one.
// The existing download takes the new link and its run is replaced.
TEST_F(RunTest, ADuplicateWhileRelinkingRestartsTheRun) {
  runner_->SetDefault(FakeRunner::UntilCancelled());
  Start();
  AddRequest r = Request("https://site.example.test/watch?v=1");
  r.Page = "https://site.example.test/watch?v=1";
  r.Kind = "stream";
  r.Resolve = true;
  r.Caught = true;
  Download d = Added(r);
  ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Running() == 1; }));
  AddRequest fresh = r;
  fresh.URL = "https://cdn.example.test/v.m3u8";
  fresh.Resolve = false;
  auto got = engine_->Add(fresh);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Existed);
  // The second job comes once the first run has wound down, since a restart waits for the old run
  // to end.
  ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Jobs().size() == 2; }));
  Job second = runner_->Jobs()[1];
  EXPECT_EQ(second.URL, fresh.URL);
  EXPECT_FALSE(second.Resolve);
  EXPECT_EQ(StatusOf(d.ID), "downloading");
  auto said = ActivityOf(d.ID);
  EXPECT_NE(std::find(said.begin(), said.end(), "Stopped"), said.end());
}

// Both runs must hold the very same limiter, so that they share the queue's 1000 between them;
// SpeedLimit gives each its part, 1000 / 2 = 500.
TEST_F(RunTest, SpeedLimitIsSharedAndChangesAtOnce) {
  QueueSettings q = testing::Queue("main", 2);
  q.SpeedLimit = 1000;
  settings_.Queues = {q};
  runner_->SetDefault(FakeRunner::UntilCancelled());
  Start();
  Added(Request("https://example.test/1"));
  Added(Request("https://example.test/2"));
  ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Jobs().size() == 2; }));
  auto jobs = runner_->Jobs();
  ASSERT_TRUE(jobs[0].Limit);
  EXPECT_EQ(jobs[0].Limit, jobs[1].Limit);
  EXPECT_EQ(jobs[0].SpeedLimit, 500);
  EXPECT_EQ(jobs[0].Limit->Rate(), 1000);
  Settings changed = settings_;
  changed.Queues[0].SpeedLimit = 0;
  engine_->SetSettings(changed);
  // The job was handed out before the change, so this shows that the limiter it holds is updated
  // in place, without a new run.
  EXPECT_EQ(jobs[0].Limit->Rate(), 0);
}

// With fewer places the runs to keep are chosen by position in the queue, not by when they
// started.
TEST_F(RunTest, LoweredLimitSendsBackTheLaterRuns) {
  settings_.Queues = {testing::Queue("main", 3)};
  runner_->SetDefault(FakeRunner::UntilCancelled());
  Start();
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; i++)
    ids.push_back(Added(Request("https://example.test/" + std::to_string(i))).ID);
  ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Running() == 3; }));
  ASSERT_FALSE(engine_->Queues().ToFront(ids[1]));  // positions 1, 0, 3
  Settings lower = settings_;
  lower.Queues[0].AtOnce = 1;
  engine_->SetSettings(lower);
  ASSERT_TRUE(WaitStatus(ids[0], "queued"));
  ASSERT_TRUE(WaitStatus(ids[2], "queued"));
  // The download moved to the front keeps the one place left, although it was started second.
  EXPECT_EQ(StatusOf(ids[1]), "downloading");
  Settings higher = lower;
  higher.Queues[0].AtOnce = 2;
  engine_->SetSettings(higher);  // room again: the first by position starts
  ASSERT_TRUE(WaitStatus(ids[0], "downloading"));
  EXPECT_EQ(StatusOf(ids[2]), "queued");
}

// One run obeys the cancel, one ignores it and one download is paused, so the saved list shows
// each case after a shutdown that ran out of time.
TEST_F(RunTest, ShutdownWaitsForRunsAndSavesThemQueued) {
  std::atomic<bool> stubborn_go = false;
  runner_->Set("https://example.test/stubborn",
               [&](const base::Context&, const Job&, Reporter&) -> base::Error {
                 // Ignores its context until told to go; the 30 seconds only keep a failing test
                 // from hanging.
                 testing::WaitUntil([&] { return stubborn_go.load(); }, 30s);
                 return base::New("stopped late");
               });
  runner_->SetDefault(FakeRunner::UntilCancelled());
  // Retries are allowed here, so a late error taken for a failure would leave the stubborn
  // download waiting to try again instead of paused.
  settings_.Queues = {testing::Queue("main", 3, 2, 10s)};
  Start();
  Download running = Added(Request("https://example.test/run"));
  Download stubborn = Added(Request("https://example.test/stubborn"));
  AddRequest p = Request("https://example.test/paused");
  p.Paused = true;
  Download paused = Added(p);
  ASSERT_TRUE(testing::WaitUntil([&] { return runner_->Running() == 2; }));

  engine_->Shutdown(base::WithTimeout(base::Context(), 300ms).first);
  EXPECT_EQ(log_.Count("download didn't stop in time"), 1);
  auto saved = store_->Saved();
  std::map<std::string, std::string> status;
  for (const Download& d : saved) status[d.ID] = d.Status;
  // A run stopped by the shutdown is saved as queued, so that it goes on at the next start, while
  // the paused one stays paused.
  EXPECT_EQ(status[running.ID], "queued");
  EXPECT_EQ(status[paused.ID], "paused");
  // This run hadn't ended when the list was saved, so its status is still the one it had while
  // running.
  EXPECT_EQ(status[stubborn.ID], "downloading");
  engine_->Shutdown(base::Context());  // a second call returns at once
  stubborn_go = true;
  // The late run counts as stopped; the list in memory says so, list.json no more.
  ASSERT_TRUE(WaitStatus(stubborn.ID, "paused"));
  EXPECT_EQ(ActivityOf(stubborn.ID).back(), "Stopped");
  // Gives a wrongly started third run time to appear before the jobs are counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runner_->Jobs().size(), 2u);
}

}  // namespace
}  // namespace zorv::engine

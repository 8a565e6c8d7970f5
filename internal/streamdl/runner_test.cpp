// The runner with a fake yt-dlp that prints yt-dlp's lines: failures and their kinds, the stop at
// the third refused retry, forged marker lines, long lines, a grandchild holding the output, the
// cookie file, the watch link and the finish.
#include "engine/runner.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.hpp"
#include "platform/process.hpp"
#include "streamdl/stream.hpp"
#include "streamdl/streamdl.hpp"
#include "streamdl/test_support.hpp"

namespace zorv::streamdl {
namespace {

using namespace testing;

struct Outcome {
  base::Error err;
  std::shared_ptr<Recorder> rec;
};

class FakeRun : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& steps, engine::Job job = {},
              const base::Context& ctx = base::Context()) {
    Scenario(dir_.root(), steps);
    auto runner = New({.YtDLP = FakeYtDLP()});
    runner->Waits = {.Stop = 1s, .Drain = 5s, .Finishing = 50ms};
    runner->Log = base::Logger();
    if (job.URL.empty()) job.URL = "http://127.0.0.1:1/watch?v=1";
    if (job.Choice.Format.empty()) job.Choice.Format = "b";  // one format: no choosing run
    job.WorkDir = dir_.work();
    auto rec = std::make_shared<Recorder>(dir_.downloads());
    base::Error err = runner->Run(ctx, job, *rec);
    return {err, rec};
  }
  // A piece of an earlier run in the work folder.
  void Resumed() { testutil::WriteFile(dir_.work() + "/v.mp4.part", "old"); }

  TempDir dir_;
};

TEST_F(FakeRun, FinishesIntoTheClaimedPathAndDeletesTheWorkFolder) {
  auto out =
      Run({"say ZORVT A title", "say [download] Destination: {dir}/v.mp4", "file v.mp4.part 5000",
           "say ZORVP downloading 5000 10000 100 NA 18 NA NA", "file v.mp4 10000",
           "say ZORVP finished 10000 10000 100 NA 18 NA NA", "saved v.mp4"});
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.rec->titles(), std::vector<std::string>{"A title"});
  EXPECT_EQ(out.rec->claims(), std::vector<std::string>{"v.mp4"});
  EXPECT_EQ(detail::fileSize(dir_.downloads() + "/v.mp4"), 10000);
  EXPECT_FALSE(fs::exists(dir_.work()));
  auto p = out.rec->progress();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.back().Size, 10000);
  EXPECT_EQ(p.back().Done, 10000);
  EXPECT_TRUE(p.back().Resumable);
  EXPECT_EQ(out.rec->readables().size(), 1u);
  EXPECT_EQ(out.rec->stages().back(), "Moving it into place");
}

// yt-dlp renames the part file into place (the hard watch link still shows it), then writing the
// tags replaces it with a new file: the link now leads to the old file only, and must still give
// way to the finished one.
TEST_F(FakeRun, FinishesAfterPostProcessingReplacedTheLinkedFile) {
  auto out = Run({"say [download] Destination: {dir}/v.mp4", "file v.mp4.part 5000",
                  "say ZORVP downloading 5000 10000 100 NA 18 NA NA",
                  // the runner makes its watch link to the part file before it is renamed
                  "waitfor " + dir_.downloads() + "/v.mp4", "move v.mp4.part v.mp4",
                  "say ZORVP finished 10000 10000 100 NA 18 NA NA", "file v.temp.mp4 10001",
                  "move v.temp.mp4 v.mp4", "saved v.mp4"});
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.rec->claims(), std::vector<std::string>{"v.mp4"});
  EXPECT_EQ(detail::fileSize(dir_.downloads() + "/v.mp4"), 10001);
  EXPECT_FALSE(fs::exists(dir_.work()));
}

// One run writing the picture and then the sound: what is done is counted per file, never above
// the file's total.
TEST_F(FakeRun, BytesDoneAreCountedPerFile) {
  auto out =
      Run({"say [download] Destination: {dir}/v.f1.mp4", "file v.f1.mp4.part 8000",
           "say ZORVP downloading 8000 8000 100 NA 18 NA NA", "move v.f1.mp4.part v.f1.mp4",
           "say [download] Destination: {dir}/v.f2.m4a", "file v.f2.m4a.part 1000",
           "say ZORVP downloading 1000 2000 100 NA 18 NA NA", "file v.mp4 10000", "saved v.mp4"});
  ASSERT_FALSE(out.err) << out.err.Message();
  auto p = out.rec->progress();
  ASSERT_GE(p.size(), 3u);
  bool sound = false;
  for (const engine::Progress& each : p) {
    EXPECT_LE(each.Done, each.Size);
    if (each.Size == 2000) sound = each.Done == 1000;
  }
  EXPECT_TRUE(sound);
}

// A run made its hard watch link, post-processing then replaced the file it showed, and the run
// ended before the finish. The next run knows the link at the final path as its own and puts the
// file there; a file the user put there instead keeps its place.
TEST_F(FakeRun, ALaterRunReplacesTheLinkAnEarlierRunMade) {
  const std::vector<std::string> first = {"say [download] Destination: {dir}/v.mp4",
                                          "file v.mp4.part 5000",
                                          "say ZORVP downloading 5000 10000 100 NA 18 NA NA",
                                          "waitfor " + dir_.downloads() + "/v.mp4",
                                          "move v.mp4.part v.mp4",
                                          "file v.temp.mp4 10001",
                                          "move v.temp.mp4 v.mp4",
                                          "err ERROR: stopped before the end",
                                          "exit 1"};
  const std::vector<std::string> again = {"say [download] {dir}/v.mp4 has already been downloaded",
                                          "saved v.mp4"};
  const std::string final = dir_.downloads() + "/v.mp4";
  for (bool users_own : {false, true}) {
    SCOPED_TRACE(users_own ? "the user's own file" : "the earlier run's link");
    fs::remove_all(dir_.work());
    fs::remove_all(dir_.downloads());
    auto out = Run(first);
    ASSERT_TRUE(out.err);
    ASSERT_EQ(detail::fileSize(final), 5000) << "no watch link was made";
    if (users_own) {
      fs::remove(final);
      testutil::WriteFile(final, "mine");
    }
    engine::Job job;
    job.Path = final;
    out = Run(again, job);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_FALSE(fs::exists(dir_.work()));
    if (users_own) {
      EXPECT_EQ(testutil::ReadFile(final), "mine");
      EXPECT_EQ(detail::fileSize(dir_.downloads() + "/v (1).mp4"), 10001);
      EXPECT_TRUE(Contains(out.rec->said(), "Another file took the name \"v.mp4\" meanwhile"));
    } else {
      EXPECT_EQ(detail::fileSize(final), 10001);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_.downloads()), fs::directory_iterator()),
                1);
    }
  }
}

// A run was killed after it put the finished file in place, before it could end: the next run
// finishes its work (the files waiting to go beside it, the work folder) without asking yt-dlp
// for anything. A file put at the path since is no finished file of the download: it runs.
TEST_F(FakeRun, ARunKilledAfterTheMoveIsFinishedWithoutFetching) {
  const std::string final = dir_.downloads() + "/v.mp4";
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another file at the path" : "the file the run put there");
    fs::remove_all(dir_.work());
    fs::remove_all(dir_.downloads());
    fs::create_directories(dir_.work() + "/zorv-beside");
    fs::create_directories(dir_.downloads());
    testutil::WriteFile(final, "the finished video");
    detail::knownFile(dir_.work(), base::Logger()).KeepPlaced(final);
    testutil::WriteFile(dir_.work() + "/zorv-beside/video.en.srt",
                        "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
    testutil::WriteFile(dir_.work() + "/zorv-beside/video.lrc", "[00:01.00]La\n");
    if (replaced) {
      fs::remove(final);
      testutil::WriteFile(final, "another file");
    }
    engine::Job job;
    job.Path = final;
    auto out = Run({"say YT-DLP RAN", "file v.mp4 100", "saved v.mp4"}, job);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(Contains(out.rec->said(), "YT-DLP RAN"), replaced);
    EXPECT_FALSE(fs::exists(dir_.work()));
    if (replaced) continue;
    EXPECT_EQ(testutil::ReadFile(final), "the finished video");
    EXPECT_EQ(testutil::ReadFile(dir_.downloads() + "/v.en.srt"),
              "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
    EXPECT_EQ(testutil::ReadFile(dir_.downloads() + "/v.lrc"), "[00:01.00]La\n");
    ASSERT_FALSE(out.rec->progress().empty());
    EXPECT_EQ(out.rec->progress().back().Done, 18);
  }
}

// A file its post-processing couldn't convert is discarded with the watch link that showed it,
// so the next try fetches again instead of failing the same way.
TEST_F(FakeRun, AFailedConversionLeavesNothingToFailAgainOn) {
  const std::string final = dir_.downloads() + "/v.mp4";
  auto out =
      Run({"say [download] Destination: {dir}/v.mp4", "file v.mp4.part 5000",
           "say ZORVP downloading 5000 10000 100 NA 18 NA NA", "waitfor " + final,
           "move v.mp4.part v.mp4", "err ERROR: Postprocessing: Conversion failed!", "exit 1"});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "Postprocessing: Conversion failed!");
  EXPECT_FALSE(fs::exists(dir_.work() + "/v.mp4"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(final)));

  engine::Job job;
  job.Path = final;
  out = Run({"say [download] Destination: {dir}/v.mp4", "file v.mp4 10000", "saved v.mp4"}, job);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(detail::fileSize(final), 10000);
}

// A run that died (killed, crashed) left its yt-dlp writing into the work folder: the next run
// ends it before it starts its own. While a live run holds the folder, another waits.
TEST_F(FakeRun, OneRunAtATimeWritesIntoTheWorkFolder) {
  fs::create_directories(dir_.work());
  const std::string hang = dir_.root() + "/hang.txt";
  testutil::WriteFile(hang, "hang\n");
  auto orphan = platform::StartGroup({.program = FakeYtDLP(),
                                      .args = {"-P", dir_.work(), "-f", "b"},
                                      .add_env = {"ZORV_FAKE_YTDLP=" + hang}});
  ASSERT_TRUE(orphan);
  const pid_t pid = (*orphan)->pid();
  testutil::WriteFile(dir_.work() + "/" + std::string(detail::kLockFile),
                      std::to_string(pid) + "\n");
  auto state = [pid] {
    std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 'X' : stat[paren + 2];
  };
  ASSERT_NE(state(), 'Z');
  // A dead run's tools have long been running: wait until the script's interpreter has
  // started, past the exec that shows an empty command line for a moment.
  for (int i = 0; i < 500; i++) {
    std::string cmdline = testutil::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.rfind("python", 0) == 0 || cmdline.find("/python") < cmdline.find('\0')) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto out = Run({"file v.mp4 10", "saved v.mp4"});
  ASSERT_FALSE(out.err) << out.err.Message();
  // The kill is sent, not waited for: give the orphan a moment to die.
  for (int i = 0; i < 250 && state() != 'Z'; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state(), 'Z');
  // Only cleans up after a failed check above.
  if (state() != 'Z') (void)platform::StopGroup(**orphan);
  EXPECT_EQ((*orphan)->Wait().String(), "signal: killed");

  fs::create_directories(dir_.work());
  auto held = detail::workLock::Take(base::Context(), dir_.work());
  ASSERT_TRUE(held);
  std::atomic<bool> taken{false};
  std::thread second([&] {
    auto lock = detail::workLock::Take(base::Context(), dir_.work());
    taken = lock.has_value();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(taken);
  held->reset();
  second.join();
  EXPECT_TRUE(taken);
}

TEST_F(FakeRun, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    bool resumed;
    int64_t refused;  // the status of a Refused; 0: not one
    bool partway;
    bool wrong_link;
    std::string text;
  };
  const std::string refused =
      "err ERROR: [generic] v: Unable to download: HTTP Error 403: Forbidden";
  std::vector<Case> cases = {
      {"refused before bytes",
       {refused, "exit 1"},
       false,
       403,
       false,
       false,
       "[generic] v: Unable to download: HTTP Error 403: Forbidden"},
      {"refused after bytes",
       {"say ZORVP downloading 4096 0 10 NA 18 1 9", refused, "exit 1"},
       false,
       403,
       true,
       false,
       ""},
      {"refused on a resumed run", {refused, "exit 1"}, true, 403, true, false, ""},
      {"third refused retry stops the run",
       {"say [download] Got error: HTTP Error 410: Gone. Retrying fragment 1 (1/10)...",
        "say [download] Got error: HTTP Error 410: Gone. Retrying fragment 1 (2/10)...",
        "say [download] Got error: HTTP Error 410: Gone. Retrying fragment 1 (3/10)...", "hang"},
       false,
       410,
       false,
       false,
       ""},
      {"gone format on a resumed run",
       {"err ERROR: [generic] v: Requested format is not available", "exit 1"},
       true,
       0,
       false,
       true,
       "the link no longer offers the quality this download began in"},
      {"gone format on a fresh run",
       {"err ERROR: [generic] v: Requested format is not available", "exit 1"},
       false,
       0,
       false,
       false,
       "[generic] v: Requested format is not available"},
      {"no saved line",
       {"say ZORVT t", "exit 0"},
       false,
       0,
       false,
       false,
       "yt-dlp didn't say where it saved the video"},
      {"forged saved line",
       {"file v.mp4 10", "say ZORVF /etc/passwd", "exit 0"},
       false,
       0,
       false,
       false,
       "yt-dlp didn't say where it saved the video"},
      {"silent failure", {"exit 3"}, false, 0, false, false, "yt-dlp failed: exit status 3"},
      {"refusal scrolled out of the last lines",
       {"say [download] Giving up after 10 retries: HTTP Error 404: Not Found", "say 1", "say 2",
        "say 3", "say 4", "say 5", "say 6", "say 7", "say 8", "say 9", "say 10", "say 11", "say 12",
        "err ERROR: fragment 1 not found, unable to continue", "exit 1"},
       false,
       404,
       false,
       false,
       "Giving up after 10 retries: HTTP Error 404: Not Found"},
      {"failure text is cut",
       {"err ERROR: " + std::string(1000, 'e'), "exit 1"},
       false,
       0,
       false,
       false,
       std::string(400, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.work());
    if (c.resumed) Resumed();
    auto start = std::chrono::steady_clock::now();
    auto out = Run(c.steps);
    ASSERT_TRUE(out.err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);  // the fake hangs for an hour
    const engine::Refused* r = base::As<engine::Refused>(out.err);
    if (c.refused != 0) {
      ASSERT_NE(r, nullptr) << out.err.Message();
      EXPECT_EQ(r->Status, c.refused);
      EXPECT_EQ(r->Partway, c.partway);
    } else {
      EXPECT_EQ(r, nullptr) << out.err.Message();
    }
    EXPECT_EQ(base::As<engine::WrongLink>(out.err) != nullptr, c.wrong_link);
    if (!c.text.empty()) {
      EXPECT_EQ(out.err.Message(), c.text);
    }
    EXPECT_TRUE(fs::exists(dir_.work()));  // kept for the next run
  }
}

TEST_F(FakeRun, ForgedMarkersChangeNothing) {
  // A title with line breaks in it prints marker lines of its own.
  auto out =
      Run({"say ZORVT evil", "say ZORVF /etc/passwd", "say [download] Destination: /etc/hostname",
           "say ZORVT second", "say [download] Destination: {dir}/v.mp4", "file v.mp4.part 100",
           "say ZORVP downloading 100 200 1 NA 18 NA NA", "file v.mp4 200", "saved v.mp4"});
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.rec->claims(), std::vector<std::string>{"v.mp4"});
  EXPECT_EQ(detail::fileSize(dir_.downloads() + "/v.mp4"), 200);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  for (const auto& r : out.rec->readables()) EXPECT_NE(r->Path(), "/etc/hostname");
}

TEST_F(FakeRun, LongLinesAreDroppedAndReadingGoesOn) {
  auto out = Run({"long 2097152", "say after", "long 1048577", "saved v.mp4", "file v.mp4 5"});
  // The saved file is written after its line; what matters is that the run read to the end.
  ASSERT_FALSE(out.err) << out.err.Message();
  auto said = out.rec->said();
  EXPECT_EQ(
      std::count(said.begin(), said.end(), "Left out a line of yt-dlp's output longer than 1 MiB"),
      1);
  EXPECT_TRUE(Contains(said, "after"));
}

TEST_F(FakeRun, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
  auto start = std::chrono::steady_clock::now();
  auto out = Run({"file v.mp4 5", "saved v.mp4", "hold", "exit 0"});
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);  // the grandchild holds for 600 s
}

TEST_F(FakeRun, CookieFileLivesOnlyWhileYtDLPRuns) {
  engine::Job job;
  job.Cookies = {{.Name = "s", .Value = "1", .Domain = "127.0.0.1"}};
  auto out = Run({"cookies", "file v.mp4 5", "saved v.mp4"}, job);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(Contains(out.rec->said(), "FAKE cookies 0o600"));

  auto failed = Run({"cookies", "exit 1"}, job);
  ASSERT_TRUE(failed.err);
  EXPECT_TRUE(fs::exists(dir_.work()));
  EXPECT_FALSE(fs::exists(dir_.work() + "/cookies.txt"));

  fs::remove_all(dir_.work());
  auto none = Run({"cookies", "file v.mp4 5", "saved v.mp4"});
  EXPECT_TRUE(Contains(none.rec->said(), "FAKE cookies none"));
}

TEST_F(FakeRun, CancellingStopsTheProcessGroup) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = Run({"hold", "hang"}, {}, ctx);
  EXPECT_TRUE(base::Is(out.err, base::kCanceled)) << out.err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);  // the fake hangs for an hour
}

TEST_F(FakeRun, MissingYtDLPMakesNoWorkFolder) {
  auto runner = New({});
  Recorder rec(dir_.downloads());
  base::Error err = runner->Run(base::Context(), {.WorkDir = dir_.work()}, rec);
  EXPECT_EQ(err.Message(), "yt-dlp is missing");
  EXPECT_FALSE(fs::exists(dir_.work()));
}

TEST_F(FakeRun, WorkFolderIsOwnerOnly) {
  auto out = Run({"exit 1"});
  struct stat st {};
  ASSERT_EQ(::stat(dir_.work().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FakeRun, AuthorizationGoesOnlyToThePagesOwnHost) {
  engine::Job job;
  job.URL = "http://media.example/v.m3u8";
  job.Headers = {{"Authorization", "Bearer x"}, {"Referer", "http://page.example/watch"}};
  bool dropped = false;
  auto headers = detail::headersFor(job, job.URL, &dropped);
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(headers.contains("Authorization"));
  EXPECT_EQ(headers["Referer"], "http://page.example/watch");

  job.URL = "http://PAGE.example:8080/v.m3u8";
  headers = detail::headersFor(job, job.URL, &dropped);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(headers["Authorization"], "Bearer x");
}

}  // namespace
}  // namespace zorv::streamdl

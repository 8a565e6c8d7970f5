// The multi-connection fetch against the loopback server: connections, retries, stalls, the
// resume state and resuming from it, and a player's wishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.hpp"
#include "httpdl/segments.hpp"
#include "httpdl/test_fixture.hpp"
#include "httpdl/transfer.hpp"

namespace zorv::httpdl::testing {
namespace {

using detail::kMiB;

// Lists the Range header of each logged request for the path, in the log's order, so a test can
// tell the first request from the later ones.
std::vector<std::string> Ranges(const testserver::Server& server, std::string_view path) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests(path)) out.push_back(r.Header("Range"));
  return out;
}

TEST_F(RunnerTest, ASmallFileTellsItsProgressWhileItComes) {
  // A file of at most 1 MiB is read on the run's own thread, with no watch beside it: its
  // progress is told between its pieces.
  const int64_t size = 512 * 1024;
  auto route = testserver::Route::Generated(size, 3);
  route.throttle = size;  // about a second
  server_.Serve("/files/small.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);

  base::Error err = runner->Run(base::Context(), MakeJob("/files/small.bin", 4), reporter);
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(FileSHA256(downloads_ + "/small.bin"), testserver::PatternSHA256Hex(3, size));
  EXPECT_FALSE(std::filesystem::exists(work_));
  auto progress = reporter.progress();
  // A value strictly between 0 and the size is what matters: a first and a last report alone would
  // not show that progress was told on the way.
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                          [&](const engine::Progress& p) { return p.Done > 0 && p.Done < size; }));
  EXPECT_EQ(progress.back().Done, size);
}

TEST_F(RunnerTest, FourConnectionsFetchTheWholeFile) {
  const int64_t size = 20 * kMiB;
  auto route = testserver::Route::Generated(size, 7);
  // At this rate one connection alone would need about 2.5 s for the 20 MiB, which leaves time for
  // the other three to open beside it.
  route.throttle = 8 * kMiB;  // per answer: the connections overlap
  server_.Serve("/files/data.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);

  base::Error err = runner->Run(base::Context(), MakeJob("/files/data.bin", 4), reporter);
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(reporter.claims(), std::vector<std::string>{"data.bin"});
  const std::string final_path = downloads_ + "/data.bin";
  EXPECT_EQ(FileSHA256(final_path), testserver::PatternSHA256Hex(7, size));
  EXPECT_FALSE(std::filesystem::exists(work_));
  // The client's own count is the limit (checked below); the server may count one more, since a
  // throttled answer the client has let go stays counted until the server's next write fails.
  int peak = server_.PeakConcurrent("/files/data.bin");
  EXPECT_GE(peak, 4);
  EXPECT_LE(peak, 5);
  auto ranges = Ranges(server_, "/files/data.bin");
  ASSERT_GE(ranges.size(), 4u);
  // The first request has no end because the size isn't known yet; its answer tells the size and
  // whether ranges work. Later requests must ask for stretches of their own, so a second bytes=0-
  // would mean fetching the start twice.
  EXPECT_EQ(ranges[0], "bytes=0-");
  for (size_t i = 1; i < ranges.size(); ++i) {
    EXPECT_TRUE(ranges[i].starts_with("bytes=")) << ranges[i];
    EXPECT_NE(ranges[i], "bytes=0-");
  }
  auto progress = reporter.progress();
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front().Done, 0);
  EXPECT_EQ(progress.front().Speed, 0);
  EXPECT_EQ(progress.back().Done, size);
  EXPECT_EQ(progress.back().Size, size);
  EXPECT_EQ(progress.back().Playable, size);
  EXPECT_TRUE(progress.back().Resumable);
  // The peak is taken over all reports, since the last ones may come when some connections have
  // already finished.
  int64_t most = 0;
  for (const auto& p : progress) most = std::max(most, p.Connections);
  EXPECT_EQ(most, 4);
  auto readables = reporter.readables();
  ASSERT_EQ(readables.size(), 1u);
  // Readers get the part file in the work folder, not the claimed name in the downloads folder.
  EXPECT_EQ(readables[0]->Path(), work_ + "/data.part");
}

TEST_F(RunnerTest, DownloadsFromOneServerReuseItsConnection) {
  // Small files one after another: each answer is read to its end rather than cut off with its
  // last byte, so one connection serves them all.
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"/a.bin", 100 * 1024}, {"/b.bin", 300 * 1024}, {"/c.bin", kMiB}};
  for (const auto& [path, size] : files) {
    server_.Serve(path, testserver::Route::Generated(size, 3));
  }
  // One runner serves the whole loop, because the connections to be reused belong to it.
  auto runner = MakeRunner();
  for (const auto& [path, size] : files) {
    ScriptedReporter reporter(downloads_);
    base::Error err = runner->Run(base::Context(), MakeJob(path, 4), reporter);
    ASSERT_FALSE(err) << path << ": " << err.Message();
    EXPECT_EQ(FileSHA256(downloads_ + path), testserver::PatternSHA256Hex(3, size)) << path;
  }
  EXPECT_EQ(server_.Connections(), 1u);
}

// Exactly 1 MiB is the upper edge of a small file. Although the job allows eight connections, the
// answer to the first request carries the whole file and no second one may follow.
TEST_F(RunnerTest, AFileOfOneMiBGetsOneConnection) {
  server_.Serve("/one.bin", testserver::Route::Generated(kMiB, 3));
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), MakeJob("/one.bin", 8), reporter));
  EXPECT_EQ(server_.RequestCount("/one.bin"), 1u);
  EXPECT_EQ(FileSHA256(downloads_ + "/one.bin"), testserver::PatternSHA256Hex(3, kMiB));
}

TEST_F(RunnerTest, AServerIgnoringRangesGetsOneConnection) {
  const int64_t size = 6 * kMiB;
  auto route = testserver::Route::Generated(size, 5);
  // The server now sends the whole file whatever range is asked for, so a second connection could
  // only bring the same bytes again.
  route.ranges = false;
  // The answer lasts about 0.75 s, long enough for a second connection to show in the counts if
  // one were opened.
  route.throttle = 8 * kMiB;
  server_.Serve("/plain.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);

  ASSERT_FALSE(runner->Run(base::Context(), MakeJob("/plain.bin", 4), reporter));
  EXPECT_EQ(server_.RequestCount("/plain.bin"), 1u);
  EXPECT_EQ(server_.PeakConcurrent("/plain.bin"), 1);
  EXPECT_EQ(FileSHA256(downloads_ + "/plain.bin"), testserver::PatternSHA256Hex(5, size));
  // Each report is checked and not just the last, as the run must not call itself resumable even
  // for a moment.
  for (const auto& p : reporter.progress()) {
    EXPECT_FALSE(p.Resumable);
    EXPECT_LE(p.Connections, 1);
    EXPECT_EQ(p.Size, size);
  }
}

TEST_F(RunnerTest, ANotResumableRunWritesNoState) {
  auto route = testserver::Route::Generated(4 * kMiB, 5);
  route.ranges = false;
  route.close_after = kMiB;  // fails partway; no retry without ranges
  server_.Serve("/plain.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);

  base::Error err = runner->Run(base::Context(), MakeJob("/plain.bin", 4), reporter);
  // What arrived can't be continued without ranges, so the early close comes out as the run's own
  // error, with one request made and no retry told. A state file would only lead the next run to
  // continue something it can't.
  EXPECT_TRUE(base::Is(err, ErrClosedEarly)) << err.Message();
  EXPECT_EQ(server_.RequestCount("/plain.bin"), 1u);
  EXPECT_TRUE(reporter.said().empty());
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

TEST_F(RunnerTest, AnUnknownSizeBecomesWhatArrived) {
  // The extra 17 bytes make the last piece a short one, so a size rounded to whole blocks would be
  // noticed.
  const int64_t size = 3 * kMiB + 17;
  auto route = testserver::Route::Generated(size, 9);
  route.ranges = false;
  // No length is announced and the body ends when the connection closes. Here the close has to
  // count as the end of the file, while with a known size the same event is ErrClosedEarly.
  route.framing = testserver::Route::Framing::kClose;
  server_.Serve("/stream", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);

  ASSERT_FALSE(runner->Run(base::Context(), MakeJob("/stream", 4), reporter));
  auto progress = reporter.progress();
  // 0 stands for unknown while the bytes come in; at the end the count of what arrived takes its
  // place.
  EXPECT_EQ(progress.front().Size, 0);
  EXPECT_EQ(progress.back().Size, size);
  EXPECT_EQ(progress.back().Done, size);
  ASSERT_EQ(reporter.claims().size(), 1u);
  // The path has no extension, so the name is taken from the claim and not assumed.
  EXPECT_EQ(FileSHA256(downloads_ + "/" + reporter.claims()[0]),
            testserver::PatternSHA256Hex(9, size));
}

TEST_F(RunnerTest, AnAsteriskTotalIsAnUnknownSize) {
  const std::string body = testserver::PatternBytes(2, 0, 100);
  // The answer is a 206 with a valid range but * for the total. The 100 bytes it brings are then
  // taken as the whole file, and the run does not count as resumable although the status is that
  // of a ranged answer.
  server_.Serve("/star.bin", testserver::Route::Handler([body](const testserver::Request&) {
                  testserver::Reply reply;
                  reply.status = 206;
                  reply.headers = {{"Content-Range", "bytes 0-99/*"}};
                  reply.body = body;
                  reply.content_type = "application/octet-stream";
                  return reply;
                }));
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), MakeJob("/star.bin", 4), reporter));
  EXPECT_EQ(ReadFile(downloads_ + "/star.bin"), body);
  EXPECT_FALSE(reporter.progress().back().Resumable);
  EXPECT_EQ(reporter.progress().back().Size, 100);
}

TEST_F(RunnerTest, AStallIsRetried) {
  const int64_t size = 3 * kMiB;
  auto route = testserver::Route::Generated(size, 4);
  // After 1 MiB the answer goes quiet without closing, so reading would wait on and only the stall
  // limit can end it.
  route.stall_after = kMiB;
  route.faults = 1;  // only the first answer stalls, until the server stops
  server_.Serve("/stall.bin", route);
  // A short limit keeps the test quick. It must still be longer than the usual gaps between pieces
  // on loopback, or a healthy answer would be taken for a stalled one and the single notice below
  // would not hold.
  auto runner = MakeRunner([](Options& o) { o.Stall = 200ms; });
  ScriptedReporter reporter(downloads_);

  base::Error err = runner->Run(base::Context(), MakeJob("/stall.bin", 1), reporter);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(FileSHA256(downloads_ + "/stall.bin"), testserver::PatternSHA256Hex(4, size));
  EXPECT_EQ(reporter.said(),
            std::vector<std::string>{
                "A connection failed (connection stalled); trying it again in 0s, 1 of 6"});
  auto ranges = Ranges(server_, "/stall.bin");
  ASSERT_EQ(ranges.size(), 2u);
  // The retry asks for the rest of the segment from where the stalled answer stopped.
  EXPECT_EQ(ranges[1], base::Sprintf("bytes=%d-%d", kMiB, size - 1));
}

TEST_F(RunnerTest, AConnectionClosedEarlyIsRetried) {
  const int64_t size = 3 * kMiB;
  auto route = testserver::Route::Generated(size, 4);
  // The first two answers each close after half a MiB, so the third try has about 2 MiB left to
  // fetch.
  route.close_after = kMiB / 2;
  route.faults = 2;
  server_.Serve("/close.bin", route);
  auto runner = MakeRunner([](Options& o) {
    // Waits of some milliseconds are told as 0s in the notices below.
    o.Backoff = [](int n) { return base::Duration(std::chrono::milliseconds(10 * n)); };
  });
  ScriptedReporter reporter(downloads_);

  ASSERT_FALSE(runner->Run(base::Context(), MakeJob("/close.bin", 1), reporter));
  EXPECT_EQ(FileSHA256(downloads_ + "/close.bin"), testserver::PatternSHA256Hex(4, size));
  // Each failed try had brought bytes, so each is the first of a fresh count.
  EXPECT_EQ(reporter.said(),
            (std::vector<std::string>{
                "A connection failed (connection closed early); trying it again in 0s, 1 of 6",
                "A connection failed (connection closed early); trying it again in 0s, 1 of 6"}));
}

TEST_F(RunnerTest, SevenFailedTriesKeepTheFailure) {
  auto route = testserver::Route::Generated(3 * kMiB, 4);
  // 3 MiB at this rate last about 1.5 s, which leaves time to stop the run after half a MiB.
  route.throttle = 2 * kMiB;
  server_.Serve("/bad.bin", route);
  auto runner = MakeRunner([](Options& o) { o.Backoff = [](int) { return base::Duration(0); }; });
  std::string claimed;
  // RunUntil returns the run's error, and a run that had finished would return none. The assertion
  // therefore proves that the run was stopped partway and left something to resume.
  ASSERT_TRUE(RunUntil(*runner, MakeJob("/bad.bin", 1), kMiB / 2, &claimed));

  // The first run's answer may still be sending its last piece: let it end before counting (the
  // server tells of no answer's end).
  ASSERT_TRUE(testutil::Eventually([&] { return server_.Active("/bad.bin") == 0; }));
  // Then every answer closes before its first byte.
  route.throttle = 0;
  route.close_after = 0;
  server_.Serve("/bad.bin", route);
  // Drops the first run's requests and bytes from the log, so the counts below are those of the
  // second run alone.
  server_.ClearLog();
  engine::Job job = MakeJob("/bad.bin", 1);
  // With the claimed path set, the run continues that file instead of claiming a new name.
  job.Path = claimed;
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), job, reporter);
  EXPECT_TRUE(base::Is(err, ErrClosedEarly)) << err.Message();
  // The first try and six repeats make seven requests. No try brings a byte, so the count isn't
  // started afresh as in the test above, and the notices run from 1 of 6 to 6 of 6.
  EXPECT_EQ(server_.RequestCount("/bad.bin"), 7u);
  EXPECT_EQ(server_.BytesSent("/bad.bin"), 0u);
  EXPECT_EQ(reporter.said().size(), 6u);
  EXPECT_EQ(reporter.said().back(),
            "A connection failed (connection closed early); trying it again in 0s, 6 of 6");
  // The state is kept for the next run, and it only claims bytes that arrived.
  ASSERT_TRUE(std::filesystem::exists(StatePath()));
  // The argument is the seed the file was served with, which gives the true bytes to compare the
  // part file with.
  ExpectStateTellsTheTruth(4);
}

TEST_F(RunnerTest, NotFoundIsRefusedBeforeAnyByte) {
  auto route = testserver::Route::Body("gone");
  route.status = 404;
  server_.Serve("/gone.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);

  base::Error err = runner->Run(base::Context(), MakeJob("/gone.bin"), reporter);
  const engine::Refused* refused = base::As<engine::Refused>(err);
  ASSERT_NE(refused, nullptr) << err.Message();
  EXPECT_EQ(refused->Status, 404);
  // Partway is false because there were no bytes before the refusal, neither from this run nor
  // from an earlier one.
  EXPECT_FALSE(refused->Partway);
  EXPECT_EQ(refused->Text, "server said 404 Not Found");
  EXPECT_EQ(err.Message(), "server said 404 Not Found");
  // The status is looked at before a name is claimed or the part file is made, so a refused
  // download leaves neither behind.
  EXPECT_TRUE(reporter.claims().empty());
  EXPECT_FALSE(std::filesystem::exists(PartPath()));
}

TEST_F(RunnerTest, AServerErrorIsNotARefusal) {
  auto route = testserver::Route::Body("oops");
  route.status = 500;
  server_.Serve("/err.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);

  base::Error err = runner->Run(base::Context(), MakeJob("/err.bin"), reporter);
  // A 500 may pass by itself, so it stays a plain StatusError. Only the kind tells the two cases
  // apart for a caller, since the text has the same form as that of a refusal.
  EXPECT_EQ(base::As<engine::Refused>(err), nullptr);
  ASSERT_NE(base::As<net::StatusError>(err), nullptr);
  EXPECT_EQ(base::As<net::StatusError>(err)->Code, 500);
  EXPECT_EQ(err.Message(), "server said 500 Internal Server Error");
}

TEST_F(RunnerTest, AClosedPortCantBeReached) {
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  engine::Job job = MakeJob("/x.bin");
  // The test counts on nothing listening on port 1. The connection then fails before there is an
  // answer, noAnswer falls through to its last text, and the network error stays wrapped in it.
  job.URL = "http://127.0.0.1:1/x.bin";
  base::Error err = runner->Run(base::Context(), job, reporter);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("can't reach server: ")) << err.Message();
  EXPECT_TRUE(base::Is(err, net::kUnreachable));
}

TEST_F(RunnerTest, AFailureAfterBytesIsARefusalPartway) {
  const int64_t size = 8 * kMiB;
  auto route = testserver::Route::Generated(size, 6);
  route.throttle = 2 * kMiB;
  server_.Serve("/later.bin", route);
  auto runner = MakeRunner();
  std::string claimed;
  // Leaves at least half a MiB on disk for the second run to find.
  ASSERT_TRUE(RunUntil(*runner, MakeJob("/later.bin", 2), kMiB / 2, &claimed));

  // The same link now answers 410, one of the codes isPermanent takes as final, so the second run
  // must give up at its first answer.
  auto gone = testserver::Route::Body("gone");
  gone.status = 410;
  server_.Serve("/later.bin", gone);
  engine::Job job = MakeJob("/later.bin", 2);
  job.Path = claimed;
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), job, reporter);
  const engine::Refused* refused = base::As<engine::Refused>(err);
  ASSERT_NE(refused, nullptr) << err.Message();
  EXPECT_EQ(refused->Status, 410);
  // The bytes of the earlier run count: this run got none, yet the refusal is partway, unlike the
  // 404 for a download that never began.
  EXPECT_TRUE(refused->Partway);
  EXPECT_EQ(refused->Text, "server said 410 Gone");
  EXPECT_TRUE(reporter.said().empty());  // never retried
}

// --- resuming ------------------------------------------------------------------------------

TEST_F(RunnerTest, AStoppedRunSavesTheTruthAndTheNextOneResumes) {
  const int64_t size = 8 * kMiB;
  auto route = testserver::Route::Generated(size, 11);
  // At 2 MiB a second per connection the 8 MiB can't be complete before the run is stopped at 1
  // MiB.
  route.throttle = 2 * kMiB;
  server_.Serve("/big.bin", route);
  auto runner = MakeRunner();

  std::string claimed;
  base::Error stopped = RunUntil(*runner, MakeJob("/big.bin", 2), kMiB, &claimed);
  // The error must be the cancellation itself and not a connection failure caused by it.
  EXPECT_TRUE(base::Is(stopped, base::kCanceled)) << stopped.Message();
  ASSERT_EQ(claimed, downloads_ + "/big.bin");
  ASSERT_TRUE(std::filesystem::exists(StatePath()));
  ExpectStateTellsTheTruth(11);
  detail::resumeState state = LoadState();
  EXPECT_EQ(state.size, size);
  EXPECT_EQ(state.url, server_.URL("/big.bin"));
  EXPECT_EQ(state.link, server_.URL("/big.bin"));
  // The progress sum at the end of the test names both segments, so there must be exactly two.
  ASSERT_EQ(state.segments.size(), 2u);

  server_.ClearLog();
  // The same seed gives the same bytes, now without a throttle. The final hash can only match if
  // the old and the new stretches fit together.
  server_.Serve("/big.bin", testserver::Route::Generated(size, 11));
  engine::Job job = MakeJob("/big.bin", 2);
  job.Path = claimed;
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), job, reporter);
  ASSERT_FALSE(err) << err.Message();
  // The job came with its path, so no second name may be claimed for the same download.
  EXPECT_TRUE(reporter.claims().empty());
  EXPECT_EQ(FileSHA256(claimed), testserver::PatternSHA256Hex(11, size));
  EXPECT_FALSE(std::filesystem::exists(work_));
  // It asked only for what was missing, from where each saved segment had got to.
  auto ranges = Ranges(server_, "/big.bin");
  ASSERT_GE(ranges.size(), 2u);
  for (const std::string& range : ranges) {
    int64_t first = -1, last = -1;
    // Both ends must be named. For an open range such as bytes=0-, which a fresh run sends first,
    // sscanf would return 1 and the test would fail.
    ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%ld-%ld", &first, &last), 2) << range;
    bool inside = false;
    // s[1] is the next missing byte and s[2] the inclusive last one, so a request within them asks
    // for nothing that is already there. There may be more requests than segments, as a segment
    // can be split further.
    for (const auto& s : state.segments) inside = inside || (first >= s[1] && last <= s[2]);
    EXPECT_TRUE(inside) << range;
  }
  // The loop above would also pass if a segment were never asked for. This one demands a request
  // for each saved segment, from its position to its end.
  for (const auto& s : state.segments) {
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), base::Sprintf("bytes=%d-%d", s[1], s[2])),
              ranges.end());
  }
  auto progress = reporter.progress();
  // The first report already counts the saved bytes: the size less what the two segments still
  // lack. A segment at 10 with its end at 99 lacks 99 - 10 + 1 = 90.
  EXPECT_EQ(progress.front().Done, size - (state.segments[0][2] - state.segments[0][1] + 1) -
                                       (state.segments[1][2] - state.segments[1][1] + 1));
  EXPECT_TRUE(progress.front().Resumable);
}

TEST_F(RunnerTest, AfterAResumeFinishedStretchesArePlayable) {
  const int64_t size = 8 * kMiB;
  auto route = testserver::Route::Generated(size, 12);
  route.throttle = 2 * kMiB;
  // The .mp4 name makes this a media file, fetched front first, so the first stretches finish
  // early and there is something to play after the stop.
  server_.Serve("/film.mp4", route);
  auto runner = MakeRunner();
  std::string claimed;
  ASSERT_TRUE(RunUntil(*runner, MakeJob("/film.mp4", 2), 2 * kMiB, &claimed));
  detail::resumeState state = LoadState();
  // Small segments from the front were finished and are no longer in the saved list.
  ASSERT_GT(state.segments.front()[0], 0);
  // The expected value comes from the saved state itself. What no segment in the list covers
  // counts as fetched, so haveFrom at 0 gives the stretch from the front up to the first missing
  // byte.
  detail::segments saved;
  saved.list = *detail::savedSegments(state);
  const int64_t playable = detail::haveFrom(saved, size, 0);
  ASSERT_GT(playable, 0);

  auto slow = testserver::Route::Generated(size, 12);
  slow.throttle = 2 * kMiB;
  server_.Serve("/film.mp4", slow);
  engine::Job job = MakeJob("/film.mp4", 2);
  job.Path = claimed;
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), job, reporter));
  // The very first report must know this stretch, before the resumed run has added to it; a player
  // could otherwise not start on what is there.
  EXPECT_EQ(reporter.progress().front().Playable, playable);
  EXPECT_EQ(FileSHA256(claimed), testserver::PatternSHA256Hex(12, size));
}

TEST_F(RunnerTest, ASizeChangeOnResumeIsAnotherFile) {
  auto route = testserver::Route::Generated(8 * kMiB, 13);
  route.throttle = 2 * kMiB;
  server_.Serve("/v.bin", route);
  auto runner = MakeRunner();
  std::string claimed;
  ASSERT_TRUE(RunUntil(*runner, MakeJob("/v.bin", 2), kMiB, &claimed));
  ASSERT_TRUE(std::filesystem::exists(StatePath()));

  // Only the length differs: the seed is the same, so the contents give no hint and the total in
  // the answer has to reveal the other file.
  server_.Serve("/v.bin", testserver::Route::Generated(9 * kMiB, 13));
  engine::Job job = MakeJob("/v.bin", 2);
  job.Path = claimed;
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), job, reporter);
  const engine::WrongLink* wrong = base::As<engine::WrongLink>(err);
  ASSERT_NE(wrong, nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "the link gives another file (9.0 MB, not 8.0 MB)");
  EXPECT_TRUE(reporter.said().empty());
  // The next run starts afresh instead of failing the same way.
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
  ScriptedReporter again(downloads_);
  // With the state gone, the same job at the same path fetches all 9 MiB from the start, and
  // nothing of the 8 MiB file may remain in the result.
  ASSERT_FALSE(runner->Run(base::Context(), job, again));
  EXPECT_EQ(FileSHA256(claimed), testserver::PatternSHA256Hex(13, 9 * kMiB));
}

TEST_F(RunnerTest, AServerThatStopsAllowingResumeIsReadThrough) {
  const int64_t size = 8 * kMiB;
  auto route = testserver::Route::Generated(size, 14);
  route.throttle = 2 * kMiB;
  server_.Serve("/r.bin", route);
  auto runner = MakeRunner();
  std::string claimed;
  // The saved state now has stretches that are there and others that are missing, which the
  // whole-file answer below has to fill without ranges.
  ASSERT_TRUE(RunUntil(*runner, MakeJob("/r.bin", 2), kMiB, &claimed));

  // Whole-file answers: one connection reads through them, skipping what is there.
  auto plain = testserver::Route::Generated(size, 14);
  plain.ranges = false;
  server_.Serve("/r.bin", plain);
  engine::Job job = MakeJob("/r.bin", 2);
  job.Path = claimed;
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), job, reporter);
  ASSERT_FALSE(err) << err.Message();
  // The hash also proves that the skipped bytes were counted correctly: an offset wrong by one
  // would shift all that follows.
  EXPECT_EQ(FileSHA256(claimed), testserver::PatternSHA256Hex(14, size));
  // Changing over to reading through is no failed try, so the user is told nothing.
  EXPECT_TRUE(reporter.said().empty());
}

TEST_F(RunnerTest, StateThatOneConnectionCantContinueIsDropped) {
  const int64_t size = 8 * kMiB;
  auto route = testserver::Route::Generated(size, 16);
  route.throttle = 2 * kMiB;
  server_.Serve("/r.bin", route);
  auto runner = MakeRunner();
  std::string claimed;
  ASSERT_TRUE(RunUntil(*runner, MakeJob("/r.bin", 2), kMiB, &claimed));

  // Every answer is the last byte alone, whatever was asked.
  const std::string last = testserver::PatternBytes(16, size - 1, 1);
  // The range is well formed and names the right total, so this doesn't look like another file.
  // Only its start is wrong: byte 8388607, where neither a saved segment nor a read from the front
  // can go on.
  auto liar = testserver::Route::Handler([&](const testserver::Request&) {
    testserver::Reply reply;
    reply.status = 206;
    reply.headers = {{"Content-Range", base::Sprintf("bytes %d-%d/%d", size - 1, size - 1, size)}};
    reply.body = last;
    return reply;
  });
  liar.ranges = false;
  server_.Serve("/r.bin", liar);
  engine::Job job = MakeJob("/r.bin", 2);
  job.Path = claimed;
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), job, reporter);
  EXPECT_TRUE(base::Is(err, ErrStoppedResume)) << err.Message();
  EXPECT_EQ(err.Message(), "server stopped allowing resume");
  EXPECT_TRUE(reporter.said().empty());
  // With the state kept, the next run would meet the same failure again; without it, that run
  // starts afresh.
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

TEST_F(RunnerTest, TheSavedFinalAddressServesTheSameLinkOnly) {
  const int64_t size = 8 * kMiB;
  auto route = testserver::Route::Generated(size, 16);
  route.throttle = 2 * kMiB;
  server_.Serve("/final.bin", route);
  // The redirect makes the two saved addresses differ: url is where the answer came from, link is
  // what the job was given.
  server_.Serve("/link", testserver::Route::Redirect("/final.bin"));
  auto runner = MakeRunner();
  engine::Job job = MakeJob("/link", 2);
  std::string claimed;
  ASSERT_TRUE(RunUntil(*runner, job, kMiB, &claimed));
  detail::resumeState state = LoadState();
  EXPECT_EQ(state.url, server_.URL("/final.bin"));
  EXPECT_EQ(state.link, server_.URL("/link"));

  // The same link: the saved final address is asked directly.
  server_.ClearLog();
  job.Path = claimed;
  // Stops the run again 2 MiB before the end, because a finished run would remove the state that
  // the third run needs.
  base::Error again = RunUntil(*runner, job, size - 2 * kMiB);
  EXPECT_TRUE(base::Is(again, base::kCanceled)) << again.Message();
  // Going straight to the final address spares the redirect, so the link must not be asked even
  // once.
  EXPECT_EQ(server_.RequestCount("/link"), 0u);
  EXPECT_GE(server_.RequestCount("/final.bin"), 1u);

  // A new link: the saved final address is not used.
  server_.ClearLog();
  // The new link serves the same bytes and size, so the saved segments still fit and only the
  // address has to change.
  server_.Serve("/other", testserver::Route::Generated(size, 16));
  job.URL = server_.URL("/other");
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), job, reporter));
  // The saved address belongs to the old link, and the new link is there to replace it; a single
  // request to the old address would be wrong.
  EXPECT_EQ(server_.RequestCount("/final.bin"), 0u);
  EXPECT_GE(server_.RequestCount("/other"), 1u);
  EXPECT_EQ(FileSHA256(claimed), testserver::PatternSHA256Hex(16, size));
}

TEST_F(RunnerTest, UnusableStateStartsFresh) {
  const int64_t size = 2 * kMiB;
  server_.Serve("/s.bin", testserver::Route::Generated(size, 17));
  auto runner = MakeRunner();
  struct Case {
    std::string what;
    std::string state;
    bool part;
  };
  // Each state fails for its own reason. The one without data.part is sound in itself, with
  // 2097152 being the true size and 5 a valid position, so only the missing file can rule it out.
  const Case cases[] = {
      {"size 0", R"({"url":"x","size":0,"segments":[[0,0,9]]})", true},
      {"no data.part", R"({"url":"x","size":2097152,"segments":[[0,5,2097151]]})", false},
      {"damaged", R"({"url":)", true},
      {"segments past the size", R"({"url":"x","size":2097152,"segments":[[0,0,5000000]]})", true},
  };
  for (const Case& c : cases) {
    // The run of the case before removed this folder when it finished.
    std::filesystem::create_directories(work_);
    {
      // The unnamed stream is closed at the end of its statement, so the text is on disk before
      // the run reads it.
      std::ofstream(StatePath()) << c.state;
      // If this old content were kept as fetched bytes, the hash below would not match.
      if (c.part) std::ofstream(PartPath()) << "junk";
    }
    server_.ClearLog();
    engine::Job job = MakeJob("/s.bin", 2);
    job.Path = downloads_ + "/s.bin";
    ScriptedReporter reporter(downloads_);
    ASSERT_FALSE(runner->Run(base::Context(), job, reporter)) << c.what;
    // An open range from 0 is the mark of a fresh start; a resumed run would name a saved
    // position.
    EXPECT_EQ(Ranges(server_, "/s.bin").front(), "bytes=0-") << c.what;
    EXPECT_EQ(FileSHA256(job.Path), testserver::PatternSHA256Hex(17, size)) << c.what;
    // All cases use the same final name, so each must find it free.
    std::filesystem::remove(job.Path);
  }
}

// --- players -------------------------------------------------------------------------------

TEST_F(RunnerTest, APlayersWishSplitsOnlyFarAheadAndOpensAtMostTwoMore) {
  const int64_t size = 64 * kMiB;
  auto route = testserver::Route::Generated(size, 18);
  // At 1 MiB a second the 64 MiB outlast the whole test. The first connection stays busy
  // throughout, so further requests can only come from the wishes.
  route.throttle = kMiB;
  server_.Serve("/movie.bin", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  // The run has its own thread because this one plays the player: it waits for bytes, makes wishes
  // and then cancels. The result may be read only after join.
  std::thread run(
      [&, ctx = ctx] { result = runner->Run(ctx, MakeJob("/movie.bin", 1), reporter); });

  ASSERT_TRUE(reporter.Until([&] { return !reporter.readables().empty(); }));
  auto file = reporter.readables()[0];
  // Waits for the first bytes, so that the wish below is measured from where a connection is
  // really writing.
  ASSERT_TRUE(reporter.Until([&] { return file->Have(0) > 0; }));

  // 1 MiB ahead of the writing connection: left to it.
  file->Want(file->Have(0) + kMiB);
  // Nothing signals that a request was not made, so the test leaves time for one to arrive before
  // it counts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.RequestCount("/movie.bin"), 1u);

  // Far ahead: split there, one more connection at once, even beyond the limit of 1.
  const int64_t at = 20 * kMiB;
  file->Want(at);
  ASSERT_TRUE(server_.WaitForRequests("/movie.bin", 2, 10s));
  // The new connection takes everything from the wish to the end, bytes=20971520-67108863,
  // although the first one had asked for the whole file.
  EXPECT_EQ(server_.Requests("/movie.bin")[1].Header("Range"),
            base::Sprintf("bytes=%d-%d", at, size - 1));
  ASSERT_TRUE(reporter.Until([&] { return file->Have(at) > 0; }));

  // Seeking on: one more, then no more than two beyond the limit.
  file->Want(40 * kMiB);
  file->Want(50 * kMiB);
  // The limit of 1 and two more make three connections. The wish at 40 MiB takes the last place,
  // and those at 50 and 60 MiB get none.
  file->Want(60 * kMiB);
  ASSERT_TRUE(server_.WaitForRequests("/movie.bin", 3, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.RequestCount("/movie.bin"), 3u);
  // Only the start is checked, as the test makes no demand on where the stretch from 40 MiB ends.
  EXPECT_TRUE(server_.Requests("/movie.bin")[2].Header("Range").starts_with(
      base::Sprintf("bytes=%d-", 40 * kMiB)));

  cancel();
  run.join();
  EXPECT_TRUE(base::Is(result, base::kCanceled)) << result.Message();
  // Wishes after the run change nothing and start nothing.
  file->Want(30 * kMiB);
  EXPECT_EQ(server_.RequestCount("/movie.bin"), 3u);
}

TEST_F(RunnerTest, TheMp4IndexBehindTheDataComesFirst) {
  // An MP4 as ffmpeg writes it by default: ftyp, mdat, and the index (moov) last.
  const std::string mp4 = root_ + "/clip.mp4";
  // Motion JPEG at a high quality makes large frames, so 12 s of them, 300 at 25 a second, pass
  // the 4 MiB asserted below. Taking stdin from /dev/null keeps ffmpeg from reading the test's own
  // input.
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
      "testsrc=size=640x360:rate=25 -t 12 -c:v mjpeg -q:v 1 " +
      mp4 + " </dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string bytes = ReadFile(mp4);
  const int64_t size = static_cast<int64_t>(bytes.size());
  ASSERT_GT(size, 4 * kMiB) << "the clip must be cut into small segments";
  // The first 64 KiB are enough: the header of mdat gives its length, and so the place where the
  // next box begins, without reading the data between.
  const int64_t tail = detail::mp4IndexOffset(std::string_view(bytes).substr(0, 65536));
  // There must be media data between 2 MiB and the index, or there would be no middle request to
  // compare with.
  ASSERT_GT(tail, 2 * kMiB);
  ASSERT_LT(tail, size);

  auto route = testserver::Route::File(mp4);
  route.throttle = 2 * kMiB;
  server_.Serve("/clip.mp4", route);
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  ASSERT_FALSE(runner->Run(base::Context(), MakeJob("/clip.mp4", 2), reporter));
  EXPECT_EQ(ReadFile(downloads_ + "/clip.mp4"), bytes);

  // Segments reaching the index are asked for before the media data between 2 MiB and it.
  const detail::segments plan = detail::newSegments(size, true);
  const detail::segment& index_segment = plan.list[*plan.holding(tail)];
  int first_tail = -1;
  int first_middle = -1;
  auto requests = server_.Requests("/clip.mp4");
  for (size_t i = 0; i < requests.size(); ++i) {
    int64_t start = -1;
    // The pattern stops after the first number, so it reads open and closed ranges alike.
    std::sscanf(requests[i].Header("Range").c_str(), "bytes=%ld-", &start);
    // Only the first request of each sort is kept, by its place in the log; -1 means that none was
    // seen yet.
    if (start >= index_segment.start && first_tail < 0) first_tail = static_cast<int>(i);
    if (start >= 2 * kMiB && start < index_segment.start && first_middle < 0) {
      first_middle = static_cast<int>(i);
    }
  }
  ASSERT_GE(first_tail, 0);
  ASSERT_GE(first_middle, 0);
  EXPECT_LT(first_tail, first_middle);
  // The place counts from 0, so the index is among the first four requests.
  EXPECT_LE(first_tail, 3);
}

// Runs at once share the runner's connections; each one's first request carries its body, and
// the runner can go as soon as the runs have returned.
TEST_F(RunnerTest, RunsAtOnceShareTheRunnersConnections) {
  constexpr int kRuns = 12;
  const int64_t size = 100 * 1024;
  for (int i = 0; i < kRuns; i++) {
    // Each file has its own seed, so bytes that went to the wrong run would change a hash.
    server_.Serve("/many/f" + std::to_string(i) + ".bin",
                  testserver::Route::Generated(size, 100 + i));
  }
  auto runner = MakeRunner();
  std::vector<engine::Job> jobs;
  std::vector<std::unique_ptr<ScriptedReporter>> reporters;
  for (int i = 0; i < kRuns; i++) {
    jobs.push_back(MakeJob("/many/f" + std::to_string(i) + ".bin", 2));
    // The part and state files have fixed names within the work folder, so each run needs a folder
    // of its own.
    jobs.back().WorkDir = root_ + "/work/many" + std::to_string(i);
    reporters.push_back(std::make_unique<ScriptedReporter>(downloads_));
  }
  // Sized before the threads start: each run writes only its own slot, and the vector doesn't move
  // while they work.
  std::vector<base::Error> errs(kRuns);
  {
    // A jthread joins when it is destroyed, so the closing brace waits for all the runs. The
    // errors may be read and the runner destroyed only after that.
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; i++) {
      runs.emplace_back([&, i] { errs[i] = runner->Run(base::Context(), jobs[i], *reporters[i]); });
    }
  }
  runner.reset();
  for (int i = 0; i < kRuns; i++) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(errs[i]) << errs[i].Message();
    EXPECT_EQ(FileSHA256(downloads_ + "/f" + std::to_string(i) + ".bin"),
              testserver::PatternSHA256Hex(100 + i, size));
    EXPECT_FALSE(std::filesystem::exists(jobs[i].WorkDir));
  }
}

// A finished download's work folder goes, also with something else left in it.
TEST_F(RunnerTest, AFinishedRunRemovesItsWorkFolderWithWhatIsLeftInIt) {
  server_.Serve("/files/small.bin", testserver::Route::Generated(4096, 5));
  std::filesystem::create_directories(work_);
  // A file the run knows nothing of, so removing only its own files and then the empty folder
  // would not be enough.
  std::ofstream(work_ + "/left.txt") << "left";
  auto runner = MakeRunner();
  ScriptedReporter reporter(downloads_);
  base::Error err = runner->Run(base::Context(), MakeJob("/files/small.bin", 1), reporter);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(FileSHA256(downloads_ + "/small.bin"), testserver::PatternSHA256Hex(5, 4096));
  EXPECT_FALSE(std::filesystem::exists(work_));
}

// --- speed limits --------------------------------------------------------------------------

TEST_F(RunnerTest, TwoDownloadsShareTheirQueuesLimit) {
  const int64_t size = 3 * kMiB;
  server_.Serve("/a.bin", testserver::Route::Generated(size, 21));
  server_.Serve("/b.bin", testserver::Route::Generated(size, 22));
  // A connection waiting for its share of the limit brings no bytes for a while; a long stall
  // limit keeps that from counting as a stall.
  auto runner = MakeRunner([](Options& o) { o.Stall = 30s; });
  auto limit = ratelimit::New(kMiB);
  engine::Job a = MakeJob("/a.bin", 2);
  engine::Job b = MakeJob("/b.bin", 2);
  // Both jobs hold the same limiter. Two limiters of 1 MiB a second would let 2 MiB a second
  // through together.
  a.Limit = b.Limit = limit;
  // Without a folder of its own, the second run would write into the first one's part file.
  b.WorkDir = root_ + "/work/def";
  ScriptedReporter ra(downloads_), rb(downloads_);
  base::Error ea, eb;

  auto started = std::chrono::steady_clock::now();
  std::thread ta([&] { ea = runner->Run(base::Context(), a, ra); });
  std::thread tb([&] { eb = runner->Run(base::Context(), b, rb); });
  ta.join();
  tb.join();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
  EXPECT_EQ(FileSHA256(downloads_ + "/a.bin"), testserver::PatternSHA256Hex(21, size));
  EXPECT_EQ(FileSHA256(downloads_ + "/b.bin"), testserver::PatternSHA256Hex(22, size));
  // The bucket starts full with a quarter second of bytes; the rest pays at the rate. Only the
  // limit is checked: a loaded machine can make the two slower, never faster.
  const double rate = static_cast<double>(2 * size - kMiB / 4) / seconds;
  // The fifth on top allows for inexact timing and is still far below what two separate limits
  // would give.
  EXPECT_LT(rate, 1.2 * kMiB) << seconds << " s";
}

}  // namespace
}  // namespace zorv::httpdl::testing

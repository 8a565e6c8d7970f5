// Picture and sound fetched apart with the fake yt-dlp, the shape check and size count of HLS
// formats against the loopback server, and the container fix and folder watch of the finish.
#include <sys/stat.h>

#include "base/context.hpp"
#include "streamdl/stream.hpp"
#include "streamdl/streamdl.hpp"
#include "streamdl/test_support.hpp"
#include "testserver/testserver.hpp"
#include "tools/tools.hpp"

namespace zorv::streamdl::detail {
namespace {

using namespace testing;

// Names the pair a stage report holds, bytes done and bytes in all, for the searches below.
std::pair<int64_t, int64_t> Stage(int64_t done, int64_t total) { return {done, total}; }

// The joined id puts the sound first while the list puts the picture first, so the tests notice
// code that relies on one order. The sizes add up to 4000 + 1000 = 5000.
const char* kChoice = R"({"format_id": "140+137", "formats": [)"
                      R"({"format_id": "137", "vcodec": "avc1", "ext": "mp4", "filesize": 4000},)"
                      R"({"format_id": "140", "vcodec": "none", "ext": "m4a", "filesize": 1000}]})";

// Runs a whole job against the fake yt-dlp, with the choice of formats already scripted, so a test
// gives just the steps that follow it.
class Apart : public ::testing::Test {
 protected:
  base::Error Run(const std::vector<std::string>& steps, engine::Job job = {}) {
    // A step's prefix names the run it belongs to: @choose for the choosing, @137 and @140 for the
    // two sides, @140+137 for the main run that joins them.
    std::vector<std::string> all = {std::string("@choose choice ") + kChoice, "@choose exit 0"};
    all.insert(all.end(), steps.begin(), steps.end());
    Scenario(dir_.root(), all);
    auto runner = New({.YtDLP = FakeYtDLP()});
    runner->Waits = {.Stop = 1s, .Drain = 5s, .Finishing = 50ms};
    runner->Log = base::Logger();
    job.URL = "http://127.0.0.1:1/watch?v=1";
    job.WorkDir = dir_.work();
    // Eight connections split into 5 and 3, the numbers behind the limits expected below.
    job.Connections = 8;
    return runner->Run(base::Context(), job, rec_);
  }
  TempDir dir_;
  Recorder rec_{dir_.downloads()};
};

TEST(Shares, Connections) {
  // Each row is the total, the picture's share and the sound's. The first adds up to 2, as each
  // side needs one connection; in the others the shares add up to the total.
  std::vector<std::tuple<int64_t, int64_t, int64_t>> cases = {{1, 1, 1}, {2, 1, 1}, {3, 2, 1},
                                                              {4, 2, 2}, {6, 4, 2}, {8, 5, 3}};
  for (auto [all, picture, sound] : cases) {
    EXPECT_EQ(splitConnections(all), std::make_pair(picture, sound)) << all;
  }
}

// The picture pauses halfway for 0.3 s while the sound can finish, so reports from both sides mix,
// and the total and the progress must still hold steady.
TEST_F(Apart, BothSidesRunAtOnceAndTheMainRunJoinsThem) {
  base::Error err =
      Run({"@137 say [download] Destination: {dir}/v.f137.mp4", "@137 file v.f137.mp4.part 2000",
           "@137 say ZORVP downloading 2000 4000 10 NA 137 NA NA", "@137 sleep 0.3",
           "@137 file v.f137.mp4 4000", "@137 say ZORVP finished 4000 4000 10 NA 137 NA NA",
           "@140 say [download] Destination: {dir}/v.f140.m4a", "@140 file v.f140.m4a 1000",
           "@140 say ZORVP finished 1000 1000 10 NA 140 NA NA",
           "@140+137 say [Merger] Merging formats into \"{dir}/v.mp4\"", "@140+137 file v.mp4 5000",
           "@140+137 saved v.mp4"});
  ASSERT_FALSE(err) << err.Message();
  auto p = rec_.progress();
  ASSERT_GE(p.size(), 3u);
  int64_t last_done = 0;
  // The last report is left out of this check; the one before it must have reached the full 5000.
  for (size_t i = 0; i + 1 < p.size(); i++) {
    EXPECT_EQ(p[i].Size, 5000) << i;  // the sum of both sides
    EXPECT_GE(p[i].Done, last_done);
    last_done = p[i].Done;
  }
  EXPECT_EQ(p[p.size() - 2].Done, 5000);
  EXPECT_EQ(fileSize(dir_.downloads() + "/v.mp4"), 5000);
  EXPECT_TRUE(Contains(rec_.stages(), "Joining picture and sound"));
  EXPECT_EQ(rec_.readables().size(), 1u);
}

// The picture would hang, so the job can end early only if the sound's failure cancels it. The
// error must then be the sound's 403 and not the picture's cancellation.
TEST_F(Apart, TheSoundFailingFirstStopsThePictureAndIsReported) {
  auto start = std::chrono::steady_clock::now();
  base::Error err =
      Run({"@137 say [download] Destination: {dir}/v.f137.mp4", "@137 hang", "@140 sleep 0.2",
           "@140 err ERROR: unable to download: HTTP Error 403: Forbidden", "@140 exit 1"});
  const engine::Refused* r = base::As<engine::Refused>(err);
  ASSERT_NE(r, nullptr) << err.Message();
  EXPECT_EQ(r->Status, 403);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);  // the picture hangs for an hour
}

// The last step makes the main run fail, since the test needs only the arguments the two sides
// were started with.
TEST_F(Apart, LimitRateIsSharedInProportion) {
  engine::Job job;
  job.SpeedLimit = 3'000'000;
  base::Error err =
      Run({"@137 arg --limit-rate", "@137 arg --concurrent-fragments", "@137 exit 0",
           "@140 arg --limit-rate", "@140 arg --concurrent-fragments", "@140 exit 0", "exit 1"},
          job);
  ASSERT_TRUE(err);
  auto said = rec_.said();
  // 3,000,000 × 5 / 8 = 1,875,000 for the picture and 3,000,000 × 3 / 8 = 1,125,000 for the sound.
  EXPECT_TRUE(Contains(said, "ARG --limit-rate 1875000"));
  EXPECT_TRUE(Contains(said, "ARG --limit-rate 1125000"));
  EXPECT_TRUE(Contains(said, "ARG --concurrent-fragments 5"));
  EXPECT_TRUE(Contains(said, "ARG --concurrent-fragments 3"));
}

// A finished VOD playlist of n pieces of the given seconds each, served with its pieces.
void ServePlaylist(testserver::Server& server, int n, double seconds, int piece_size) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (int i = 0; i < n; i++) {
    text += "#EXTINF:" + std::to_string(seconds) + ",\np" + std::to_string(i) + ".ts\n";
    // Each piece is one byte larger than the one before, so a count that took one piece's size
    // times the number of pieces would come out wrong.
    server.Serve("/s/p" + std::to_string(i) + ".ts",
                 testserver::Route::Generated(static_cast<uint64_t>(piece_size + i), 7));
  }
  text += "#EXT-X-ENDLIST\n";
  server.Serve("/s/v.m3u8", testserver::Route::Body(text, "application/vnd.apple.mpegurl"));
}

// Tests what a stream remembers about an HLS format between runs. The folder, the recorder and the
// server outlive the streams, so each call of Make acts as a new run over the same files.
class Known : public ::testing::Test {
 protected:
  std::shared_ptr<stream> Make() {
    fs::create_directories(dir_.work());
    // A stream looks for pieces of an earlier run when it is made.
    return std::make_shared<stream>(engine::Job{.WorkDir = dir_.work()}, rec_, tools::Paths{},
                                    nullptr, base::Logger(), Waits{});
  }
  ytdlp::Format Format() {
    ytdlp::Format f;
    f.FormatID = "hls-1";
    // This protocol is the one whose formats are checked and counted; the last part of the first
    // test changes it to "m3u8" and expects neither.
    f.Protocol = "m3u8_native";
    f.URL = server_.URL("/s/v.m3u8");
    return f;
  }
  // Counts the requests for pieces and leaves out those for the playlist, which a second run may
  // still make.
  size_t PieceRequests() {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path.ends_with(".ts");
    return n;
  }
  TempDir dir_;
  Recorder rec_{dir_.downloads()};
  testserver::Server server_;
};

// Follows one folder through several runs: the first records shape and size, the second reuses
// them, later ones meet a changed playlist with and without pieces on disk.
TEST_F(Known, ShapeIsKeptCountedOnceAndGuarded) {
  ServePlaylist(server_, 10, 2.0, 1000);
  auto s = Make();
  // The shape is recorded first, because the count is kept beside it in the same row. The results
  // are read after endCounts, when the counting is over.
  ASSERT_FALSE(s->checkShape(base::Context(), Format()));
  s->countSize(base::Context(), s->lines().estimate(), 6, "video", Format());
  s->endCounts();
  int64_t want = 0;
  // Ten pieces of 1000 to 1009 bytes make 10,045.
  for (int i = 0; i < 10; i++) want += 1000 + i;
  EXPECT_EQ(s->lines().estimate().counted.load(), want);
  EXPECT_TRUE(Contains(rec_.said(), "Counted the video's size with the site, piece by piece: " +
                                        std::to_string(want) + " bytes"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.work() + "/stream.json").c_str(), &st), 0);
  // The record is private to its user, like the other state files.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testutil::ReadFile(dir_.work() + "/stream.json"),
            R"({"hls-1":{"pieces":10,"seconds":20,"bytes":)" + std::to_string(want) + "}}");

  // A second run asks the server nothing it already knows.
  server_.ClearLog();
  // Stands for a piece of an earlier download, and has to be there before Make, which is when the
  // stream looks for it.
  testutil::WriteFile(dir_.work() + "/v.mp4.part", "x");
  auto again = Make();
  ASSERT_FALSE(again->checkShape(base::Context(), Format()));
  again->countSize(base::Context(), again->lines().estimate(), 6, "video", Format());
  again->endCounts();
  EXPECT_EQ(again->lines().estimate().counted.load(), want);
  // The size still comes out as 10,045, now from stream.json and without asking for a single
  // piece.
  EXPECT_EQ(PieceRequests(), 0u);

  // Seconds 0.4 apart are the same shape; another piece count under resumed pieces is not.
  ServePlaylist(server_, 10, 2.04, 1000);
  // Ten pieces of 2.04 s make 20.4 s against the recorded 20, which is near enough to carry on.
  EXPECT_FALSE(Make()->checkShape(base::Context(), Format()));
  ServePlaylist(server_, 11, 2.0, 1000);
  base::Error err = Make()->checkShape(base::Context(), Format());
  // Eleven pieces against ten is another version, and joining its pieces to those on disk would
  // mix the two.
  ASSERT_NE(base::As<engine::WrongLink>(err), nullptr) << err.Message();
  EXPECT_EQ(err.Message(),
            "the link plays another version of the video, which can't carry on from where this "
            "one stopped");
  EXPECT_TRUE(Contains(rec_.said(),
                       "The link's playlist has 11 pieces, 22.0 seconds long; the download began "
                       "on 10, 20.0 seconds"));

  // Before any piece is on disk, a new shape is simply recorded.
  fs::remove(dir_.work() + "/v.mp4.part");
  ASSERT_FALSE(Make()->checkShape(base::Context(), Format()));
  EXPECT_EQ(readKnown(dir_.work())["hls-1"].Pieces, 11);
  // The old count of 10,045 belonged to the ten-piece shape, so it must not survive under the new
  // one.
  EXPECT_EQ(readKnown(dir_.work())["hls-1"].Bytes, 0);

  // Formats that are not HLS pieces are neither checked nor counted.
  server_.ClearLog();
  ytdlp::Format other = Format();
  other.Protocol = "m3u8";
  auto plain = Make();
  EXPECT_FALSE(plain->checkShape(base::Context(), other));
  plain->countSize(base::Context(), plain->lines().estimate(), 6, "video", other);
  plain->endCounts();
  EXPECT_TRUE(server_.Requests().empty());
}

// A count may finish after the format's row has changed or the download has been deleted, and must
// then do no harm.
TEST_F(Known, ALateCountWritesNothingIntoAnotherShapeNorAFolderThatIsGone) {
  fs::create_directories(dir_.work());
  knownFile rows(dir_.work(), base::Logger());
  rows.Write({{"hls-1", {.Pieces = 12, .Seconds = 24}}});
  // The count was made for 10 pieces and 20 s but the row now says 12 and 24, so the bytes are
  // dropped. The same call with the matching shape is kept.
  rows.KeepCount("hls-1", {10, 20}, 999);
  EXPECT_EQ(readKnown(dir_.work())["hls-1"].Bytes, 0);
  rows.KeepCount("hls-1", {12, 24}, 999);
  EXPECT_EQ(readKnown(dir_.work())["hls-1"].Bytes, 999);
  fs::remove_all(dir_.work());
  rows.KeepCount("hls-1", {12, 24}, 5);
  // Writing the count must not bring back a folder that was removed.
  EXPECT_FALSE(fs::exists(dir_.work()));
}

TEST(Finishing, Checks) {
  // The ending is looked for in the path, in any letter case. What follows the question mark
  // doesn't count, in either direction.
  EXPECT_TRUE(isHLS("http://a/b/Master.M3U8?x=1.mp4"));
  EXPECT_FALSE(isHLS("http://a/b.mp4?x=.m3u8"));
  TempDir dir;
  // An MPEG-TS stream is made of 188-byte packets that each begin with the byte 0x47. Two packets
  // are needed for a match, so the file cut to 188 bytes is refused.
  std::string ts(188 * 2, 'x');
  ts[0] = ts[188] = 0x47;
  testutil::WriteFile(dir.root() + "/a.mp4", ts);
  testutil::WriteFile(dir.root() + "/short.mp4", ts.substr(0, 188));
  EXPECT_TRUE(isMPEGTS(dir.root() + "/a.mp4"));
  EXPECT_FALSE(isMPEGTS(dir.root() + "/short.mp4"));

  testutil::WriteFile(dir.work() + "/v.mp4", std::string(1000, 'v'));
  // Larger than the finished file on purpose: a .part must not be taken for the file being
  // rewritten, so finished stays at 1000 below.
  testutil::WriteFile(dir.work() + "/v.f1.mp4.part", std::string(5000, 'v'));
  EXPECT_FALSE(rewriting(dir.work()).under_way);
  testutil::WriteFile(dir.work() + "/v.temp.mp4", std::string(500, 'v'));
  Rewrite r = rewriting(dir.work());
  EXPECT_TRUE(r.under_way);
  EXPECT_EQ(r.finished, 1000);
  EXPECT_EQ(r.temporary, 500);
}

TEST(Finishing, StageShowsWhileATemporaryFileGrowsAndEndsWithDownloading) {
  // Each size is held for 2 s, so the 50 ms watch sees it even when a crowded machine keeps its
  // thread waiting.
  TempDir dir;
  Recorder rec(dir.downloads());
  // The temporary file grows from 400 to 2000 bytes beside a finished file of 1000, and a new
  // downloading line then ends the stage.
  Scenario(dir.root(), {"file v.mp4 1000", "say [Metadata] Adding metadata to \"{dir}/v.mp4\"",
                        "file v.temp.mp4 400", "sleep 2", "file v.temp.mp4 2000", "sleep 2",
                        "say ZORVP downloading 1 2 3 NA x NA NA", "saved v.mp4"});
  auto runner = New({.YtDLP = FakeYtDLP()});
  runner->Waits = {.Stop = 1s, .Drain = 5s, .Finishing = 50ms};
  ASSERT_FALSE(
      runner->Run(base::Context(), {.WorkDir = dir.work(), .Choice = {.Format = "b"}}, rec));
  auto stages = rec.stages();
  auto at = std::find(stages.begin(), stages.end(), "Adding its details");
  ASSERT_NE(at, stages.end());
  ASSERT_NE(at + 1, stages.end());
  // An empty stage follows at once, which is how the end of the stage is reported.
  EXPECT_EQ(*(at + 1), "");
  auto seen = rec.stage_progress();
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), Stage(400, 1000)) != seen.end());
  // The temporary file had reached 2000 bytes by then, but the progress shown stops at the total
  // of 1000.
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), Stage(1000, 1000)) != seen.end());
}

// Runs the fix on a real MPEG-TS video, on bytes that only resemble one and on a file with another
// ending. It is skipped where ffmpeg or ffprobe isn't installed.
TEST(Finishing, ContainerFix) {
  tools::Paths tools = tools::Find("");
  if (tools.FFmpeg.empty() || tools.FFprobe.empty()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  fs::create_directories(dir.work());
  // The capital ending checks that the fix compares it without regard to letter case.
  std::string ts = dir.work() + "/v.MP4";
  testutil::RunTool(tools.FFmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=duration=3:size=160x120:rate=25", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", "-f", "mpegts", ts});
  Recorder rec(dir.downloads());
  auto s = std::make_shared<stream>(engine::Job{.WorkDir = dir.work()}, rec, tools, nullptr,
                                    base::Logger(), Waits{});
  // fixContainer works on the file named here, so this has to be set before each call.
  s->files().setFinal(ts);
  ASSERT_FALSE(s->fixContainer(base::Context()));
  std::string format = testutil::RunTool(
      tools.FFprobe,
      {"-v", "error", "-show_entries", "format=format_name:format=duration", "-of", "csv=p=0", ts});
  // ffprobe names the MP4 family by a list that contains "mov,mp4", whereas the input would be
  // reported as mpegts.
  EXPECT_NE(format.find("mov,mp4"), std::string::npos) << format;
  EXPECT_TRUE(Contains(rec.said(), "Put the video in an MP4 (its pieces came as MPEG-TS)"));
  EXPECT_FALSE(fs::exists(dir.work() + "/v.temp.mp4"));

  // Bytes that only look like MPEG-TS: the fix fails and keeps the file as it was.
  std::string fake(188 * 4, 'x');
  // Two sync bytes at the right distance are enough to pass for MPEG-TS, so ffmpeg is started and
  // then fails on the rest.
  fake[0] = fake[188] = 0x47;
  std::string bad = dir.work() + "/bad.mp4";
  testutil::WriteFile(bad, fake);
  s->files().setFinal(bad);
  base::Error err = s->fixContainer(base::Context());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("couldn't put the video in an MP4: ")) << err.Message();
  // The result is built in a separate temporary file, so a failure leaves the original bytes as
  // they were and the temporary file is removed.
  EXPECT_EQ(testutil::ReadFile(bad), fake);
  EXPECT_FALSE(fs::exists(dir.work() + "/bad.temp.mp4"));

  // A .mkv is left alone.
  s->files().setFinal(dir.work() + "/v.mkv");
  // Holds the same bytes that made the fix fail above, so success here shows that the ending alone
  // kept the file out of it.
  testutil::WriteFile(s->files().final(), fake);
  EXPECT_FALSE(s->fixContainer(base::Context()));
}

}  // namespace
}  // namespace zorv::streamdl::detail

// The runner with the installed yt-dlp and ffmpeg on media that ffmpeg makes here, served by the
// loopback test server: a plain MP4 and an HLS stream end as named, playable files, and while the
// run writes, the claimed path shows the growing part file.
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/context.hpp"
#include "streamdl/stream.hpp"
#include "streamdl/streamdl.hpp"
#include "streamdl/test_support.hpp"
#include "testserver/testserver.hpp"
#include "tools/tools.hpp"

namespace zorv::streamdl {
namespace {

using namespace testing;

// ffprobe's duration of the file in seconds and its stream kinds ("video,audio").
std::pair<double, std::string> Probe(const std::string& ffprobe, const std::string& file) {
  std::string duration = testutil::RunTool(
      ffprobe, {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
  std::string kinds = testutil::RunTool(
      ffprobe, {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file});
  std::string joined;
  for (char c : kinds) {
    if (c == '\n') {
      joined += ',';
    } else if (c != '\r') {
      joined += c;
    }
  }
  while (!joined.empty() && joined.back() == ',') joined.pop_back();
  return {std::atof(duration.c_str()), joined};
}

class RealYtDLP : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = tools::Find("");
    if (tools_.YtDLP.empty() || tools_.FFmpeg.empty() || tools_.FFprobe.empty()) {
      GTEST_SKIP() << "needs yt-dlp, ffmpeg and ffprobe";
    }
    media_ = dir_.root() + "/media";
    fs::create_directories(media_ + "/hls");
    std::vector<std::string> source = {"-v",
                                       "error",
                                       "-y",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=duration=8:size=320x240:rate=25",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=frequency=440:duration=8",
                                       "-c:v",
                                       "libx264",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-g",
                                       "25",
                                       "-c:a",
                                       "aac",
                                       "-shortest"};
    auto mp4 = source;
    mp4.push_back(media_ + "/clip.mp4");
    testutil::RunTool(tools_.FFmpeg, mp4);
    auto hls = source;
    for (const char* a :
         {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename"}) {
      hls.emplace_back(a);
    }
    hls.push_back(media_ + "/hls/piece%03d.ts");
    hls.push_back(media_ + "/hls/clip.m3u8");
    testutil::RunTool(tools_.FFmpeg, hls);
    testserver::Route slow;
    slow.throttle = 48 << 10;  // slow enough to look at the growing file
    server_.ServeDir("/media/", media_, slow);
  }

  // One run of the address with format "b", named from the tags.
  base::Error Run(const std::string& address, Recorder& rec) {
    auto runner = New(tools_);
    engine::Job job;
    job.URL = address;
    job.Choice.Format = "b";
    job.Connections = 2;
    job.WorkDir = dir_.work();
    job.Naming.Template = "{title} (zorv)";
    return runner->Run(base::Context(), job, rec);
  }

  void ExpectPlayable(const std::string& file) {
    auto [length, kinds] = Probe(tools_.FFprobe, file);
    EXPECT_NEAR(length, 8.0, 1.0) << file;
    EXPECT_EQ(kinds.find("video") != std::string::npos, true) << kinds;
    EXPECT_EQ(kinds.find("audio") != std::string::npos, true) << kinds;
  }

  tools::Paths tools_;
  TempDir dir_;
  std::string media_;
  testserver::Server server_;
};

TEST_F(RealYtDLP, PlainMP4WithAWatchLinkWhileItGrows) {
  Recorder rec(dir_.downloads());
  std::atomic<bool> saw_link{false};
  std::atomic<bool> saw_growing{false};
  rec.OnProgress([&](const engine::Progress& p) {
    auto readables = rec.readables();
    if (readables.empty() || p.Done == 0 || p.Size == p.Done) return;
    std::string part = readables[0]->Path();
    if (!part.ends_with(".part")) return;
    saw_growing = readables[0]->Have(0) > 0;
    auto claims = rec.claims();
    if (claims.empty()) return;
    std::string claimed = dir_.downloads() + "/" + claims[0];
    struct stat a {
    }, b{};
    if (::lstat(claimed.c_str(), &a) == 0 && ::stat(part.c_str(), &b) == 0 &&
        a.st_ino == b.st_ino) {
      saw_link = true;
    }
  });
  base::Error err = Run(server_.URL("/media/clip.mp4"), rec);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(saw_link) << rec.progress().size() << " reports";
  EXPECT_TRUE(saw_growing);
  std::string file = dir_.downloads() + "/clip (zorv).mp4";
  ASSERT_TRUE(fs::exists(file)) << ::testing::PrintToString(rec.claims());
  ExpectPlayable(file);
  EXPECT_FALSE(fs::exists(dir_.work()));
  auto p = rec.progress();
  ASSERT_GE(p.size(), 3u);
  EXPECT_LT(p.front().Done, p.back().Done);
  EXPECT_EQ(p.back().Done, static_cast<int64_t>(fs::file_size(file)));
  // The claimed path of the growing file was given up for the name from the tags.
  EXPECT_FALSE(fs::exists(dir_.downloads() + "/clip.mp4"));
}

TEST_F(RealYtDLP, HLSStream) {
  Recorder rec(dir_.downloads());
  base::Error err = Run(server_.URL("/media/hls/clip.m3u8"), rec);
  ASSERT_FALSE(err) << err.Message() << "\n" << ::testing::PrintToString(rec.said());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.downloads())) {
    names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names[0].starts_with("clip (zorv).")) << names[0];
  ExpectPlayable(dir_.downloads() + "/" + names[0]);
  EXPECT_FALSE(fs::exists(dir_.work()));
  auto p = rec.progress();
  ASSERT_GE(p.size(), 2u);
  int64_t most = 0;
  for (const auto& one : p) most = std::max(most, one.Done);
  EXPECT_GT(most, 0);
  EXPECT_GT(p.back().Pieces + p[p.size() / 2].Pieces, 0);
}

// A master playlist whose picture and two sounds (German by default, English) are separate
// renditions: picture and sound come apart, counted exactly, and the German sound
// ends in the file. A second run after a stop asks nothing it already knows.
TEST_F(RealYtDLP, SplitHLSWithTheDefaultSound) {
  std::string dir = media_ + "/split";
  fs::create_directories(dir);
  testutil::RunTool(
      tools_.FFmpeg,
      {"-v",
       "error",
       "-y",
       "-f",
       "lavfi",
       "-i",
       "testsrc=duration=12:size=320x240:rate=25",
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=440:duration=12",
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=880:duration=12",
       "-map",
       "0:v",
       "-map",
       "1:a",
       "-map",
       "2:a",
       "-c:v",
       "libx264",
       "-pix_fmt",
       "yuv420p",
       "-g",
       "25",
       "-c:a",
       "aac",
       "-f",
       "hls",
       "-hls_time",
       "1",
       "-hls_playlist_type",
       "vod",
       "-master_pl_name",
       "master.m3u8",
       "-var_stream_map",
       "v:0,agroup:aud a:0,agroup:aud,language:de,default:yes a:1,agroup:aud,language:en",
       "-hls_segment_filename",
       dir + "/s%v_%03d.ts",
       dir + "/s%v.m3u8"});
  int64_t pieces_size = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("s0_") || name.starts_with("s1_")) {
      pieces_size += static_cast<int64_t>(e.file_size());
    }
  }
  auto runner = New(tools_);
  engine::Job job;
  job.URL = server_.URL("/media/split/master.m3u8");
  job.Connections = 3;
  job.WorkDir = dir_.work();

  // First run: stopped once both sizes are counted and pieces are on disk.
  {
    Recorder rec(dir_.downloads());
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::jthread stopper([&, cancel = cancel](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto rows = detail::readKnown(dir_.work());
        int counted = 0;
        for (const auto& [id, row] : rows) counted += row.Bytes > 0;
        if (counted == 2 && detail::hasPieces(dir_.work()) && !rec.progress().empty()) {
          cancel();
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    base::Error err = runner->Run(ctx, job, rec);
    stopper.request_stop();
    ASSERT_TRUE(base::Is(err, base::kCanceled)) << err.Message();
  }

  server_.ClearLog();
  Recorder rec(dir_.downloads());
  base::Error err = runner->Run(base::Context(), job, rec);
  ASSERT_FALSE(err) << err.Message() << "\n" << ::testing::PrintToString(rec.said());

  // Both sides fetched, and the English sound never. (Whether the two yt-dlp runs overlap in time
  // depends on how fast a busy machine starts them, so it is not asserted here.)
  std::vector<testserver::Request> asked = server_.Requests();
  int first_picture = -1, first_sound = -1;
  for (int i = 0; i < static_cast<int>(asked.size()); i++) {
    const std::string& path = asked[static_cast<size_t>(i)].path;
    EXPECT_NE(asked[static_cast<size_t>(i)].method, "HEAD") << path;
    EXPECT_NE(asked[static_cast<size_t>(i)].Header("Range"), "bytes=0-0") << path;
    if (path.find("/s0_") != std::string::npos && first_picture < 0) first_picture = i;
    if (path.find("/s1_") != std::string::npos && first_sound < 0) first_sound = i;
    EXPECT_EQ(path.find("/s2"), std::string::npos) << "the English sound was fetched";
  }
  ASSERT_GE(first_picture, 0);
  ASSERT_GE(first_sound, 0);

  // One combined progress that only climbs, with the exact size once counted.
  auto p = rec.progress();
  ASSERT_GE(p.size(), 2u);
  bool exact = false;
  // (The last report is the finished file's own size, which the join into MP4 makes smaller.)
  for (size_t i = 1; i + 1 < p.size(); i++) {
    EXPECT_GE(p[i].Done, p[i - 1].Done) << i;
    exact = exact || (!p[i].Estimated && p[i].Size == pieces_size && p[i].Done < p[i].Size);
  }
  EXPECT_TRUE(exact) << pieces_size;

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.downloads())) {
    names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  std::string file = dir_.downloads() + "/" + names[0];
  std::string streams = testutil::RunTool(
      tools_.FFprobe, {"-v", "error", "-show_entries", "stream=codec_type:stream_tags=language",
                       "-of", "csv=p=0", file});
  EXPECT_EQ(streams, "video\naudio,deu\n") << streams;
  EXPECT_FALSE(fs::exists(dir_.work()));
}

}  // namespace
}  // namespace zorv::streamdl

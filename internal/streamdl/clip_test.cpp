// A clip of a video on a loopback page, cut by the installed yt-dlp and ffmpeg: the clip has the
// asked length and carries the page's chapters cut and shifted to it.
#include <cstdlib>

#include "base/context.hpp"
#include "streamdl/streamdl.hpp"
#include "streamdl/test_support.hpp"
#include "testserver/testserver.hpp"
#include "tools/tools.hpp"

namespace zorv::streamdl {
namespace {

using namespace testing;
using testserver::Route;

// Generates a 20-second video, serves it with a page that lists three chapters, runs a whole clip
// download against that page and probes the file that comes out. SetUp prepares the media and the
// page before the test body runs, and skips the test when a tool is missing. The body then checks
// the downloads folder, the clip's length, its chapters and the reported progress.
class RealClip : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = tools::Find("");
    if (tools_.YtDLP.empty() || tools_.FFmpeg.empty() || tools_.FFprobe.empty()) {
      GTEST_SKIP() << "needs yt-dlp, ffmpeg and ffprobe";
    }
    const std::string media = dir_.root() + "/media";
    fs::create_directories(media);
    // At ten frames a second, a keyframe at least every ten frames means one for each second, so a
    // cut at a whole second has a keyframe to start on.
    testutil::RunTool(tools_.FFmpeg, {"-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc=duration=20:size=160x120:rate=10",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=duration=20",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "ultrafast",
                                      "-g",
                                      "10",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-c:a",
                                      "aac",
                                      "-shortest",
                                      "-movflags",
                                      "+faststart",
                                      media + "/v.mp4"});
    server_.ServeDir("/media/", media);
    // The page describes its video with chapters, as video sites do for search engines.
    const std::string page =
        R"(<html><head><title>Chaptered</title><script type="application/ld+json">)"
        R"({"@context": "https://schema.org", "@type": "VideoObject", "name": "Chaptered",)"
        R"( "contentUrl": ")" +
        server_.URL("/media/v.mp4") +
        R"(", "encodingFormat": "video/mp4", "duration": "PT20S", "hasPart": [)"
        R"({"@type": "Clip", "name": "One", "startOffset": 0, "endOffset": 5},)"
        R"({"@type": "Clip", "name": "Two", "startOffset": 5, "endOffset": 12},)"
        R"({"@type": "Clip", "name": "Three", "startOffset": 12, "endOffset": 20}]})"
        R"(</script></head><body></body></html>)";
    server_.Serve("/page.html", Route::Body(page, "text/html; charset=utf-8"));
  }

  tools::Paths tools_;
  TempDir dir_;
  // Declared after dir_ and so destroyed before it: the server goes before the folder it serves
  // from.
  testserver::Server server_;
};

TEST_F(RealClip, AClipCarriesItsOwnChapters) {
  auto runner = New(tools_);
  runner->Log = base::Logger();
  engine::Job job;
  job.URL = server_.URL("/page.html");
  job.Choice.Format = "b";
  // Starts inside chapter One and ends inside Two, so both have to be trimmed, while Three, which
  // begins at 12 s, has to drop out.
  job.Choice.Clip = {.From = 2, .To = 6};
  job.WorkDir = dir_.work();
  Recorder rec(dir_.downloads());
  base::Error err = runner->Run(base::Context(), job, rec);
  ASSERT_FALSE(err) << err.Message() << "\n" << ::testing::PrintToString(rec.said());

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.downloads())) {
    names.push_back(e.path().filename().string());
  }
  // Stops the test on a mismatch, since names[0] is read next. A single name also shows that
  // nothing else was left beside the clip.
  ASSERT_EQ(names, std::vector<std::string>{"Chaptered.mp4"});
  const std::string file = dir_.downloads() + "/" + names[0];
  const double length =
      std::atof(testutil::RunTool(tools_.FFprobe, {"-v", "error", "-show_entries",
                                                   "format=duration", "-of", "csv=p=0", file})
                    .c_str());
  // 6 - 2 = 4 seconds, with some room because a cut needn't land exactly on the asked times.
  EXPECT_NEAR(length, 4.0, 0.5);
  const std::string chapters = testutil::RunTool(
      tools_.FFprobe, {"-v", "error", "-show_entries", "chapter=start,end:chapter_tags=title",
                       "-of", "csv=p=0", file});
  // Times count from the clip's start, in thousandths of a second: One keeps 2 to 5 s and becomes
  // 0 to 3000, Two keeps 5 to 6 s and becomes 3000 to 4000.
  EXPECT_EQ(chapters, "0,3000,One\n3000,4000,Two\n");
  // A successful run removes its work folder.
  EXPECT_FALSE(fs::exists(dir_.work()));
  EXPECT_FALSE(rec.progress().empty());
}

}  // namespace
}  // namespace zorv::streamdl

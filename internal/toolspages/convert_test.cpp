/*
 * Drives the conversion through the page's own calls, with JSON in and out, and judges it by the
 * events heard, the log and the files left on disk. One test runs the real ffmpeg from encoder
 * lookup to plans to finished file; the other puts a shell script in its place to hold a
 * conversion open and stop it. Convert only starts the job, so both tests wait for "convert:done"
 * before they read the events, whose order follows the order of the request's paths.
 */
#include "toolspages/convert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "base/trim.hpp"
#include "platform/process.hpp"
#include "service/test_support.hpp"
#include "testutil/testutil.hpp"
#include "toolspages/page_test.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {
namespace {

using ::testing::HasSubstr;
using testing::ToolsPageTest;
using testing::WaitUntil;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;
namespace fs = std::filesystem;
using ConvertTest = ToolsPageTest;

// The csv=p=0 format prints the bare value without its section name, and the trim drops the
// newline, so the result compares equal to a plain name such as "h264".
std::string Codec(const std::string& path, const std::string& stream) {
  return std::string(
      base::TrimSpace(RunTool("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                          "stream=codec_name", "-of", "csv=p=0", path})));
}

TEST_F(ConvertTest, PlansAndConvertsToPlayAnywhere) {
  Start("ffmpeg");
  // The match is exact, so this holds only where the lookup settles on these encoders; the log
  // check at the end expects the same libx264.
  EXPECT_EQ(Call("Encoders", "[]"),
            R"({"h264":"libx264","smaller":"libx265","smallerCodec":"hevc"})");
  std::string film =
      Media("Film.mkv", {"-f", "lavfi", "-i", "testsrc=s=640x360:r=25:d=20", "-f", "lavfi", "-i",
                         "sine=d=20", "-c:v", "mpeg4", "-c:a", "ac3"});
  // Already H.264 and AAC in an mp4, so its plan has nothing to do and the run reports it as
  // skipped.
  std::string clip =
      Media("Clip.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=5:d=1", "-f", "lavfi", "-i",
                         "sine=d=1", "-c:v", "libx264", "-c:a", "aac"});
  std::string notes = home_.path("notes.txt");
  WriteFile(notes, "not media");
  // Five paths give two plans: the relative "Film.mkv", the text file and the missing file are
  // dropped without a word, and the rest keep their order.
  std::vector<std::string> paths = {film, "Film.mkv", notes, home_.path("gone.mkv"), clip};
  convert::Options anywhere{.Preset = "anywhere"};

  std::vector<convert::Plan> plans;
  ASSERT_FALSE(base::json::Unmarshal(Call("PlanConvert", Request(paths, anywhere)), &plans));
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].Path, film);
  EXPECT_TRUE(plans[0].Do);
  EXPECT_EQ(plans[0].Out, home_.path("Film (anywhere).mp4"));
  EXPECT_EQ(plans[1].Why, "Already plays anywhere");
  EXPECT_EQ(Call("PlanConvert", Request({"rel.mkv", notes}, anywhere)), "[]");

  ASSERT_EQ(Call("Convert", Request(paths, anywhere)), "null");
  ASSERT_TRUE(heard_.WaitFor("convert:done"));
  EXPECT_EQ(heard_.Of("convert:done"), std::vector<std::string>{R"({"error":""})"});

  std::string out = home_.path("Film (anywhere).mp4");
  std::vector<Converting> events;
  std::vector<base::MonoClock::time_point> progress_at;
  for (const auto& e : heard_.All()) {
    if (e.name != "convert:file") continue;
    // Every key is there, empty or not.
    for (const char* key :
         {"\"path\"", "\"status\"", "\"done\"", "\"out\"", "\"size\"", "\"error\""}) {
      EXPECT_THAT(e.payload, HasSubstr(key));
    }
    ASSERT_FALSE(base::json::Unmarshal(e.payload, &events.emplace_back())) << e.payload;
    // The opening event has done at 0 and isn't thinned: the first progress event may follow it at
    // once, so it stays out of the timing.
    if (events.back().status == "working" && events.back().done > 0) progress_at.push_back(e.at);
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().status, "working");
  EXPECT_EQ(events.front().done, 0);
  EXPECT_EQ(events.front().out, out);
  // Only the progress events lie between the first event and the last two: with 6 events, i runs
  // from 1 to 3.
  for (size_t i = 1; i + 2 < events.size(); i++) {
    EXPECT_EQ(events[i].status, "working");
    EXPECT_GT(events[i].done, 0);
    EXPECT_LE(events[i].done, 1);
  }
  // Thinned to one event per 250 ms at most (the margin allows for the events' own delivery).
  for (size_t i = 1; i < progress_at.size(); i++) {
    EXPECT_GE(progress_at[i] - progress_at[i - 1], std::chrono::milliseconds(200));
  }
  const Converting& done = events[events.size() - 2];
  EXPECT_EQ(done.status, "done");
  EXPECT_EQ(done.done, 1);
  EXPECT_EQ(done.size, static_cast<int64_t>(fs::file_size(out)));
  const Converting& skipped = events.back();
  EXPECT_EQ(skipped.path, clip);
  EXPECT_EQ(skipped.status, "skipped");
  EXPECT_EQ(skipped.error, "Already plays anywhere");
  EXPECT_EQ(skipped.out, "");

  EXPECT_EQ(Codec(out, "v:0"), "h264");
  EXPECT_EQ(Codec(out, "a:0"), "aac");
  // encoder=libx264 also shows that the film was encoded anew, since a repack would be logged as
  // "copy".
  EXPECT_THAT(Log(),
              HasSubstr("converted a file path=" + film + " out=" + out +
                        " preset=anywhere encoder=libx264 size=" + std::to_string(done.size)));
}

TEST_F(ConvertTest, StopEndsTheFileAtHandAndStartsNoOther) {
  // An ffmpeg that answers the encoder questions for real and "converts" by writing a little,
  // except for the second file, where it waits to be stopped.
  std::string ffmpeg = home_.path("bin/ffmpeg");
  // The loop leaves the last argument, the output path, in out. The pid is written after the
  // output, so once it can be read, a partial result exists too.
  WriteFile(ffmpeg,
            "#!/bin/sh\n"
            "case \"$*\" in *-encoders*|*lavfi*) exec ffmpeg \"$@\";; esac\n"
            "for a; do out=$a; done\n"
            "echo made > \"$out\"\n"
            "case \"$*\" in *two.mkv*) echo $$ > \"$(dirname \"$0\")/pid\"; sleep 300;; esac\n");
  ::chmod(ffmpeg.c_str(), 0755);
  Start(ffmpeg);
  std::vector<std::string> paths;
  for (const char* name : {"one.mkv", "two.mkv", "three.mkv"}) {
    paths.push_back(Media(name, {"-f", "lavfi", "-i", "testsrc=s=64x48:r=5:d=1", "-c:v", "mpeg4"}));
  }
  ASSERT_EQ(Call("Convert", Request(paths, {.Preset = "anywhere"})), "null");
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(home_.path("bin/pid")).empty(); },
                        std::chrono::seconds(120)));
  // The refused call must leave the running job alone, as the events below confirm.
  EXPECT_EQ(Call("Convert", Request(paths, {.Preset = "anywhere"})),
            "error: Zorv is already at it; stop that first");
  ASSERT_EQ(Call("StopConvert", "[]"), "null");
  ASSERT_TRUE(heard_.WaitFor("convert:done"));
  EXPECT_EQ(heard_.Of("convert:done"), std::vector<std::string>{R"({"error":""})"});

  std::vector<std::string> seen;
  for (const std::string& payload : heard_.Of("convert:file")) {
    Converting c;
    ASSERT_FALSE(base::json::Unmarshal(payload, &c));
    seen.push_back(fs::path(c.path).filename().string() + " " + c.status + " " + c.error);
  }
  // The script reports no progress, so each file has a single "working" event. The run checks for
  // the stop before each file, so three.mkv has no event at all.
  EXPECT_EQ(seen, (std::vector<std::string>{"one.mkv working ", "one.mkv done ", "two.mkv working ",
                                            "two.mkv failed context canceled"}));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("couldn't convert a file")));
  pid_t pid = std::stoi(ReadFile(home_.path("bin/pid")));
  // A process in state Z has ended and only waits to be reaped, so it doesn't count as running.
  for (const platform::ProcessEntry& p : platform::processTable()) {
    EXPECT_FALSE(p.pid == pid && p.state != 'Z') << "ffmpeg still runs";
  }
  for (const auto& e : fs::directory_iterator(home_.dir())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".zorv-converting")));
  }
  EXPECT_FALSE(fs::exists(home_.path("three (anywhere).mp4")));
}

}  // namespace
}  // namespace zorv::toolspages

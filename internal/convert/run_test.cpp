/*
 * Checks the step that carries a plan out: building ffmpeg's arguments, running it into a
 * temporary file beside the result, and moving that file into place. Some tests use the real
 * ffmpeg and ffprobe on clips they generate, while the others use a shell script that plays
 * ffmpeg, so failures, sizes and timing can be chosen. After a run the tests look at the directory
 * as well as the returned value, since the source, a user's files and another run's temporary
 * files must survive. The trash folder is redirected for the whole program before the first test
 * starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/trim.hpp"
#include "convert/convert.hpp"
#include "media/media.hpp"
#include "platform/process.hpp"
#include "platform/rename.hpp"
#include "testutil/testutil.hpp"

namespace zorv::convert {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// The Trash of these tests lives in a scratch home on the same file system as their files, set
// before anything asks the desktop where the user's data folder is.
class ScratchHome : public ::testing::Environment {
 public:
  // gtest calls this once, before the first test, so the variable is in place when a test moves
  // something to the trash.
  void SetUp() override {
    auto made = base::MakeTempDir("/tmp/zorv-convert-home-");
    ASSERT_TRUE(made.has_value());
    home_ = *made;
    ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
  }
  // A test's scratch folder: a leftover fails nothing.
  void TearDown() override { (void)base::RemoveAll(home_); }
  // Trash/files under the data folder is where the desktop's trash layout keeps binned files. It
  // reads the variable that SetUp sets, so it may be called from a running test but not from a
  // static initializer.
  static std::string TrashFiles() {
    return std::string(::getenv("XDG_DATA_HOME")) + "/Trash/files";
  }

 private:
  // Kept so that TearDown can remove the whole scratch home, trash included.
  std::string home_;
};
// Registration happens while statics are initialized, ahead of the test run. gtest takes ownership
// of the object and deletes it, so nothing here may; the variable exists just to make the call
// happen.
const auto* const kScratchHome = ::testing::AddGlobalTestEnvironment(new ScratchHome);

const Encoders kSoftwareEncoders = {"libx264", "libx265", "hevc"};

// A stand-in ffmpeg made of a shell body; "$out" is its last argument (the output path) and
// "$rate" the value after "-b:v". Each run's "-b:v" value is appended to the file calls.
std::string WriteFakeFFmpeg(const testutil::TempDir& dir, const std::string& body) {
  std::string path = dir / "ffmpeg";
  // The loop walks the arguments one behind: when the previous one was "-b:v" the current one is
  // the rate, and out ends up as the last argument. A run without "-b:v" is logged as "none".
  // Appending with ">>" keeps one line per run, so a test can count the retries and see their
  // rates.
  testutil::WriteFile(path,
                      "#!/bin/sh\nrate=none; prev=\nfor a; do\n"
                      "  [ \"$prev\" = \"-b:v\" ] && rate=$a\n  prev=$a; out=$a\ndone\n"
                      "echo \"$rate\" >> \"" +
                          (dir / "calls") + "\"\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The names in dir of results being made (".zorv-converting." in them), sorted.
std::vector<std::string> Converting(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".zorv-converting.") != std::string::npos) names.push_back(name);
  }
  // Directory iteration has no fixed order, and the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Splits at newlines without adding an empty last entry for a closing newline: "a\nb\n" gives
// {"a", "b"}. An empty line in the middle is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Text without a closing newline still yields its last line.
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A planned "fit" of a video at dir/Film.mkv to target bytes, at rate kb/s.
Plan FitPlan(const testutil::TempDir& dir, int64_t rate) {
  // The plan is filled in by hand instead of by PlanFile, so a test can start from a rate of its
  // choice, even one that a real target would not lead to.
  Plan plan;
  plan.Path = dir.File("Film.mkv", "source");
  plan.Do = true;
  plan.Height = 1080;
  plan.AfterTall = 720;
  plan.Out = dir / "Film (1 KB).mp4";
  // The rate of the first run; later runs of a too big "fit" are lowered from it without changing
  // the plan.
  plan.videoKbps = rate;
  plan.audioKbps = 64;
  plan.length = 10s;
  return plan;
}

media::Info ProbeOf(const std::string& path) {
  auto info = media::Probe(base::Context::Background(), "", path);
  // A fatal assertion can't be used in a function that returns a value, so a failed probe is
  // recorded here and the test goes on with an empty Info.
  EXPECT_TRUE(info.has_value()) << path;
  return info.value_or(media::Info{});
}

// The stream is an ffprobe selector such as "v:0" or "a:0". The output format prints the bare
// codec name with a newline, which is trimmed so that it can be compared directly.
std::string Codec(const std::string& path, const std::string& stream) {
  return std::string(base::TrimSpace(
      testutil::RunTool("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                    "stream=codec_name", "-of", "csv=p=0", path})));
}

TEST(Args, ListsEachPresetsArgumentsWordForWord) {
  // The arguments that come first for every preset. "-nostdin" keeps ffmpeg from reading the
  // terminal, and "-progress pipe:1" sends the progress lines to standard output, where the runner
  // looks for them.
  const std::vector<std::string> head = {"-v",     "error",    "-nostdin", "-y",    "-progress",
                                         "pipe:1", "-nostats", "-i",       "in.mkv"};
  struct Case {
    std::string name;
    Plan plan;
    Options options;
    int64_t rate;
    std::string output;
    Encoders encoders;
    std::vector<std::string> tail;
  };
  // The result is lower than the source, 720 against 1080, so a scale filter is expected. The plan
  // below keeps its 480 lines and must get none.
  Plan fit{.Path = "in.mkv", .Do = true, .Height = 1080, .AfterTall = 720, .audioKbps = 128};
  Plan subs{.Path = "in.mkv", .Do = true, .Height = 480, .AfterTall = 480, .audioKbps = 160};
  subs.textSubs = {2, 4};
  Plan repack{.Path = "in.mkv", .Do = true, .Height = 720, .AfterTall = 720, .Repack = true};
  // audioKbps is left at 0, which asks for the sound to be copied next to a newly encoded picture.
  Plan smaller{.Path = "in.mkv", .Do = true, .Height = 720, .AfterTall = 720};
  // A cover with a Height of 0 marks a song, so the picture travels along as an attached one. The
  // next plan has a cover as well, but its Height of 720 makes it a video, whose picture is
  // dropped with "-vn".
  Plan song{.Path = "in.mkv", .Do = true, .audioKbps = 192, .hasCover = true};
  Plan video_sound{.Path = "in.mkv", .Do = true, .Height = 720, .audioKbps = 192};
  video_sound.hasCover = true;
  Plan aac{.Path = "in.mkv", .Do = true, .Repack = true};
  // The limits follow from the rate: 1500 gives a maxrate of 1500 x 3 / 2 = 2250 and a bufsize of
  // 3000, and 900 gives 1350 and 1800. "out.MP4" and "out.M4A" check that the extension is matched
  // in either letter case. Matroska takes all streams as they are, while MP4 names the ones it can
  // hold.
  const std::vector<Case> cases = {
      {"fit at 1500 scaled to 720 lines",
       fit,
       {.Preset = "fit"},
       1500,
       "out.mp4",
       {.H264 = "h264_nvenc"},
       {"-map",      "0:v:0",      "-map",          "0:a?",    "-c:s",          "mov_text",
        "-movflags", "+faststart", "-map_metadata", "0",       "-map_chapters", "0",
        "-c:v",      "h264_nvenc", "-pix_fmt",      "yuv420p", "-b:v",          "1500k",
        "-maxrate",  "2250k",      "-bufsize",      "3000k",   "-vf",           "scale=-2:720",
        "-c:a",      "aac",        "-b:a",          "128k",    "out.mp4"}},
      {"anywhere by quality keeps text subtitles",
       subs,
       {.Preset = "anywhere"},
       0,
       "out.MP4",
       kSoftwareEncoders,
       {"-map",          "0:v:0",   "-map",          "0:a?",     "-map",      "0:2",
        "-map",          "0:4",     "-c:s",          "mov_text", "-movflags", "+faststart",
        "-map_metadata", "0",       "-map_chapters", "0",        "-c:v",      "libx264",
        "-pix_fmt",      "yuv420p", "-crf",          "21",       "-preset",   "medium",
        "-c:a",          "aac",     "-b:a",          "160k",     "out.MP4"}},
      {"repack copies both streams",
       repack,
       {.Preset = "anywhere"},
       0,
       "out.mp4",
       kSoftwareEncoders,
       {"-map", "0:v:0", "-map", "0:a?", "-c:s", "mov_text", "-movflags", "+faststart",
        "-map_metadata", "0", "-map_chapters", "0", "-c:v", "copy", "-c:a", "copy", "out.mp4"}},
      {"smaller into Matroska keeps every stream",
       smaller,
       {.Preset = "smaller"},
       0,
       "out.mkv",
       kSoftwareEncoders,
       {"-map",          "0",      "-c:s", "copy",    "-c:t",     "copy",    "-map_metadata", "0",
        "-map_chapters", "0",      "-c:v", "libx265", "-pix_fmt", "yuv420p", "-crf",          "26",
        "-preset",       "medium", "-c:a", "copy",    "out.mkv"}},
      {"smaller into MP4 by a hardware encoder is tagged hvc1",
       smaller,
       {.Preset = "smaller"},
       900,
       "out.mp4",
       {.Smaller = "hevc_nvenc"},
       {"-map",      "0:v:0",      "-map",          "0:a?",    "-c:s",          "mov_text",
        "-movflags", "+faststart", "-map_metadata", "0",       "-map_chapters", "0",
        "-c:v",      "hevc_nvenc", "-pix_fmt",      "yuv420p", "-b:v",          "900k",
        "-maxrate",  "1350k",      "-bufsize",      "1800k",   "-tag:v",        "hvc1",
        "-c:a",      "copy",       "out.mp4"}},
      {"smaller by SVT-AV1",
       smaller,
       {.Preset = "smaller"},
       0,
       "out.mkv",
       {.Smaller = "libsvtav1"},
       {"-map",          "0", "-c:s", "copy",      "-c:t",     "copy",    "-map_metadata", "0",
        "-map_chapters", "0", "-c:v", "libsvtav1", "-pix_fmt", "yuv420p", "-crf",          "35",
        "-preset",       "8", "-c:a", "copy",      "out.mkv"}},
      {"a song to MP3 keeps its cover",
       song,
       {.Preset = "audio"},
       0,
       "out.mp3",
       {},
       {"-map", "0:a:0", "-map_metadata", "0", "-map", "0:v:0", "-c:v", "copy", "-disposition:v:0",
        "attached_pic", "-c:a", "libmp3lame", "-b:a", "192k", "-id3v2_version", "3", "out.mp3"}},
      {"a video's sound to M4A drops the picture",
       video_sound,
       {.Preset = "audio", .Format = "m4a"},
       0,
       "out.M4A",
       {},
       {"-map", "0:a:0", "-map_metadata", "0", "-vn", "-c:a", "aac", "-b:a", "192k", "out.M4A"}},
      {"AAC sound to M4A is copied",
       aac,
       {.Preset = "audio", .Format = "m4a"},
       0,
       "out.m4a",
       {},
       {"-map", "0:a:0", "-map_metadata", "0", "-vn", "-c:a", "copy", "out.m4a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // Order is part of the check, because ffmpeg applies options to the file that follows them and
    // the output path has to come last.
    EXPECT_THAT(detail::args(c.plan, c.options, c.rate, c.output, c.encoders),
                ElementsAreArray(want))
        << c.name;
  }
}

TEST(LastLine, TakesTheLastLineOrTheExitStatus) {
  struct Case {
    std::string errors, want;
  };
  // Space is trimmed before the last line is cut out, so the blank lines after "Invalid data
  // found" don't count. Where nothing but space is left, the exit status given by the caller takes
  // its place.
  const std::vector<Case> cases = {
      {"first\nIn.mkv: Invalid data found\n\n  ", "In.mkv: Invalid data found"},
      {"only line", "only line"},
      {" \n\t\n", "exit status 1"},
      {"", "exit status 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::lastLine(c.errors, "exit status 1"), c.want) << c.errors;
  }
  // The real extension stays at the end of the temporary name, since ffmpeg picks the container
  // from it. The folder isn't part of the prefix, which is matched against names within one
  // directory.
  base::ScratchName converting = detail::converting("/a/Film (anywhere).mp4");
  EXPECT_EQ(converting.prefix, "Film (anywhere).zorv-converting.");
  EXPECT_EQ(converting.suffix, ".mp4");
}

TEST(Run, ConvertsAFilmToPlayAnywhereWithProgress) {
  testutil::TempDir dir;
  std::string film = dir / "Film.mkv";
  // Three seconds of generated picture and tone. MPEG-4 and AC-3 both have to be re-made for
  // "anywhere", so the run does real encoding instead of a repack.
  testutil::RunTool(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x240:r=10:d=3", "-f", "lavfi",
                 "-i", "sine=d=3", "-c:v", "mpeg4", "-c:a", "ac3", film});
  Encoders encoders = Find(base::Context::Background(), "");
  Options options{.Preset = "anywhere"};
  Plan plan =
      PlanFile(film, static_cast<int64_t>(fs::file_size(film)), options, ProbeOf(film), encoders);
  ASSERT_TRUE(plan.Do) << plan.Why;
  ASSERT_EQ(plan.Out, dir / "Film (anywhere).mp4");

  std::vector<double> seen;
  // The namespace is spelled out because gtest's Test class has a member named Run, which the
  // plain name would find first inside a test body.
  auto size = convert::Run(
      base::Context::Background(), "", [&](double done) { seen.push_back(done); }, plan, options,
      encoders);
  ASSERT_TRUE(size.has_value()) << size.error().Message();
  EXPECT_EQ(*size, static_cast<int64_t>(fs::file_size(plan.Out)));
  EXPECT_EQ(Codec(plan.Out, "v:0"), "h264");
  EXPECT_EQ(Codec(plan.Out, "a:0"), "aac");
  EXPECT_THAT(Converting(dir.path()), IsEmpty());
  EXPECT_TRUE(fs::exists(film));
  // Checked first because front() and back() of an empty vector are undefined.
  ASSERT_FALSE(seen.empty());
  // Progress may repeat a value but must not go back. Values below 1 microsecond are dropped and
  // the fraction is capped at 1, which gives the limits checked below.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.front(), 0);
  EXPECT_LE(seen.back(), 1);
  EXPECT_GT(seen.back(), 0.5);
}

TEST(Run, RemakesATooBigFitAtLowerRates) {
  struct Case {
    int64_t rate;
    std::vector<std::string> runs;
  };
  // From 1000 the rate goes to 850 and then to 722 (722.5 cut down), and two retries are the
  // limit. From 45 it goes to 38, and at 40 or less no further run is made. The last result is
  // kept even though it is still over the target.
  const std::vector<Case> cases = {
      {1000, {"1000k", "850k", "722k"}},
      {45, {"45k", "38k"}},
      {40, {"40k"}},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    // Every result is 2000 bytes, over the 1000-byte target.
    std::string ffmpeg = WriteFakeFFmpeg(dir, "head -c 2000 /dev/zero > \"$out\"");
    Plan plan = FitPlan(dir, c.rate);
    auto size = convert::Run(base::Context::Background(), ffmpeg, nullptr, plan,
                             {.Preset = "fit", .Target = 1000}, kSoftwareEncoders);
    ASSERT_TRUE(size.has_value()) << size.error().Message();
    EXPECT_EQ(*size, 2000);
    // The script logs the rate of a run before it writes the output, so this compares the number
    // of runs as well as their rates.
    EXPECT_EQ(Lines(testutil::ReadFile(dir / "calls")), c.runs) << c.rate;
    EXPECT_EQ(fs::file_size(plan.Out), 2000u);
  }
  // A result under the target stands at once.
  testutil::TempDir dir;
  std::string ffmpeg = WriteFakeFFmpeg(dir, "head -c 900 /dev/zero > \"$out\"");
  auto size = convert::Run(base::Context::Background(), ffmpeg, nullptr, FitPlan(dir, 1000),
                           {.Preset = "fit", .Target = 1000}, kSoftwareEncoders);
  ASSERT_TRUE(size.has_value());
  EXPECT_THAT(Lines(testutil::ReadFile(dir / "calls")), ElementsAre("1000k"));
}

TEST(Run, FailuresLeaveTheSourceAndNoTemporaryFile) {
  struct Case {
    std::string name, body;
    Plan plan;
    std::string want;
  };
  // The rows share this directory. The last one leaves a file at planned.Out, so a row added after
  // it that got as far as the name check would fail there.
  testutil::TempDir dir;
  std::string source = dir.File("Film.mkv", "source");
  Plan planned{.Path = source, .Do = true, .Height = 720, .Out = dir / "Film (anywhere).mp4"};
  // The first two rows end before ffmpeg is started. The rows that write "half" leave a partial
  // result behind, which must go when the run returns, and the last row puts a foreign file at the
  // result's name while the conversion is under way.
  const std::vector<Case> cases = {
      {"nothing to do", "", Plan{.Path = source, .Why = "Already plays anywhere"},
       "Already plays anywhere"},
      {"nothing to do without a reason", "", Plan{.Path = source}, "nothing to do"},
      {"ffmpeg says why",
       "echo half > \"$out\"; echo 'first' >&2; echo 'Film.mkv: bad data' >&2; exit 1", planned,
       "ffmpeg couldn't convert it: Film.mkv: bad data"},
      {"ffmpeg says nothing", "echo half > \"$out\"; exit 3", planned,
       "ffmpeg couldn't convert it: exit status 3"},
      {"ffmpeg makes nothing", "exit 0", planned, "ffmpeg couldn't convert it: it wrote nothing"},
      {"the name was taken meanwhile",
       "echo ours > \"$out\"; echo theirs > \"" + planned.Out + "\"", planned,
       "a file named Film (anywhere).mp4 turned up meanwhile"},
  };
  for (const Case& c : cases) {
    std::string ffmpeg = WriteFakeFFmpeg(dir, c.body);
    auto size = convert::Run(base::Context::Background(), ffmpeg, nullptr, c.plan,
                             {.Preset = "anywhere"}, kSoftwareEncoders);
    // Fatal, because asking for the error of a result that holds a value is undefined.
    ASSERT_FALSE(size.has_value()) << c.name;
    EXPECT_THAT(size.error().Message(), ::testing::HasSubstr(c.want)) << c.name;
    EXPECT_THAT(Converting(dir.path()), IsEmpty()) << c.name;
    EXPECT_EQ(testutil::ReadFile(source), "source") << c.name;
  }
  // The file that turned up is theirs, untouched.
  EXPECT_EQ(testutil::ReadFile(planned.Out), "theirs\n");
}

TEST(Run, StopKillsFFmpegAndRemovesTheTemporaryFile) {
  testutil::TempDir dir;
  // The script records its own process id and then waits in a child, sleep. Stopping therefore has
  // to reach a running process, not one that is about to end by itself.
  std::string ffmpeg =
      WriteFakeFFmpeg(dir, "echo part > \"$out\"; echo $$ > \"" + (dir / "pid") + "\"; sleep 300");
  Plan plan{.Path = dir.File("Film.mkv", "source"),
            .Do = true,
            .Out = dir / "Film (anywhere).mp4",
            .length = 10s};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits until the script has written its id, so that the cancel arrives during the run and not
  // before ffmpeg is started.
  std::thread stopper([&, stop = cancel] {
    while (testutil::ReadFile(dir / "pid").empty()) std::this_thread::sleep_for(10ms);
    stop();
  });
  auto size = convert::Run(ctx, ffmpeg, nullptr, plan, {.Preset = "anywhere"}, kSoftwareEncoders);
  // Joined before the first fatal check: returning from the test with a joinable thread would end
  // the whole program.
  stopper.join();
  ASSERT_FALSE(size.has_value());
  // The killed script also has a failing exit status, but the runner looks at the context first,
  // so the caller hears of the cancel and not of a failed conversion.
  EXPECT_TRUE(base::Is(size.error(), base::kCanceled)) << size.error().Message();
  EXPECT_THAT(Converting(dir.path()), IsEmpty());
  EXPECT_FALSE(fs::exists(plan.Out));
  EXPECT_EQ(testutil::ReadFile(plan.Path), "source");
  pid_t pid = std::stoi(testutil::ReadFile(dir / "pid"));
  // A process in state Z has ended and merely waits to be collected, so it doesn't count as
  // running.
  for (const platform::ProcessEntry& p : platform::processTable()) {
    EXPECT_FALSE(p.pid == pid && p.state != 'Z') << "ffmpeg still runs";
  }
}

TEST(Run, ReplaceBinsTheOriginalAndTakesItsName) {
  testutil::TempDir dir;
  // A Matroska file under an .mp4 name: H.264 and AAC, so it is only repacked.
  std::string film = dir / "Film.mp4";
  // "-f matroska" overrides the container that the .mp4 name would select.
  testutil::RunTool(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x240:r=10:d=2", "-f", "lavfi",
                 "-i", "sine=d=2", "-c:v", "libx264", "-c:a", "aac", "-f", "matroska", film});
  Options options{.Preset = "anywhere", .Replace = true};
  Plan plan = PlanFile(film, static_cast<int64_t>(fs::file_size(film)), options, ProbeOf(film),
                       kSoftwareEncoders);
  ASSERT_TRUE(plan.Repack);
  // With the result at the source's own path, the run skips the check for a taken name, bins the
  // original and then renames the temporary file over the freed name.
  ASSERT_EQ(plan.Out, film);
  std::string binned = ScratchHome::TrashFiles() + "/Film.mp4";
  // Absent unless an earlier run binned it; the check below is on the new one.
  (void)base::RemoveIfExists(binned);

  auto size =
      convert::Run(base::Context::Background(), "", nullptr, plan, options, kSoftwareEncoders);
  ASSERT_TRUE(size.has_value()) << size.error().Message();
  EXPECT_TRUE(fs::exists(binned));
  // The original under this name was Matroska, so finding mp4 in the format shows that the
  // converted file took its place.
  EXPECT_THAT(testutil::RunTool("ffprobe", {"-v", "error", "-show_entries", "format=format_name",
                                            "-of", "csv=p=0", film}),
              ::testing::HasSubstr("mp4"));
  EXPECT_THAT(Converting(dir.path()), IsEmpty());
}

TEST(Run, AFailedMoveAfterBinningKeepsTheConvertedFile) {
  testutil::TempDir dir;
  std::string ffmpeg = WriteFakeFFmpeg(dir, "echo converted > \"$out\"");
  std::string film = dir.File("Song.mp3", "original");
  // Out equals Path, so the move goes through platform::Rename, the call that is made to fail
  // below. A result under another name would be moved by a different function.
  Plan plan{.Path = film, .Do = true, .Out = film, .audioKbps = 192};
  platform::Seam seam = platform::SystemSeam();
  seam.rename = [](const std::string&, const std::string& to) {
    return base::New("rename refused for " + fs::path(to).filename().string());
  };
  // The seam is shared by the whole program. It is put back right after the run and before the
  // first fatal check, which could otherwise return early and leave later tests with the refusing
  // rename.
  platform::Seam old = platform::SetSeamForTesting(seam);
  auto size = convert::Run(base::Context::Background(), ffmpeg, nullptr, plan,
                           {.Preset = "audio", .Replace = true}, kSoftwareEncoders);
  platform::SetSeamForTesting(old);
  ASSERT_FALSE(size.has_value());
  // The temporary file is normally removed when the run returns. Here the original has already
  // left the folder, so the converted file must stay, and the error has to name it for the user to
  // find.
  auto kept = Converting(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(kept[0], ::testing::MatchesRegex("Song\\.zorv-converting\\.[0-9a-f]{12}\\.mp3"));
  EXPECT_EQ(size.error().Message(),
            "the original is in the bin and the converted file is kept as " + kept[0] +
                ": rename refused for Song.mp3");
  EXPECT_EQ(testutil::ReadFile(dir / kept[0]), "converted\n");
  EXPECT_FALSE(fs::exists(film));
}

// A file of the user's under the name results used to be made under is neither written over nor
// removed, whether the run fails or succeeds.
TEST(Run, NeverTouchesAFileOfTheUsersBesideTheResult) {
  // One body makes the run fail after writing, the other lets it succeed, so both ways of ending
  // the temporary file are covered.
  for (const char* body : {"echo half > \"$out\"; exit 1", "echo made > \"$out\""}) {
    testutil::TempDir dir;
    std::string ffmpeg = WriteFakeFFmpeg(dir, body);
    // This name has the start and the extension of a temporary one but lacks the 12 hex digits
    // between them. The sweep before a run must not take it for a leftover.
    std::string users = dir.File("Film (anywhere).zorv-converting.mp4", "the user's own");
    Plan plan{
        .Path = dir.File("Film.mkv", "source"), .Do = true, .Out = dir / "Film (anywhere).mp4"};
    auto size = convert::Run(base::Context::Background(), ffmpeg, nullptr, plan,
                             {.Preset = "anywhere"}, kSoftwareEncoders);
    EXPECT_EQ(testutil::ReadFile(users), "the user's own") << body;
    EXPECT_THAT(Converting(dir.path()), ElementsAre("Film (anywhere).zorv-converting.mp4")) << body;
    if (size) {
      EXPECT_EQ(testutil::ReadFile(plan.Out), "made\n");
    }
  }
}

// A run killed midway leaves its half-made result, unheld; the next run for that result removes
// it, and leaves alone one that a live run (here or in another program) still holds.
TEST(Run, RemovesWhatAKilledRunLeftBesideTheResult) {
  testutil::TempDir dir;
  std::string ffmpeg = WriteFakeFFmpeg(dir, "echo made > \"$out\"");
  // Has the full pattern, with 12 hex digits in the middle, and no process holds it, which is the
  // state a killed run leaves behind.
  std::string dead = dir.File("Film (anywhere).zorv-converting.0123456789ab.mp4", "half");
  // Made with the same pattern as the run's own file. The object lives to the end of the test and
  // holds the file throughout, which is what must keep the sweep away from it.
  auto live =
      base::ScratchFile::Make(dir.path(), detail::converting(dir / "Film (anywhere).mp4"), 0600);
  ASSERT_TRUE(live.has_value());
  // Equally abandoned, but its prefix belongs to another result, and a run cleans up for its own
  // result alone.
  std::string other = dir.File("Other (anywhere).zorv-converting.0123456789ab.mp4", "half");
  Plan plan{.Path = dir.File("Film.mkv", "source"), .Do = true, .Out = dir / "Film (anywhere).mp4"};
  auto size = convert::Run(base::Context::Background(), ffmpeg, nullptr, plan,
                           {.Preset = "anywhere"}, kSoftwareEncoders);
  ASSERT_TRUE(size.has_value()) << size.error().Message();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(testutil::ReadFile(plan.Out), "made\n");
}

}  // namespace
}  // namespace zorv::convert

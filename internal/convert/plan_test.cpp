/*
 * Checks the planner that decides, before ffmpeg is started, whether a video or song is worth
 * converting and what the result will be called, how big and how tall it will be. Rows of made-up
 * media facts go through PlanFile, and the detail helpers for names, size texts, height tiers and
 * source bit rates are tested separately at their limits. The sources in the plan table are not
 * created on disk; their sizes, codecs and lengths come from the row. Output names do depend on
 * the disk, so the fixture gives a test its own empty directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "convert/convert.hpp"
#include "testutil/testutil.hpp"

namespace zorv::convert {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = int64_t{1} << 20;
// With these names a new picture is planned by quality, so videoKbps stays 0 in the plan. The
// exception is "fit", where the target size dictates a rate whatever the encoder.
const Encoders kSoftware = {"libx264", "libx265", "hevc"};
// These encoders are driven by a bit rate instead of a quality figure, so a re-made picture needs
// videoKbps above 0 in its plan, such as 2000 in "anywhere re-made by bit rate".
const Encoders kHardware = {"h264_nvenc", "hevc_nvenc", "hevc"};
// Stands for a computer with no usable encoder. Plans that copy the picture or deal with sound
// alone must still succeed with it, while those that need a new picture must be refused with a
// reason.
const Encoders kNone = {};
// ffprobe reports this one name for the whole MP4 family, so it can't tell an .mp4 from an .m4v.
// The rows "Film.MP4" (left alone) and "Film.m4v" (repacked) pin that the extension settles it,
// whatever its letter case.
const std::string kMP4 = "mov,mp4,m4a,3gp,3g2,mj2";
const std::string kMKV = "matroska,webm";

// Builds what a probe would report for a video. A bit rate of 0 means the figure isn't known,
// which is the default for all three, and a length of 0 likewise means unknown.
media::Info Video(std::string format, std::string video, int64_t height, std::string audio,
                  base::Duration length, int64_t video_kbps = 0, int64_t audio_kbps = 0,
                  int64_t file_kbps = 0) {
  media::Info info;
  info.Format = std::move(format);
  info.Length = length;
  info.Bitrate = file_kbps;
  info.Video =
      media::VideoStream{.Codec = std::move(video), .Height = height, .Bitrate = video_kbps};
  // An empty codec leaves Audio unset, which is how a silent video is described; a stream with an
  // empty codec name would be a different thing.
  if (!audio.empty())
    info.Audio = media::AudioStream{.Codec = std::move(audio), .Bitrate = audio_kbps};
  return info;
}

// Leaves Video unset, which is what makes the planner answer "It isn't a video". Format is "mp3"
// whatever the codec, so the "audio M4A already" row gets its answer without the format saying
// M4A.
media::Info Song(std::string codec, base::Duration length, int64_t kbps = 0) {
  media::Info info;
  info.Format = "mp3";
  info.Length = length;
  info.Audio = media::AudioStream{.Codec = std::move(codec), .Bitrate = kbps};
  return info;
}

// Gives a test a fresh directory of its own. Output names are numbered around files that already
// exist, so leftovers from another test would change the expected names.
class PlanFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::MakeTempDir("/tmp/zorv-plan-");
    // A fatal failure here makes gtest skip the test body, so no test runs with an unset dir_.
    ASSERT_TRUE(made.has_value());
    dir_ = *made;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }  // a leftover folder harms nothing
  // An empty name stays empty instead of becoming the directory itself. The tables rely on this: a
  // refused plan has an empty Out, and the row says so with "".
  std::string At(const std::string& name) const { return name.empty() ? "" : dir_ + "/" + name; }

  std::string dir_;
};

// Runs one row per decision of the planner: a preset that goes ahead, or one of its reasons to
// refuse. The expected figures are written as sums, so that a row shows how its estimate comes
// about.
TEST_F(PlanFileTest, WorkedCases) {
  struct Case {
    std::string name, file;
    int64_t size;
    Options options;
    media::Info info;
    Encoders encoders;
    // What the plan must say.
    bool do_;
    // A refused row carries why and leaves the other results empty or 0. A warning goes with a
    // plan that is still carried out, as in "fit that looks poor".
    std::string why, warn;
    // The estimate is in bytes: kb/s times seconds times 125, as 1 kb/s is 1000 / 8 = 125 bytes a
    // second. The height after conversion is 0 for a result that is sound alone.
    int64_t after, after_tall;
    std::string out;
    bool repack;
    // A 0 here doesn't mean silence or no picture. For the picture it means copied or encoded by
    // quality, and for the sound it means copied, which is how the argument builder reads the two
    // fields.
    int64_t video_kbps, audio_kbps;
  };
  // The target is 26,214,400 bytes, and the factor 0.96 in the first row keeps 4 % of it free. The
  // estimate there is 335 x 600 x 125 = 25,125,000 bytes, which stays under the target.
  const Options fit25{.Preset = "fit", .Target = 25 * kMiB};
  const media::Info film1080 = Video(kMKV, "h264", 1080, "aac", 600s);
  const media::Info film720 = Video("avi", "mpeg4", 720, "ac3", 600s);
  // The other "fit" rows follow the same sum. 300,000,000 bytes over 600 s give 3840 kb/s, split
  // into 3712 and 128; 16,000,000 bytes give 204, split into 140 and 64; 1 MiB gives 13, too
  // little to go ahead. In the "smaller" rows the picture gets 55 % of its source rate, 2872 x 55
  // / 100 = 1579, and with no length to reckon by, the size itself is scaled: 100 bytes become 55.
  const std::vector<Case> cases = {
      // 8 x 25 MiB x 0.96 / 600 s = 335 kb/s: 64 for the sound, 271 for the picture, 240 tall.
      {"fit 25 MiB of 10 minutes", "Film.mkv", 700 * kMiB, fit25, film1080, kSoftware, true, "", "",
       (271 + 64) * 600 * 125, 240, "Film (25 MB).mp4", false, 271, 64},
      {"fit keeps a shorter picture",
       "Film.mkv",
       2000 * kMiB,
       {.Preset = "fit", .Target = 300'000'000},
       Video(kMKV, "h264", 720, "aac", 600s),
       kSoftware,
       true,
       "",
       "",
       (3712 + 128) * 600 * 125,
       720,
       "Film (286 MB).mp4",
       false,
       3712,
       128},
      {"fit that looks poor",
       "Film.mkv",
       700 * kMiB,
       {.Preset = "fit", .Target = 16'000'000},
       film1080,
       kSoftware,
       true,
       "",
       "Looks poor at this size",
       (140 + 64) * 600 * 125,
       240,
       "Film (15 MB).mp4",
       false,
       140,
       64},
      {"fit to its own size", "Film.mkv", 25 * kMiB, fit25, film1080, kSoftware, false,
       "Already under 25 MB", "", 0, 0, "", false, 0, 0},
      {"fit without a size",
       "Film.mkv",
       25 * kMiB,
       {.Preset = "fit"},
       film1080,
       kSoftware,
       false,
       "Pick a size",
       "",
       0,
       0,
       "",
       false,
       0,
       0},
      {"fit without H.264", "Film.mkv", 700 * kMiB, fit25, film1080, kNone, false,
       "This computer's FFmpeg can't make H.264", "", 0, 0, "", false, 0, 0},
      {"fit of unknown length", "Film.mkv", 700 * kMiB, fit25, Video(kMKV, "h264", 1080, "aac", 0s),
       kSoftware, false, "Its length isn't known", "", 0, 0, "", false, 0, 0},
      {"fit too long",
       "Film.mkv",
       700 * kMiB,
       {.Preset = "fit", .Target = kMiB},
       film1080,
       kSoftware,
       false,
       "It's too long to fit in 1 MB",
       "",
       0,
       0,
       "",
       false,
       0,
       0},
      {"fit of a song", "song.mp3", 5 * kMiB, fit25, Song("mp3", 200s), kSoftware, false,
       "It isn't a video", "", 0, 0, "", false, 0, 0},

      // 720p MPEG-4 with AC-3 under libx264: quality-based, AAC sound, J = 3500 x 7 / 10.
      {"anywhere re-made by quality",
       "Film.avi",
       1000 * kMiB,
       {.Preset = "anywhere"},
       film720,
       kSoftware,
       true,
       "",
       "",
       (2450 + 160) * 600 * 125,
       720,
       "Film (anywhere).mp4",
       false,
       0,
       160},
      {"anywhere re-made by bit rate",
       "Film.avi",
       1000 * kMiB,
       {.Preset = "anywhere"},
       Video("avi", "mpeg4", 720, "mp3", 600s, 2000),
       kHardware,
       true,
       "",
       "",
       (2000 + 160) * 600 * 125,
       720,
       "Film (anywhere).mp4",
       false,
       2000,
       0},
      {"anywhere estimate held to the size",
       "Film.avi",
       10 * kMiB,
       {.Preset = "anywhere"},
       film720,
       kSoftware,
       true,
       "",
       "",
       10 * kMiB,
       720,
       "Film (anywhere).mp4",
       false,
       0,
       160},
      {"anywhere repacks Matroska",
       "Film.mkv",
       700 * kMiB,
       {.Preset = "anywhere"},
       film1080,
       kNone,
       true,
       "",
       "",
       700 * kMiB,
       1080,
       "Film (anywhere).mp4",
       true,
       0,
       0},
      {"anywhere already",
       "Film.MP4",
       700 * kMiB,
       {.Preset = "anywhere"},
       Video(kMP4, "h264", 1080, "aac", 600s),
       kSoftware,
       false,
       "Already plays anywhere",
       "",
       0,
       0,
       "",
       false,
       0,
       0},
      {"MP4 content under another name",
       "Film.m4v",
       700 * kMiB,
       {.Preset = "anywhere"},
       Video(kMP4, "h264", 1080, "aac", 600s),
       kSoftware,
       true,
       "",
       "",
       700 * kMiB,
       1080,
       "Film (anywhere).mp4",
       true,
       0,
       0},
      {"anywhere without H.264",
       "Film.avi",
       1000 * kMiB,
       {.Preset = "anywhere"},
       film720,
       kNone,
       false,
       "This computer's FFmpeg can't make H.264",
       "",
       0,
       0,
       "",
       false,
       0,
       0},
      {"an unknown preset plans as anywhere",
       "Film.mkv",
       700 * kMiB,
       {.Preset = "Anywhere"},
       film1080,
       kNone,
       true,
       "",
       "",
       700 * kMiB,
       1080,
       "Film (anywhere).mp4",
       true,
       0,
       0},
      {"anywhere of a song",
       "song.mp3",
       5 * kMiB,
       {.Preset = "anywhere"},
       Song("mp3", 200s),
       kSoftware,
       false,
       "It isn't a video",
       "",
       0,
       0,
       "",
       false,
       0,
       0},

      // Source 3000 kb/s overall less 128 of sound: R 2872, V 1579.
      {"smaller by quality",
       "Old.avi",
       300 * kMiB,
       {.Preset = "smaller"},
       Video("avi", "mpeg4", 720, "mp3", 600s, 0, 128, 3000),
       kSoftware,
       true,
       "",
       "",
       (1579 + 128) * 600 * 125,
       720,
       "Old (smaller).mkv",
       false,
       0,
       0},
      {"smaller by bit rate",
       "Old.mp4",
       300 * kMiB,
       {.Preset = "smaller"},
       Video(kMP4, "h264", 720, "aac", 600s, 0, 0, 3000),
       kHardware,
       true,
       "",
       "",
       (1579 + 128) * 600 * 125,
       720,
       "Old (smaller).mp4",
       false,
       1579,
       0},
      {"smaller of unknown length",
       "Old.avi",
       100,
       {.Preset = "smaller"},
       Video("avi", "mpeg4", 480, "", 0s),
       kSoftware,
       true,
       "",
       "",
       55,
       480,
       "Old (smaller).mkv",
       false,
       0,
       0},
      {"smaller of a new codec",
       "New.mkv",
       300 * kMiB,
       {.Preset = "smaller"},
       Video(kMKV, "hevc", 720, "aac", 600s),
       kSoftware,
       false,
       "Already made the newer, smaller way",
       "",
       0,
       0,
       "",
       false,
       0,
       0},
      {"smaller without the encoder",
       "Old.avi",
       300 * kMiB,
       {.Preset = "smaller"},
       film720,
       kNone,
       false,
       "This computer's FFmpeg can't make HEVC or AV1",
       "",
       0,
       0,
       "",
       false,
       0,
       0},

      {"audio as it is",
       "song.mp3",
       5 * kMiB,
       {.Preset = "audio", .Format = "mp3"},
       Song("mp3", 200s),
       kNone,
       false,
       "Already an MP3",
       "",
       0,
       0,
       "",
       false,
       0,
       0},
      {"audio of any other format is MP3",
       "song.MP3",
       5 * kMiB,
       {.Preset = "audio", .Format = "ogg"},
       Song("mp3", 200s),
       kNone,
       false,
       "Already an MP3",
       "",
       0,
       0,
       "",
       false,
       0,
       0},
      {"audio MP3 to M4A",
       "song.mp3",
       5 * kMiB,
       {.Preset = "audio", .Format = "m4a"},
       Song("mp3", 200s, 320),
       kNone,
       true,
       "",
       "",
       192 * 200 * 125,
       0,
       "song.m4a",
       false,
       0,
       192},
      {"audio AAC copied out",
       "clip.mkv",
       50 * kMiB,
       {.Preset = "audio", .Format = "m4a"},
       Video(kMKV, "h264", 720, "aac", 200s, 0, 96),
       kNone,
       true,
       "",
       "",
       128 * 200 * 125,
       0,
       "clip.m4a",
       true,
       0,
       0},
      {"audio M4A already",
       "song.m4a",
       5 * kMiB,
       {.Preset = "audio", .Format = "m4a"},
       Song("aac", 200s),
       kNone,
       false,
       "Already an M4A",
       "",
       0,
       0,
       "",
       false,
       0,
       0},
      {"audio of a silent video",
       "clip.mkv",
       5 * kMiB,
       {.Preset = "audio"},
       Video(kMKV, "h264", 720, "", 200s),
       kNone,
       false,
       "It has no sound",
       "",
       0,
       0,
       "",
       false,
       0,
       0},
  };
  for (const Case& c : cases) {
    // The checks below carry on after a failure, so the row's name has to be attached to each
    // message to tell the rows apart.
    SCOPED_TRACE(c.name);
    Plan plan = PlanFile(At(c.file), c.size, c.options, c.info, c.encoders);
    EXPECT_EQ(plan.Path, At(c.file));
    EXPECT_EQ(plan.Size, c.size);
    // The source height is reported even when the plan is refused. A song has 0, which the
    // argument builder later uses to tell a song's cover from a video's picture.
    EXPECT_EQ(plan.Height, c.info.Video ? c.info.Video->Height : 0);
    EXPECT_EQ(plan.Do, c.do_);
    EXPECT_EQ(plan.Why, c.why);
    EXPECT_EQ(plan.Warn, c.warn);
    EXPECT_EQ(plan.After, c.after);
    EXPECT_EQ(plan.AfterTall, c.after_tall);
    EXPECT_EQ(plan.Out, At(c.out));
    EXPECT_EQ(plan.Repack, c.repack);
    EXPECT_EQ(plan.videoKbps, c.video_kbps);
    EXPECT_EQ(plan.audioKbps, c.audio_kbps);
    // The length travels with the plan because the run needs it to turn ffmpeg's time stamps into
    // a done fraction.
    EXPECT_EQ(plan.length, c.info.Length);
  }
}

TEST_F(PlanFileTest, KeepsTextSubtitlesAndCoverAndShowsThePageItsFields) {
  media::Info info = Video(kMKV, "h264", 1080, "aac", 60s);
  // The indexes are stream numbers within the source file, later used as "-map 0:2", so the
  // expected list is {2, 4} and not positions in this vector. The two left out are bitmap
  // subtitles, which can't be turned into the text subtitles of an MP4.
  info.Subtitles = {{.Index = 2, .Codec = "subrip"},
                    {.Index = 3, .Codec = "hdmv_pgs_subtitle"},
                    {.Index = 4, .Codec = "ass"},
                    {.Index = 5, .Codec = "dvd_subtitle"}};
  info.Cover = media::Picture{.Width = 600, .Height = 600};
  // H.264 and AAC in Matroska need a new container alone, so the plan is a repack and the estimate
  // equals the given size of 1000.
  Plan plan = PlanFile(At("Film.mkv"), 1000, Options{.Preset = "anywhere"}, info, kSoftware);
  EXPECT_EQ(plan.textSubs, (std::vector<int64_t>{2, 4}));
  EXPECT_TRUE(plan.hasCover);
  // Comparing the whole string pins the field names and their order. It also pins what stays out:
  // the empty why and warn, and textSubs, hasCover and length, which are set in this plan but are
  // not for the page.
  EXPECT_EQ(base::json::Marshal(plan),
            R"({"path":")" + At("Film.mkv") +
                R"(","do":true,"size":1000,"height":1080,"after":1000,"afterTall":1080,"out":")" +
                At("Film (anywhere).mp4") + R"(","repack":true})");
}

TEST_F(PlanFileTest, OutTakesTheFirstFreeName) {
  for (const char* name : {"Film.avi", "Film (anywhere).mp4", "Film (anywhere) 2.mp4", "Film.mp4",
                           "Taken.mp4", "song.mp3"}) {
    testutil::WriteFile(At(name), "x");
  }
  // The link's target doesn't exist, so a check that follows links would call the name free. The
  // call returns an error value, hence a false result means the link was made.
  ASSERT_FALSE(base::Symlink("/nonexistent/zorv", At("Link.mp4")));
  struct Case {
    std::string path, mark, ext;
    bool replace;
    std::string want;
  };
  // In the first row "Film (anywhere).mp4" and its " 2" are both on disk, so the number goes up to
  // 3. With replace the unmarked name is tried first, and a taken one falls back to the marked
  // name and its numbers. The "v1.0/clip" row makes sure that a dot in a folder's name isn't taken
  // for the start of an extension.
  const std::vector<Case> cases = {
      {"Film.avi", " (anywhere)", ".mp4", false, "Film (anywhere) 3.mp4"},
      {"Film.avi", " (anywhere)", ".mp4", true, "Film (anywhere) 3.mp4"},  // Film.mp4 is taken
      {"Other.avi", " (anywhere)", ".mp4", true, "Other.mp4"},
      {"Film.mp4", " (anywhere)", ".mp4", true, "Film.mp4"},  // the path itself
      {"Film.mp4", " (smaller)", ".mp4", false, "Film (smaller).mp4"},
      {"song.mp3", "", ".mp3", false, "song 2.mp3"},  // never the source itself
      {"Link.avi", "", ".mp4", true, "Link 2.mp4"},   // a dangling link is taken too
      {"Taken.avi", "", ".mp4", false, "Taken 2.mp4"},
      {"noext", " (anywhere)", ".mp4", false, "noext (anywhere).mp4"},
      {"v1.0/clip", " (anywhere)", ".mp4", false, "v1.0/clip (anywhere).mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mark);
    EXPECT_EQ(detail::out(At(c.path), c.mark, c.ext, c.replace), At(c.want));
  }
}

TEST(SizeText, Edges) {
  // The unit is chosen from the exact byte count before rounding, so one byte short of a MiB reads
  // "1024 KB" and not "1 MB". KB and MB are rounded to whole numbers: 1535 / 1024 is just under
  // 1.5 and gives 1, 1536 / 1024 is 1.5 and gives 2. GB keeps one decimal.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},
      {kMiB - 1, "1024 KB"},
      {kMiB, "1 MB"},
      {kMiB + kMiB / 2, "2 MB"},
      {25 * kMiB, "25 MB"},
      {(int64_t{1} << 30) - 1, "1024 MB"},
      {int64_t{1} << 30, "1.0 GB"},
      {(int64_t{3} << 30) / 2, "1.5 GB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(detail::sizeText(bytes), want) << bytes;
}

TEST(Encoding, HeightTiersAndBitRateEncoders) {
  // The pairs sit on both sides of the limits 450, 700, 1000, 1400 and 2000, where a lower limit
  // belongs to the higher tier. The 3500 for 720 lines is the base of the 2450 kb/s in the
  // "anywhere" rows.
  const std::vector<std::pair<int64_t, int64_t>> tiers = {
      {0, 1000},    {449, 1000},  {450, 1800},   {699, 1800},   {700, 3500},  {999, 3500},
      {1000, 6000}, {1399, 6000}, {1400, 10000}, {1999, 10000}, {2000, 16000}};
  for (const auto& [height, want] : tiers) EXPECT_EQ(detail::heightTier(height), want) << height;
  // The argument builder has no quality setting for these, so a plan without a rate would leave
  // the result to the encoder's defaults. That holds for libopenh264 too, although it runs in
  // software.
  for (std::string_view name : {"h264_nvenc", "hevc_qsv", "av1_amf", "libopenh264"}) {
    EXPECT_TRUE(detail::byBitrate(name)) << name;
  }
  // These are the three names for which the argument builder has a -crf branch; a name added here
  // needs a branch there.
  for (std::string_view name : {"libx264", "libx265", "libsvtav1"}) {
    EXPECT_FALSE(detail::byBitrate(name)) << name;
  }
}

TEST(SourceKbps, StreamThenFileThenSizeLessTheSound) {
  struct Case {
    std::string name;
    int64_t size;
    media::Info info;
    int64_t want;
  };
  // The sources are tried in order: the stream's own 2500 is taken as it stands, then the file's
  // rate less the sound, 3000 - 192 = 2808. From the size it is 7,500,000 x 8 / 60 s = 1000 kb/s;
  // less 1500 of sound that would be negative and is held at 0. A length of 0 must give 0 rather
  // than a division by zero.
  const std::vector<Case> cases = {
      {"the stream's own", 1000, Video(kMKV, "h264", 720, "aac", 60s, 2500, 192, 9000), 2500},
      {"the file's less the sound", 1000, Video(kMKV, "h264", 720, "aac", 60s, 0, 192, 3000), 2808},
      {"sound without a figure counts 128", 1000, Video(kMKV, "h264", 720, "aac", 60s, 0, 0, 3000),
       2872},
      {"from the size", 7'500'000, Video(kMKV, "h264", 720, "", 60s), 1000},
      {"never below 0", 7'500'000, Video(kMKV, "h264", 720, "aac", 60s, 0, 1500), 0},
      {"nothing known", 7'500'000, Video(kMKV, "h264", 720, "", 0s), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::sourceKbps(c.size, c.info), c.want) << c.name;
}

}  // namespace
}  // namespace zorv::convert

#include "fileinfo/fileinfo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include "testutil/testutil.hpp"

namespace zorv::fileinfo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Output of an older ffmpeg (4.x) for a song with a cover, tags on the container and the stream.
constexpr std::string_view kSongWithCover = R"(Input #0, mp3, from 'song.mp3':
  Metadata:
    album_artist    : The Band
    TITLE           : A Song: Live
    album           :  Tour 
    title           : ignored second title
  Duration: 01:02:03.50, start: 0.025057, bitrate: 320 kb/s
    Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 320 kb/s
    Metadata:
      encoder         : LAME3.100
    Stream #0:1: Video: mjpeg (Baseline), yuvj420p(pc, bt470bg/unknown/unknown), 600x600 [SAR 1:1 DAR 1:1], 90k tbr, 90k tbn, 90k tbc (attached pic)
    Metadata:
      comment         : Cover (front)
At least one output file must be specified
)";

// A newer ffmpeg (6.x) for a video whose container has no tags, with CRLF line ends.
constexpr std::string_view kVideoNoContainerTags =
    "Input #0, matroska,webm, from 'v.mkv':\r\n"
    "  Duration: 00:00:10.123456789123, start: 0.000000, bitrate: N/A\r\n"
    "  Stream #0:0(eng): Video: hevc (Main), yuv420p(tv), 3840x2160, SAR 1:1 DAR 16:9, 25 fps\r\n"
    "    Metadata:\r\n"
    "      title           : stream title\r\n"
    "  Stream #0:1(eng): Audio: opus, 48000 Hz, stereo, fltp (default)\r\n"
    "  Stream #0:2: Video: png, rgba(pc), 1280x720, 90k tbr (attached pic)\r\n";

TEST(Parse, CapturedOutputs) {
  // The length is 3600 + 120 + 3.5 seconds. The only Video stream is the cover, so Video, Width
  // and Height stay at their defaults. Artist comes from album_artist, and "TITLE" wins over the
  // later "title" because names are compared in lower case and the first is kept.
  EXPECT_EQ(Parse(kSongWithCover), (FileFacts{.Length = 3723500ms,
                                              .Bitrate = 320,
                                              .Audio = "mp3",
                                              .Title = "A Song: Live",
                                              .Artist = "The Band",
                                              .Album = "Tour"}));
  // The fraction has twelve digits and is cut to nine. "bitrate: N/A" leaves the rate at 0 without
  // spoiling the length. With no tags on the container, the first stream's block supplies the
  // title.
  EXPECT_EQ(Parse(kVideoNoContainerTags), (FileFacts{.Length = 10s + 123456789ns,
                                                     .Audio = "opus",
                                                     .Video = "hevc",
                                                     .Width = 3840,
                                                     .Height = 2160,
                                                     .Title = "stream title"}));
  // A still picture's nominal length is no length.
  EXPECT_EQ(Parse("  Duration: 00:00:00.04, start: 0.000000, bitrate: 5000 kb/s\n"
                  "  Stream #0:0: Video: png, rgb24(pc), 64x48, 25 tbr\n"),
            (FileFacts{.Video = "png", .Width = 64, .Height = 48}));
  // "N/A" does not match the length pattern, so Length stays 0 while the stream line is still
  // read.
  EXPECT_EQ(Parse("  Duration: N/A, bitrate: N/A\n  Stream #0:0: Audio: aac\n"),
            (FileFacts{.Audio = "aac"}));
  // The size at the very end of the line.
  EXPECT_EQ(Parse("  Stream #0:0: Video: h264, yuv420p, 320x240\n").Height, 240);
  // A line over 64 KiB ends the reading.
  EXPECT_EQ(Parse(std::string(70000, 'x') + "\n  Stream #0:0: Audio: aac\n"), FileFacts{});
  EXPECT_EQ(Parse("garbage"), FileFacts{});

  // Absurd numbers hold at the largest length and rate instead of turning negative.
  struct {
    // Each line has a length and a rate but no stream. The still picture rule doesn't clear them,
    // because every length here is over a second.
    const char* line;
    base::Duration length;
    int bitrate;
  } absurd[] = {
      {"  Duration: 9999999:00:00.00, start: 0.000000, bitrate: 128 kb/s\n", base::Duration::max(),
       128},
      {"  Duration: 99999999999999999999:59:59.99, bitrate: 99999999999999 kb/s\n",
       base::Duration::max(), INT_MAX},
      {"  Duration: 2562047:47:17.00, bitrate: 1 kb/s\n", base::Duration::max(), 1},
      {"  Duration: 1000000:00:00.00, bitrate: 2147483648 kb/s\n", std::chrono::hours(1000000),
       INT_MAX},
  };
  // 9999999 hours overflow when turned into nanoseconds. The twenty-digit hours are first held at
  // 10^12 and then overflow the same way. 2562047:47:17 fits as hours but passes the 64-bit limit,
  // about 16.85 seconds into that minute, when the rest is added. A million hours fit exactly,
  // while the rate beside them is one more than INT_MAX.
  for (const auto& tc : absurd) {
    FileFacts facts = Parse(tc.line);
    EXPECT_EQ(facts.Length, tc.length) << tc.line;
    EXPECT_EQ(facts.Bitrate, tc.bitrate) << tc.line;
  }
}

class ReadTest : public ::testing::Test {
 protected:
  ReadTest() {
    // mkdtemp writes the final name over the X characters, so it needs a string that can be
    // changed.
    std::string tmpl = (fs::temp_directory_path() / "zorv-fileinfo-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~ReadTest() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ReadTest, FilesMadeByFFmpeg) {
  const std::string cover = dir_ + "/cover.png";
  const std::string song = dir_ + "/song.mp3";
  const std::string video = dir_ + "/video.mp4";
  // This single frame serves twice: as the song's cover and, further down, as the still picture.
  testutil::RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=red:size=64x64",
                               "-frames:v", "1", cover});
  // The attached_pic disposition makes ffmpeg mark the picture stream "(attached pic)", which is
  // what Parse looks for. Only album_artist is set, so the check of Artist covers the fallback.
  testutil::RunTool("ffmpeg", {"-v",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=duration=3",
                               "-i",
                               cover,
                               "-map",
                               "0",
                               "-map",
                               "1",
                               "-c:a",
                               "libmp3lame",
                               "-b:a",
                               "128k",
                               "-c:v",
                               "png",
                               "-disposition:v",
                               "attached_pic",
                               "-metadata",
                               "title=Sine",
                               "-metadata",
                               "album_artist=Gen",
                               "-metadata",
                               "album=Tones",
                               song});
  testutil::RunTool(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=2",
                 "-f", "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                 "-c:a", "aac", "-shortest", video});
  base::Context ctx;
  FileFacts s = Read(ctx, "", song);
  // Encoders work in whole frames, so the length is only near the three seconds asked for.
  EXPECT_NEAR(std::chrono::duration<double>(s.Length).count(), 3.0, 0.1);
  EXPECT_GT(s.Bitrate, 100);
  EXPECT_EQ(s.Audio, "mp3");
  EXPECT_EQ(s.Video, "");
  EXPECT_EQ(s.Title, "Sine");
  EXPECT_EQ(s.Artist, "Gen");
  EXPECT_EQ(s.Album, "Tones");

  FileFacts v = Read(ctx, "ffmpeg", video);
  EXPECT_NEAR(std::chrono::duration<double>(v.Length).count(), 2.0, 0.2);
  EXPECT_EQ(v.Video, "h264");
  EXPECT_EQ(v.Audio, "aac");
  EXPECT_EQ(v.Width, 320);
  EXPECT_EQ(v.Height, 240);

  FileFacts c = Read(ctx, "", cover);
  EXPECT_EQ(c.Video, "png");
  // ffmpeg may state a length of one frame for the picture; Parse must bring it down to zero.
  EXPECT_EQ(c.Length, base::Duration{});

  testutil::WriteFile(dir_ + "/not-media.mp4", "hello");
  // Here ffmpeg runs but finds no streams or no file; in the last case the program itself is
  // absent. All three must give empty facts.
  EXPECT_EQ(Read(ctx, "", dir_ + "/not-media.mp4"), FileFacts{});
  EXPECT_EQ(Read(ctx, "", dir_ + "/missing.mp4"), FileFacts{});
  EXPECT_EQ(Read(ctx, dir_ + "/no-ffmpeg", song), FileFacts{});
}

TEST_F(ReadTest, RelativePathsStayLocalFiles) {
  // ffmpeg would read "concat:..." or "http:..." as a protocol, not as a file's name.
  const std::string ffmpeg = dir_ + "/ffmpeg";
  // The script takes ffmpeg's place and prints its third argument, the input after -hide_banner
  // and -i, as a title tag. It writes to standard error and exits with 1, so the test also shows
  // that Read uses that output despite the failure.
  testutil::WriteFile(ffmpeg,
                      "#!/bin/sh\necho '  Metadata:' >&2\necho \"    title : $3\" >&2\nexit 1\n");
  ::chmod(ffmpeg.c_str(), 0755);
  EXPECT_EQ(Read(base::Context(), ffmpeg, "concat:a.mp3").Title, "file:concat:a.mp3");
  EXPECT_EQ(Read(base::Context(), ffmpeg, "/music/a.mp3").Title, "/music/a.mp3");
}

}  // namespace
}  // namespace zorv::fileinfo

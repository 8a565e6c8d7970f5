/*
 * Checks the choice builders and their size and sound helpers against full expected lists.
 * Described loads recorded yt-dlp descriptions for whole-page and whole-manifest cases, while the
 * other tests fill in Info and Format by hand to isolate one rule at a time. The expected choices
 * are compared field by field through Choice's equality, so a field left out of an expectation
 * must hold its default. The selector strings are spelled out again here, and a change to them in
 * the builders must be repeated.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "probe/choice.hpp"
#include "probe/print_test.hpp"
#include "ytdlp/info.hpp"

namespace zorv::probe {
namespace {

// A yt-dlp description from testdata/: the stream-*.json files were written by yt-dlp's generic
// extractor on HLS playlists that ffmpeg made; the page-*.json files follow yt-dlp's description
// of a video page, a sound-only page and a page without formats.
ytdlp::Info Described(const std::string& name) {
  // The path starts from the source directory fixed at build time, so the tests do not depend on
  // the working directory.
  std::ifstream in(std::filesystem::path(ZORV_SOURCE_DIR) / "internal/probe/testdata" / name);
  std::stringstream text;
  text << in.rdbuf();
  auto info = ytdlp::readInfo(text.str());
  // A failed read is reported but does not stop the test; the error is read only on failure, when
  // the result holds one. The blank description returned then makes the caller's comparison fail
  // as well, without dereferencing a missing value.
  EXPECT_TRUE(info) << name << ": " << info.error().Message();
  return info ? *info : ytdlp::Info{};
}

// Takes two heights because the selector and sort use the format's real height while Height holds
// the snapped one, as with 1076 and 1080 in the 1080p case below.
Choice Video(std::string label, std::string detail, int selector_height, bool smooth, int64_t size,
             int height) {
  const std::string h = std::to_string(selector_height);
  const std::string fps = smooth ? "[fps>30]" : "[fps<=30]";
  return Choice{.Label = std::move(label),
                .Detail = std::move(detail),
                .Format = "bv*[height=" + h + "]" + fps + "+ba/b[height=" + h + "]" + fps +
                          "/bv*[height=" + h + "]+ba/bv*+ba/b",
                .Sort = "res:" + h + ",fps,vcodec:h264,acodec:aac,ext:mp4:m4a",
                .Size = size,
                .Height = height};
}

// Kept apart from the builder's own helper of the same name, which is local to its file, so the
// expected values do not come from the code under test.
Choice PageM4A(int64_t size) {
  return {.Label = "Audio",
          .Detail = "M4A",
          .Format = "ba[ext=m4a]/ba/b",
          .Size = size,
          .AudioOnly = true,
          .Audio = "m4a"};
}
Choice PageMP3(int64_t size) {
  return {.Label = "Audio",
          .Detail = "MP3",
          .Format = "ba/b",
          .Size = size,
          .AudioOnly = true,
          .Audio = "mp3"};
}

TEST(PageChoices, VideoPage) {
  // The best sound is 251 (135.25 kbit/s over 212.5 s = 3592578 bytes); it is added to every
  // picked format that has no sound of its own.
  const int64_t sound = 3592578;
  std::vector<Choice> want = {
      Video("2160p60", "WEBM · HDR10", 2160, true, 500000000 + sound, 2160),
      Video("1080p59", "MP4", 1080, true, 100000000 + sound, 1080),
      Video("1080p", "MP4", 1076, false, 80000000 + sound, 1080),
      Video("720p60", "MP4", 720, true, 60000000 + sound, 720),
      Video("720p", "MP4", 720, false, 39843750 + sound, 720),
      Video("360p", "MP4", 360, false, 13000000, 360),
      Video("144p", "MP4", 144, false, 1100000 + sound, 144),
      PageM4A(sound),
      PageMP3(sound),
  };
  EXPECT_EQ(detail::pageChoices(Described("page-video.json")), want);
}

// A page with sound but no picture gets "Best" first and then both sound choices, all three with
// the size of the one sound format.
TEST(PageChoices, SoundOnlyAndBarePages) {
  EXPECT_EQ(detail::pageChoices(Described("page-audio.json")),
            (std::vector<Choice>{
                {.Label = "Best", .Detail = "MP3", .Format = "bv*+ba/b", .Size = 3000000},
                PageM4A(3000000),
                PageMP3(3000000)}));
  // No formats, codecs or heights: "Best" alone, sized from the bit rate and the length.
  EXPECT_EQ(detail::pageChoices(Described("page-bare.json")),
            (std::vector<Choice>{
                {.Label = "Best", .Detail = "MP4", .Format = "bv*+ba/b", .Size = 6025000}}));
  // Even a blank description gives one choice, so the list is not empty; its container is blank
  // and its size unknown.
  EXPECT_EQ(detail::pageChoices(ytdlp::Info{}),
            (std::vector<Choice>{{.Label = "Best", .Format = "bv*+ba/b"}}));
}

// The first four formats share height 720, and 30 fps does not count as smooth, so they compete
// for a single choice. "a" loses on its container despite the highest bit rate, "b" loses to "c"
// on bit rate, and "d" ties with "c" and comes later. "e" has no height and is skipped.
TEST(PageChoices, VariantPicking) {
  ytdlp::Info info;
  info.Duration = 10;
  // The sizes passed in differ per format, so the size of a choice tells which format was picked.
  const auto video = [](std::string id, std::string ext, double w, double h, double fps, double tbr,
                        double size) {
    ytdlp::Format f;
    f.FormatID = std::move(id);
    f.Ext = std::move(ext);
    f.VCodec = "avc1";
    f.ACodec = "none";
    f.Width = w;
    f.Height = h;
    f.FPS = fps;
    f.TBR = tbr;
    f.Filesize = size;
    return f;
  };
  // mp4 at 25 fps beats webm at 30; the higher rate then bit rate among mp4s.
  info.Formats = {
      video("a", "webm", 1280, 720, 30, 9000, 1000), video("b", "mp4", 1280, 720, 25, 100, 2000),
      video("c", "mp4", 1280, 720, 25, 200, 3000), video("d", "mp4", 1280, 720, 25, 200, 4000),
      video("e", "mp4", 0, 0, 30, 100, 5000)};
  auto choices = detail::pageChoices(info);
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].Label, "720p");
  EXPECT_EQ(choices[0].Detail, "MP4");
  EXPECT_EQ(choices[0].Size, 3000);  // "c"; no best sound, so nothing added
  // The sound choices appear because there is a picture, though no separate sound exists; their
  // size of 0 means unknown.
  EXPECT_EQ(choices[1], PageM4A(0));
  EXPECT_EQ(choices[2], PageMP3(0));
}

// No expected size is given, so these recordings must yield 0 for it. None of the lists ends with
// a sound choice, because no format in them counts as sound-only, which takes a named sound codec.
TEST(StreamChoices, RecordedManifests) {
  const std::string base = "http://127.0.0.1:18732/";
  EXPECT_EQ(detail::streamChoices(base + "master.m3u8", Described("stream-master.json")),
            (std::vector<Choice>{
                {.Label = "720p",
                 .Detail = "MP4 · 0.5 Mbps",
                 .Format = "475+ba/475",
                 .Height = 720,
                 .Variant = base + "v0/index.m3u8"},
                {.Label = "480p",
                 .Detail = "MP4 · 0.3 Mbps",
                 .Format = "255+ba/255",
                 .Height = 480,
                 .Variant = base + "v1/index.m3u8"},
                {.Label = "360p",
                 .Detail = "MP4 · 0.1 Mbps",
                 .Format = "145+ba/145",
                 .Height = 360,
                 .Variant = base + "v2/index.m3u8"},
            }));
  // Variants without codecs or heights but with bit rates: all offered, highest first.
  EXPECT_EQ(detail::streamChoices(base + "bare.m3u8", Described("stream-bare.json")),
            (std::vector<Choice>{
                {.Label = "Video",
                 .Detail = "MP4 · 0.5 Mbps",
                 .Format = "475+ba/475",
                 .Variant = base + "v0/index.m3u8"},
                {.Label = "Video",
                 .Detail = "MP4 · 0.3 Mbps",
                 .Format = "255+ba/255",
                 .Variant = base + "v1/index.m3u8"},
                {.Label = "Video",
                 .Detail = "MP4 · 0.1 Mbps",
                 .Format = "145+ba/145",
                 .Variant = base + "v2/index.m3u8"},
            }));
  // The sound rendition is no picture choice; yt-dlp names no sound codec for it.
  EXPECT_EQ(detail::streamChoices(base + "withaudio.m3u8", Described("stream-audio-group.json")),
            (std::vector<Choice>{
                {.Label = "720p",
                 .Detail = "MP4 · 0.5 Mbps",
                 .Format = "475+ba/475",
                 .Height = 720,
                 .Variant = base + "v0/index.m3u8"},
                {.Label = "360p",
                 .Detail = "MP4 · 0.1 Mbps",
                 .Format = "145+ba/145",
                 .Height = 360,
                 .Variant = base + "v2/index.m3u8"},
            }));
  // A media playlist: no variants, so one choice for the address, its height from the path.
  const std::string media = base + "hd_720p/index.m3u8";
  // The description yields no candidate, so the choice points at the manifest itself and its label
  // comes from "720p" in the address.
  EXPECT_EQ(detail::streamChoices(media, Described("stream-media-720p.json")),
            (std::vector<Choice>{{.Label = "720p",
                                  .Detail = "MP4",
                                  .Format = "bv*+ba/b",
                                  .Height = 720,
                                  .Variant = media}}));
}

// Info here lists no formats and has no height or bit rate of its own, so the single fallback
// choice is built for each address.
TEST(StreamChoices, SingleStreamChoice) {
  struct Case {
    std::string address;
    double duration;
    std::string label, detail;
    int height;
  };
  // Exactly 60 seconds switches to minutes. 2.5 minutes prints as 2, since an exact half rounds to
  // the even digit. A height in the path is used as written, so 576p keeps its number. Text that
  // gives no usable path still gets a choice with that text as its Variant.
  const Case cases[] = {
      {"https://cdn.example/a/index.m3u8", 59.6, "Stream", "MP4 · 60 s", 0},
      {"https://cdn.example/a/index.m3u8", 60, "Stream", "MP4 · 1 min", 0},
      {"https://cdn.example/a/index.m3u8", 150, "Stream", "MP4 · 2 min", 0},
      {"https://cdn.example/a/index.m3u8", 0, "Stream", "MP4", 0},
      {"https://cdn.example/v_1080p/index.m3u8", 30.4, "1080p", "MP4 · 30 s", 1080},
      {"https://cdn.example/2720p/index.m3u8", 0, "Stream", "MP4", 0},
      {"https://cdn.example/576p.m3u8", 0, "576p", "MP4", 576},
      {"not an address %zz", 0, "Stream", "MP4", 0},
  };
  for (const auto& c : cases) {
    ytdlp::Info info;
    info.Duration = c.duration;
    // With no exact file size, this approximate one is what the size comes from, whatever the
    // duration of the case.
    info.FilesizeApprox = 4321;
    auto choices = detail::streamChoices(c.address, info);
    ASSERT_EQ(choices.size(), 1u) << c.address;
    EXPECT_EQ(choices[0].Label, c.label) << c.address;
    EXPECT_EQ(choices[0].Detail, c.detail) << c.address;
    EXPECT_EQ(choices[0].Height, c.height) << c.address;
    EXPECT_EQ(choices[0].Format, "bv*+ba/b");
    EXPECT_EQ(choices[0].Variant, c.address);
    EXPECT_EQ(choices[0].Size, 4321);
  }
}

// Covers the order of variants of equal height, the rate and frame texts, and when the size of
// separate sound is added.
TEST(StreamChoices, RatesFramesAndSound) {
  ytdlp::Info info;
  info.Duration = 100;
  ytdlp::Format smooth;
  smooth.FormatID = "hls-2500";
  smooth.URL = "https://cdn.example/2500.m3u8";
  smooth.Ext = "mp4";
  smooth.VCodec = "avc1";
  smooth.ACodec = "none";
  smooth.Width = 1280;
  smooth.Height = 720;
  smooth.FPS = 59.94;
  smooth.TBR = 2500;
  // Same height as the first, so bit rate alone decides the order: 2500 comes before 1800. Its 30
  // fps is not above 30, so the detail shows no frame rate.
  ytdlp::Format same = smooth;
  same.FormatID = "hls-1800";
  same.TBR = 1800;
  same.FPS = 30;
  same.ACodec = "mp4a";
  ytdlp::Format sound;
  sound.FormatID = "audio";
  sound.VCodec = "none";
  sound.ACodec = "mp4a";
  sound.ABR = 128;
  sound.TBR = 128;
  // Listed out of order, so the expected result depends on the sort and not on the input.
  info.Formats = {same, sound, smooth};
  auto choices = detail::streamChoices("https://cdn.example/master.m3u8", info);
  ASSERT_EQ(choices.size(), 3u);
  // 59.94 fps is cut to 59. The size is 31250000 bytes of picture plus 1600000 of sound, since
  // this variant names "none" as its sound codec.
  EXPECT_EQ(choices[0], (Choice{.Label = "720p",
                                .Detail = "MP4 · 2.5 Mbps · 59 fps",
                                .Format = "hls-2500+ba/hls-2500",
                                .Size = 2500 * 125 * 100 + 128 * 125 * 100,
                                .Height = 720,
                                .Variant = "https://cdn.example/2500.m3u8"}));
  EXPECT_EQ(choices[1].Format, "hls-1800+ba/hls-1800");
  EXPECT_EQ(choices[1].Detail, "MP4 · 1.8 Mbps");
  EXPECT_EQ(choices[1].Size, 1800 * 125 * 100);  // carries its own sound
  EXPECT_EQ(choices[2], (Choice{.Label = "Audio",
                                .Detail = "M4A",
                                .Format = "ba",
                                .Size = 128 * 125 * 100,
                                .AudioOnly = true,
                                .Audio = "m4a"}));
}

// Fields are filled in from the weakest source to the strongest, so each new one must override
// those set before it. A bit rate without a duration gives 0, and 1234.9 loses its fraction.
TEST(SizeOf, FileSizeApproxOrBitRate) {
  ytdlp::Format f;
  EXPECT_EQ(detail::sizeOf(f, 100), 0);
  f.TBR = 800;
  EXPECT_EQ(detail::sizeOf(f, 0), 0);
  EXPECT_EQ(detail::sizeOf(f, 10.5), 1050000);
  f.FilesizeApprox = 1234.9;
  EXPECT_EQ(detail::sizeOf(f, 10.5), 1234);
  f.Filesize = 99;
  EXPECT_EQ(detail::sizeOf(f, 10.5), 99);
}

// The larger of the two rates counts, so "b" and "c" tie at 130 and the earlier wins, with "d"
// just behind at 129.
TEST(BestAudio, HighestRateFirstWinsTies) {
  const auto audio = [](std::string id, double abr, double tbr, std::string vcodec = "none",
                        std::string acodec = "opus") {
    ytdlp::Format f;
    f.FormatID = std::move(id);
    f.VCodec = std::move(vcodec);
    f.ACodec = std::move(acodec);
    f.ABR = abr;
    f.TBR = tbr;
    return f;
  };
  EXPECT_FALSE(detail::bestAudio({}));
  // The first format has a picture codec and the second names no sound codec, so neither qualifies
  // despite their high rates.
  EXPECT_FALSE(detail::bestAudio({audio("v", 500, 500, "avc1"), audio("x", 500, 0, "none", "")}));
  auto best = detail::bestAudio(
      {audio("a", 64, 0), audio("b", 0, 130), audio("c", 130, 0), audio("d", 50, 129)});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->FormatID, "b");
  // Formats without a known rate still count as sound; the first one is returned.
  best = detail::bestAudio({audio("z", 0, 0), audio("y", 0, 0)});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->FormatID, "z");
}

}  // namespace
}  // namespace zorv::probe

#include "probe/measure.hpp"

#include <gtest/gtest.h>

namespace zorv::probe {
namespace {

TEST(VideoSize, FromFfmpegListing) {
  struct Case {
    std::string text;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"  Stream #0:0: Video: h264 (Constrained Baseline) ([27][0][0][0] / 0x001B), yuv420p(tv, "
       "progressive), 1280x720 [SAR 1:1 DAR 16:9], 10 fps, 10 tbr, 90k tbn\n",
       {1280, 720}},
      {"Stream #0:1: Audio: aac\nStream #0:0: Video: vp9, yuv420p, 1080x1920, 30 fps\n",
       {1080, 1920}},
      {"Stream #0:0: Video: h264, yuv420p, 1916x1076", {1916, 1076}},
      {"Stream #0:0: Video: h264 (avc1 / 0x31637661), 0x31637661, 640x360, 100 kb/s\n", {640, 360}},
      {"Stream #0:0: Audio: aac, 44100 Hz, stereo\n", {0, 0}},
      {"Stream #0:0: Video: h264, 1x1 [SAR]\n", {0, 0}},
      {"", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::videoSize(c.text), c.want) << c.text;
}

TEST(SniffBody, TellsHlsDashAndNeither) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(detail::sniffBody(bom + "\r\n \t\n#EXTM3U\n#EXTINF:1,\na.ts\n"),
            (Sniffed{"hls", bom + "\r\n \t\n#EXTM3U\n#EXTINF:1,\na.ts\n"}));
  EXPECT_EQ(detail::sniffBody(bom + bom + "#EXTM3U").Kind, "hls");
  EXPECT_EQ(detail::sniffBody("x#EXTM3U"), Sniffed{});
  const std::string mpd = "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">";
  EXPECT_EQ(detail::sniffBody(mpd), (Sniffed{"dash", mpd}));
  EXPECT_EQ(detail::sniffBody("<MPD>").Kind, "dash");
  EXPECT_EQ(detail::sniffBody("<html><body>hi</body></html>"), Sniffed{});
  std::string late = "<?xml version=\"1.0\"?>\n<!--" + std::string(4096, 'x') + "-->\n<MPD>";
  EXPECT_EQ(detail::sniffBody(late), Sniffed{});
}

TEST(SniffBody, RepairsAndCutsText) {
  auto sniffed = detail::sniffBody("#EXTM3U\n\xff\xfe#x\n");
  EXPECT_EQ(sniffed.Text, "#EXTM3U\n\xEF\xBF\xBD#x\n");
  std::string big = "#EXTM3U\n" + std::string(300000, 'a');
  sniffed = detail::sniffBody(big);
  EXPECT_EQ(sniffed.Text.size(), 262144u);
  EXPECT_EQ(sniffed.Text, big.substr(0, 262144));
  // A cut never splits a character.
  std::string wide = "#EXTM3U\n" + std::string(262144 - 9, 'a') + "é";
  EXPECT_EQ(detail::sniffBody(wide).Text, wide.substr(0, 262144 - 1));
}

}  // namespace
}  // namespace zorv::probe

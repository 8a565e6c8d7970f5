/*
 * Pins the height snapping, the language tables, the address patterns and the JSON form that
 * quality choices rest on. The tests call the code directly with literal values, so they need no
 * recorded data and share no state.
 */
#include "probe/choice.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json.hpp"

namespace zorv::probe {
namespace {

// Nine sixteenths of 1920 is 1080, so a wide 1920x800 picture still counts as 1080. Four per cent
// of 360 is 14.4, so 350 snaps up while 345 stays. A width of 0 leaves the height to decide alone.
TEST(QualityHeight, ShortSideOrNineSixteenthsSnapped) {
  struct Case {
    double height, width;
    int want;
  };
  const Case cases[] = {
      {1080, 1920, 1080}, {1076, 1916, 1080},     {800, 1920, 1080}, {1920, 1080, 1080},
      {576, 720, 576},    {720, 0, 720},          {0, 1920, 0},      {0.9, 1920, 0},
      {-1, 1280, 0},      {1079.9, 1919.9, 1080}, {360, 640, 360},   {350, 0, 360},
      {345, 0, 345},      {4320, 7680, 4320},     {2000, 0, 2000},   {139, 0, 144},
      {138, 0, 138},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::qualityHeight(c.height, c.width), c.want) << c.height << "x" << c.width;
  }
}

// The counts are exact, so a new entry needs its number changed here. Several three-letter codes
// share one two-letter code, hence 35 against 28.
TEST(Tables, LanguageTables) {
  EXPECT_EQ(LanguageCodes().size(), 35u);
  EXPECT_EQ(LanguageNames().size(), 28u);
  for (const auto& [three, two] : LanguageCodes()) {
    EXPECT_EQ(three.size(), 3u);
    EXPECT_TRUE(LanguageNames().contains(two)) << three;
  }
  EXPECT_EQ(LanguageCodes().at("ger"), "de");
  EXPECT_EQ(LanguageCodes().at("chi"), "zh");
  EXPECT_EQ(LanguageNames().at("fr"), "Français");
  EXPECT_EQ(LanguageNames().at("ja"), "日本語");
}

// The 720 inside "2720p" must not be taken for a height, and 144p is not read from a path at all.
TEST(Tables, Patterns) {
  std::string height;
  EXPECT_TRUE(RE2::PartialMatch("/hls/video_720p/index.m3u8", HeightInPathPattern(), &height));
  EXPECT_EQ(height, "720");
  EXPECT_TRUE(RE2::PartialMatch("1080p.m3u8", HeightInPathPattern(), &height));
  EXPECT_EQ(height, "1080");
  EXPECT_FALSE(RE2::PartialMatch("/v/2720p/x.m3u8", HeightInPathPattern()));
  EXPECT_FALSE(RE2::PartialMatch("/v/144p/x.m3u8", HeightInPathPattern()));
  EXPECT_TRUE(RE2::PartialMatch("<?xml?>\n<MPD xmlns=\"x\">", MPDPattern()));
  EXPECT_TRUE(RE2::PartialMatch("<MPD>", MPDPattern()));
  EXPECT_FALSE(RE2::PartialMatch("<MPDX>", MPDPattern()));
  EXPECT_TRUE(RE2::PartialMatch("/a/b.M3U8", ManifestPathPattern()));
  EXPECT_TRUE(RE2::PartialMatch("/a/b.ism/Manifest", ManifestPathPattern()));
  EXPECT_FALSE(RE2::PartialMatch("/a/b.m3u8/x", ManifestPathPattern()));
  EXPECT_TRUE(RE2::PartialMatch("/a/b.AppImage", PlainFilePathPattern()));
  EXPECT_FALSE(RE2::PartialMatch("/a/b.html", PlainFilePathPattern()));
}

// Variant is set here to show that it stays out of the JSON. A size of 0 is still written, while
// an empty sort or zero height is dropped.
TEST(Choice, Json) {
  Choice video{.Label = "1080p60",
               .Detail = "MP4",
               .Format = "f",
               .Sort = "res:1080",
               .Size = 123,
               .Height = 1080,
               .Variant = "http://127.0.0.1/v.m3u8"};
  EXPECT_EQ(base::json::Marshal(video),
            R"({"label":"1080p60","detail":"MP4","format":"f","sort":"res:1080","size":123,)"
            R"("height":1080})");
  Choice audio{
      .Label = "Audio", .Detail = "M4A", .Format = "ba", .AudioOnly = true, .Audio = "m4a"};
  EXPECT_EQ(base::json::Marshal(audio),
            R"({"label":"Audio","detail":"M4A","format":"ba","size":0,"audioOnly":true,)"
            R"("audio":"m4a"})");
}

}  // namespace
}  // namespace zorv::probe

/*
 * Checks which caption tracks are offered for a video, and in what order. Each case goes from a
 * JSON description through Described and subtitlesOf, and Listed turns the result into one line to
 * compare with the wanted text. The second test looks at the helpers one by one, with codes in
 * mixed case, with regions and with three letters.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "probe/prober.hpp"

namespace zorv::probe::detail {
namespace {

// Unmarshal's result is an error that is false when all went well, hence EXPECT_FALSE. A case with
// broken JSON fails here with its text shown.
ytdlp::Info Described(const std::string& json) {
  ytdlp::Info info;
  EXPECT_FALSE(base::json::Unmarshal(json, &info)) << json;
  return info;
}

// One "code=name" per track, with " auto" after machine-made ones, so a single comparison covers
// choice, order, name and kind.
std::string Listed(const std::vector<Subtitle>& list) {
  std::string out;
  for (const Subtitle& s : list) {
    out += s.Code + "=" + s.Name + (s.Auto ? " auto" : "") + "; ";
  }
  return out;
}

TEST(SubtitlesOf, RecordedDescriptions) {
  const struct {
    std::string name;
    std::string json;
    std::string want;
  } cases[] = {
      {"people's English wins over machine-made English",
       R"j({"subtitles": {"en": [{"ext": "vtt", "url": "u"}]},
           "automatic_captions": {"en": [{"ext": "vtt"}], "en-orig": [{"ext": "vtt"}]}})j",
       "en=English; "},
      {"a French video offers machine-made French only",
       R"j({"language": "fr", "automatic_captions": {"fr-orig": [{"ext": "vtt"}],
           "fr": [{"ext": "vtt"}], "de": [{"ext": "vtt"}]}})j",
       "fr=Français auto; "},
      {"without a known language only the original track",
       R"j({"automatic_captions": {"fr-orig": [{"ext": "vtt"}], "fr": [{"ext": "vtt"}],
           "de": [{"ext": "vtt"}]}})j",
       "fr-orig=Français auto; "},
      {"caption formats of a manifest",
       R"j({"formats": [{"format_id": "subs-eng", "ext": "VTT", "url": "s"},
           {"format_id": "x", "ext": "srt", "language": " pt "},
           {"format_id": "nothing", "ext": "vtt"}, {"format_id": "v-de", "ext": "mp4"}]})j",
       "eng=English; pt=Português; "},
      {"chat replays, blank codes and tracks without files are left out",
       R"j({"subtitles": {"live_chat": [{"ext": "json"}], " ": [{"ext": "vtt"}], "it": [],
           "xx-YY": [{"ext": "vtt"}], "nl": [{"ext": "vtt", "name": "Deutsch (auto-generated)"}]}})j",
       "nl=Deutsch; xx-YY=xx-YY; "},
      {"English first, then people's tracks by name, then machine-made ones",
       R"j({"language": "ja", "subtitles": {"sv": [{"ext": "vtt"}], "de": [{"ext": "vtt"}]},
           "automatic_captions": {"en": [{"ext": "vtt"}], "ja": [{"ext": "vtt"}],
           "ar-orig": [{"ext": "vtt"}]}})j",
       "en=English auto; de=Deutsch; sv=Svenska; ar-orig=العربية auto; ja=日本語 auto; "},
      {"the shorter code of a language first, the original track last",
       R"j({"subtitles": {"en-orig": [{"ext": "vtt"}], "en-US": [{"ext": "vtt"}],
           "en": [{"ext": "vtt", "name": " English (automatic captions) "}]}})j",
       "en=English; "},
  };
  // EXPECT rather than ASSERT, so one failing case doesn't hide those after it; c.name tells which
  // one it was.
  for (const auto& c : cases) {
    EXPECT_EQ(Listed(subtitlesOf(Described(c.json))), c.want) << c.name;
  }
}

TEST(SubtitlesOf, Helpers) {
  EXPECT_EQ(primaryLang(" EN-orig "), "en");
  EXPECT_EQ(primaryLang("ger-AT"), "de");
  EXPECT_EQ(primaryLang("zh-Hans"), "zh");
  EXPECT_TRUE(skipLang(" "));
  EXPECT_TRUE(skipLang("Live_Chat_x"));
  EXPECT_FALSE(skipLang("en"));
  // langCodes looks at the codes alone, so the tracks can do without files here.
  std::map<std::string, std::vector<ytdlp::Caption>> tracks = {
      {"en-orig", {}}, {"en-US", {}}, {"en", {}}, {"de", {}}, {"eng", {}}};
  auto codes = langCodes(tracks);
  ASSERT_EQ(codes.size(), 5u);
  EXPECT_EQ(codes[0], "de");
  // "en", "eng" and "en-US" share the key "en" and go by length, 2, 3 and 5. "en-orig" comes last
  // because of its ending, which is compared before length.
  EXPECT_EQ(codes[1], "en");
  EXPECT_EQ(codes[2], "eng");
  EXPECT_EQ(codes[3], "en-US");
  EXPECT_EQ(codes[4], "en-orig");
  // The video's "de-DE" and the track's "de" meet in the same primary code, while without a
  // language German has no claim.
  EXPECT_TRUE(wantAuto("de", "de-DE", {}));
  EXPECT_FALSE(wantAuto("de", "", {}));
  // Even English is refused when a track for it has been taken.
  EXPECT_FALSE(wantAuto("en", "", {"en"}));
  // "hls" and "subs" are passed over, and the code keeps its three letters.
  EXPECT_EQ(langFromFormatID("hls-Subs-ENG-1"), "eng");
  // Neither "hls" nor "720" is a known code, so the format has no language.
  EXPECT_EQ(langFromFormatID("hls-720"), "");
}

}  // namespace
}  // namespace zorv::probe::detail

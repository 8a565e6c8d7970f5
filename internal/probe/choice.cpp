/*
 * Holds the language tables and patterns the link prober works with, and the sum that turns a
 * picture's size into a quality such as 1080. Tables and patterns are built on first use and live
 * until the program ends, so callers may keep the references. Looking up a name usually takes both
 * tables: the first turns a three-letter code into the two-letter one that is the key of the
 * second.
 */
#include "probe/choice.hpp"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>

#include "base/number.hpp"

namespace zorv::probe {

// Some languages have two three-letter codes, such as "deu" and "ger", and both lead to the same
// short one.
const std::map<std::string, std::string, std::less<>>& LanguageCodes() {
  static const std::map<std::string, std::string, std::less<>> codes = {
      {"ara", "ar"}, {"ces", "cs"}, {"cze", "cs"}, {"dan", "da"}, {"deu", "de"}, {"ger", "de"},
      {"ell", "el"}, {"gre", "el"}, {"eng", "en"}, {"spa", "es"}, {"fin", "fi"}, {"fra", "fr"},
      {"fre", "fr"}, {"heb", "he"}, {"hin", "hi"}, {"hun", "hu"}, {"ind", "id"}, {"ita", "it"},
      {"jpn", "ja"}, {"kor", "ko"}, {"nld", "nl"}, {"dut", "nl"}, {"nor", "no"}, {"pol", "pl"},
      {"por", "pt"}, {"ron", "ro"}, {"rum", "ro"}, {"rus", "ru"}, {"swe", "sv"}, {"tha", "th"},
      {"tur", "tr"}, {"ukr", "uk"}, {"vie", "vi"}, {"zho", "zh"}, {"chi", "zh"},
  };
  return codes;
}

const std::map<std::string, std::string, std::less<>>& LanguageNames() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"ar", "العربية"},    {"cs", "Čeština"},    {"da", "Dansk"},      {"de", "Deutsch"},
      {"el", "Ελληνικά"},   {"en", "English"},    {"es", "Español"},    {"fi", "Suomi"},
      {"fr", "Français"},   {"he", "עברית"},      {"hi", "हिन्दी"},      {"hu", "Magyar"},
      {"id", "Indonesia"},  {"it", "Italiano"},   {"ja", "日本語"},     {"ko", "한국어"},
      {"nl", "Nederlands"}, {"no", "Norsk"},      {"pl", "Polski"},     {"pt", "Português"},
      {"ro", "Română"},     {"ru", "Русский"},    {"sv", "Svenska"},    {"th", "ไทย"},
      {"tr", "Türkçe"},     {"uk", "Українська"}, {"vi", "Tiếng Việt"}, {"zh", "中文"},
  };
  return names;
}

// The character before the number must not be a digit, so "/v1080p/" gives 1080 while "21080p"
// gives nothing.
const re2::RE2& HeightInPathPattern() {
  static const re2::RE2 re(R"re((?:^|[^0-9])(2160|1440|1080|720|576|540|480|360|240)p)re");
  return re;
}

const re2::RE2& MPDPattern() {
  static const re2::RE2 re(R"re(<MPD[\s>])re");
  return re;
}

// Takes width and height from a stream line such as "Video: h264, yuv420p, 1280x720 [": here 1280
// and 720.
const re2::RE2& VideoSizePattern() {
  static const re2::RE2 re(R"re(Video: .*?, (\d{2,5})x(\d{2,5})(?:[ ,\[]|$))re");
  return re;
}

// Matches at the end of the text, so it needs a path without its query.
const re2::RE2& ManifestPathPattern() {
  static const re2::RE2 re(R"re((?i)\.(m3u8|mpd|f4m|ism/manifest)$)re");
  return re;
}

const re2::RE2& PlainFilePathPattern() {
  static const re2::RE2 re(
      R"re((?i)\.(mp4|webm|mkv|mov|avi|flv|m4v|mp3|m4a|ogg|opus|flac|wav|zip|rar|7z|tar|gz|xz|zst|iso|exe|msi|deb|rpm|apk|pdf|dmg|appimage|bin|img)$)re");
  return re;
}

namespace detail {

// Names a picture by the height a 16:9 frame around it would have. A 1920x800 film has 9 * 1920 /
// 16 = 1080 and counts as 1080, not 800. Without a height the answer is 0, even when the width is
// known.
int qualityHeight(double height, double width) {
  // Fractions dropped; values beyond any picture are clamped so the arithmetic stays defined.
  const auto whole = [](double v) -> int64_t {
    // Written as a negation so that NaN gives 0 as well.
    if (!(v > 0)) return 0;
    return std::min<int64_t>(base::Saturate<int64_t>(v), 1000000000);
  };
  int64_t short_side = whole(height), long_side = whole(width);
  if (short_side < 1) return 0;
  // An upright picture is turned first: 1080 wide and 1920 high becomes 1920 by 1080. An unknown
  // width stays 0 and must not be swapped in as the short side.
  if (long_side > 0 && long_side < short_side) std::swap(short_side, long_side);
  int64_t q = std::max(short_side, 9 * long_side / 16);
  for (int s : kStandardHeights) {
    // Within four percent of a standard height counts as that height: 1078 is 2 away from 1080,
    // and 200 is well below 4320.
    if (std::llabs(q - s) * 100 <= 4 * int64_t{s}) return s;
  }
  // The clamp to 1000000000 keeps q within an int.
  return static_cast<int>(q);
}

}  // namespace detail
}  // namespace zorv::probe

/*
 * Turns single lines of yt-dlp and ffmpeg output into typed values. Parse tries the progress form
 * first, then ffmpeg's size and time, then the "already downloaded" message, then the fixed
 * prefixes; the first match decides the kind, and a line that matches none keeps its text.
 * SavedPath and Chatter work on that result, while StageOf reads a raw line by itself. Numbers
 * that can't be read become 0, so a bad field doesn't make the line fail. The only state kept
 * between calls is the compiled patterns.
 */
#include "ytdlp/lines.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "base/number.hpp"
#include "base/path.hpp"
#include "ytdlp/text.hpp"

namespace zorv::ytdlp {

namespace {

const RE2& ProgressPattern() {
  // Compiled on the first call and reused afterwards; C++ makes the setup of a local static safe
  // when several threads arrive at once.
  static const RE2 re(R"(^ZORVP (\S+) (\S+) (\S+) (\S+) (\S+) (\S+) (\S+) (\S+))");
  return re;
}

const RE2& CuttingPattern() {
  // Not tied to the start of the line, since ffmpeg prints other fields before these. The size may
  // be "N/A" and the unit may be absent, and the time may carry a minus sign.
  static const RE2 re(R"(size=\s*(N/A|[\d.]+)\s*([kKMG]i?B|B)?\s+time=(-?)(\d+):(\d+):([\d.]+))");
  return re;
}

const RE2& AlreadyPattern() {
  static const RE2 re(R"(^\[download\] (.+) has already been downloaded)");
  return re;
}

const RE2& StagePattern() {
  // The name must consist of word characters and be followed by "] ", so a tag such as "[a:b] " is
  // not taken for a stage.
  static const RE2 re(R"(^\[(\w+)\] )");
  return re;
}

struct Prefix {
  std::string_view text;
  LineKind kind;
};

// No entry is the beginning of another, so their order doesn't affect the result.
constexpr std::array<Prefix, 7> kPrefixes = {{
    {"ZORVT ", LineTitle},
    {"ZORVF ", LineSaved},
    {"ZORVC ", LineChapters},
    {"ZORVM ", LineTags},
    {"[download] Destination: ", LineDestination},
    {"ERROR: ", LineError},
    {"WARNING: ", LineWarning},
}};

struct Stage {
  std::string_view name;
  std::string_view text;
};

// The names must equal the tag in brackets exactly, including case. Several names share one text
// where the user need not tell the steps apart.
constexpr std::array<Stage, 19> kStages = {{
    {"Merger", "Joining picture and sound"},
    {"FixupM3u8", "Fixing the video's container"},
    {"FixupM4a", "Fixing the sound's container"},
    {"FixupTimestamp", "Fixing the video's timing"},
    {"FixupDuplicateMoov", "Fixing the video's container"},
    {"FixupStretched", "Fixing the video's shape"},
    {"ExtractAudio", "Converting the sound"},
    {"VideoConvertor", "Converting the video"},
    {"VideoRemuxer", "Putting the video in its container"},
    {"EmbedSubtitle", "Adding subtitles"},
    {"FFmpegSubtitlesConvertor", "Converting subtitles"},
    {"SubtitlesConvertor", "Converting subtitles"},
    {"Metadata", "Adding its details"},
    {"EmbedThumbnail", "Adding its cover"},
    {"ThumbnailsConvertor", "Adding its cover"},
    {"ModifyChapters", "Cutting chapters"},
    {"SplitChapters", "Cutting chapters"},
    {"SponsorBlock", "Cutting chapters"},
    {"MoveFiles", "Moving it into place"},
}};

// A decimal number (no hex, no infinities); nullopt-like false when the text is not one.
bool ReadDecimal(std::string_view text, double* out) {
  if (text.empty()) return false;
  double v = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // The whole text must be a number, so "12abc" fails. from_chars also accepts "inf" and "nan",
  // which is why the value must be finite. On failure *out is left alone, and callers rely on the
  // 0 they put there.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Cuts toward zero, keeping the result inside the 64-bit range.
int64_t Truncate(double v) { return base::Saturate<int64_t>(v); }

int ToInt(int64_t v) {
  // Clamped because a plain cast could wrap: with a 32-bit int, 3000000000 becomes 2147483647 and
  // not a negative count.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

namespace detail {

// Fractions are cut off, so "1536.7" gives 1536, and text such as "NA" gives 0.
int64_t number(std::string_view text) {
  double v = 0;
  if (!ReadDecimal(text, &v)) return 0;
  return Truncate(v);
}

int64_t cutSize(std::string_view number, std::string_view unit) {
  double v = 0;
  if (!ReadDecimal(number, &v)) return 0;
  // The 'B' has to go before the 'i', so that "KiB", "KB" and "K" all end as "K" and count as
  // 1024. "512KiB" gives 524288, and a bare "B" or no unit leaves the number as bytes.
  if (unit.ends_with('B')) unit.remove_suffix(1);
  if (unit.ends_with('i')) unit.remove_suffix(1);
  if (unit == "K" || unit == "k") {
    v *= 1024;
  } else if (unit == "M" || unit == "m") {
    v *= 1048576;
  } else if (unit == "G" || unit == "g") {
    v *= 1073741824;
  }
  return Truncate(v);
}

double cutTime(std::string_view sign, std::string_view hours, std::string_view minutes,
               std::string_view seconds) {
  // A time before the start counts as 0. Otherwise "00", "01" and "02.50" give 62.5 seconds, and a
  // part that can't be read adds 0.
  if (sign == "-") return 0;
  double h = 0, m = 0, s = 0;
  ReadDecimal(hours, &h);
  ReadDecimal(minutes, &m);
  ReadDecimal(seconds, &s);
  return h * 3600 + m * 60 + s;
}

}  // namespace detail

namespace {

// The same characters as \s in RE2, so the fields end where \S+ in ProgressPattern would end them.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The eight fields of a "ZORVP " line as ProgressPattern reads them (each a run of non-space,
// one blank between them), without a regular expression: yt-dlp prints one for every update.
bool ProgressFields(std::string_view line, std::string_view (&f)[8]) {
  constexpr std::string_view kMarker = "ZORVP ";
  if (!line.starts_with(kMarker)) return false;
  size_t at = kMarker.size();
  for (int i = 0; i < 8; i++) {
    if (i > 0) {
      // Exactly one blank is stepped over here. With a second blank the next field would be empty,
      // and the check below refuses the line.
      if (at >= line.size() || line[at] != ' ') return false;
      at++;
    }
    size_t start = at;
    while (at < line.size() && !IsSpace(line[at])) at++;
    if (at == start) return false;
    // The fields are views into the line and hold only as long as its text does. Anything after
    // the eighth field is ignored.
    f[i] = line.substr(start, at - start);
  }
  return true;
}

}  // namespace

Line Parse(std::string_view line) {
  Line out;
  // Tried first because progress lines are the most frequent, which spares them the regular
  // expressions below.
  if (std::string_view fast[8]; ProgressFields(line, fast)) {
    out.Kind = LineProgress;
    out.Status = fast[0];
    out.Downloaded = detail::number(fast[1]);
    out.Total = detail::number(fast[2]);
    out.Speed = detail::number(fast[3]);
    out.FormatID = fast[5];
    out.FragmentIndex = ToInt(detail::number(fast[6]));
    out.FragmentCount = ToInt(detail::number(fast[7]));
    return out;
  }
  re2::StringPiece input(line.data(), line.size());
  std::string f[8];
  if (RE2::PartialMatch(input, ProgressPattern(), &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6],
                        &f[7])) {
    out.Kind = LineProgress;
    out.Status = f[0];
    out.Downloaded = detail::number(f[1]);
    out.Total = detail::number(f[2]);
    out.Speed = detail::number(f[3]);
    out.FormatID = f[5];
    out.FragmentIndex = ToInt(detail::number(f[6]));
    out.FragmentCount = ToInt(detail::number(f[7]));
    return out;
  }
  std::string size, unit, sign, hours, minutes, seconds;
  // This comes before the prefixes, so a line holding ffmpeg's size and time counts as cutting
  // whatever it starts with.
  if (RE2::PartialMatch(input, CuttingPattern(), &size, &unit, &sign, &hours, &minutes, &seconds)) {
    out.Kind = LineCutting;
    out.Downloaded = detail::cutSize(size, unit);
    out.Seconds = detail::cutTime(sign, hours, minutes, seconds);
    return out;
  }
  std::string name;
  if (RE2::PartialMatch(input, AlreadyPattern(), &name)) {
    out.Kind = LineAlready;
    out.Text = name;
    return out;
  }
  for (const Prefix& prefix : kPrefixes) {
    if (line.starts_with(prefix.text)) {
      out.Kind = prefix.kind;
      out.Text = detail::TrimSpace(line.substr(prefix.text.size()));
      // Text fields come in yt-dlp's JSON form, so that a line break in them stays escaped and
      // can't start a line of its own.
      if ((out.Kind == LineTitle || out.Kind == LineSaved) && out.Text.starts_with('"')) {
        std::string text;
        // A true result from Unmarshal leaves the text empty, but the line keeps its kind. Decoded
        // text is trimmed again, as blanks inside the quotes survived the first trim.
        out.Text = base::json::Unmarshal(out.Text, &text) ? "" : detail::TrimSpace(text);
      }
      return out;
    }
  }
  out.Text = line;
  return out;
}

std::pair<std::string, bool> SavedPath(const Line& line, std::string_view dir) {
  // The path comes from program output, so it is accepted only from a saved-file line and only
  // when PathBelow places it under dir. The cleaned form is returned after that check.
  if (line.Kind != LineSaved || !base::PathBelow(line.Text, dir)) return {"", false};
  return {base::CleanPath(line.Text), true};
}

bool Chatter(LineKind kind) {
  switch (kind) {
    case LineOther:
    case LineDestination:
    case LineError:
    case LineWarning:
    case LineAlready:
      return true;
    // Progress, cutting, title, saved-file, chapter and tag lines end here, as would a kind added
    // later without a case of its own.
    default:
      return false;
  }
}

std::pair<std::string, bool> StageOf(std::string_view line) {
  std::string name;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), StagePattern(), &name)) {
    return {"", false};
  }
  // "[Merger] ..." gives "Joining picture and sound". A tag outside the table, such as
  // "[download]", gives false just like a line without a tag.
  for (const Stage& stage : kStages) {
    if (stage.name == name) return {std::string(stage.text), true};
  }
  return {"", false};
}

}  // namespace zorv::ytdlp

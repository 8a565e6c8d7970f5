/*
 * Builds the argument lists for yt-dlp runs and reads back the JSON that yt-dlp prints about the
 * tags it wrote. The four list builders start from the shared options in common, add what their
 * kind of run needs and finish with the address or info file, which has to come last because "--"
 * ends the options. The rows of tagsOf tie writing and reading together: labelArgs turns them into
 * metadata rules, tagsTemplate asks for the same names back, and TagsOf looks them up in the
 * answer. Apart from the template text built once, nothing is kept between calls.
 */
#include "ytdlp/args.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/number.hpp"
#include "ytdlp/text.hpp"

namespace zorv::ytdlp {

namespace {

// Spelled in lower case because headerArgs lowers a header's name before it looks here. A Cookie
// header is dropped even when there is no cookie file; cookies reach yt-dlp through "--cookies"
// alone.
const std::vector<std::string_view> kSourceSkip = {"cookie", "range", "host", "accept-encoding"};

// The leading "download:" tells yt-dlp which kind of progress the template is for and is not
// printed. The line itself is ZORVP and eight values parted by single spaces, so their order is
// part of the format; yt-dlp prints NA for a value it doesn't have.
constexpr std::string_view kProgressTemplate =
    "download:ZORVP %(progress.status)s %(progress.downloaded_bytes)s "
    "%(progress.total_bytes)s %(progress.speed)s %(progress.eta)s %(info.format_id)s "
    "%(progress.fragment_index)s %(progress.fragment_count)s";

// The thumbnail becomes a square JPEG cut from its middle and goes into the file.
const std::vector<std::string> kCoverRule = {
    "--embed-thumbnail", "--convert-thumbnails", "jpg", "--postprocessor-args",
    R"(ThumbnailsConvertor+ffmpeg_o:-vf crop='min(iw\,ih)':'min(iw\,ih)')"};

// Applied by yt-dlp in turn to music downloads.
const std::vector<std::string> kMusicRules = {
    // An upload in the category Music without a track name, titled "artist - title".
    "--parse-metadata",
    R"(%(categories.0|)s|%(track|)s|%(title)s:^Music\|\|(?P<meta_artist>.+?) - (?P<meta_title>.+)$)",
    // Bracketed notes such as an official-video remark leave the title.
    "--replace-in-metadata",
    "meta_title",
    R"((?i)\s*[(\[][^()\[\]]*\b(?:official|lyrics?|audio|video|visuali[sz]er|hd|hq|4k)\b[^()\[\]]*[)\]])",
    "",
    // With an album, the album artist is the album artist or else the first artist.
    "--parse-metadata",
    R"(%(album&yes|)s|%(album_artist,artists.0|)s:^yes\|(?P<meta_album_artist>.+)$)",
    // A release year becomes the date.
    "--parse-metadata",
    "%(release_year|)s:(?P<meta_date>.+)",
    // Description, synopsis and genre are cleared...
    "--parse-metadata",
    ":(?P<meta_description>)",
    "--parse-metadata",
    ":(?P<meta_synopsis>)",
    "--parse-metadata",
    ":(?P<meta_genre>)",
    // ...and the genre is the genre or the first genre, unless it is just "Music".
    "--parse-metadata",
    "%(genre,genres.0|)s:^(?!Music$)(?P<meta_genre>.+)$",
};

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::string Decimal(int64_t v) { return std::to_string(v); }

// A number above 0 in decimal, else empty.
std::string Positive(int64_t v) { return v > 0 ? Decimal(v) : ""; }

// The extension stays a yt-dlp field because it is known only once a format is chosen. A title is
// cut to 180 bytes, not characters. For a part the format is added, so that the two halves of a
// pair don't share a name: "50% off" with format "22" gives "50%% off.f22.%(ext)s".
std::string OutputTemplate(const DownloadOptions& options) {
  std::string out = options.Name.empty() ? "%(title).180B" : detail::escape(options.Name);
  if (options.Part) out += ".f" + detail::escape(options.Format);
  return out + ".%(ext)s";
}

// The member `key` of a JSON object, compared exactly (the last of repeated keys wins).
const base::json::Value* Member(const base::json::Value& object, std::string_view key) {
  // The result points into `object`, so it is valid only as long as the parsed document lives;
  // null means that no key matched.
  const base::json::Value* found = nullptr;
  for (const auto& [name, value] : object.members) {
    if (name == key) found = &value;
  }
  return found;
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
bool Atoi(std::string_view text, int64_t* out) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Both checks are needed: "3x" stops early without an error, and a number too large for 64 bits
  // reports one.
  return ec == std::errc() && end == text.data() + text.size();
}

// The whole number before the first "/" ("3/12" is 3); 0 when it is not one.
int64_t NumberBeforeSlash(std::string_view text) {
  int64_t v = 0;
  // Without a slash, find gives npos and substr keeps the whole text. Returning 0 outright also
  // drops the 3 that Atoi has already stored for a text such as "3x".
  if (!Atoi(detail::TrimSpace(text.substr(0, text.find('/'))), &v)) return 0;
  return v;
}

}  // namespace

namespace detail {

std::string escape(std::string_view text) { return ReplaceAll(text, "%", "%%"); }

std::string seconds(double value) { return PlainNumber(value); }

// Numbers of 0 or below turn into empty values, which labelArgs skips or, with Only, clears. The
// date loses its dashes here (2024-05-06 becomes 20240506) and TagsOf puts them back. Description
// and synopsis have no value of their own, so the rows serve only to clear them. A new row with
// read_back set also enters the print template, while TagsOf must copy it into meta::Tags by hand.
std::vector<tag> tagsOf(const meta::Tags& tags) {
  return {
      {"title", tags.Title, "track,title", true},
      {"artist", tags.Artist, "artist,uploader", true},
      {"album", tags.Album, "album", true},
      {"album_artist", tags.AlbumArtist, "album_artist", true},
      {"track", Positive(tags.Track), "track_number", true},
      {"disc", Positive(tags.Disc), "disc_number", true},
      {"date", ReplaceAll(tags.Date, "-", ""), "upload_date", true},
      {"comment", tags.Page, "webpage_url", false},
      {"purl", tags.Page, "webpage_url", false},
      {"description", "", "description", false},
      {"synopsis", "", "description", false},
      {"show", tags.Show, "series", true},
      {"season_number", Positive(tags.Season), "season_number", true},
      {"episode_sort", Positive(tags.Episode), "episode_number", true},
  };
}

// Built on the first call and then shared. The ".{...}" form makes yt-dlp print one JSON object
// with just the named fields, which is what TagsOf and LengthOf parse.
const std::string& tagsTemplate() {
  static const std::string kTemplate = [] {
    std::vector<std::string> names;
    auto add = [&names](std::string name) {
      if (names.empty() || names.back() != name) names.push_back(std::move(name));
    };
    // Empty tags will do here, since only the keys and field names of the rows are used.
    for (const tag& row : tagsOf({})) {
      if (!row.read_back) continue;
      add("meta_" + row.key);
      for (const std::string& field : SplitOn(row.fields, ',')) add(field);
    }
    // Not a tag row: LengthOf reads it from the same line.
    add("duration");
    std::string out = "%(.{";
    for (size_t i = 0; i < names.size(); i++) {
      if (i > 0) out += ',';
      out += names[i];
    }
    return out + "})j";
  }();
  return kTemplate;
}

// The start of each run's list. A tool that was not found gets no option, and a Node path is also
// left out when this yt-dlp doesn't know "--js-runtimes", as an unknown option would end the run
// with a usage error.
std::vector<std::string> common(const Programs& programs) {
  std::vector<std::string> args = {"--ignore-config"};
  if (programs.Knows.Color) {
    Append(args, {"--color", "never"});
  } else {
    args.push_back("--no-colors");
  }
  Append(args, {"--encoding", "utf-8"});
  if (!programs.FFmpeg.empty()) Append(args, {"--ffmpeg-location", programs.FFmpeg});
  if (!programs.Node.empty() && programs.Knows.JSRuntimes) {
    Append(args, {"--js-runtimes", "node:" + programs.Node});
  }
  return args;
}

// Names are compared without regard to case but passed on as they were spelled, in the order of
// the map. The entries of `skip` must be in lower case, or they match nothing.
std::vector<std::string> headerArgs(const std::map<std::string, std::string>& headers,
                                    const std::vector<std::string_view>& skip) {
  std::vector<std::string> args;
  for (const auto& [name, value] : headers) {
    std::string lower = AsciiLower(name);
    if (std::find(skip.begin(), skip.end(), lower) != skip.end()) continue;
    Append(args, {"--add-header", name + ":" + value});
  }
  return args;
}

// Belongs at the end of a list: after "--" yt-dlp takes everything as an address, so an option
// added later would be read as one. With an info file the address isn't passed at all.
std::vector<std::string> source(const DownloadOptions& options) {
  std::vector<std::string> args = headerArgs(options.Headers, kSourceSkip);
  if (!options.CookieFile.empty()) Append(args, {"--cookies", options.CookieFile});
  if (!options.InfoFile.empty()) {
    Append(args, {"--load-info-json", options.InfoFile});
  } else {
    Append(args, {"--", options.URL});
  }
  return args;
}

// The star marks a time range; without it yt-dlp would take the text as a pattern for chapter
// titles. A clip from 12 to 90.5 gives "*12-90.5". The chapters are printed before the download
// instead of being embedded.
std::vector<std::string> clipArgs(const DownloadOptions& options) {
  if (!options.Clip.IsSet()) return {};
  std::vector<std::string> args = {
      "--download-sections",
      "*" + seconds(options.Clip.From) + "-" + seconds(options.Clip.To),
      "--force-keyframes-at-cuts",
      "--no-embed-chapters",
      "--print",
      "before_dl:ZORVC %(chapters)j"};
  // A video clip is encoded again at the cuts.
  if (options.ExtractAudio.empty()) {
    Append(args, {"--downloader-args", "ffmpeg_o:-preset veryfast -crf 20"});
  }
  return args;
}

// Yields one "FROM:TO" rule for "--parse-metadata". yt-dlp splits it at the first colon without a
// backslash, hence the escaped colons in the value, and "%" is doubled because FROM is a template.
// The title "a:b%" becomes "%(zorv|)sa\:b%%:%(meta_title)s".
std::string setTag(std::string_view key, std::string_view value) {
  // An empty source matched by an empty group sets the field to the empty string, which clears it.
  if (value.empty()) return ":(?P<meta_" + std::string(key) + ">)";
  // The description has no field "zorv", so the source text is the value itself.
  return "%(zorv|)s" + ReplaceAll(escape(value), ":", "\\:") + ":%(meta_" + std::string(key) + ")s";
}

// yt-dlp applies the rules in list order and a later one overwrites an earlier one, so the order
// here is the priority: defaults, then yt-dlp's own fields, then the music rules, then the
// caller's tags.
std::vector<std::string> labelArgs(bool sound, const meta::Label& label) {
  std::vector<std::string> args;
  auto rule = [&args](std::string text) { Append(args, {"--parse-metadata", std::move(text)}); };
  if (label.Only) {
    // With Only each row gets a rule, so a tag the caller left empty is cleared. Defaults, cover
    // and music rules play no part.
    for (const tag& row : tagsOf(label.Tags)) rule(setTag(row.key, row.value));
    return args;
  }
  for (const tag& row : tagsOf(label.Defaults)) {
    if (row.value.empty()) continue;
    // The default first; yt-dlp's own field replaces it when one of the fields has a value.
    rule(setTag(row.key, row.value));
    // The ".+" needs at least one character. When the fields are empty the rule doesn't match, and
    // the default set just before stays.
    rule("%(" + row.fields + "|)s:(?P<meta_" + row.key + ">.+)");
  }
  if (sound) {
    // A cover given by the caller takes the place of the site's thumbnail, so none is embedded.
    if (label.Tags.Cover.empty()) Append(args, kCoverRule);
    Append(args, kMusicRules);
  }
  // Last, so that the caller's tags win.
  for (const tag& row : tagsOf(label.Tags)) {
    if (!row.value.empty()) rule(setTag(row.key, row.value));
  }
  return args;
}

// Looks for the option as a whole word, so that "--color" isn't found in "--colors", where an "s"
// follows. After a partial hit the search goes on behind it, since the full name may still come
// later in the help.
bool listsOption(std::string_view help, std::string_view option) {
  size_t pos = 0;
  while ((pos = help.find(option, pos)) != std::string_view::npos) {
    size_t end = pos + option.size();
    bool starts = pos == 0 || help[pos - 1] == ' ' || help[pos - 1] == ',' || help[pos - 1] == '\n';
    bool ends = end == help.size() || help[end] == ' ' || help[end] == '=' || help[end] == '\n' ||
                help[end] == ',';
    if (starts && ends) return true;
    pos = end;
  }
  return false;
}

}  // namespace detail

bool Joined(std::string_view format) {
  return format.empty() || format.find('+') != std::string_view::npos;
}

std::vector<std::string> DownloadArgs(const DownloadOptions& options) {
  std::vector<std::string> args = detail::common(options.Programs);
  // Fewer than two connections become "1", so the default of 0 is never passed on. The wait
  // between fragment retries doubles from 1 up to 20 seconds. A fragment that can't be fetched
  // ends the download instead of leaving a gap.
  Append(args, {"--newline", "--no-playlist", "--no-mtime", "--concurrent-fragments",
                Decimal(options.Connections < 2 ? 1 : options.Connections),
                "--abort-on-unavailable-fragments", "--retry-sleep", "fragment:exp=1:20",
                "--progress", "--progress-template", std::string(kProgressTemplate), "--print",
                "before_dl:ZORVT %(title)j", "--print", "after_move:ZORVF %(filepath)j"});
  // A yt-dlp without "--no-quiet" stays quiet while it prints, and so never names the file it
  // writes: it is told to print that line itself.
  if (!options.Programs.Knows.NoQuiet) {
    Append(args, {"--print", "before_dl:[download] Destination: %(_filename)s"});
  }
  // "--print" can turn a run into a simulation and makes it quiet. This option keeps the download
  // real, and "--no-quiet" brings the ordinary output back where it is known.
  args.push_back("--no-simulate");
  if (options.Programs.Knows.NoQuiet) args.push_back("--no-quiet");
  Append(args, {"-P", options.Dir, "-o", OutputTemplate(options)});
  if (options.LimitRate > 0) Append(args, {"--limit-rate", Decimal(options.LimitRate)});
  bool sound = !options.ExtractAudio.empty();
  // A part gets neither tags nor the ZORVM line, whatever Meta and FixInTags say.
  if (options.Part) {
    Append(args, {"--fixup", "never"});
  } else {
    if (options.FixInTags) Append(args, {"--fixup", "never"});
    Append(args, {"--embed-metadata", "--print", "after_move:ZORVM " + detail::tagsTemplate()});
    Append(args, detail::labelArgs(sound, options.Meta));
  }
  // Without a selector a video takes the best picture with the best sound, or else the best single
  // file. For sound no "-f" is passed, which leaves the choice to yt-dlp's own default for "-x".
  if (!options.Format.empty()) {
    Append(args, {"-f", options.Format});
  } else if (!sound) {
    Append(args, {"-f", "bv*+ba/b"});
  }
  if (!options.Sort.empty()) Append(args, {"-S", options.Sort});
  // The order of the cases matters: sound is converted and needs no container for merging, and a
  // clip is held to mp4. Other joined formats go into mp4 when they fit and into mkv otherwise.
  if (sound) {
    Append(args, {"-x", "--audio-format", options.ExtractAudio});
  } else if (options.Clip.IsSet()) {
    Append(args, {"--merge-output-format", "mp4"});
  } else if (!options.Part && Joined(options.Format)) {
    Append(args, {"--merge-output-format", "mp4/mkv"});
  }
  Append(args, detail::clipArgs(options));
  Append(args, detail::source(options));
  return args;
}

// "--print" alone would only simulate, and then no info file would be written; "--no-simulate"
// prevents that while "--skip-download" still keeps the media from being fetched. The "infojson:"
// prefix limits the name to the info file, to which yt-dlp adds ".info.json".
std::vector<std::string> ChooseArgs(const DownloadOptions& options) {
  std::vector<std::string> args = detail::common(options.Programs);
  Append(args,
         {"--newline", "--no-playlist", "--skip-download", "--write-info-json",
          "--no-write-playlist-metafiles", "--print", "video:ZORVT %(title)j", "--no-simulate"});
  if (options.Programs.Knows.NoQuiet) args.push_back("--no-quiet");
  Append(args, {"-P", options.Dir, "-o", "infojson:zorv-choice", "-f",
                options.Format.empty() ? "bv*+ba/b" : options.Format});
  if (!options.Sort.empty()) Append(args, {"-S", options.Sort});
  Append(args, detail::source(options));
  return args;
}

// Nothing is printed through "--print" here, so the run needs no "--no-simulate". The language
// list stays one argument, commas and patterns included.
std::vector<std::string> CaptionArgs(const std::string& languages, bool automatic,
                                     const DownloadOptions& options) {
  std::vector<std::string> args = detail::common(options.Programs);
  Append(args, {"--no-playlist", "--skip-download", "--write-subs", "--convert-subs", "srt",
                "--sub-langs", languages, "--sub-format", "srt/vtt/best", "-P", options.Dir, "-o",
                "zorv-captions"});
  if (automatic) args.push_back("--write-auto-subs");
  Append(args, detail::source(options));
  return args;
}

std::vector<std::string> InfoArgs(const std::string& address, bool generic, bool playlist, int most,
                                  const std::map<std::string, std::string>& headers,
                                  const std::string& cookie_file, const Programs& programs) {
  std::vector<std::string> args = detail::common(programs);
  Append(args, {"-J", "--socket-timeout", "15", "--use-extractors",
                generic ? "generic" : "default,-generic"});
  if (playlist) {
    // A count outside 1 to 1000 becomes 1000, also when it is too small: 25 stays 25, but 0 and -3
    // ask for 1000 entries.
    Append(args, {"--yes-playlist", "--flat-playlist", "--playlist-end",
                  Decimal(most >= 1 && most <= 1000 ? most : 1000)});
  } else {
    args.push_back("--no-playlist");
  }
  // The generic extractor fetches the page itself and gets the page's headers apart from the
  // skipped ones. A site's own extractor builds its requests itself and gets only the referer and
  // the user agent.
  if (generic) {
    Append(args, detail::headerArgs(headers, kSourceSkip));
  } else {
    for (const auto& [name, value] : headers) {
      std::string lower = detail::AsciiLower(name);
      if (lower == "referer" || lower == "user-agent") {
        Append(args, {"--add-header", name + ":" + value});
      }
    }
  }
  if (!cookie_file.empty()) Append(args, {"--cookies", cookie_file});
  Append(args, {"--", address});
  return args;
}

// Fails only when the text isn't JSON or isn't an object. A missing tag or one of an unexpected
// type just leaves its field empty or 0.
base::Result<meta::Tags> TagsOf(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(base::Errorf("reading the file's tags: %w", parsed.error()));
  if (parsed->type != base::json::Value::Type::kObject) {
    return base::Fail(
        base::Errorf("reading the file's tags: %w",
                     base::Errorf("json: cannot unmarshal %s into an object", parsed->TypeName())));
  }
  const base::json::Value& object = *parsed;
  std::map<std::string, std::string> found;
  for (const detail::tag& row : detail::tagsOf({})) {
    if (!row.read_back) continue;
    std::string value;
    const base::json::Value* own = Member(object, "meta_" + row.key);
    // A string under the "meta_" name settles the row even when it is empty, because an empty one
    // means that the tag was cleared. With any other type, or no such member, the description
    // fields are tried.
    if (own && own->type == base::json::Value::Type::kString) {
      value = detail::TrimSpace(own->text);
    } else {
      for (const std::string& field : detail::SplitOn(row.fields, ',')) {
        const base::json::Value* v = Member(object, field);
        if (!v) continue;
        if (v->type == base::json::Value::Type::kNumber) {
          // Numbers go through a double and back to plain text, so a season of 1.0 reads "1" and
          // can still be parsed as a whole number below.
          value = detail::PlainNumber(std::strtod(v->text.c_str(), nullptr));
          break;
        }
        if (v->type == base::json::Value::Type::kString && !detail::TrimSpace(v->text).empty()) {
          value = detail::TrimSpace(v->text);
          break;
        }
      }
    }
    found[row.key] = value;
  }

  meta::Tags tags;
  tags.Title = found["title"];
  tags.Artist = found["artist"];
  tags.Album = found["album"];
  tags.AlbumArtist = found["album_artist"];
  tags.Show = found["show"];
  tags.Track = NumberBeforeSlash(found["track"]);
  tags.Disc = NumberBeforeSlash(found["disc"]);
  tags.Season = NumberBeforeSlash(found["season_number"]);
  tags.Episode = NumberBeforeSlash(found["episode_sort"]);
  tags.Date = found["date"];
  // Only eight digits are split into year, month and day: 20240506 becomes 2024-05-06. Anything
  // else, such as a bare year or eight zeros, stays as it was read.
  bool eight_digits = tags.Date.size() == 8 &&
                      tags.Date.find_first_not_of("0123456789") == std::string::npos &&
                      tags.Date != "00000000";
  if (eight_digits) {
    tags.Date = tags.Date.substr(0, 4) + "-" + tags.Date.substr(4, 2) + "-" + tags.Date.substr(6);
  }
  return tags;
}

base::Duration LengthOf(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed || parsed->type != base::json::Value::Type::kObject) return base::Duration(0);
  const base::json::Value* duration = Member(*parsed, "duration");
  if (!duration || duration->type != base::json::Value::Type::kNumber) return base::Duration(0);
  double secs = std::strtod(duration->text.c_str(), nullptr);
  // Written as a negated comparison so that a value that isn't a number also ends up as 0, like
  // zero and negative lengths.
  if (!(secs > 0)) return base::Duration(0);
  return base::SecondsDuration(secs);
}

}  // namespace zorv::ytdlp

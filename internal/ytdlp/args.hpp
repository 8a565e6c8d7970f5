// yt-dlp's command lines. Every yt-dlp run of the program gets its arguments here: a download
// (whole, or the picture or the sound of a pair fetched apart), a run that only lets yt-dlp
// choose formats, a run that fetches captions, and a description ("-J"). A list holds one
// argument per entry; no shell comes between. All lists ignore yt-dlp's configuration files and
// ask for plain UTF-8 output; the lines to read back are printed behind the markers that
// lines.hpp reads.
//
// The tags of a download (meta::Label) become yt-dlp metadata rules, and the tags yt-dlp wrote are
// read back from the "ZORVM " line (TagsOf, LengthOf). The music rules and the metadata patterns
// are Python regular expressions that yt-dlp evaluates; they are only passed on as text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "clip/clip.hpp"
#include "meta/meta.hpp"

namespace zorv::ytdlp {

// Which of the newer options the yt-dlp being run understands. Older yt-dlp builds (such as the
// one Debian 12 ships) have neither "--color", "--no-quiet" nor "--js-runtimes"; their lines use
// "--no-colors" instead of "--color never" and leave the other two out. The defaults are those of
// a current yt-dlp, whose lines are the full ones.
struct Knows {
  bool Color = true;
  bool NoQuiet = true;
  bool JSRuntimes = true;

  friend bool operator==(const Knows&, const Knows&) = default;
};

// The options every yt-dlp understands: the lines for a yt-dlp whose help couldn't be read.
inline constexpr Knows kKnowsLeast{.Color = false, .NoQuiet = false, .JSRuntimes = false};

// What the yt-dlp file at `ytdlp` understands, found by reading its help once per file (a file
// that changes is read again). When the help can't be read the answer is empty and nothing is
// kept: the next call asks again. Runs then use kKnowsLeast.
std::optional<Knows> KnowsOf(const std::string& ytdlp);

// The tool paths handed to every yt-dlp run; each empty when the tool was not found.
struct Programs {
  std::string FFmpeg;
  std::string Node;
  ytdlp::Knows Knows;  // of the yt-dlp that runs (KnowsOf)
};

// What a download, choose or caption run needs.
struct DownloadOptions {
  std::string URL;           // handed to yt-dlp when no info file is given
  std::string Dir;           // the work folder, yt-dlp's home path
  std::string Name;          // file name stem without extension; empty: the title
  std::string Format;        // format selector; empty: see DownloadArgs
  std::string Sort;          // format sort order; empty: none
  std::string ExtractAudio;  // sound format to convert to ("mp3"); empty: stays a video
  bool FixInTags = false;    // yt-dlp's container fix-ups off (the caller repairs the file)
  clip::Range Clip;          // the section to keep; unset: everything
  meta::Label Meta;          // the tags to write
  std::string InfoFile;      // a yt-dlp info JSON to work from instead of the address
  bool Part = false;         // one format of a pair fetched apart: no tags, merge or fix-ups
  int Connections = 0;       // fragments fetched at once; below 2 counts as 1
  int64_t LimitRate = 0;     // bytes per second; 0 or below: none
  std::map<std::string, std::string> Headers;  // the page's request headers
  std::string CookieFile;                      // a Netscape cookie file; empty: none
  ytdlp::Programs Programs;
};

std::vector<std::string> DownloadArgs(const DownloadOptions& options);

// A run that only chooses formats and writes their description to "zorv-choice.info.json" in Dir.
std::vector<std::string> ChooseArgs(const DownloadOptions& options);

// A run that only fetches captions in `languages` (yt-dlp's subtitle-language list), as SRT files
// named "zorv-captions.<language>.srt" in Dir; `automatic` adds automatic captions.
std::vector<std::string> CaptionArgs(const std::string& languages, bool automatic,
                                     const DownloadOptions& options);

// A description run ("-J") of an address, or of a flat playlist of at most `most` entries.
std::vector<std::string> InfoArgs(const std::string& address, bool generic, bool playlist, int most,
                                  const std::map<std::string, std::string>& headers,
                                  const std::string& cookie_file, const Programs& programs);

// The selector is empty or joins formats with "+", so yt-dlp will merge a picture and a sound.
bool Joined(std::string_view format);

// The tags yt-dlp wrote, from the JSON after a "ZORVM " marker.
base::Result<meta::Tags> TagsOf(std::string_view text);

// The duration in the same JSON; 0 when it is missing or unreadable.
base::Duration LengthOf(std::string_view text);

namespace detail {

// One metadata row: yt-dlp's name (written "meta_" and key), the value to write and the
// description fields it is read from (comma-separated, the first present wins).
struct tag {
  std::string key;
  std::string value;
  std::string fields;
  bool read_back = false;  // the row is read back from the "ZORVM " line
};

// The 14 rows for these tags, in their fixed order.
std::vector<tag> tagsOf(const meta::Tags& tags);

// The "ZORVM " print template: "%(.{meta_title,track,title,...,duration})j".
const std::string& tagsTemplate();

std::vector<std::string> common(const Programs& programs);
std::vector<std::string> source(const DownloadOptions& options);
std::vector<std::string> headerArgs(const std::map<std::string, std::string>& headers,
                                    const std::vector<std::string_view>& skip);
std::vector<std::string> clipArgs(const DownloadOptions& options);
std::vector<std::string> labelArgs(bool sound, const meta::Label& label);
std::string setTag(std::string_view key, std::string_view value);
// Every "%" doubled, so yt-dlp's templates take the text as it is.
std::string escape(std::string_view text);
// Seconds in plain decimal notation with the fewest digits (12, 90.5).
std::string seconds(double value);
// Whether yt-dlp's help lists the option (such as "--color").
bool listsOption(std::string_view help, std::string_view option);

}  // namespace detail

}  // namespace zorv::ytdlp

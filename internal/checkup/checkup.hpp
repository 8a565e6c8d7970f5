// What is wrong with downloaded files: Check turns the facts that the check job gathered (probe
// answers, where files stop early, wrapped songs, what the download list knows) into a list of
// issues in a fixed order, and BetterOf says when a file's page offers a clearly higher picture.
// Check reads nothing from the disk. WrappedSong and Unwrap find and repair songs saved as an M4A
// behind an ID3 tag under an ".mp3" name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "id3/id3.hpp"
#include "library/library.hpp"
#include "look/look.hpp"
#include "media/media.hpp"
#include "meta/meta.hpp"

namespace zorv::checkup {

// One kind of problem, by name. The issue list is ordered as these are listed.
using Problem = std::string;
inline constexpr std::string_view kUnreadable = "unreadable";  // the file can't be probed
inline constexpr std::string_view kWrapped = "wrapped";        // an .mp3 holding an M4A song
inline constexpr std::string_view kShort = "short";            // stops early or clearly too short
inline constexpr std::string_view kSmaller = "smaller";    // clearly fewer bytes than downloaded
inline constexpr std::string_view kMismatch = "mismatch";  // its download's checksum failed
inline constexpr std::string_view kUnfinished = "unfinished";  // a partial file of some program
inline constexpr std::string_view kBetter = "better";          // its page offers a higher picture

// Whether a file with this problem is damaged (and so can be repaired or got again): true for
// unreadable, wrapped, short, smaller and mismatch; false for anything else.
bool Broken(std::string_view problem);

// What the download list knows of the finished download that a file came from.
struct Known {
  std::string ID;
  base::Duration Length{};  // 0 when the record gives none
  int64_t Size = 0;         // 0 or less when the record gives none
  bool Estimated = false;   // Size was only an estimate
  bool Mismatch = false;    // the download's checksum check came out "mismatch"
};

// One file to judge: the folder scan's record with what the check job learned of it.
struct File : library::File {
  media::Info Info;                     // empty when the probe failed
  base::Error Err;                      // the probe's failure
  base::Duration Stops{};               // where playable data ends when it ends early; else 0
  std::optional<checkup::Known> Known;  // none when no finished download has this path
  bool Wrapped = false;                 // an M4A song under an .mp3 name
};

// One problem of one file, as the page receives it.
struct Issue {
  std::string Path;
  std::string Name;  // as scanned (relative to the folder); the base name for "better"
  std::string Kind;  // "video" or "song"; empty for "unfinished" and "better"
  checkup::Problem Problem;
  std::string Detail;    // one line for the user
  std::string Download;  // id of the finished download the file came from
  int64_t Size = 0;
  int64_t Height = 0;  // picture height of the file
  int64_t Better = 0;  // for "better": the highest picture height the page offers
  std::string Show;    // episode files: the show, season and episode
  int Season = 0;
  int Episode = 0;

  bool operator==(const Issue&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(
        json::F("path", &Issue::Path), json::F("name", &Issue::Name),
        json::F("kind", &Issue::Kind, json::kOmitEmpty), json::F("problem", &Issue::Problem),
        json::F("detail", &Issue::Detail), json::F("download", &Issue::Download, json::kOmitEmpty),
        json::F("size", &Issue::Size), json::F("height", &Issue::Height, json::kOmitEmpty),
        json::F("better", &Issue::Better, json::kOmitEmpty),
        json::F("show", &Issue::Show, json::kOmitEmpty),
        json::F("season", &Issue::Season, json::kOmitEmpty),
        json::F("episode", &Issue::Episode, json::kOmitEmpty));
  }
};

// The show an episode file belongs to, from its path, its folder and its probed tags (the
// library tools' shared rule; the check job passes it in).
using ShowRule =
    std::function<std::string(std::string_view path, std::string_view folder, const meta::Tags&)>;

struct Checked {
  std::vector<Issue> issues;  // grouped by problem in listing order; scan order within a group
  int64_t fine = 0;           // files (not leftovers) without an issue
};

// Judges each file by the first rule that fits (wrapped, unreadable, stops early, shorter or
// smaller than its download, checksum mismatch), adds every leftover as "unfinished", and sorts
// the issues stably by problem. show names the show of episode videos.
Checked Check(const std::vector<File>& files, const std::vector<library::Leftover>& leftovers,
              const ShowRule& show);

// The picture height on a file's page that is clearly better than the file's height (at least
// half as high again), or 0 when none is.
int64_t BetterOf(int64_t height, const std::vector<int64_t>& offered);

// The result of a repair, as the page receives it.
struct Unwrapped {
  std::string Path;     // where the repaired song now is
  bool Binned = false;  // the old file went to the bin; false: it is still beside the new one

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("path", &Unwrapped::Path),
                           json::F("binned", &Unwrapped::Binned));
  }
};

// What the recycle bin does with a file: moves it there, or says why not.
using BinFunc = std::function<base::Error(const std::string& path)>;

// A song found inside a wrapped file: its facts, and where its M4A part starts.
struct Wrapped {
  media::Info Info;
  int64_t Offset = 0;
  bool Found = false;
};

// Whether path is an ".mp3" (any case) holding an ID3 tag followed by an M4A that ffprobe reads
// as sound without video (a cover picture is allowed). Not found: an empty Info and offset 0.
Wrapped WrappedSong(const base::Context& ctx, const std::string& ffprobe, const std::string& path);

// Removes what repairs killed midway (a crash, a kill) left in the system's temporary folder: the
// copies of M4A parts and covers that no running repair holds, in this program or another. The
// paths removed. The program calls it at start; Unwrap calls it too.
std::vector<std::string> SweepTemporary();

// Repairs a wrapped song: the M4A part copied out, made by ffmpeg into a proper ".m4a" (form
// "m4a", sound copied) or a real MP3 (any other form, sound encoded again) with the ID3 tags and
// cover carried over, checked by a probe, and the old file handed to bin. "m4a" puts the song
// beside the old one under the first free ".m4a" name; "mp3" puts it under the old file's name.
// The output is written beside the old file as "<stem>.repairing.<random>.<form>", made afresh
// (never a file of the user's); what killed repairs of the song left there is removed first.
// ctx bounds the whole repair. Temporary files never outlive the call.
base::Result<Unwrapped> Unwrap(const base::Context& ctx, const std::string& ffmpeg,
                               const std::string& ffprobe, const std::string& path,
                               const BinFunc& bin, std::string_view form);

namespace detail {

// The ffmpeg metadata pairs ("key=value") for the repaired song: title, artist, album,
// album_artist, genre, date, track and disc, each from the ID3 tag, else from the probed song,
// else left out.
std::vector<std::string> tagged(const id3::Tag& tag, const media::Info& song);

// Whether a repaired song of length got plays as long as the song of length want: within the
// larger of 1 % and a second.
bool lengthFits(base::Duration got, base::Duration want);

// Moves output to the first free name for name in folder (name, then "name (1)" …) without ever
// replacing a file: a name taken between finding it and the move is passed over for the next.
// found sees each name before the move to it. The name the file took.
base::Result<std::string> moveToFreeName(
    const std::string& output, const std::string& folder, const std::string& name,
    const std::function<void(const std::string& target)>& found = nullptr);

// The whole number before the first "/" ("03/12" gives "3"); empty for none or 0 or less.
std::string leadingNumber(std::string_view text);

// The genre without a leading "(17)" number, trimmed.
std::string genre(std::string_view text);

// Whose partial file this is, by its extension: "a Chromium browser's" for ".crdownload".
std::string leftBy(std::string_view path);

// A play time to the nearest second: "4:07", "1:02:03"; the library tools' one rule.
using look::clock;

// A byte count for people: "1023 B", "1 KB", "4.5 MB", "37 MB"; the library tools' one rule.
inline std::string sizeText(int64_t n) { return look::Size(n); }

}  // namespace detail
}  // namespace zorv::checkup

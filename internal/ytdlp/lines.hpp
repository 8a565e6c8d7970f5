// What each line of a yt-dlp download run's output is. The run prints its progress, title, final
// path, chapters and tags behind the markers "ZORVP ", "ZORVT ", "ZORVF ", "ZORVC " and "ZORVM "
// (see args.hpp); Parse classifies a line and pulls its values out, Chatter tells which kinds are
// yt-dlp's own words for the user, and StageOf names the after-download step a line starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::ytdlp {

enum LineKind : int {
  LineOther = 0,        // anything else
  LineProgress = 1,     // a "ZORVP " progress step
  LineTitle = 2,        // "ZORVT " and the title
  LineDestination = 3,  // "[download] Destination: " and a file name
  LineSaved = 4,        // "ZORVF " and the final path, after yt-dlp moved the file into place
  LineError = 5,        // "ERROR: " and a message
  LineWarning = 6,      // "WARNING: " and a message
  LineAlready = 7,      // "[download] <name> has already been downloaded"
  LineCutting = 8,      // ffmpeg's progress while it cuts a clip
  LineChapters = 9,     // "ZORVC " and the chapters as JSON
  LineTags = 10,        // "ZORVM " and the tags as JSON (TagsOf, LengthOf)
};

// One classified line; fields a kind does not fill stay empty or 0.
struct Line {
  LineKind Kind = LineOther;
  // The rest after the marker, trimmed; the name for LineAlready; the whole line for LineOther.
  std::string Text;
  std::string Status;      // LineProgress: "downloading", "finished", ...
  int64_t Downloaded = 0;  // LineProgress: bytes so far; LineCutting: bytes written
  int64_t Total = 0;       // LineProgress: 0 when unknown
  int64_t Speed = 0;       // LineProgress: bytes per second
  std::string FormatID;    // LineProgress
  int FragmentIndex = 0;   // LineProgress
  int FragmentCount = 0;   // LineProgress
  double Seconds = 0;      // LineCutting: position reached in the clip

  friend bool operator==(const Line&, const Line&) = default;
};

Line Parse(std::string_view line);

// The final path of a LineSaved line, when it lies inside the download's work folder `dir`.
// yt-dlp prints the title unchanged, so a title with a line break in it could print a marker line
// of its own; a path outside the work folder is never the download's file.
std::pair<std::string, bool> SavedPath(const Line& line, std::string_view dir);

// Whether lines of this kind are passed on to the user as yt-dlp's own words.
bool Chatter(LineKind kind);

// The stage text for a line that starts one of yt-dlp's after-download steps ("[Merger] ...").
std::pair<std::string, bool> StageOf(std::string_view line);

namespace detail {
int64_t number(std::string_view text);
int64_t cutSize(std::string_view number, std::string_view unit);
double cutTime(std::string_view sign, std::string_view hours, std::string_view minutes,
               std::string_view seconds);
}  // namespace detail

}  // namespace zorv::ytdlp

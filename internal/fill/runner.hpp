// The fill-in run: lyrics for songs and subtitles for videos already on disk, one file after
// another, each reported when it starts and when it is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "fill/finder.hpp"
#include "lyrics/lyrics.hpp"

namespace zorv::fill {

// One picked file.
struct File {
  std::string Path;  // absolute
  std::string Kind;  // the media kind: "song" for sound files, "video" for videos
};

// What a run is to do.
struct Job {
  std::vector<File> Files;
  // How lyrics are stored: empty puts them in the file (the timed ones when there are any); "lrc"
  // puts the plain ones in and the timed ones in a ".lrc" beside; "off" asks for none.
  std::string Lyrics;
  bool Sidecar = false;                // subtitles go into a ".srt" beside the video
  std::vector<std::string> Languages;  // subtitle languages, most wanted first
};

// How one file fares.
using Status = std::string;
inline constexpr std::string_view kWorking = "working";
inline constexpr std::string_view kDone = "done";      // lyrics or subtitles written
inline constexpr std::string_view kFailed = "failed";  // the detail is the error's text
inline constexpr std::string_view kNone = "none";      // nothing to do or nothing found

// One report of one file.
struct Result {
  std::string Path;
  fill::Status Status;
  std::string Detail;  // one sentence for the user; empty while working
  std::string Lang;    // the subtitle language put in or beside the file
  std::optional<int64_t> Remaining;

  friend bool operator==(const Result&, const Result&) = default;

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("path", &Result::Path), F("status", &Result::Status),
                           F("detail", &Result::Detail), F("lang", &Result::Lang, kOmitEmpty),
                           F("remaining", &Result::Remaining, kOmitEmpty));
  }
};

// One fill run's tools. Run it once.
struct Runner {
  std::string FFmpeg;                      // empty: "ffmpeg" on the search path
  std::shared_ptr<lyrics::Finder> Lyrics;  // none: songs are left alone
  std::shared_ptr<Finder> Subtitles;       // none: videos are left alone
  std::string Work;  // a folder of the run's own, removed when it ends; empty: a temporary one
  // Called on the running task with the file's index in the job, when the file is started
  // ("working") and when it is finished.
  std::function<void(size_t index, const Result& result)> Report;

  // Handles the job's files in order. No error when every file was handled, whatever each
  // file's outcome; the context's error when it ended (the file being worked on then gets no
  // final report). The work folder is removed on every way out.
  base::Error Run(const base::Context& ctx, const Job& job);
};

namespace detail {

// The English name of a language tag ("de": "German", "pt-BR": "Brazilian Portuguese"); empty
// for a tag that doesn't read or names no language.
std::string languageName(std::string_view code);

// The song a file is, for a lyrics look-up: its title and artist tags when it has both, else
// what is missing taken from its name; its album tag and length.
lyrics::Song songOf(const base::Context& ctx, const std::string& ffmpeg, const std::string& path);

// The detail when no language found any: "No English or French subtitles found", followed by
// "; " and the rest of the last error's text after its first "; " when it has one.
std::string noneFound(const std::vector<std::string>& languages, const base::Error& last);

}  // namespace detail
}  // namespace zorv::fill

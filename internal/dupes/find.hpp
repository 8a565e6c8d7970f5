// The duplicate finder: groups the copies of one video or song among a set of files, by the very
// same bytes ("file"), by name ("name") or by sound (any other mode), and ranks each group's
// copies best first. It reads no folders and probes nothing: the caller hands over probed files
// and, for the sound mode, a source of prints. Nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "dupes/print.hpp"
#include "media/media.hpp"

namespace zorv::dupes {

inline constexpr std::string_view kModeFile = "file";
inline constexpr std::string_view kModeName = "name";
inline constexpr std::string_view kModeSound = "sound";

// One file to compare.
struct File {
  std::string Path;
  int64_t Size = 0;  // bytes on disk
  base::Time Modified;
  media::Info Info;
  int64_t Beside = 0;  // subtitle files that belong to it, plus one for a lyrics file
};

// One copy in a group.
struct Copy {
  std::string Path;
  int64_t Size = 0;
  std::string Quality;  // "1080p", "FLAC", "320 kb/s" or empty
  bool Best = false;    // the group's first copy only

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("path", &Copy::Path), json::F("size", &Copy::Size),
                           json::F("quality", &Copy::Quality), json::F("best", &Copy::Best));
  }
  bool operator==(const Copy&) const = default;
};

// The copies of one video or song, best first.
struct Group {
  std::string Title;
  std::string Kind;         // "video", "song" or empty, by the best copy's extension
  base::Duration Length{};  // the best copy's
  std::vector<Copy> Copies;
  bool Sure = true;  // false when the copies may be different things
  std::string Why;   // why the group is not sure

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("title", &Group::Title), json::F("kind", &Group::Kind),
                           json::F("length", &Group::Length), json::F("copies", &Group::Copies),
                           json::F("sure", &Group::Sure),
                           json::F("why", &Group::Why, json::kOmitEmpty));
  }
  bool operator==(const Group&) const = default;
};

// The print of one file, as Fingerprint gives it (the Tools page passes a cached one).
using PrintFunc =
    std::function<base::Result<Print>(const base::Context& ctx, const std::string& path)>;
// Files hashed or printed so far (in the "name" mode: pairs of copies told apart), of how many.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// The probe facts of the files at paths, each handed to the callback with its position (or the
// error that kept it from being read); answers ctx's error when ctx ended. Prober::All is one.
using FactsFunc =
    std::function<base::Error(const base::Context& ctx, const std::vector<std::string>& paths,
                              const media::Prober::Callback&)>;

// How long one print of a short file may take; a print of two minutes of sound or more may take
// twice as long.
inline constexpr base::Duration kPrintTime = std::chrono::seconds(60);

// Whether an audio codec keeps every sample: "flac", "alac", "wavpack", "ape" and every "pcm_".
bool IsLossless(std::string_view codec);

// The groups of two or more copies among files, sure groups first, then by lower-cased title. An
// empty print function means Fingerprint with "ffmpeg" from the search path. The only error is
// ctx's, when it ends while files are hashed or printed; a file that can't be read or printed just
// takes no part. A file reached again under another path (same device and inode) counts once.
// In the "name" mode a group is sure only when its copies also agree by their bytes or their
// sound (the sound mode's likeness); else it is offered as likely, with why. Each print is given
// printLimit of its file's length; one that takes longer fails that file alone.
// With facts, the files' Info is not given but asked of facts, and only for the files that need
// it: in the "file" mode the copies found, in the "name" mode the files whose names are shared,
// in the sound mode every file. A file whose facts can't be read takes no part.
base::Result<std::vector<Group>> Find(const base::Context& ctx, const std::vector<File>& files,
                                      std::string_view mode, const PrintFunc& print,
                                      const ProgressFunc& progress,
                                      base::Duration print_time = kPrintTime,
                                      const FactsFunc& facts = nullptr);

namespace detail {

// Whether copy a ranks before copy b.
bool better(const File& a, const File& b);
// Bit rates and picture height in one number: the higher, the better the copy.
int64_t score(const File& f);
// "1080p", "FLAC", "S16LE", "320 kb/s" or "".
std::string quality(const media::Info& info);
// "Title · Artist" for a song tagged with both, else the title tag, else the file name without
// its last extension.
std::string titleOf(const File& f);
// Whether two files hold the same bytes, read side by side 1 MiB at a time up to their first
// difference, with ctx checked before each read.
base::Result<bool> sameBytes(const base::Context& ctx, const std::string& a, const std::string& b);
// The raw SHA-256 of the whole file, read 1 MiB at a time with ctx checked before each read.
base::Result<std::string> hash(const base::Context& ctx, const std::string& path);
// "Their lengths differ by %s" for two lengths, or "" when they are within 3 seconds.
std::string lengthNote(base::Duration a, base::Duration b);
// How long the print of a file of length may take: print_time, and as much again in proportion
// to the sound decoded (the length, at most two minutes; two minutes when it is unknown).
base::Duration printLimit(base::Duration length, base::Duration print_time);

// A union-find forest over file numbers, with path halving.
class Forest {
 public:
  explicit Forest(size_t n);
  size_t Root(size_t i);
  // Points a's root at b's root.
  void Link(size_t a, size_t b);

 private:
  std::vector<size_t> parent_;
};

}  // namespace detail
}  // namespace zorv::dupes

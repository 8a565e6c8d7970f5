// A library folder as the library tools see it: the videos and songs under it with their size and
// time, the subtitle languages beside each video, whether a song has a lyrics file beside it, and
// the leftovers of unfinished downloads. Also a quick content sum of a file and whether a name is
// an unfinished download. Only reads the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "media/media.hpp"

namespace zorv::library {

// One video or song.
struct File {
  std::string Path;  // the scanned folder joined with Name
  std::string Name;  // relative to the scanned folder
  media::Kind Kind;  // "video" or "song"
  int64_t Size = 0;
  int64_t Modified = 0;  // milliseconds since 1970-01-01 UTC
  // Videos: the language suffixes of the subtitle files sharing the video's name, in walk order;
  // "" for one without a suffix.
  std::vector<std::string> Subtitles;
  bool Lyrics = false;  // songs: an ".lrc" file shares the song's name

  bool operator==(const File&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("path", &File::Path), json::F("name", &File::Name),
                           json::F("kind", &File::Kind), json::F("size", &File::Size),
                           json::F("modified", &File::Modified),
                           json::F("subtitles", &File::Subtitles, json::kOmitEmpty),
                           json::F("lyrics", &File::Lyrics, json::kOmitEmpty));
  }
};

// An unfinished download's file.
struct Leftover {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  int64_t Modified = 0;

  bool operator==(const Leftover&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("path", &Leftover::Path), json::F("name", &Leftover::Name),
                           json::F("size", &Leftover::Size),
                           json::F("modified", &Leftover::Modified));
  }
};

// What a scan found, each list sorted by name (letter case aside).
struct Listing {
  std::string Folder;
  std::vector<File> Files;
  std::vector<Leftover> Leftovers;
  bool More = false;  // the file limit stopped the scan
};

// A scan lists at most this many media files.
inline constexpr size_t kMaxFiles = 5000;

// Walks the folder (sub-folders too when deep; never folders or files whose names begin with
// "."), in name order, depth first. Symbolic links to folders are never entered, and a link to a
// file counts only when the file lies inside the folder and is not listed under its own name.
// A missing folder fails with "the folder isn't there anymore"; entries below it that can't be
// read are passed over.
base::Result<Listing> Scan(const std::string& folder, bool deep);

// The same records for hand-picked files only, found by a deep scan of their common folder.
base::Result<Listing> Pick(const std::vector<std::string>& paths);

// SHA-256 of the whole file up to 128 KiB, else of its first and last 64 KiB; 64 hex digits.
base::Result<std::string> QuickSum(const std::string& path);

// The name is an unfinished download's (".part", ".crdownload", ".ytdl", ".partial",
// ".opdownload", ".download", or a yt-dlp fragment ".part-frag").
bool IsLeftover(std::string_view name);

// The path exists and is a folder.
bool IsFolder(const std::string& path);

namespace detail {
// The path relative to the folder, or its base name when none can be made.
std::string rel(const std::string& folder, const std::string& path);
// Sorts by Name, lower-cased, in byte order.
void sortByName(std::vector<File>& files);
}  // namespace detail

}  // namespace zorv::library

// Renaming library files by a naming template: Plan works out every file's new name (or why it
// keeps its name) for a set of songs, videos or TV episodes, and takes along the side files that
// belong to it (subtitles, lyrics, info files); Apply carries out a plan the user has confirmed and
// returns the moves it made; Undo moves them back. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "meta/meta.hpp"
#include "naming/template.hpp"

namespace zorv::rename {

// A move refused because something is already at its target.
inline const base::Error ErrExists = base::New("file already exists");
// Undo found a renamed file moved again, or its old name taken.
inline const base::Error ErrChangedSince =
    base::New("some files were moved or renamed since, and keep their names");

// One file to name.
struct File {
  std::string Path;  // clean absolute path
  std::string Kind;  // "video" or "song", by extension
  meta::Tags Tags;   // as the probe read them; empty when probing failed
};

// The outcome for one file.
using Status = std::string;
inline constexpr std::string_view kRename = "rename";
inline constexpr std::string_view kSame = "same";
inline constexpr std::string_view kClash = "clash";
inline constexpr std::string_view kSkip = "skip";
inline constexpr std::string_view kOther = "other";

// One move: both full paths. Also the record of the undo file.
struct Rename {
  std::string From;
  std::string To;

  friend bool operator==(const Rename&, const Rename&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("from", &Rename::From), F("to", &Rename::To));
  }
};

// One file's outcome, as the page receives it and sends back the ones to carry out.
struct Change {
  std::string From;
  std::string To;  // empty unless Status is "rename"
  rename::Status Status;
  std::string Why;                     // why the file keeps its name
  std::vector<rename::Rename> Extras;  // the side files that move with it

  friend bool operator==(const Change&, const Change&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("from", &Change::From), F("to", &Change::To),
                           F("status", &Change::Status), F("why", &Change::Why, kOmitEmpty),
                           F("extras", &Change::Extras, kOmitEmpty));
  }
};

// An episode's title by show, season and episode number; "" (and maybe an error) when unknown.
using EpisodeTitleFunc = std::function<std::pair<std::string, base::Error>(
    const std::string& show, int64_t season, int64_t episode)>;

// The outcome of every file, in the order of their paths compared in lower case; or the
// template's error. kind is "songs", "episodes" or anything else for videos; show is the show's
// name for episodes (may be empty); episode_title may be empty; folder is the folder the user
// chose, to guess a show's name from.
base::Result<std::vector<Change>> Plan(std::vector<File> files, const naming::Template& tmpl,
                                       std::string_view kind, std::string_view show,
                                       const EpisodeTitleFunc& episode_title,
                                       std::string_view folder);

// Carries out the changes of status "rename", each file before its side files; stops at the first
// failed move with "couldn't rename <name>: <cause>". The moves done, in order, also on failure.
[[nodiscard]] std::pair<std::vector<Rename>, base::Error> Apply(const std::vector<Change>& changes);

// Moves the files back, last move first. Every move is tried; a file moved or renamed since, or
// whose old name is taken, is left alone with ErrChangedSince. The last problem met, or success.
// left, when given, receives the moves not undone that a later try may still undo (their file is
// still at its new name: its old name was taken, or the move failed), in their order in moves.
base::Error Undo(const std::vector<Rename>& moves, std::vector<Rename>* left = nullptr);

// Whether a name's extension (in any letter case) is one of a side file.
bool IsSideFile(std::string_view path);

namespace detail {

// The naming values of a file for a plan of kind; none when an episodes plan finds no episode
// number in the name or the tags.
std::optional<meta::Tags> tagsFor(const File& file, std::string_view kind, std::string_view show,
                                  const EpisodeTitleFunc& episode_title, std::string_view folder);

// A folder's entries that are not folders, in name order.
struct Listing {
  std::vector<std::string> names;
};
// The listing of dir; empty when it can't be listed.
Listing listFiles(const std::string& dir);

// The side files of from (in listing, its folder's) with their new names for to: the entries
// named from's stem, ".", anything without a space, and a side-file extension.
std::vector<Rename> extras(const std::string& from, const std::string& to, const Listing& listing);
std::vector<Rename> extras(const std::string& from, const std::string& to);

// Moves from to to without replacing anything ("file already exists"); a change of letter case
// only goes through from + ".zorv-renaming", and goes back to from when its second step fails.
base::Error move(const std::string& from, const std::string& to);

}  // namespace detail

}  // namespace zorv::rename

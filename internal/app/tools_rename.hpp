// The Tools page's rename tool: the page records of planning a rename by template, carrying it
// out and undoing it, and the small rules behind them. The page calls are ToolsService's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "rename/rename.hpp"

namespace zorv::app {

inline const base::Error ErrNoRenameToUndo = base::New("there's no rename to undo");

// The argument of PlanRename.
struct RenameRequest {
  std::string Dir;  // the folder the user works in; it helps to guess a show's name
  std::vector<std::string> Paths;
  std::string Kind;      // "songs", "videos", "episodes", or "" to let the tool decide
  std::string Template;  // "" for the naming settings' template of the kind
  std::string Show;      // the show's name as the user typed it (episodes only)
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dir", &RenameRequest::Dir), F("paths", &RenameRequest::Paths),
                           F("kind", &RenameRequest::Kind), F("template", &RenameRequest::Template),
                           F("show", &RenameRequest::Show));
  }
};

// The answer of PlanRename.
struct RenamePlan {
  std::vector<rename::Change> Changes;
  std::string Kind;  // "songs", "videos" or "episodes"
  std::string Template;
  std::string Show;   // the show name used; empty unless episodes
  std::string Found;  // the catalogue's show name and "(year)" when known; empty when none
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("changes", &RenamePlan::Changes), F("kind", &RenamePlan::Kind),
                           F("template", &RenamePlan::Template), F("show", &RenamePlan::Show),
                           F("found", &RenamePlan::Found));
  }
};

// The answer of Rename: how many videos and songs moved (side files aside), and what went wrong.
struct RenameDone {
  int64_t Renamed = 0;
  std::string Error;  // empty when every move succeeded
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("renamed", &RenameDone::Renamed), F("error", &RenameDone::Error));
  }
};

// The file in the data folder that keeps the moves of the last rename, for one undo.
inline constexpr std::string_view kRenameUndoFile = "tools-rename-undo.json";

namespace detail {

// The kind of set the files make: "songs" when songs outnumber the others, "episodes" when at
// least half of the others have an episode number, else "videos".
std::string kindOf(const std::vector<rename::File>& files);

// The show named most often by the videos with an episode number in their names; among equals,
// the first to reach the count. "" when none has one.
std::string showOf(const std::vector<rename::File>& files, std::string_view folder);

// Whether the page may move from to to: from is absolute, both lie in the same folder, the
// extension stays (letter case aside), and the new name is already a safe file name.
bool renamesInPlace(std::string_view from, std::string_view to);

// How many of the moves are of videos and songs.
int64_t renamed(const std::vector<rename::Rename>& moves);

}  // namespace detail

}  // namespace zorv::app

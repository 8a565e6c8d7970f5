// The Tools page's rename tool: the page records of planning a rename by template, carrying it
// out and undoing it, the tool itself, and the small rules behind them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "rename/rename.hpp"
#include "toolspages/tool.hpp"

namespace zorv::toolspages {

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

// Renaming files by template, carried out with a record kept for one undo, and the undo.
class renameTool : public tool {
 public:
  using tool::tool;

  // Adds the tool's page calls to the Tools page's table.
  void addMethods(bind::Table& t);

  // The plan for the request's files: each probed for its tags, the kind and template chosen, the
  // show looked up for episodes; within a minute for all probes and look-ups.
  base::Result<RenamePlan> PlanRename(const base::Context& ctx, ::zorv::service::Service& svc,
                                      const RenameRequest& request);
  // Carries out the changes that stay in their folder and keep their extension, keeping the moves
  // for one undo. Failures travel in the answer's Error.
  RenameDone Rename(const std::vector<rename::Change>& changes);
  // Whether a rename is kept to undo.
  bool CanUndoRename();
  // Moves the files of the kept rename back and forgets it; the number of videos and songs.
  base::Result<int64_t> UndoRename();

 private:
  [[nodiscard]] std::pair<std::string, base::Error> episodeTitle(const base::Context& ctx,
                                                                 const std::string& show,
                                                                 int64_t season, int64_t episode);
  base::Result<std::string> undoPath();
  base::Error keepUndo(const std::vector<rename::Rename>& moves);
  base::Result<std::vector<rename::Rename>> lastRename();

  // One rename or undo at a time, so that their moves and undo records don't interleave.
  std::mutex rename_mu_;
};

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

}  // namespace zorv::toolspages

// The Tools page's rename tool: planning a rename by template, carrying it out with a record kept
// for one undo, and the undo.
#include "toolspages/rename.hpp"

#include <filesystem>
#include <map>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "bind/bind.hpp"
#include "filenames/filenames.hpp"
#include "look/look.hpp"
#include "naming/safe.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {

namespace {

// How long a plan may take for all its probes and show look-ups.
constexpr base::Duration kRenamePlanLimit = std::chrono::seconds(60);

// Works on the text alone, without touching the disk: "/a/b.mkv" gives "/a", and two spellings of
// one folder count as different.
std::string dirOf(std::string_view path) {
  return std::filesystem::path(path).parent_path().string();
}
std::string nameOf(std::string_view path) {
  return std::filesystem::path(path).filename().string();
}

// The change's own move and its side files' moves, as Apply makes them.
std::vector<rename::Rename> movesOf(const std::vector<rename::Change>& changes) {
  // Flattens the changes into one list, each main file directly followed by its side files. Rename
  // writes this list as the undo record before anything moves.
  std::vector<rename::Rename> moves;
  for (const auto& c : changes) {
    moves.push_back({c.From, c.To});
    moves.insert(moves.end(), c.Extras.begin(), c.Extras.end());
  }
  return moves;
}

// A change the page may have carried out: a video or song renamed in its folder, each side file
// too.
bool allowed(const rename::Change& c) {
  // The changes arrive as arguments of a page call, so each is checked here again before a file
  // moves. One side file that fails the test rejects its whole change, the video or song included.
  if (c.Status != rename::kRename || !media::KindOf(c.From)) return false;
  if (!detail::renamesInPlace(c.From, c.To)) return false;
  for (const auto& e : c.Extras) {
    if (!rename::IsSideFile(e.From) || !detail::renamesInPlace(e.From, e.To)) return false;
  }
  return true;
}

}  // namespace

namespace detail {

std::string kindOf(const std::vector<rename::File>& files) {
  int64_t songs = 0, others = 0, episodes = 0;
  for (const auto& f : files) {
    if (f.Kind == "song") {
      songs++;
      continue;
    }
    others++;
    // Either sign is enough: a number in the file name or an episode tag above 0. The tags are
    // filled by probing, so PlanRename probes before it asks for the kind.
    if (filenames::EpisodeOf(f.Path).found || f.Tags.Episode > 0) episodes++;
  }
  // Songs need a strict majority: 2 songs and 2 videos go on to the next test.
  if (songs > others) return "songs";
  // With 3 others, 1 episode gives 2 < 3 and so "videos", while 2 give 4 and so "episodes". An
  // empty list ends as "videos" too.
  if (others == 0 || 2 * episodes < others) return "videos";
  return "episodes";
}

std::string showOf(const std::vector<rename::File>& files, std::string_view folder) {
  std::map<std::string, int> counts;
  std::string best;
  int best_count = 0;
  for (const auto& f : files) {
    // Stricter than kindOf: a video known as an episode by its tag alone casts no vote for a name.
    if (f.Kind != "video" || !filenames::EpisodeOf(f.Path).found) continue;
    std::string name = look::ShowOf(f.Path, folder, f.Tags);
    int n = ++counts[name];
    // The strict comparison settles ties: for A, B, B, A the answer stays B, which reached 2
    // first. Moving name is fine here, as the map keeps its own copy of the key.
    if (n > best_count) {
      best = std::move(name);
      best_count = n;
    }
  }
  return best;
}

bool renamesInPlace(std::string_view from, std::string_view to) {
  if (!from.starts_with('/') || dirOf(from) != dirOf(to)) return false;
  if (base::ToLower(base::Extension(from)) != base::ToLower(base::Extension(to))) return false;
  std::string name = nameOf(to);
  // A name that Safe would alter is refused, not corrected, so a file never lands under a name the
  // page didn't send.
  return naming::Safe(name, "") == name;
}

int64_t renamed(const std::vector<rename::Rename>& moves) {
  int64_t n = 0;
  for (const auto& m : moves) n += media::KindOf(m.From) ? 1 : 0;
  return n;
}

}  // namespace detail

void renameTool::addMethods(bind::Table& t) {
  using bind::Svc;
  t.Served("PlanRename", [this](const base::Context& ctx, const Svc& svc, RenameRequest request) {
    return PlanRename(ctx, *svc, request);
  });
  // Rename answers its failures, the service's absence included, in its record.
  t.Plain("Rename", [this](const base::Context&, std::vector<rename::Change> changes) {
    return Rename(changes);
  });
  t.Plain("CanUndoRename", [this](const base::Context&) { return CanUndoRename(); });
  t.Served("UndoRename", [this](const base::Context&, const Svc&) { return UndoRename(); });
}

base::Result<RenamePlan> renameTool::PlanRename(const base::Context& ctx,
                                                ::zorv::service::Service& svc,
                                                const RenameRequest& request) {
  // One deadline covers everything that uses limited: if the probes take 50 seconds, 10 remain for
  // the show look-ups.
  auto [limited, release] = base::WithTimeout(ctx, kRenamePlanLimit);

  std::vector<rename::File> files;
  std::vector<std::string> paths;
  for (const auto& p : request.Paths) {
    auto kind = media::KindOf(p);
    // Relative paths and files that are neither video nor song drop out of the plan without an
    // error.
    if (!kind || !p.starts_with('/')) continue;
    // files and paths grow together, so index i of the prober's callback fits both.
    files.push_back({base::CleanPath(p), *kind, {}});
    paths.push_back(files.back().Path);
  }
  // A file that can't be probed (or isn't reached in time) is named from its file name alone.
  (void)tools_.prober(svc)->All(limited, paths,
                                [&](size_t i, const media::Info& info, const base::Error& err) {
                                  if (!err) files[i].Tags = info.Tags;
                                });

  RenamePlan plan;
  plan.Kind = request.Kind.empty() ? detail::kindOf(files) : request.Kind;
  const config::Naming templates = svc.Settings().Config().Naming;
  naming::Template tmpl;
  if (plan.Kind == "songs") {
    tmpl = templates.Songs;
  } else if (plan.Kind == "episodes") {
    tmpl = templates.Episodes;
    plan.Show = std::string(base::TrimSpace(request.Show));
    // A name the user typed wins; the guess from the file names only fills a blank.
    if (plan.Show.empty()) plan.Show = detail::showOf(files, request.Dir);
    auto [found, err] = tools_.show(limited, plan.Show);
    // A failed look-up doesn't fail the plan; Found just stays empty.
    if (!err) {
      plan.Found = found.Name;
      // The year comes from the first episode listed: an air date starting with "2008" adds "
      // (2008)". The length check keeps a missing or short date out of the name.
      if (!found.Episodes.empty() && found.Episodes.front().AirDate.size() >= 4) {
        plan.Found += " (" + found.Episodes.front().AirDate.substr(0, 4) + ")";
      }
    }
  } else {
    // Any other kind in the request lands here as well, and the answer then says "videos".
    plan.Kind = "videos";
    tmpl = templates.Videos;
  }
  if (!request.Template.empty()) tmpl = naming::Template(request.Template);
  plan.Template = tmpl.text();

  auto titles = [&](const std::string& name, int64_t season, int64_t episode) {
    return episodeTitle(limited, name, season, episode);
  };
  auto changes = rename::Plan(std::move(files), tmpl, plan.Kind, plan.Show, titles, request.Dir);
  // Released only after Plan, because titles looks episodes up through limited.
  release();
  if (!changes) return base::Fail(changes.error());
  plan.Changes = std::move(*changes);
  return plan;
}

std::pair<std::string, base::Error> renameTool::episodeTitle(const base::Context& ctx,
                                                             const std::string& name,
                                                             int64_t season, int64_t episode) {
  auto [found, err] = tools_.show(ctx, name);
  if (err) return {"", err};
  for (const auto& e : found.Episodes) {
    if (e.Season == season && e.Number == episode) return {e.Name, {}};
  }
  // A show without this episode gives an empty title and no error, unlike a failed look-up.
  return {"", {}};
}

RenameDone renameTool::Rename(const std::vector<rename::Change>& changes) {
  RenameDone done;
  // Without the service there is no place for the undo record: nothing moves.
  auto path = undoPath();
  if (!path) {
    done.Error = path.error().Message();
    return done;
  }
  std::vector<rename::Change> kept;
  for (const auto& c : changes) {
    if (allowed(c)) kept.push_back(c);
  }
  // Returning before the undo record is touched leaves an earlier rename undoable.
  if (kept.empty()) return done;

  std::lock_guard lock(rename_mu_);
  // The moves about to be made are kept before the first of them, so that a rename cut short by a
  // crash can still be undone; afterwards the record holds the moves done.
  base::Error err;
  // Read before keepUndo overwrites it, so that it can be put back. If it exists but can't be
  // read, nothing moves.
  auto older = base::ReadFileIfExists(*path);
  if (!older) {
    err = older.error();
  } else {
    err = keepUndo(movesOf(kept));
  }
  std::vector<rename::Rename> moved;
  if (!err) {
    std::tie(moved, err) = rename::Apply(kept);
    base::Error kept_err;
    // Three outcomes: some files moved, and the record shrinks to those moves; none moved, and the
    // earlier record returns unchanged; none moved and there was no earlier record, so the one
    // just written is removed.
    if (!moved.empty()) {
      kept_err = keepUndo(moved);
    } else if (*older) {
      kept_err = base::AtomicWrite(*path, **older, 0600);
    } else {
      kept_err = base::RemoveIfExists(*path);
    }
    // An error from the moves outranks one from writing the record.
    if (!err) err = kept_err;
  }

  // A video moved with two subtitle files makes three moves but counts as 1. The count stands
  // beside Error when only part of the moves succeeded.
  done.Renamed = detail::renamed(moved);
  if (!moved.empty()) {
    seam_.log.Info("renamed files", {{"dir", dirOf(moved.front().From)}, {"count", done.Renamed}});
  }
  if (err) {
    seam_.log.Warn("couldn't rename every file", {{"err", err}});
    done.Error = err.Message();
  }
  return done;
}

bool renameTool::CanUndoRename() {
  // Read without rename_mu_, so the answer holds for the moment only; UndoRename reads the record
  // again under the lock. A record that can't be read counts as none.
  auto moves = lastRename();
  return moves && !moves->empty();
}

base::Result<int64_t> renameTool::UndoRename() {
  std::lock_guard lock(rename_mu_);
  auto moves = lastRename();
  if (!moves) return base::Fail(moves.error());
  if (moves->empty()) return base::Fail(ErrNoRenameToUndo);
  std::vector<rename::Rename> left;
  base::Error err = rename::Undo(*moves, &left);
  // The moves that didn't go back stay on record, so that undoing can be tried again for them.
  if (auto path = undoPath()) {
    base::Error kept = left.empty() ? base::RemoveIfExists(*path) : keepUndo(left);
    if (kept && !err) err = kept;
  }
  // Counts the whole record, which is right because the number is returned only when the undo
  // reported no error.
  const int64_t count = detail::renamed(*moves);
  if (err) {
    seam_.log.Warn("couldn't undo every rename", {{"err", err}});
    return base::Fail(err);
  }
  seam_.log.Info("undid a rename", {{"dir", dirOf(moves->front().From)}, {"count", count}});
  return count;
}

base::Result<std::string> renameTool::undoPath() {
  auto svc = seam_.service();
  if (!svc) return base::Fail(svc.error());
  // The record lies beside the state file: with State at "/data/state", its folder is "/data".
  return (std::filesystem::path((*svc)->Paths().State).parent_path() / std::string(kRenameUndoFile))
      .string();
}

// Replaces the whole record, readable and writable by its owner alone. It takes no lock itself:
// Rename and UndoRename already hold rename_mu_, which can't be locked twice by one thread.
base::Error renameTool::keepUndo(const std::vector<rename::Rename>& moves) {
  auto path = undoPath();
  if (!path) return path.error();
  return base::AtomicWrite(*path, base::json::Marshal(moves), 0600);
}

base::Result<std::vector<rename::Rename>> renameTool::lastRename() {
  auto path = undoPath();
  if (!path) return base::Fail(path.error());
  auto text = base::ReadFileIfExists(*path);
  if (!text) return base::Fail(text.error());
  std::vector<rename::Rename> moves;
  // No file means nothing to undo, an empty list and not an error. A file that can't be read or
  // parsed is an error, which UndoRename passes on.
  if (!*text) return moves;
  if (base::Error err = base::json::Unmarshal(**text, &moves)) return base::Fail(err);
  return moves;
}

}  // namespace zorv::toolspages

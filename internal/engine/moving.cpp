// Moving files: a finished download's file at once, an unfinished one's at the end of its run.
#include <filesystem>
#include <system_error>

#include "base/format.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/file_control.hpp"
#include "engine/placing.hpp"
#include "naming/safe.hpp"

namespace zorv::engine {

FileControl Engine::Files() { return FileControl(*this); }

namespace fs = std::filesystem;

// Moves a done download's file right away; for an unfinished one it only records where the file
// should go. The disk is searched and the file moved without the engine's lock, so the download's
// state is checked again after the search.
base::Error FileControl::Move(std::string_view id, const std::string& folder_in,
                              const std::string& name_in, bool overwrite) {
  std::error_code ec;
  std::string folder = fs::absolute(folder_in, ec).lexically_normal().string();
  if (ec) return base::Errorf("%s: %s", folder_in, ec.message());
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string name = naming::Safe(name_in, "");
  if (name.empty()) return ErrGiveItAName;

  std::unique_lock lock(e_.mu_);
  Entry e;
  // Looks the download up anew each time, since it may be removed, start asking or begin another
  // move while the lock is released.
  auto usable = [&]() -> base::Error {
    e = e_.find(id);
    if (!e || e->d().Status == kStatusRemoving) return ErrNoSuchDownload;
    if (e->d().Status == kStatusPending) return ErrStillAsking;
    if (e->moving) return ErrBeingMoved;
    return {};
  };
  if (base::Error err = usable()) return err;
  // The folder is looked at without the lock; what changed meanwhile is checked again.
  ClashScan scan = e_.clashScan(*e);
  lock.unlock();
  Clashes found = e_.files_.Find(scan, folder, name);
  lock.lock();
  if (base::Error err = usable()) return err;
  // A name that another download uses is refused even with overwrite, which covers only files
  // found on disk.
  if (found.InUse || e_.claimedNow(*e, found)) return ErrNameInUse;
  if (!found.Paths.empty() && !overwrite) return ErrFileThere;
  bool stream = e->d().Kind == kKindStream;
  if (stream) name = detail::withoutMediaExtension(name);
  if (e->d().Status == kStatusDone) {
    std::string target = detail::finalPath((fs::path(folder) / name).string(), e->d().Path, stream);
    std::string from = e->d().Path;
    // Set before the lock is released, so that a second Move of this download is refused until
    // this one ends.
    e->moving = true;
    lock.unlock();
    base::Error err = detail::moveFile(from, target, overwrite, e_.log_);
    lock.lock();
    // Cleared before the error is looked at; otherwise a failed move would block every later one.
    e->moving = false;
    if (err) return err;
    Download& d = e->edit();
    d.Path = target;
    d.Directory = folder;
    d.Filename = detail::lastOf(target);
  } else {
    // With a path already set, the wish waits in MoveTo for moveFinished. Without one, the new
    // folder and name are enough, and the files found in the way are noted in Replace.
    Download& d = e->edit();
    d.Naming = {};
    d.Directory = folder;
    d.Filename = name;
    if (!d.Path.empty()) {
      d.MoveTo = (fs::path(folder) / name).string();
      d.MoveOver = overwrite;
    } else {
      d.Replace = found.Paths;
    }
  }
  e_.markDirty();
  e_.events_->Changed(e->d(), &e->lastEvent, true);
  return {};
}

// Copies what it needs under the lock, moves the file without it, then locks again to record the
// outcome. Without a recorded wish or a path it does nothing.
void Engine::moveFinished(const Entry& e) {
  std::string id, path, move_to;
  bool over = false, stream = false;
  {
    std::lock_guard lock(mu_);
    id = e->d().ID;
    path = e->d().Path;
    move_to = e->d().MoveTo;
    over = e->d().MoveOver;
    stream = e->d().Kind == kKindStream;
  }
  if (move_to.empty() || path.empty()) return;
  auto [target, err] = files_.MoveFinished(path, move_to, over, stream);
  std::lock_guard lock(mu_);
  // The wish is dropped whether or not the move worked, so it isn't tried again.
  e->edit().MoveTo.clear();
  e->edit().MoveOver = false;
  if (err) {
    log_.Warn("couldn't move a finished download where it was asked to go",
              {{"id", id}, {"to", target}, {"err", err}});
    // Path is left alone on failure, and the note tells the user why the file didn't move.
    e->edit().Note = "Couldn't move it to " + target + ": " + err.Message();
    return;
  }
  // Uses the target that came back rather than the one asked for, as the two may differ.
  e->edit().Path = target;
  e->edit().Directory = detail::folderOf(target);
}

}  // namespace zorv::engine

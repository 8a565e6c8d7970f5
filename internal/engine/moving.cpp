// Moving files: a finished download's file at once, an unfinished one's at the end of its run,
// and the mechanics every move uses (rename, else a synced copy; case-only renames; side files).
#include "engine/moving.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "naming/safe.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::engine {

namespace fs = std::filesystem;

namespace {

std::string folderOf(const std::string& p) { return fs::path(p).parent_path().string(); }
std::string lastOf(const std::string& p) { return fs::path(p).filename().string(); }

bool exists(const std::string& p) { return base::Lstat(p).has_value(); }

const RE2& SideRemainder() {
  static const RE2 re(R"(^(\.[A-Za-z]{2,3}(-[A-Za-z0-9]+)?)?\.(srt|vtt|ass|lrc)$)");
  return re;
}

base::Error renamePath(const std::string& from, const std::string& to) {
  return base::Rename(from, to);
}

}  // namespace

namespace detail {

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto sa = base::Lstat(a);
  auto sb = base::Lstat(b);
  if (!sa || !sb) return false;
  return sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

bool listedAs(const std::string& path) {
  auto names = base::ListDir(folderOf(path));
  if (!names) return true;
  return std::find(names->begin(), names->end(), lastOf(path)) != names->end();
}

base::Error recase(const std::string& from, const std::string& to) {
  if (from == to || !sameFile(from, to)) return {};
  if (listedAs(to)) return {};
  std::string tmp = naming::UniquePath(folderOf(to), "." + lastOf(to) + ".zorv-renaming");
  if (base::Error err = renamePath(from, tmp)) return err;
  if (base::Error err = renamePath(tmp, to)) {
    base::Error back = renamePath(tmp, from);
    return base::Join({err, back});
  }
  return {};
}

base::Error relocate(const std::string& from, const std::string& to, bool overwrite) {
  // A new name of the same file (its letter case, say) is no other file to keep.
  if (sameFile(from, to)) {
    if (base::Error err = renamePath(from, to)) return err;
    return recase(from, to);
  }
  // A file that appears at to meanwhile is never replaced unasked.
  if (!overwrite) return watchlink::MoveNew(from, to);
  if (!base::Rename(from, to)) return {};
  return watchlink::move(from, to);
}

void moveSubtitles(const std::string& from, const std::string& to, bool overwrite) {
  std::string ext = std::string(base::Extension(from));
  std::string name = lastOf(from);
  std::string stem = name.substr(0, name.size() - ext.size());
  std::string target_stem = to.substr(0, to.size() - std::string(base::Extension(to)).size());
  std::string folder = folderOf(from);
  auto names = base::ListDir(folder);
  if (!names) return;
  for (const std::string& entry : *names) {
    if (entry.size() <= stem.size() || entry.compare(0, stem.size(), stem) != 0) continue;
    std::string rest = entry.substr(stem.size());
    if (!RE2::FullMatch(rest, SideRemainder())) continue;
    std::string path = (fs::path(folder) / entry).string();
    auto st = base::Lstat(path);
    if (!st || S_ISDIR(st->st_mode)) continue;
    (void)relocate(path, target_stem + rest, overwrite);
  }
}

base::Error moveFile(const std::string& from, const std::string& to, bool overwrite) {
  if (from == to) return {};
  fs::path folder = fs::path(to).parent_path();
  if (base::Error err = base::MakeDirs(folder.string(), 0777)) return err;
  if (exists(to) && !sameFile(from, to)) {
    if (!overwrite) return ErrFileThere;
    // The old file is replaced only once the new one is complete beside it: a rename replaces
    // it in one step, and a copy across file systems goes to a hidden name first.
    if (!base::Rename(from, to)) {
      moveSubtitles(from, to, true);
      return {};
    }
    std::string tmp = naming::UniquePath(folder.string(), "." + lastOf(to) + ".zorv-moving");
    if (base::Error err = watchlink::move(from, tmp)) return err;
    if (base::Error err = renamePath(tmp, to)) {
      (void)watchlink::move(tmp, from);
      return err;
    }
    moveSubtitles(from, to, true);
    return {};
  }
  if (base::Error err = relocate(from, to, false)) {
    if (base::ErrnoOf(err) == EEXIST) return ErrFileThere;
    return err;
  }
  moveSubtitles(from, to, false);
  return {};
}

}  // namespace detail

base::Error Engine::Move(std::string_view id, const std::string& folder_in,
                         const std::string& name_in, bool overwrite) {
  std::error_code ec;
  std::string folder = fs::absolute(folder_in, ec).lexically_normal().string();
  if (ec) return base::Errorf("%s: %s", folder_in, ec.message());
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string name = naming::Safe(name_in, "");
  if (name.empty()) return ErrGiveItAName;

  std::unique_lock lock(mu_);
  Entry e;
  auto usable = [&]() -> base::Error {
    e = find(id);
    if (!e || e->d().Status == kStatusRemoving) return ErrNoSuchDownload;
    if (e->d().Status == kStatusPending) return ErrStillAsking;
    if (e->moving) return ErrBeingMoved;
    return {};
  };
  if (base::Error err = usable()) return err;
  // The folder is looked at without the lock; what changed meanwhile is checked again.
  ClashScan scan = clashScan(*e);
  lock.unlock();
  Clashes found = files_.Find(scan, folder, name);
  lock.lock();
  if (base::Error err = usable()) return err;
  if (found.InUse || claimedNow(*e, found)) return ErrNameInUse;
  if (!found.Paths.empty() && !overwrite) return ErrFileThere;
  bool stream = e->d().Kind == kKindStream;
  if (stream) name = detail::withoutMediaExtension(name);
  if (e->d().Status == kStatusDone) {
    std::string target = detail::finalPath((fs::path(folder) / name).string(), e->d().Path, stream);
    std::string from = e->d().Path;
    e->moving = true;
    lock.unlock();
    base::Error err = detail::moveFile(from, target, overwrite);
    lock.lock();
    e->moving = false;
    if (err) return err;
    Download& d = e->edit();
    d.Path = target;
    d.Directory = folder;
    d.Filename = lastOf(target);
  } else {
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
  markDirty();
  changed(*e, true);
  return {};
}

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
  e->edit().MoveTo.clear();
  e->edit().MoveOver = false;
  if (err) {
    log_.Warn("couldn't move a finished download where it was asked to go",
              {{"id", id}, {"to", target}, {"err", err}});
    e->edit().Note = "Couldn't move it to " + target + ": " + err.Message();
    return;
  }
  e->edit().Path = target;
  e->edit().Directory = folderOf(target);
}

}  // namespace zorv::engine

/*
 * Keeps unfinished downloads' files in work folders, cleans those up, and finds free names for
 * what is finished. A work folder lies in the work root, or in a parts folder on the download's
 * own drive when MakeParts gives one. Replaced files wait under a hidden name: SetAside renames
 * them there, then DropReplaced deletes them or RestoreReplaced renames them back. The marks in
 * dropping_, guarded by drop_mu_, make SetAside wait for a deletion that Dropping has announced.
 * Failed clean-up is logged or ignored rather than returned, so it doesn't fail the download.
 */
#include "engine/file_ops.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "engine/placing.hpp"
#include "naming/safe.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::engine {

namespace fs = std::filesystem;

namespace {

constexpr int kRemoveTries = 10;
constexpr auto kRemoveWait = std::chrono::milliseconds(500);
constexpr const char* kPartsFolder = ".zorv";

// Work folder names are exactly 32 lowercase hex digits. The sweep of parts folders and InParts
// rely on this to tell the engine's folders from anything else there.
const RE2& WorkName() {
  static const RE2 re("^[0-9a-f]{32}$");
  return re;
}

// Work is a plain folder name and WorkIn, when set, is a parts folder: only then may removal
// touch the disk, so a damaged or tampered record can't point it anywhere else.
bool SafeToDiscard(const Download& d) {
  const std::string& w = d.Work;
  // Refusing a leading dot rules out "..", and refusing separators rules out paths such as
  // "../far", so WorkDir stays directly below its parent folder.
  if (w.empty() || w.front() == '.' || w.find_first_of("/\\") != std::string::npos) return false;
  return d.WorkIn.empty() || fs::path(d.WorkIn).filename() == kPartsFolder;
}

// Makes folder and its missing parents; the last one owner-only even when it existed.
base::Error makePrivate(const std::string& folder) {
  if (base::Error err = base::MakeDirs(folder, 0777)) return err;
  return base::Chmod(folder, 0700);
}

// Whether path is a folder itself, not a link to one.
bool isFolder(const std::string& path) {
  auto st = base::Lstat(path);
  return st && S_ISDIR(st->st_mode);
}

// The paths a name stands for: for a stream its stem with each media extension, else itself.
std::vector<std::string> variants(const std::string& path, bool stream) {
  // For a stream, "song.mp4" becomes the stem "song" and then one path for each known extension,
  // so a "song.mkv" already there counts as a clash too.
  if (!stream) return {path};
  std::string stem = detail::withoutMediaExtension(path);
  std::vector<std::string> out;
  for (std::string_view ext : detail::kMediaExtensions) out.push_back(stem + std::string(ext));
  return out;
}

}  // namespace

base::Error removeWork(const std::string& folder) {
  // Ten tries have nine pauses between them, so a folder that can't be removed blocks the caller
  // for about 4.5 seconds before the last error is returned.
  for (int attempt = 1;; attempt++) {
    base::Error err = base::RemoveAll(folder);
    if (!err || attempt == kRemoveTries) return err;
    std::this_thread::sleep_for(kRemoveWait);
  }
}

FileOps::FileOps(Options options)
    : files_(options.Disk ? std::move(options.Disk) : SystemDisk()),
      work_root_(std::move(options.WorkRoot)),
      same_drive_(std::move(options.SameDrive)),
      hide_(std::move(options.Hide)),
      log_(std::move(options.Log)) {}

void FileOps::offLock() const { base::AssertBlockingAllowed("the engine's file operations"); }

bool FileOps::Reaches(const std::string& path) const {
  offLock();
  return files_->Reaches(path);
}

base::Error FileOps::Sync(const std::string& path) const {
  offLock();
  return files_->Sync(path);
}

base::Error FileOps::SyncEntry(const std::string& path) const {
  offLock();
  return files_->SyncEntry(path);
}

// Only joins paths and asks the disk nothing, so unlike the methods that call offLock it may run
// under the engine's lock.
std::string FileOps::WorkDir(const Download& d) const {
  fs::path in = d.WorkIn.empty() ? fs::path(work_root_) : fs::path(d.WorkIn);
  return (in / d.Work).string();
}

void FileOps::SweepWork(const std::set<std::string>& keep) const {
  offLock();
  auto names = base::ListDir(work_root_);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string path = (fs::path(work_root_) / name).string();
    // Plain files stay, and so do links to folders, because isFolder doesn't follow links. An
    // empty keep makes every real folder in the work root a leftover.
    if (!isFolder(path) || keep.contains(name)) continue;
    if (base::Error err = base::RemoveAll(path)) {
      log_.Warn("couldn't delete unfinished files", {{"dir", path}, {"err", err}});
    }
  }
}

void FileOps::SweepParts(const std::set<std::string>& folders,
                         const std::set<std::string>& keep) const {
  offLock();
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    fs::path parts = fs::path(folder) / kPartsFolder;
    auto names = base::ListDir(parts.string());
    if (!names) continue;
    for (const std::string& name : *names) {
      fs::path p = parts / name;
      // A folder with another kind of name, such as "notes", isn't the engine's and stays, which
      // also keeps its parts folder from being removed.
      if (!RE2::FullMatch(name, WorkName()) || !isFolder(p.string())) continue;
      // Only this side is normalised, so the paths in keep must already be in normal form:
      // "/d/./.zorv/x" in keep would not match "/d/.zorv/x".
      if (keep.contains(p.lexically_normal().string())) continue;
      // A work folder that can't be removed is tried again at the next start.
      (void)base::RemoveAll(p.string());
    }
    (void)base::RemoveDir(parts.string());  // only when left empty
  }
}

void FileOps::Discard(const Download& d) const {
  offLock();
  // A record that fails this check gets no clean-up at all, not even its replaced files put back.
  if (!SafeToDiscard(d)) return;
  std::string work = WorkDir(d);
  // The order matters from here on. The link is removed while the work folder it is compared with
  // still exists, and before RestoreReplaced, which leaves a file aside when its name is taken. A
  // finished download's file belongs to the user and is skipped.
  if (!d.Path.empty() && d.Finished.IsZero()) {
    if (base::Error err = watchlink::RemoveInto(d.Path, work)) {
      log_.Warn("couldn't delete an unfinished download's file", {{"path", d.Path}, {"err", err}});
    }
  }
  if (base::Error err = removeWork(work)) {
    log_.Warn("couldn't delete unfinished files", {{"dir", work}, {"err", err}});
  }
  if (!d.WorkIn.empty()) (void)base::RemoveDir(d.WorkIn);  // only when left empty
  if (d.Finished.IsZero()) RestoreReplaced(d.Replace);
}

std::optional<std::string> FileOps::MakeParts(const std::string& directory,
                                              const std::string& work) const {
  offLock();
  if (!same_drive_ || directory.empty()) return std::nullopt;
  // A work folder already in the work root stays there, so a download that has begun doesn't lose
  // sight of its data by switching folders.
  if (base::Lstat((fs::path(work_root_) / work).string())) return std::nullopt;
  if (same_drive_(work_root_, directory)) return std::nullopt;
  std::string parts = (fs::path(directory) / kPartsFolder).string();
  if (base::Error err = makePrivate(parts)) {
    log_.Warn("can't keep parts on the download's drive; finishing will copy it",
              {{"dir", parts}, {"err", err}});
    return std::nullopt;
  }
  // Hiding is cosmetic: on failure the parts folder is still used, unlike a failure to make it
  // private above.
  if (hide_) {
    if (base::Error err = hide_(parts)) {
      log_.Debug("couldn't hide the parts folder", {{"dir", parts}, {"err", err}});
    }
  }
  return parts;
}

bool FileOps::InParts(const Download& d) {
  return !d.WorkIn.empty() && fs::path(d.WorkIn).filename() == kPartsFolder &&
         RE2::FullMatch(d.Work, WorkName());
}

void FileOps::TidyParts(const Download& d) const {
  offLock();
  // A work folder in the work root isn't touched here. Besides the parts folder's name, the
  // 32-digit work name must match before anything is deleted.
  if (!InParts(d)) return;
  std::string work = WorkDir(d);
  if (base::Error err = removeWork(work)) {
    log_.Warn("couldn't delete a finished download's parts", {{"dir", work}, {"err", err}});
  }
  (void)base::RemoveDir(d.WorkIn);  // only when left empty
}

Clashes FileOps::Find(const ClashScan& scan, const std::string& folder,
                      const std::string& name_in) const {
  offLock();
  // The name is made safe before it is joined to the folder. When nothing of it is left, the
  // scan's fallback takes its place.
  std::string name = naming::Safe(name_in, "");
  if (name.empty()) name = scan.fallback;
  bool stream = scan.stream;

  auto claimed = [&](const std::string& path) {
    // The download's own claim is in the same set, so it has to be left out by path.
    return path != scan.path && scan.claimed.contains(path);
  };
  auto occupied = [&](const std::string& path) {
    // The same file under another path doesn't count as in the way either, as SameFile compares
    // the files and not their names.
    return files_->Exists(path) && !(!scan.path.empty() && files_->SameFile(path, scan.path));
  };

  Clashes out;
  out.Candidates = variants((fs::path(folder) / name).string(), stream);
  for (const std::string& path : out.Candidates) {
    // A claim is checked before the disk, because another download may hold a name whose file
    // doesn't exist yet.
    if (claimed(path)) {
      out.Paths.push_back(path);
      out.InUse = true;
    } else if (occupied(path)) {
      out.Paths.push_back(path);
    }
  }
  if (out.Paths.empty()) return out;

  auto taken = [&](const std::string& path) {
    // The new name must be free with each extension: next to "Song.mkv" and "Song (1).mp4", a
    // stream gets "Song (2)".
    for (const std::string& v : variants(path, stream)) {
      if (occupied(v) || claimed(v)) return true;
    }
    return false;
  };
  std::string first = fs::path(out.Paths.front()).filename().string();
  std::string keep = fs::path(naming::UniquePath(folder, first, taken)).filename().string();
  // A stream's answer carries no extension, just as its candidates were built from the bare stem.
  out.KeepBoth = stream ? detail::withoutMediaExtension(keep) : keep;
  return out;
}

void FileOps::SetAside(const std::vector<std::string>& replace) const {
  offLock();
  {
    // This lock covers the wait alone and is released before the renames below, so slow disk work
    // doesn't hold up Dropping.
    std::unique_lock lock(drop_mu_);
    dropped_.wait(lock, [&] {
      return std::none_of(replace.begin(), replace.end(), [&](const std::string& path) {
        return dropping_.contains(detail::setAside(path));
      });
    });
  }
  for (const std::string& path : replace) {
    auto st = base::Lstat(path);
    // Missing files and folders are passed over, so a replace list may name paths that no longer
    // exist.
    if (!st || S_ISDIR(st->st_mode)) continue;
    if (base::Error err = base::Rename(path, detail::setAside(path))) {
      log_.Warn("couldn't set a replaced file aside",
                {{"path", path}, {"err", base::ErrnoText(base::ErrnoOf(err))}});
    }
  }
}

void FileOps::Dropping(const std::vector<std::string>& replace) const {
  std::lock_guard lock(drop_mu_);
  // The set keeps duplicates on purpose: a path marked twice needs two calls of DropReplaced
  // before SetAside may go on.
  for (const std::string& path : replace) dropping_.insert(detail::setAside(path));
}

void FileOps::DropReplaced(const std::vector<std::string>& replace) const {
  offLock();
  for (const std::string& path : replace) {
    std::string aside = detail::setAside(path);
    if (base::Error err = files_->Remove(aside)) {
      log_.Warn("couldn't delete a replaced file", {{"path", aside}, {"err", err}});
    }
    // The mark is lifted even when the deletion failed, as otherwise SetAside would wait for this
    // path forever. A path without a mark is fine too.
    std::lock_guard lock(drop_mu_);
    if (auto it = dropping_.find(aside); it != dropping_.end()) dropping_.erase(it);
  }
  dropped_.notify_all();
}

void FileOps::RestoreReplaced(const std::vector<std::string>& replace) const {
  offLock();
  for (const std::string& path : replace) {
    std::string aside = detail::setAside(path);
    if (!files_->Exists(aside)) continue;
    // A newer file under the name wins, and the old one stays under its hidden name, which the log
    // records.
    if (files_->Exists(path)) {
      log_.Warn("couldn't put a replaced file back: its name is taken",
                {{"path", path}, {"kept", aside}});
      continue;
    }
    if (base::Error err = base::Rename(aside, path)) {
      log_.Warn("couldn't put a replaced file back",
                {{"path", path}, {"err", base::ErrnoText(base::ErrnoOf(err))}});
    }
  }
}

FileOps::Moved FileOps::MoveFinished(const std::string& path, const std::string& move_to, bool over,
                                     bool stream) const {
  offLock();
  std::string target = detail::finalPath(move_to, path, stream);
  // Moving a file onto itself must not count as a clash, or a finished "x.mp4" would be renamed to
  // a numbered name for nothing.
  if (files_->Exists(target) && !over && !detail::sameFile(path, target)) {
    target = naming::UniquePath(detail::folderOf(target), detail::lastOf(target));
  }
  // The target is returned on failure too, so the caller can say where the file was meant to go.
  return {target, detail::moveFile(path, target, over, log_)};
}

}  // namespace zorv::engine

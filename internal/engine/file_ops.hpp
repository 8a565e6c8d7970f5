// The engine's file operations: work and parts folders, name clashes, the files a download
// replaces, moving a finished file where its move asked, and whether a file is still there. They
// never take the engine's lock: the engine hands over copies of what they need and applies what
// they answer under its lock, checking again what may have changed meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "engine/disk.hpp"
#include "engine/download.hpp"

namespace zorv::engine {

// What a clash scan needs of the list, taken under the engine's lock.
struct ClashScan {
  std::string path;  // the download's own file, which is never in its own way
  bool stream = false;
  std::string fallback;                        // the name used when none is given
  std::set<std::string, std::less<>> claimed;  // paths unfinished downloads write to
};

// What is in the way of a folder and name.
struct Clashes {
  std::vector<std::string> Candidates;  // the paths the name stands for
  std::vector<std::string> Paths;       // existing or claimed paths the name would take
  bool InUse = false;                   // another unfinished download claims one of them
  std::string KeepBoth;                 // a free name that keeps both
};

class FileOps {
 public:
  struct Options {
    std::shared_ptr<engine::Disk> Disk;  // none: the system's
    std::string WorkRoot;                // the folder that holds the work folders
    // Whether two paths lie on one volume; none: parts always stay in the work root.
    std::function<bool(const std::string&, const std::string&)> SameDrive;
    // Hides a folder; none: the parts folder stays visible.
    std::function<base::Error(const std::string& path)> Hide;
    base::Logger Log;
  };
  explicit FileOps(Options options);

  // Whether path leads to something (links followed).
  bool Reaches(const std::string& path) const;
  // Puts the file at path and its folder entry on the disk.
  base::Error Sync(const std::string& path) const;
  // Puts only its folder entry on the disk, for a file whose data is there already.
  base::Error SyncEntry(const std::string& path) const;

  // The download's work folder: in its parts folder when it has one, else in the work root.
  std::string WorkDir(const Download& d) const;
  // Removes the work root's folders whose names keep does not list.
  void SweepWork(const std::set<std::string>& keep) const;
  // Removes the leftover work folders in the parts folders of the given download folders, but
  // those listed in keep (full paths), and the parts folders left empty.
  void SweepParts(const std::set<std::string>& folders, const std::set<std::string>& keep) const;
  // Deletes what a download dropped unfinished leaves: its watch link or file, its work folder,
  // its parts folder when empty, and puts back the files it replaced.
  void Discard(const Download& d) const;

  // The parts folder beside directory when it lies on another drive than the work root, made
  // owner-only and hidden; none when the work folder stays in the work root.
  std::optional<std::string> MakeParts(const std::string& directory, const std::string& work) const;
  // Whether the download's work folder sits in a parts folder, which TidyParts would delete.
  static bool InParts(const Download& d);
  // Deletes a finished download's work folder in its parts folder, and the parts folder when
  // empty.
  void TidyParts(const Download& d) const;

  // The existing files and claimed paths that name would take in folder.
  Clashes Find(const ClashScan& scan, const std::string& folder, const std::string& name) const;
  // Sets the files a download replaces aside, deletes them, or puts them back.
  void SetAside(const std::vector<std::string>& replace) const;
  void DropReplaced(const std::vector<std::string>& replace) const;
  void RestoreReplaced(const std::vector<std::string>& replace) const;
  // A finished download's replaced files are deleted once the engine's lock is let go: Dropping,
  // called under the lock, marks them without asking the disk, and DropReplaced lifts the marks
  // once they are gone. SetAside of a marked path waits for that, so that a download that
  // replaces the same file again never has its set-aside file deleted by the earlier one.
  void Dropping(const std::vector<std::string>& replace) const;

  // Moves a finished file at path to move_to (a stream's keeps its extension); without over, a
  // name taken by another file gets a number. The path it went to, or the error and that path.
  struct Moved {
    std::string path;
    base::Error err;
  };
  Moved MoveFinished(const std::string& path, const std::string& move_to, bool over,
                     bool stream) const;

 private:
  std::shared_ptr<Disk> files_;
  std::string work_root_;
  std::function<bool(const std::string&, const std::string&)> same_drive_;
  std::function<base::Error(const std::string&)> hide_;
  base::Logger log_;
  mutable base::Mutex drop_mu_;
  mutable base::CondVar dropped_;
  mutable std::multiset<std::string> dropping_;  // set-aside paths that are about to be deleted

  // Stops a debug build when the disk is asked under the engine's lock.
  void offLock() const;
};

// Removes a work folder with everything in it, trying up to 10 times 500 ms apart.
base::Error removeWork(const std::string& folder);

}  // namespace zorv::engine

// Change notifications for a tree of folders: which folders had entries added, removed, renamed,
// written to or changed in their attributes since they were last asked about. A caller that walks
// a large tree again and again uses it to look again only where something changed. Notifications
// can be lost (a full queue, a limit on watches, a folder moved as a whole): the watch then says
// so, and the caller looks over everything as if it had no watch.
#pragma once

#include <memory>
#include <set>
#include <string>

namespace zorv::platform {

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;

  // Starts watching the open folder fd, known to the caller by its relative path rel ("" for the
  // top of the tree, else a path ending in "/"). Add a folder before reading its entries, so that
  // no change after the read goes unseen. False when it can't be watched (a system limit, or a
  // network or user-space file system, whose files change unseen): changes in it would go unseen.
  virtual bool Add(int fd, const std::string& rel) = 0;

  // What changed since the last call.
  struct Changes {
    // Something may have been missed (the queue overflowed, a folder was moved or removed from
    // under the tree, the top went away): nothing the watch says can be trusted any more.
    bool lost = false;
    // The relative paths (as given to Add) of folders whose entries changed.
    std::set<std::string> folders;
  };
  // Reads the notifications waiting, without blocking.
  virtual Changes Take() = 0;
};

// A new watch with no folder in it; none when the system gives no change notifications (or no
// more watchers: a limit).
std::unique_ptr<FolderWatch> NewFolderWatch();

}  // namespace zorv::platform

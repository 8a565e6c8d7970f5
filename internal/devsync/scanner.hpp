// A synced folder scanned again and again without walking what didn't change: the last scan is
// kept with a watch on the folder's change notifications, and the next scan looks again only at
// the folders whose entries changed, at files still busy or without a sum, and at files whose sum
// the caller's previous index doesn't give as kept. Its results are always what a walk (scan)
// with the same previous index and time would give; whenever that can't be sure (notifications
// lost, a folder moved as a whole, a folder that can't be watched, the clock gone back, an hour
// since the last walk) it walks the whole folder as scan does.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "devsync/devsync.hpp"
#include "platform/folder_watch.hpp"

namespace zorv::devsync::detail {

// What a scan keeps of one folder it entered.
struct folderSeen {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::vector<std::string> left_out;  // of its own entries, as scan reports them
};
// The folders a scan entered, by relative path ("" for the top, else ending in "/").
using Folders = std::map<std::string, folderSeen>;

// A scan whose index may be shared with the Scanner and other callers: it never changes.
struct SharedScan {
  std::shared_ptr<const Index> index;
  std::vector<std::string> left_out;
};

class Scanner {
 public:
  using WatchMaker = std::function<std::unique_ptr<platform::FolderWatch>()>;
  // watch makes a new change watch for a walk; none, or a watch it can't make, walks every time.
  Scanner(std::string folder, WatchMaker watch);

  // The folder's index and left-out names, as scan(folder, previous, now) gives them. Scans of one
  // Scanner run one at a time.
  base::Result<Scanned> Scan(const Index& previous, std::chrono::system_clock::time_point now);
  // The same, sharing the index: a scan that finds nothing changed gives the last one's index
  // itself, and previous being that index is compared the fastest.
  base::Result<SharedScan> ScanShared(const Index& previous,
                                      std::chrono::system_clock::time_point now);

  const std::string& Folder() const { return folder_; }
  // The number of folders whose entries the last scan read (every folder for a walk).
  size_t Listed();

 private:
  base::Result<SharedScan> walk(const Index& previous, std::chrono::system_clock::time_point now);
  // The scan from what changed since the last one; none when a walk is needed.
  std::optional<SharedScan> again(const Index& previous, std::chrono::system_clock::time_point now);

  const std::string folder_;
  WatchMaker make_watch_;
  // A plain lock: a scan reads the disk under it, and a second scan of the folder waits for it.
  std::mutex mu_;
  std::unique_ptr<platform::FolderWatch> watch_;
  bool valid_ = false;  // index_ and folders_ are the last scan, and the watch saw every change
  std::shared_ptr<const Index> index_;
  Folders folders_;
  std::chrono::system_clock::time_point at_, walked_at_;
  size_t listed_ = 0;
};

}  // namespace zorv::devsync::detail

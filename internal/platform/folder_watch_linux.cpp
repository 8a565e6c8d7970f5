// Folder change notifications on Linux through inotify: one watch per folder, read without
// blocking when asked. Only folders on local disk file systems are watched. A folder is added
// through its open descriptor (/proc/self/fd), so the watch is on the folder that was opened even
// when its path was changed meanwhile.
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/file.hpp"
#include "platform/folder_watch.hpp"

namespace zorv::platform {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Whether every change to the file system of the open folder fd passes through this computer's
// kernel, so that its notifications see them all: not so for network and user-space file systems,
// whose files another computer or program changes unseen.
bool localFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

class inotifyWatch : public FolderWatch {
 public:
  explicit inotifyWatch(int fd) : fd_(fd) {}

  bool Add(int fd, const std::string& rel) override {
    if (!localFileSystem(fd)) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(fd_.get(), self.c_str(), kMask);
    if (wd < 0) return false;
    paths_[wd] = rel;
    return true;
  }

  Changes Take() override {
    Changes out;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        lost_ = true;  // the descriptor failed: nothing more can be read from it
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        take(*e, out);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    if (lost_) out.lost = true;
    return out;
  }

 private:
  void take(const inotify_event& e, Changes& out) {
    if (e.mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) {
      lost_ = true;
      return;
    }
    auto it = paths_.find(e.wd);
    if (it == paths_.end()) return;  // a watch already gone
    const std::string& rel = it->second;
    if (e.mask & IN_IGNORED) {
      // The folder went away (its parent is told of it as well); the top going away loses all.
      if (rel.empty()) lost_ = true;
      paths_.erase(it);
      return;
    }
    // A folder moved as a whole changes the paths of everything in it.
    if ((e.mask & IN_ISDIR) && (e.mask & (IN_MOVED_FROM | IN_MOVED_TO))) lost_ = true;
    if ((e.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) && rel.empty()) lost_ = true;
    out.folders.insert(rel);
  }

  base::ScopedFd fd_;
  std::map<int, std::string> paths_;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<FolderWatch> NewFolderWatch() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<inotifyWatch>(fd);
}

}  // namespace zorv::platform

// The folder walk. It goes by descriptors: every folder is opened relative to its parent's
// descriptor without following links, and every entry is looked at relative to it, so a folder
// swapped for a link during the walk is never entered and nothing outside the folder is read.
// The file layer has no descriptor-relative calls, so openat, fstatat and readdir are used here
// directly.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/oserror.hpp"
#include "base/utf8.hpp"
#include "devsync/devsync.hpp"
#include "devsync/scanner.hpp"

namespace zorv::devsync::detail {

namespace {

using Clock = std::chrono::system_clock;

constexpr auto kBusyFor = std::chrono::seconds(5);
// A Scanner walks the whole folder at least this often, whatever its watch says: a change that no
// notification tells (a write through a memory mapping, or through a hard link from outside the
// folder) is seen within this time.
constexpr auto kWalkEvery = std::chrono::hours(1);
// The quick sum covers a whole file up to this size, else its first and last kEnd bytes.
constexpr int64_t kWholeMax = 128 * 1024;
constexpr int64_t kEnd = 64 * 1024;

// The names in the open folder fd, without "." and "..", in ascending byte order.
base::Result<std::vector<std::string>> listAt(int fd, const std::string& path) {
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return base::Fail(base::PathError("open", path, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int code = errno;
    ::close(dup_fd);
    return base::Fail(base::PathError("open", path, code));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int code = errno;
  ::closedir(dir);
  if (code != 0) return base::Fail(base::PathError("readdirent", path, code));
  // std::string compares its characters as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The quick sum of the file name in the open folder fd, read through its own descriptor; empty
// when it can't be read, or when what is read is not the version seen as seen (another file, or
// one written to meanwhile), so that a sum never goes with another version's size and time.
std::string quickSumAt(int fd, const std::string& name, const std::string& path,
                       const struct stat& seen) {
  base::ScopedFd file(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return "";
  auto before = base::StatFd(file.get(), path);
  if (!before || !S_ISREG(before->st_mode) || !sameVersion(*before, seen)) return "";
  const int64_t size = seen.st_size;
  std::string data(static_cast<size_t>(size <= kWholeMax ? size : 2 * kEnd), '\0');
  base::Error err;
  if (size <= kWholeMax) {
    err = base::ReadAllAt(file.get(), 0, data.data(), data.size(), path);
  } else {
    err = base::ReadAllAt(file.get(), 0, data.data(), kEnd, path);
    if (!err) err = base::ReadAllAt(file.get(), size - kEnd, data.data() + kEnd, kEnd, path);
  }
  if (err) return "";
  auto after = base::StatFd(file.get(), path);
  if (!after || !sameVersion(*after, seen)) return "";
  return base::SHA256Hex(data);
}

// Walks folders into an index, recording every folder it enters (with its left-out names) and
// adding each to the watch, when there is one, before it reads the folder's entries. Rescan looks
// at one folder's own entries again for a Scanner, keeping the sub-folders it already knows.
class Walker {
 public:
  Walker(const Index& previous, Clock::time_point now, Index& index, Folders& folders,
         platform::FolderWatch* watch)
      : previous_(previous), now_(now), index_(index), folders_(folders), watch_(watch) {}

  // Walks the open folder fd whose relative path is prefix ("" at the top, else ending in "/"),
  // whose own status is st. Only a failure to list the top folder, or too many files, is an error.
  base::Error Walk(int fd, const std::string& local, const std::string& prefix,
                   const struct stat& st) {
    if (watch_ && !watch_->Add(fd, prefix)) watched_all_ = false;
    listed_++;
    auto names = listAt(fd, local);
    if (!names) return prefix.empty() ? names.error() : base::Error{};
    folders_[prefix] = folderSeen{uint64_t(st.st_dev), uint64_t(st.st_ino), {}};
    for (const std::string& name : *names) {
      if (base::Error err = Visit(fd, local, prefix, name, nullptr)) return err;
    }
    return {};
  }

  // Reads the entries of the known folder fd (relative path prefix) again: its files are described
  // anew, sub-folders known by the same device and inode are kept as they are, others are walked,
  // and what is gone is dropped. Any error means the result can't be trusted.
  base::Error Rescan(int fd, const std::string& local, const std::string& prefix) {
    listed_++;
    auto names = listAt(fd, local);
    if (!names) return names.error();
    dropFiles(prefix);
    std::set<std::string> known = subFolders(prefix);
    folders_[prefix].left_out.clear();
    for (const std::string& name : *names) {
      if (base::Error err = Visit(fd, local, prefix, name, &known)) return err;
    }
    for (const std::string& gone : known) dropFolder(gone);
    return {};
  }

  bool WatchedAll() const { return watched_all_; }
  size_t Listed() const { return listed_; }

 private:
  // One entry of a folder. With known (a rescan), a sub-folder found there with the same device
  // and inode is kept and taken off it; any other is walked afresh.
  base::Error Visit(int fd, const std::string& local, const std::string& prefix,
                    const std::string& name, std::set<std::string>* known) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) return {};
    if (Ignored(name)) return {};
    const std::string rel = prefix + name;
    // A name that isn't valid UTF-8 can't travel in JSON: it is reported with its broken bytes
    // replaced.
    if (!Portable(name) || !base::ValidUTF8(name)) {
      folders_[prefix].left_out.push_back(base::ToValidUTF8(is_dir ? rel + "/" : rel));
      return {};
    }
    const std::string child = local + "/" + name;
    if (is_dir) {
      const std::string sub_prefix = rel + "/";
      if (known) {
        if (known->erase(sub_prefix) > 0) {
          const folderSeen& seen = folders_[sub_prefix];
          if (seen.dev == uint64_t(st.st_dev) && seen.ino == uint64_t(st.st_ino)) return {};
        }
        dropFolder(sub_prefix);
      }
      base::ScopedFd sub(
          ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return {};
      return Walk(sub.get(), child, sub_prefix, st);
    }
    if (index_.size() >= kMaxFiles) return ErrTooManyFiles;
    index_.insert_or_assign(rel, Describe(fd, name, child, rel, st));
    return {};
  }

  Entry Describe(int fd, const std::string& name, const std::string& local, const std::string& rel,
                 const struct stat& st) {
    Entry entry;
    entry.Size = st.st_size;
    entry.Mod = st.st_mtim.tv_sec;
    const auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const bool busy = now_ - modified < kBusyFor;
    entry.Busy = busy;
    auto old = previous_.find(rel);
    if (old != previous_.end() && old->second.Size == entry.Size && old->second.Mod == entry.Mod &&
        !old->second.Sum.empty()) {
      entry.Sum = old->second.Sum;
    } else if (!busy) {
      entry.Sum = quickSumAt(fd, name, local, st);
    }
    return entry;
  }

  // Removes the files directly in the folder prefix from the index.
  void dropFiles(const std::string& prefix) {
    for (auto it = index_.lower_bound(prefix);
         it != index_.end() && it->first.starts_with(prefix);) {
      if (it->first.find('/', prefix.size()) == std::string::npos) {
        it = index_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Removes the folder prefix and everything in it.
  void dropFolder(const std::string& prefix) {
    for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.starts_with(prefix);)
      it = index_.erase(it);
    for (auto it = folders_.lower_bound(prefix);
         it != folders_.end() && it->first.starts_with(prefix);)
      it = folders_.erase(it);
  }

  // The known folders directly in the folder prefix.
  std::set<std::string> subFolders(const std::string& prefix) {
    std::set<std::string> out;
    for (auto it = folders_.upper_bound(prefix);
         it != folders_.end() && it->first.starts_with(prefix); ++it) {
      if (it->first.find('/', prefix.size()) == it->first.size() - 1) out.insert(it->first);
    }
    return out;
  }

  const Index& previous_;
  Clock::time_point now_;
  Index& index_;
  Folders& folders_;
  platform::FolderWatch* watch_;
  bool watched_all_ = true;
  size_t listed_ = 0;
};

// The left-out names of every folder, sorted.
std::vector<std::string> leftOut(const Folders& folders) {
  std::vector<std::string> out;
  for (const auto& [prefix, seen] : folders)
    out.insert(out.end(), seen.left_out.begin(), seen.left_out.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The folder of a relative file path: "" at the top, else its parent's path ending in "/".
std::string_view folderOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash + 1);
}

// Opens the folder rel ("" or ending in "/") inside the open top folder, never following a link.
base::ScopedFd openWithin(int top, const std::string& rel) {
  base::ScopedFd at(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  for (size_t start = 0; at.valid() && start < rel.size();) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash - start);
    at = base::ScopedFd(
        ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = slash + 1;
  }
  return at;
}

bool isFolder(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

base::Result<bool> mountPoint(const std::string& folder) {
  auto here = base::Stat(folder);
  if (!here) return base::Fail(here.error());
  auto up = base::Stat(folder + "/..");
  if (!up) return base::Fail(up.error());
  return here->st_dev != up->st_dev || here->st_ino == up->st_ino;
}

base::Result<Scanned> scan(const std::string& folder, const Index& previous,
                           Clock::time_point now) {
  Scanner once(folder, nullptr);
  return once.Scan(previous, now);
}

Scanner::Scanner(std::string folder, WatchMaker watch)
    : folder_(std::move(folder)), make_watch_(std::move(watch)) {}

size_t Scanner::Listed() {
  std::lock_guard lock(mu_);
  return listed_;
}

base::Result<Scanned> Scanner::Scan(const Index& previous, Clock::time_point now) {
  auto got = ScanShared(previous, now);
  if (!got) return base::Fail(got.error());
  // Moved out when nobody else holds it (a Scanner that keeps nothing).
  Index index =
      got->index.use_count() == 1 ? std::move(const_cast<Index&>(*got->index)) : Index(*got->index);
  return Scanned{std::move(index), std::move(got->left_out)};
}

base::Result<SharedScan> Scanner::ScanShared(const Index& previous, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (valid_ && now >= at_ && now - walked_at_ < kWalkEvery) {
    if (auto got = again(previous, now)) return std::move(*got);
  }
  return walk(previous, now);
}

base::Result<SharedScan> Scanner::walk(const Index& previous, Clock::time_point now) {
  valid_ = false;
  index_.reset();
  folders_.clear();
  watch_.reset();
  listed_ = 0;
  if (!isFolder(folder_)) return base::Fail(ErrFolderMissing);
  if (make_watch_) watch_ = make_watch_();
  auto index = std::make_shared<Index>();
  base::Error err;
  Walker walker(previous, now, *index, folders_, watch_.get());
  auto top = base::OpenFile(folder_, O_RDONLY | O_DIRECTORY);
  if (top) {
    auto st = base::StatFd(top->get(), folder_);
    err = st ? walker.Walk(top->get(), folder_, "", *st) : st.error();
  } else {
    err = top.error();
  }
  listed_ = walker.Listed();
  if (!err) {
    SharedScan out{std::move(index), leftOut(folders_)};
    valid_ = watch_ && walker.WatchedAll();
    at_ = walked_at_ = now;
    // Without a watch the next scan walks again: nothing is worth keeping.
    if (valid_) {
      index_ = out.index;
    } else {
      folders_.clear();
    }
    return out;
  }
  folders_.clear();
  if (base::Is(err, ErrTooManyFiles)) return base::Fail(ErrTooManyFiles);
  if (!isFolder(folder_)) return base::Fail(ErrFolderMissing);
  return base::Fail(err);
}

std::optional<SharedScan> Scanner::again(const Index& previous, Clock::time_point now) {
  valid_ = false;  // until this scan has been made whole
  platform::FolderWatch::Changes changes = watch_->Take();
  if (changes.lost) return std::nullopt;
  std::set<std::string> dirty = std::move(changes.folders);
  // A kept file is as a walk would give it only when it isn't busy and the previous index gives
  // the sum a walk would take over: its folder is read again when not, and a sum given for the
  // same size and time is taken. The last scan given back as previous gives every sum it has.
  std::map<std::string, std::string> sums;
  const bool ours = &previous == index_.get();
  auto before = previous.begin();
  for (const auto& [path, entry] : *index_) {
    if (ours) {
      if (entry.Busy || entry.Sum.empty()) dirty.emplace(folderOf(path));
      continue;
    }
    while (before != previous.end() && before->first < path) ++before;
    const bool given = before != previous.end() && before->first == path &&
                       before->second.Size == entry.Size && before->second.Mod == entry.Mod &&
                       !before->second.Sum.empty();
    if (entry.Busy || !given) {
      dirty.emplace(folderOf(path));
    } else if (entry.Sum != before->second.Sum) {
      sums.emplace(path, before->second.Sum);
    }
  }
  auto top = base::OpenFile(folder_, O_RDONLY | O_DIRECTORY);
  if (!top) return std::nullopt;
  auto st = base::StatFd(top->get(), folder_);
  const folderSeen& seen = folders_[""];
  if (!st || seen.dev != uint64_t(st->st_dev) || seen.ino != uint64_t(st->st_ino))
    return std::nullopt;
  listed_ = 0;
  if (dirty.empty() && sums.empty()) {
    valid_ = true;
    at_ = now;
    return SharedScan{index_, leftOut(folders_)};
  }
  // The last scan may be held by others: the new one is a copy, changed.
  auto index = std::make_shared<Index>(*index_);
  for (auto& [path, sum] : sums) index->at(path).Sum = std::move(sum);
  Walker walker(previous, now, *index, folders_, watch_.get());
  for (const std::string& rel : dirty) {
    if (!folders_.contains(rel)) continue;  // gone with its parent, or never entered
    base::ScopedFd fd = openWithin(top->get(), rel);
    if (!fd.valid()) return std::nullopt;
    auto here = base::StatFd(fd.get(), folder_ + "/" + rel);
    const folderSeen& known = folders_[rel];
    if (!here || known.dev != uint64_t(here->st_dev) || known.ino != uint64_t(here->st_ino))
      return std::nullopt;
    const std::string local = rel.empty() ? folder_ : folder_ + "/" + rel.substr(0, rel.size() - 1);
    if (walker.Rescan(fd.get(), local, rel)) return std::nullopt;
  }
  listed_ = walker.Listed();
  if (index->size() > kMaxFiles) return std::nullopt;
  valid_ = walker.WatchedAll();
  at_ = now;
  index_ = index;
  return SharedScan{std::move(index), leftOut(folders_)};
}

}  // namespace zorv::devsync::detail

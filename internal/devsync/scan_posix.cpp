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

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/oserror.hpp"
#include "base/utf8.hpp"
#include "devsync/devsync.hpp"

namespace zorv::devsync::detail {

namespace {

using Clock = std::chrono::system_clock;

constexpr auto kBusyFor = std::chrono::seconds(5);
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

class Walker {
 public:
  Walker(const Index& previous, Clock::time_point now) : previous_(previous), now_(now) {}

  // Walks the open folder fd whose relative path is prefix ("" at the top, else ending in "/").
  // Only a failure to list the top folder, or too many files, is an error.
  base::Error Walk(int fd, const std::string& local, const std::string& prefix) {
    auto names = listAt(fd, local);
    if (!names) return prefix.empty() ? names.error() : base::Error{};
    for (const std::string& name : *names) {
      if (base::Error err = Visit(fd, local, prefix, name)) return err;
    }
    return {};
  }

  Scanned Take() {
    std::sort(found_.left_out.begin(), found_.left_out.end());
    return std::move(found_);
  }

 private:
  base::Error Visit(int fd, const std::string& local, const std::string& prefix,
                    const std::string& name) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) return {};
    if (Ignored(name)) return {};
    const std::string rel = prefix + name;
    // A name that isn't valid UTF-8 can't travel in JSON: it is reported with its broken bytes
    // replaced.
    if (!Portable(name) || !base::ValidUTF8(name)) {
      found_.left_out.push_back(base::ToValidUTF8(is_dir ? rel + "/" : rel));
      return {};
    }
    const std::string child = local + "/" + name;
    if (is_dir) {
      base::ScopedFd sub(
          ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return {};
      return Walk(sub.get(), child, rel + "/");
    }
    if (found_.index.size() >= kMaxFiles) return ErrTooManyFiles;
    found_.index.emplace(rel, Describe(fd, name, child, rel, st));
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

  const Index& previous_;
  Clock::time_point now_;
  Scanned found_;
};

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
  if (!isFolder(folder)) return base::Fail(ErrFolderMissing);
  base::Error err;
  Walker walker(previous, now);
  auto top = base::OpenFile(folder, O_RDONLY | O_DIRECTORY);
  err = top ? walker.Walk(top->get(), folder, "") : top.error();
  if (!err) return walker.Take();
  if (base::Is(err, ErrTooManyFiles)) return base::Fail(ErrTooManyFiles);
  if (!isFolder(folder)) return base::Fail(ErrFolderMissing);
  return base::Fail(err);
}

}  // namespace zorv::devsync::detail

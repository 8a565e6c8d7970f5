#include "watchlink/watchlink.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/oserror.hpp"

namespace zorv::watchlink {
namespace {

bool lstatOf(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

base::Error removePath(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
  return {};
}

// Writes all of data to fd, resuming after short writes and interruptions.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies from into a new file to (which must not exist yet), synced to disk before it is closed
// so that the source is never deleted while the copy could still be lost. A failed copy leaves
// no partial file behind.
base::Error copyNew(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathError("open", from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    base::Error err = base::PathError("open", to, errno);
    ::close(in);
    return err;
  }
  std::vector<char> buf(1 << 20);
  base::Error err;
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      err = base::PathError("read", from, errno);
      break;
    }
    if (r == 0) break;
    if (!writeAll(out, buf.data(), static_cast<size_t>(r))) {
      err = base::PathError("write", to, errno);
      break;
    }
  }
  if (!err && ::fsync(out) != 0) err = base::PathError("sync", to, errno);
  if (::close(out) != 0 && !err) err = base::PathError("close", to, errno);
  ::close(in);
  if (err) {
    ::unlink(to.c_str());
    return err;
  }
  return {};
}

}  // namespace

bool Shows(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsHard(const std::string& final_path, const std::string& part) {
  struct stat sf {
  }, sp{};
  if (!lstatOf(final_path, &sf) || !S_ISREG(sf.st_mode)) return false;
  if (::stat(part.c_str(), &sp) != 0) return false;
  return sf.st_dev == sp.st_dev && sf.st_ino == sp.st_ino;
}

bool Make(const std::string& final_path, const std::string& part) {
  if (Shows(final_path, part)) return true;
  struct stat st {};
  if (lstatOf(final_path, &st)) {
    if (!S_ISLNK(st.st_mode)) return false;
    if (::unlink(final_path.c_str()) != 0) return false;
  }
  if (::link(part.c_str(), final_path.c_str()) == 0) return true;
  return ::symlink(part.c_str(), final_path.c_str()) == 0;
}

base::Error Finish(const std::string& final_path, const std::string& part, bool linked) {
  if (IsHard(final_path, part)) return {};
  if (linked) {
    // Only the download's own link goes; a file put there since is not the download's to delete.
    struct stat st {};
    if (lstatOf(final_path, &st) && S_ISLNK(st.st_mode) && Shows(final_path, part)) {
      if (base::Error err = removePath(final_path)) return err;
    }
  }
  return MoveNew(part, final_path);
}

base::Error MoveNew(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace flag: a hard link fails on a taken name too.
    if (::link(from.c_str(), to.c_str()) == 0) return removePath(from);
    err = errno;
    if (err != EEXIST && err != EXDEV) {
      struct stat st {};
      if (lstatOf(to, &st)) return base::LinkError("rename", from, to, EEXIST);
      if (::rename(from.c_str(), to.c_str()) == 0) return {};
      err = errno;
    }
  }
  if (err != EXDEV) return base::LinkError("rename", from, to, err);
  if (base::Error copy = copyNew(from, to)) return copy;  // fails on a taken name
  return removePath(from);
}

base::Error RemoveInto(const std::string& final_path, const std::string& work) {
  struct stat st {};
  if (!lstatOf(final_path, &st)) return {};
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(final_path, ec);
    if (ec) return {};
    if (target.is_relative()) target = std::filesystem::path(final_path).parent_path() / target;
    if (!detail::within(target.string(), work)) return {};
    return removePath(final_path);
  }
  if (!S_ISREG(st.st_mode)) return {};
  DIR* dir = ::opendir(work.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> files;
  while (dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string path = (std::filesystem::path(work) / name).string();
    struct stat fs {};
    if (lstatOf(path, &fs) && S_ISREG(fs.st_mode)) files.push_back(std::move(path));
  }
  ::closedir(dir);
  for (const std::string& file : files) {
    if (Shows(final_path, file)) return removePath(final_path);
  }
  return {};
}

namespace detail {

base::Error move(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (base::Error err = copyNew(from, to)) return err;
  return removePath(from);
}

bool within(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  fs::path rel =
      fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
  if (rel.empty()) return false;
  std::string text = rel.generic_string();
  if (text == "..") return false;
  const std::string up = std::string("..") + static_cast<char>(fs::path::preferred_separator);
  return text.rfind(up, 0) != 0;
}

}  // namespace detail
}  // namespace zorv::watchlink

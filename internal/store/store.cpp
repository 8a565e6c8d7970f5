#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "platform/rename.hpp"

namespace zorv::store {

namespace fs = std::filesystem;

namespace {

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::PathError(op, path, err);
}

base::Error MakeFolder(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  base::Error parent = MakeFolder(dir.parent_path());
  if (parent) return parent;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SysError("mkdir", dir.string(), errno);
  }
  return {};
}

base::Error SyncFolder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return SysError("sync", dir.string(), err);
  return {};
}

// Renames from to to unless to exists (no replacing of an earlier set-aside copy).
bool RenameNoReplace(const std::string& from, const std::string& to, int* err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  *err = errno;
  if (*err != EINVAL && *err != ENOSYS) return false;
  // A file system without the no-replace flag: look first, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    *err = EEXIST;
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  *err = errno;
  return false;
}

}  // namespace

base::Error writeAtomic(const std::string& path, std::string_view data, Access access) {
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (base::Error err = MakeFolder(dir)) return err;

  std::string tmp;
  int fd = -1;
  mode_t mode = access == Access::kOwnerOnly ? 0600 : 0644;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = (dir / (target.filename().string() + "." + RandomHex(4) + ".tmp")).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return SysError("open", tmp, errno);
  }
  if (fd < 0) return SysError("open", tmp, EEXIST);
  if (access == Access::kOwnerOnly) ::fchmod(fd, 0600);  // not widened by the umask either way

  base::Error err;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("write", tmp, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = SysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err) err = platform::Rename(tmp, path);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename is only durable once the folder's entry is on disk too. A folder that can't be
  // synced (some file systems refuse) doesn't undo the write.
  SyncFolder(dir);
  return {};
}

void RemoveLeftovers(const std::string& path) {
  const fs::path target(path);
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(),
                            ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 8 + 4 || !name.starts_with(prefix) ||
        !name.ends_with(".tmp")) {
      continue;
    }
    std::string_view digits = std::string_view(name).substr(prefix.size(), 8);
    bool hex = std::all_of(digits.begin(), digits.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    std::error_code type_ec;
    if (hex && it->is_regular_file(type_ec)) ::unlink(it->path().c_str());
  }
}

std::string RandomHex(size_t n) { return base::HexEncode(base::RandomBytes(n)); }

namespace detail {

base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(SysError("open", path, errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

base::Error SetAside(const std::string& path, const base::Error& decode_error) {
  std::string stamp = base::Time::Now().FormatLocal("%Y%m%d-%H%M%S");
  std::string aside = base::Sprintf("%s.broken-%s", path, stamp);
  int err = 0;
  // A second damaged file in the same second gets a numbered name, keeping the first copy.
  bool moved = RenameNoReplace(path, aside, &err);
  for (int n = 2; !moved && err == EEXIST && n < 1000; n++) {
    aside = base::Sprintf("%s.broken-%s-%d", path, stamp, n);
    moved = RenameNoReplace(path, aside, &err);
  }
  if (!moved) {
    base::Error rename_error = base::LinkError("rename", path, aside, err);
    return base::Errorf("%w: %s: %w (and couldn't move it aside: %w)", ErrCorrupt, path,
                        decode_error, rename_error);
  }
  return base::Errorf("%w: %s: %w (moved to %s)", ErrCorrupt, path, decode_error, aside);
}

}  // namespace detail

}  // namespace zorv::store

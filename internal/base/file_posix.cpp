/*
 * Carries out the file layer with POSIX and Linux calls and turns their failures into error values
 * holding errno. The loops around open, read and write try again after EINTR and go on after short
 * transfers. The larger operations are chains of the small ones: AtomicWrite makes folders, writes
 * a temporary file, syncs, closes, renames and then syncs the folder, and that order is what keeps
 * the old content intact until the new is complete. The free functions keep no state between
 * calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/blocking.hpp"
#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"

namespace zorv::base {

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives "", which MakeDirs takes as nothing to
// make and SyncDir as the current folder.
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A failed close goes unreported here, so the writers below call Close before the destructor gets
// to this.
void ScopedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int ScopedFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Cleared even when close failed: the number may soon belong to another open file, which the
  // destructor would then close.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

Result<ScopedFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  AssertBlockingAllowed("OpenFile");
  for (;;) {
    // Setting O_CLOEXEC in the open itself leaves no moment in which another thread's fork and
    // exec could pass the descriptor on.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return ScopedFd(fd);
    if (errno != EINTR) return Fail(PathError("open", path, errno));
  }
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  AssertBlockingAllowed("ReadFileIfExists");
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) {
    // Only ENOENT means absent; a refused open, or a parent that is not a folder (ENOTDIR), stays
    // a failure.
    if (ErrnoOf(fd.error()) == ENOENT) return std::optional<std::string>();
    return Fail(fd.error());
  }
  std::string data;
  char buf[65536];
  // Reads until end of file instead of asking for the size first, so a file that reports length 0,
  // as many under /proc do, is still read whole.
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

Result<std::string> ReadPrefix(const std::string& path, size_t n) {
  AssertBlockingAllowed("ReadPrefix");
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  // Memory follows n, not the file's length. For a 5-byte file and n = 100, one read brings 5, the
  // next brings 0, and resize cuts the string to 5.
  std::string data(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd->get(), data.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);
  return data;
}

Result<std::string> ReadFile(const std::string& path) {
  AssertBlockingAllowed("ReadFile");
  auto data = ReadFileIfExists(path);
  if (!data) return Fail(data.error());
  // Turns the empty optional back into the error that the failed open gave, with the same text and
  // number.
  if (!*data) return Fail(PathError("open", path, ENOENT));
  return std::move(**data);
}

void QuietPipeSignal() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Blocking changes this thread's mask only, but threads and child processes it starts later
  // inherit that mask unless they reset it.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  AssertBlockingAllowed("WriteAll");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // Only what was taken is dropped: of 10 bytes with 4 written, the next round sends the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error WriteAllAt(int fd, int64_t offset, std::string_view data, std::string_view path) {
  AssertBlockingAllowed("WriteAllAt");
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    // Moves in step with data: 10 bytes at offset 100 with 4 written leave 6 bytes for offset 104.
    offset += n;
  }
  return {};
}

Error ReadAllAt(int fd, int64_t offset, char* out, size_t n, std::string_view path) {
  AssertBlockingAllowed("ReadAllAt");
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    // pread reports end of file as 0 without setting errno, so the number has to be chosen here.
    if (got == 0) return PathError("read", path, EIO);
    out += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return {};
}

Error Preallocate(int fd, int64_t size, std::string_view path) {
  AssertBlockingAllowed("Preallocate");
  if (::fallocate(fd, 0, 0, size) == 0) return {};
  // Only these two say that reserving is unsupported. Others, such as ENOSPC, are returned, since
  // setting the length alone would hide a full disk until a later write.
  if (errno != EOPNOTSUPP && errno != ENOSYS) return PathError("fallocate", path, errno);
  if (::ftruncate(fd, size) == 0) return {};
  return PathError("truncate", path, errno);
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  AssertBlockingAllowed("WriteFile");
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fd.error();
  Error err = WriteAll(fd->get(), data, path);
  // Some file systems report a failed write only at close. An earlier write error is kept, as it
  // is nearer the cause.
  if (int code = fd->Close(); code != 0 && !err) err = PathError("close", path, code);
  return err;
}

// Both descriptors move on from where they stand, so a caller that has already read a header from
// in copies only the rest. Each block of at most 65536 bytes is written in full before the next
// read.
Error CopyBytes(int in, int out, std::string_view from, std::string_view to) {
  AssertBlockingAllowed("CopyBytes");
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", from, errno);
    }
    if (n == 0) return {};
    if (Error err = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to)) {
      return err;
    }
  }
}

// Climbs until it meets an existing folder, then makes the missing ones on the way back. With only
// "/a" present, "/a/b/c" recurses to "/a" and then makes "/a/b" and "/a/b/c".
Error MakeDirs(const std::string& dir, mode_t mode) {
  AssertBlockingAllowed("MakeDirs");
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a folder counts as one. When stat fails for whatever reason,
  // the parent's check or mkdir below reports the cause.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = ParentOf(dir);
  if (!parent.empty() && parent != dir) {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  // EEXIST is accepted because another thread or process may make the folder between the stat and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

Error SyncFile(int fd, std::string_view path) {
  AssertBlockingAllowed("SyncFile");
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  return {};
}

Error SyncData(int fd, std::string_view path) {
  AssertBlockingAllowed("SyncData");
  if (::fdatasync(fd) != 0) return PathError("sync", path, errno);
  return {};
}

// This only gets data moving: neither it nor WaitWriteBack flushes metadata or the disk's own
// cache, so lasting data still needs SyncData or SyncFile. To sync_file_range, n = 0 means through
// the end of the file.
Error StartWriteBack(int fd, int64_t offset, int64_t n, std::string_view path) {
  AssertBlockingAllowed("StartWriteBack");
  if (::sync_file_range(fd, offset, n, SYNC_FILE_RANGE_WRITE) != 0) {
    return PathError("sync", path, errno);
  }
  return {};
}

Error WaitWriteBack(int fd, int64_t offset, int64_t n, std::string_view path) {
  AssertBlockingAllowed("WaitWriteBack");
  if (::sync_file_range(fd, offset, n, SYNC_FILE_RANGE_WAIT_BEFORE) != 0) {
    return PathError("sync", path, errno);
  }
  return {};
}

Error SyncDir(const std::string& dir) {
  AssertBlockingAllowed("SyncDir");
  const std::string name = dir.empty() ? "." : dir;
  // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR instead of syncing some file.
  auto fd = OpenFile(name, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  if (::fsync(fd->get()) != 0) return PathError("sync", name, errno);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  AssertBlockingAllowed("Rename");
  if (::rename(from.c_str(), to.c_str()) != 0) return LinkError("rename", from, to, errno);
  return {};
}

Error AtomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  AssertBlockingAllowed("AtomicWrite");
  return AtomicWrite(path, data, AtomicOptions{.mode = mode});
}

// path itself is touched only by the rename, so with the plain system rename a reader sees the old
// content or the new, not a mixture. Once the temporary file exists, err keeps the first failure
// and the later steps are skipped.
Error AtomicWrite(const std::string& path, std::string_view data, const AtomicOptions& options) {
  AssertBlockingAllowed("AtomicWrite");
  const mode_t mode = options.mode;
  const std::string dir = ParentOf(path);
  if (options.make_folders) {
    if (Error err = MakeDirs(dir, 0700)) return err;
  }

  // The root is a case of its own so that "/f" doesn't become "//f"; a bare name stays relative to
  // the current folder.
  const std::string prefix = (dir.empty() ? "" : dir == "/" ? "/" : dir + "/") + BaseOf(path);
  std::string tmp;
  ScopedFd fd;
  // O_EXCL refuses a name that is taken, and only that refusal (EEXIST) draws new random digits,
  // for at most 100 tries.
  for (int attempt = 0; attempt < 100 && !fd.valid(); attempt++) {
    tmp = prefix + "." + HexEncode(RandomBytes(4)) + ".tmp";
    auto opened = OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (opened) {
      fd = std::move(*opened);
    } else if (ErrnoOf(opened.error()) != EEXIST) {
      return opened.error();
    }
  }
  if (!fd.valid()) return PathError("open", tmp, EEXIST);
  // A private file stays private whatever the umask says.
  if (options.exact_mode || (mode & 077) == 0) {
    // The umask can only take bits away at open: 0644 under umask 077 is created as 0600, and this
    // restores 0644. Without exact_mode a failure is tolerated, because the file then has no more
    // rights than were asked for.
    if (::fchmod(fd.get(), mode) != 0 && options.exact_mode) {
      Error err = PathError("chmod", tmp, errno);
      fd.reset();
      ::unlink(tmp.c_str());
      return err;
    }
  }

  Error err = WriteAll(fd.get(), data, tmp);
  // The data must reach the disk before the rename; otherwise a crash could leave path naming an
  // empty or partial file.
  if (!err && ::fsync(fd.get()) != 0) err = PathError("sync", tmp, errno);
  if (int code = fd.Close(); code != 0 && !err) err = PathError("close", tmp, code);
  if (!err) err = options.rename ? options.rename(tmp, path) : Rename(tmp, path);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename is only durable once the folder's entry is on disk too. A folder that can't be
  // synced (some file systems refuse) doesn't undo the write.
  (void)SyncDir(dir);
  return {};
}

// renameat2 checks the name and renames in one step. In the hard link form the file has both names
// for a moment, and keeps both if removing from fails, which is then the error returned.
Error RenameNoReplace(const std::string& from, const std::string& to) {
  AssertBlockingAllowed("RenameNoReplace");
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace flag: a hard link fails on a taken name too.
    if (::link(from.c_str(), to.c_str()) == 0) return Remove(from);
    err = errno;
    // EEXIST and EXDEV are final answers. Another failure, such as EPERM for a folder, only says
    // that linking won't do.
    if (err != EEXIST && err != EXDEV) {
      // Nor hard links (or from is a folder): look first, then rename.
      struct stat st {};
      // lstat rather than stat, so that a link leading nowhere still counts as a taken name.
      if (::lstat(to.c_str(), &st) == 0) return LinkError("rename", from, to, EEXIST);
      if (::rename(from.c_str(), to.c_str()) == 0) return {};
      err = errno;
    }
  }
  return LinkError("rename", from, to, err);
}

Error CopyNew(const std::string& from, const std::string& to, mode_t mode) {
  AssertBlockingAllowed("CopyNew");
  auto in = OpenFile(from, O_RDONLY);
  if (!in) return in.error();
  // from is already open, so a missing source creates nothing. A taken name returns here, before
  // the unlink below could touch the file that holds it.
  auto out = OpenFile(to, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!out) return out.error();
  Error err = CopyBytes(in->get(), out->get(), from, to);
  if (!err && ::fsync(out->get()) != 0) err = PathError("sync", to, errno);
  if (int code = out->Close(); code != 0 && !err) err = PathError("close", to, code);
  if (err) ::unlink(to.c_str());
  return err;
}

Error Remove(const std::string& path) {
  AssertBlockingAllowed("Remove");
  // unlink refuses folders; those go through RemoveDir or RemoveAll.
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

Error RemoveIfExists(const std::string& path) {
  AssertBlockingAllowed("RemoveIfExists");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

Error RemoveDir(const std::string& path) {
  AssertBlockingAllowed("RemoveDir");
  if (::rmdir(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

Result<std::string> ReadLink(const std::string& path) {
  AssertBlockingAllowed("ReadLink");
  std::error_code ec;
  // The target comes back as stored, so a relative one is not resolved against the link's folder.
  std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  if (ec) return Fail(PathError("readlink", path, ec.value()));
  return target.string();
}

Result<std::string> MakeTempDir(const std::string& prefix) {
  AssertBlockingAllowed("MakeTempDir");
  // mkdtemp replaces the six X in place, which makes pattern itself the path to return.
  std::string pattern = prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(PathError("mkdir", pattern, errno));
  return pattern;
}

Error Chmod(const std::string& path, mode_t mode) {
  AssertBlockingAllowed("Chmod");
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return {};
}

Error RemoveAll(const std::string& path) {
  AssertBlockingAllowed("RemoveAll");
  std::error_code ec;
  // The error names path as a whole, not the entry that failed, and entries removed before the
  // failure stay removed.
  std::filesystem::remove_all(path, ec);
  if (ec) return PathError("remove", path, ec.value());
  return {};
}

Result<std::vector<DirEntry>> ListDirEntries(const std::string& dir) {
  AssertBlockingAllowed("ListDir");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
    errno = 0;
  }
  // Saved first because closedir may change errno.
  int code = errno;
  ::closedir(d);
  if (code != 0) return Fail(PathError("read", dir, code));
  return entries;
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  auto entries = ListDirEntries(dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

Result<struct stat> Stat(const std::string& path) {
  AssertBlockingAllowed("Stat");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  AssertBlockingAllowed("Lstat");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return st;
}

Result<struct stat> StatFd(int fd, std::string_view path) {
  AssertBlockingAllowed("StatFd");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

// Inode numbers are unique only within one device, so both numbers must match. If either path
// can't be read the answer is false, even when the two strings are equal.
bool SameFile(const std::string& a, const std::string& b) {
  AssertBlockingAllowed("SameFile");
  auto sa = Stat(a);
  auto sb = Stat(b);
  return sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

bool PathWithinOnDisk(const std::string& path, const std::string& folder) {
  if (PathWithin(path, folder)) return true;
  if (path.empty() || folder.empty()) return false;
  AssertBlockingAllowed("PathWithinOnDisk");
  auto f = Stat(folder);
  if (!f) return false;
  // Tries the path and then each parent: "/a/b/c", "/a/b", "/a", "/". A path still relative after
  // CleanPath skips the loop and is not within.
  for (std::string at = CleanPath(path); at.starts_with('/');) {
    // A level that can't be read is passed over, so a file not yet created is still found to lie
    // in the folder through its parents.
    auto st = Stat(at);
    if (st && st->st_dev == f->st_dev && st->st_ino == f->st_ino) return true;
    // The parent of "/" would again be "/", so the climb has to end here.
    if (at == "/") break;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  return false;
}

Error Link(const std::string& from, const std::string& to) {
  AssertBlockingAllowed("Link");
  if (::link(from.c_str(), to.c_str()) != 0) return LinkError("link", from, to, errno);
  return {};
}

// target is stored as plain text: it need not exist, and a relative one is resolved from the
// link's folder, not the current one.
Error Symlink(const std::string& target, const std::string& link_path) {
  AssertBlockingAllowed("Symlink");
  if (::symlink(target.c_str(), link_path.c_str()) != 0) {
    return LinkError("symlink", target, link_path, errno);
  }
  return {};
}

}  // namespace zorv::base

// The program's one file layer: owned descriptors, whole-file reads, write-all loops, making
// folders, atomic replacement, folder syncs and the few link and rename forms the program needs.
// Every failure is a PathError or LinkError ("open /a/b: no such file or directory") carrying
// the error number, so callers test the cause with ErrnoOf through any wrapping.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::base {

// Owns one open descriptor and closes it when it goes.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes the descriptor, returning the error number of a failed close (0 when it closed).
  int Close();

 private:
  int fd_ = -1;
};

// Opens path (the descriptor is never inherited by child processes).
Result<ScopedFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// The whole file.
Result<std::string> ReadFile(const std::string& path);
// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);
// The file's first n bytes, or all of it when it is shorter.
Result<std::string> ReadPrefix(const std::string& path, size_t n);

// Creates or truncates path (with mode when it is new) and writes data into it; no sync.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE on the calling thread
// instead of raising SIGPIPE, which would end the whole process. Lasts for the thread's life.
void QuietPipeSignal();

// Writes all of data to fd, resuming after short writes and interruptions; errors name path.
Error WriteAll(int fd, std::string_view data, std::string_view path);
// Writes all of data to fd at offset (the file position stays), resuming after short writes and
// interruptions; errors name path. Several threads may write apart pieces of one file at once.
Error WriteAllAt(int fd, int64_t offset, std::string_view data, std::string_view path);
// Reads exactly n bytes at offset into out (the file position stays); a file that ends first is
// an EIO error. Errors name path.
Error ReadAllAt(int fd, int64_t offset, char* out, size_t n, std::string_view path);
// Gives the file its full length at once, with its blocks reserved where the file system can
// (elsewhere the length alone).
Error Preallocate(int fd, int64_t size, std::string_view path);
// Copies everything left in in to out; errors name from or to.
Error CopyBytes(int in, int out, std::string_view from, std::string_view to);

// Makes dir and any missing parents with mode. An existing folder is fine.
Error MakeDirs(const std::string& dir, mode_t mode);

// Flushes fd's data to disk; errors name path.
Error SyncFile(int fd, std::string_view path);

// Flushes fd's data (and what is needed to read it back, such as its length) to disk, leaving out
// times that don't matter for reading it; errors name path.
Error SyncData(int fd, std::string_view path);

// Starts writing bytes offset..offset+n-1 of fd's file to disk without waiting for them.
Error StartWriteBack(int fd, int64_t offset, int64_t n, std::string_view path);
// Waits until what was started for bytes offset..offset+n-1 has reached the disk (what was not
// started yet is not waited for).
Error WaitWriteBack(int fd, int64_t offset, int64_t n, std::string_view path);

// Flushes the folder's entries to disk (so a rename inside it survives a crash).
Error SyncDir(const std::string& dir);

// The rename AtomicWrite ends with; the platform's retrying rename is one.
using RenameFunc = std::function<Error(const std::string& from, const std::string& to)>;

// How AtomicWrite treats the new file and its folder.
struct AtomicOptions {
  // The new file's mode; an owner-only mode holds whatever the umask says, others pass through it.
  mode_t mode = 0600;
  // The mode exactly, umask or not (for files other programs read, such as a browser's manifest).
  bool exact_mode = false;
  // Missing folders are made owner-only; without this a missing folder fails with ENOENT (for
  // files inside a folder that may be deleted meanwhile, which must not come back).
  bool make_folders = true;
  // The rename the write ends with; the plain system rename when empty.
  RenameFunc rename;
};

// Replaces path by data through a temporary file in the same folder (name + ".<8 hex>.tmp"),
// written, flushed to disk and renamed over the target, after which the folder is synced (a
// folder that refuses to sync doesn't undo the write). No temporary file is left behind.
Error AtomicWrite(const std::string& path, std::string_view data, const AtomicOptions& options);
Error AtomicWrite(const std::string& path, std::string_view data, mode_t mode = 0600);

// Renames from to to unless to exists (EEXIST then), also on file systems without a
// no-replace rename. Across file systems it fails with EXDEV.
Error RenameNoReplace(const std::string& from, const std::string& to);
// The plain rename, replacing to.
Error Rename(const std::string& from, const std::string& to);

// Copies from into a new file to (which must not exist), synced to disk before it is closed.
// A failed copy leaves no partial file behind.
Error CopyNew(const std::string& from, const std::string& to, mode_t mode = 0644);

// Removes a file (or a link, not what it leads to).
Error Remove(const std::string& path);
// Remove, where a missing file is not an error.
Error RemoveIfExists(const std::string& path);
// Makes a new owner-only folder named prefix followed by six random characters ("/tmp/zorv-"
// gives "/tmp/zorv-a1B2c3"); the folder holding it must exist. Its path.
Result<std::string> MakeTempDir(const std::string& prefix);

// Sets the file's mode (links followed).
Error Chmod(const std::string& path, mode_t mode);

// Removes an empty folder.
Error RemoveDir(const std::string& path);
// Removes path and, when it is a folder, everything in it (links are removed, not followed);
// nothing there is no error.
Error RemoveAll(const std::string& path);

// The names of the entries in dir, without "." and "..", in the order the system lists them.
Result<std::vector<std::string>> ListDir(const std::string& dir);

// One entry of a folder: its name and its type as the folder tells it (DT_DIR, DT_REG, DT_LNK…;
// DT_UNKNOWN when the file system doesn't say), which spares a status call per entry.
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};
// The entries of dir with their types, as ListDir lists them.
Result<std::vector<DirEntry>> ListDirEntries(const std::string& dir);

// The file's status, following links (Stat) or not (Lstat).
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
// The status of an open file; errors name path.
Result<struct stat> StatFd(int fd, std::string_view path);
// Whether both paths lead to the same file.
bool SameFile(const std::string& a, const std::string& b);
// PathWithin (base/path.hpp), or else whether the folder itself, found on disk, is path or one of
// its parents (the same device and inode, links followed): a path reached through a link to the
// folder, or naming it in another letter case on a case-blind file system, lies in it too.
bool PathWithinOnDisk(const std::string& path, const std::string& folder);

// What the symbolic link at path holds.
Result<std::string> ReadLink(const std::string& path);

// A hard link, and a symbolic link at link_path leading to target.
Error Link(const std::string& from, const std::string& to);
Error Symlink(const std::string& target, const std::string& link_path);

}  // namespace zorv::base

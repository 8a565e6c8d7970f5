#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/scratch.hpp"

namespace zorv::base {
namespace {

// Fresh names tried before giving up: each one is 48 random bits, so a second try is already rare.
constexpr int kNameTries = 100;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string joined(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// Whether path still names the file open at fd.
bool stillThere(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Takes the lock of fd, waiting for a sweeper that holds it for a moment; the error number.
int lockWaiting(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

bool ScratchName::Matches(std::string_view name) const {
  if (name.size() != prefix.size() + kScratchDigits + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), kScratchDigits)) {
    if (!isHex(c)) return false;
  }
  return true;
}

Result<ScratchFile> ScratchFile::Make(const std::string& dir, const ScratchName& pattern,
                                      mode_t mode) {
  for (int i = 0; i < kNameTries; i++) {
    std::string random = HexEncode(RandomBytes(ScratchName::kScratchDigits / 2));
    std::string path = joined(dir, pattern.prefix + random + pattern.suffix);
    auto fd = OpenFile(path, O_RDWR | O_CREAT | O_EXCL, mode);
    if (!fd) {
      if (ErrnoOf(fd.error()) == EEXIST) continue;
      return std::unexpected(fd.error());
    }
    if (int err = lockWaiting(fd->get())) {
      // The lock's failure is the one reported; an unremoved file is swept later.
      (void)::unlink(path.c_str());
      return std::unexpected(PathError("lock", path, err));
    }
    // A sweep in another program may have taken the new file for a dead run's between its making
    // and the lock; then it is gone from its name, and another name is made.
    if (!stillThere(fd->get(), path)) continue;
    ScratchFile made;
    made.fd_ = std::move(*fd);
    made.path_ = std::move(path);
    return made;
  }
  return std::unexpected(
      Errorf("no free name for %s in %s", pattern.prefix + "*" + pattern.suffix, dir));
}

std::vector<std::string> SweepScratch(const std::string& dir, const ScratchName& pattern) {
  std::vector<std::string> removed;
  auto entries = ListDirEntries(dir);
  if (!entries) return removed;
  for (const DirEntry& e : *entries) {
    if (!pattern.Matches(e.name)) continue;
    if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
    std::string path = joined(dir, e.name);
    // Never follows a link and never waits on a pipe that took such a name.
    auto fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held: its maker is still at work.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!stillThere(fd->get(), path)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(std::move(path));
  }
  return removed;
}

}  // namespace zorv::base

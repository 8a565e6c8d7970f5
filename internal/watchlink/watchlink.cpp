/*
 * Creates, recognises and removes watch links, keeping no state besides the file system. Make's
 * answer during a run is passed to Finish as linked; Finish clears a symbolic link and leaves the
 * move to MoveNew, which never overwrites. RemoveInto takes a link away without moving anything.
 */
#include "watchlink/watchlink.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"

namespace zorv::watchlink {
namespace {

// Looks at the path itself without following a link; st is filled only when the answer is true.
bool lstatOf(const std::string& path, struct stat* st) {
  auto got = base::Lstat(path);
  if (got) *st = *got;
  return got.has_value();
}

}  // namespace

bool Shows(const std::string& a, const std::string& b) { return base::SameFile(a, b); }

bool IsHard(const std::string& final_path, const std::string& part) {
  struct stat sf {};
  if (!lstatOf(final_path, &sf) || !S_ISREG(sf.st_mode)) return false;
  auto sp = base::Stat(part);
  // Inode numbers are unique only within one file system, so the device must match too.
  return sp && sf.st_dev == sp->st_dev && sf.st_ino == sp->st_ino;
}

bool Make(const std::string& final_path, const std::string& part) {
  // Makes a repeated call harmless, whether the existing link is hard or symbolic.
  if (Shows(final_path, part)) return true;
  struct stat st {};
  if (lstatOf(final_path, &st)) {
    if (!S_ISLNK(st.st_mode)) return false;
    if (base::Remove(final_path)) return false;
  }
  // An error counts as true, so a failed hard link falls through to the symbolic one.
  if (!base::Link(part, final_path)) return true;
  return !base::Symlink(part, final_path);
}

base::Error Finish(const std::string& final_path, const std::string& part, bool linked) {
  // The final name already holds the data, so nothing moves and the part name stays.
  if (IsHard(final_path, part)) return {};
  if (linked) {
    // Only the download's own link goes; a file put there since is not the download's to delete.
    struct stat st {};
    if (lstatOf(final_path, &st) && S_ISLNK(st.st_mode) && Shows(final_path, part)) {
      if (base::Error err = base::Remove(final_path)) return err;
    }
  }
  return MoveNew(part, final_path);
}

base::Error MoveNew(const std::string& from, const std::string& to) {
  base::Error err = base::RenameNoReplace(from, to);
  // Success also returns here; only a move across file systems goes on to copy.
  if (base::ErrnoOf(err) != EXDEV) return err;
  if (base::Error copy = base::CopyNew(from, to)) return copy;  // fails on a taken name
  return base::Remove(from);
}

base::Error RemoveInto(const std::string& final_path, const std::string& work) {
  struct stat st {};
  if (!lstatOf(final_path, &st)) return {};
  if (S_ISLNK(st.st_mode)) {
    auto link = base::ReadLink(final_path);
    if (!link) return {};
    std::filesystem::path target = *link;
    // A relative target counts from the link's own folder.
    if (target.is_relative()) target = std::filesystem::path(final_path).parent_path() / target;
    if (!base::PathWithin(target.string(), work)) return {};
    return base::Remove(final_path);
  }
  if (!S_ISREG(st.st_mode)) return {};
  std::vector<std::string> files;
  auto names = base::ListDir(work);
  if (!names) return {};
  for (const std::string& name : *names) {
    std::string path = (std::filesystem::path(work) / name).string();
    struct stat fs {};
    if (lstatOf(path, &fs) && S_ISREG(fs.st_mode)) files.push_back(std::move(path));
  }
  // A hard link has no target to read, so it is compared with each regular file in the folder.
  for (const std::string& file : files) {
    if (Shows(final_path, file)) return base::Remove(final_path);
  }
  return {};
}

namespace detail {

// Any failed rename leads to the copy here, not just EXDEV as in MoveNew.
base::Error move(const std::string& from, const std::string& to) {
  if (!base::Rename(from, to)) return {};
  if (base::Error err = base::CopyNew(from, to)) return err;
  return base::Remove(from);
}

}  // namespace detail
}  // namespace zorv::watchlink

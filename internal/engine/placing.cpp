// The file-placing mechanics that every move and every finished file uses: rename, else a synced
// copy; case-only renames; side files that follow their video; a replaced file set aside.
#include "engine/placing.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "naming/safe.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::engine {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& p) { return base::Lstat(p).has_value(); }

// A media extension at the end of a name, in any letter case; a stream's file name never keeps
// one, since the runner adds the extension of what it actually downloads.
const RE2& MediaExtension() {
  static const RE2 re([] {
    std::string alternatives;
    for (std::string_view ext : detail::kMediaExtensions) {
      if (!alternatives.empty()) alternatives += '|';
      alternatives += RE2::QuoteMeta(ext);
    }
    return "(?i)(?:" + alternatives + ")$";
  }());
  return re;
}

const RE2& SideRemainder() {
  static const RE2 re(R"(^(\.[A-Za-z]{2,3}(-[A-Za-z0-9]+)?)?\.(srt|vtt|ass|lrc)$)");
  return re;
}

base::Error renamePath(const std::string& from, const std::string& to) {
  return base::Rename(from, to);
}

}  // namespace

namespace detail {

std::string folderOf(const std::string& p) { return fs::path(p).parent_path().string(); }
std::string lastOf(const std::string& p) { return fs::path(p).filename().string(); }

std::string withoutMediaExtension(std::string_view name) {
  std::string out(name);
  RE2::Replace(&out, MediaExtension(), "");
  return out;
}

std::string setAside(const std::string& path) {
  fs::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".zorv-replaced")).string();
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto sa = base::Lstat(a);
  auto sb = base::Lstat(b);
  if (!sa || !sb) return false;
  return sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

bool listedAs(const std::string& path) {
  auto names = base::ListDir(folderOf(path));
  if (!names) return true;
  return std::find(names->begin(), names->end(), lastOf(path)) != names->end();
}

base::Error recase(const std::string& from, const std::string& to) {
  if (from == to || !sameFile(from, to)) return {};
  if (listedAs(to)) return {};
  std::string tmp = naming::UniquePath(folderOf(to), "." + lastOf(to) + ".zorv-renaming");
  if (base::Error err = renamePath(from, tmp)) return err;
  if (base::Error err = renamePath(tmp, to)) {
    base::Error back = renamePath(tmp, from);
    return base::Join({err, back});
  }
  return {};
}

base::Error relocate(const std::string& from, const std::string& to, bool overwrite) {
  // A new name of the same file (its letter case, say) is no other file to keep.
  if (sameFile(from, to)) {
    if (base::Error err = renamePath(from, to)) return err;
    return recase(from, to);
  }
  // A file that appears at to meanwhile is never replaced unasked.
  if (!overwrite) return watchlink::MoveNew(from, to);
  if (!base::Rename(from, to)) return {};
  return watchlink::move(from, to);
}

void moveSubtitles(const std::string& from, const std::string& to, bool overwrite) {
  std::string ext = std::string(base::Extension(from));
  std::string name = lastOf(from);
  std::string stem = name.substr(0, name.size() - ext.size());
  std::string target_stem = to.substr(0, to.size() - std::string(base::Extension(to)).size());
  std::string folder = folderOf(from);
  auto names = base::ListDir(folder);
  if (!names) return;
  for (const std::string& entry : *names) {
    if (entry.size() <= stem.size() || entry.compare(0, stem.size(), stem) != 0) continue;
    std::string rest = entry.substr(stem.size());
    if (!RE2::FullMatch(rest, SideRemainder())) continue;
    std::string path = (fs::path(folder) / entry).string();
    auto st = base::Lstat(path);
    if (!st || S_ISDIR(st->st_mode)) continue;
    // A side file that can't follow stays beside the old name; the video moved.
    (void)relocate(path, target_stem + rest, overwrite);
  }
}

base::Error moveFile(const std::string& from, const std::string& to, bool overwrite,
                     const base::Logger& log) {
  if (from == to) return {};
  fs::path folder = fs::path(to).parent_path();
  if (base::Error err = base::MakeDirs(folder.string(), 0777)) return err;
  if (exists(to) && !sameFile(from, to)) {
    if (!overwrite) return ErrFileThere;
    // The old file is replaced only once the new one is complete beside it: a rename replaces
    // it in one step, and a copy across file systems goes to a hidden name first.
    if (!base::Rename(from, to)) {
      moveSubtitles(from, to, true);
      return {};
    }
    std::string tmp = naming::UniquePath(folder.string(), "." + lastOf(to) + ".zorv-moving");
    if (base::Error err = watchlink::move(from, tmp)) return err;
    if (base::Error err = renamePath(tmp, to)) {
      base::Error back = watchlink::move(tmp, from);
      if (!back) return err;
      // The user's file now exists only under the hidden name: say where, so it can be found.
      log.Error("a moved file is left under a hidden name: moving it back failed",
                {{"path", tmp}, {"from", from}, {"to", to}, {"err", err}, {"back", back}});
      return base::Errorf("%w; moving it back failed (%v), so it is kept as %q", err, back, tmp);
    }
    moveSubtitles(from, to, true);
    return {};
  }
  if (base::Error err = relocate(from, to, false)) {
    if (base::ErrnoOf(err) == EEXIST) return ErrFileThere;
    return err;
  }
  moveSubtitles(from, to, false);
  return {};
}

}  // namespace detail

}  // namespace zorv::engine

// Claiming the final path, the watch link to the growing part file, and the move into place.
#include "streamdl/files.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "engine/put_in_place.hpp"
#include "streamdl/stream.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::streamdl::detail {

namespace fs = std::filesystem;

// Keeps the claimed path, the file yt-dlp writes and the state of the link between them. write()
// notes the current file, linkUp() claims a path under its name once the part file exists, and a
// later claim() under the finished name keeps that path or gives it up for a new one. A caller
// runs dropOwnLink() before putInPlace(), since the move doesn't replace a file.
runFiles::runFiles(const engine::Job& job, engine::Reporter& report, knownFile& known,
                   base::Logger log)
    : job_(job), report_(report), known_(known), log_(std::move(log)), path_(job.Path) {}

bool runFiles::write(const std::string& file) {
  if (file == writing_) return false;
  writing_ = file;
  return true;
}

base::Error runFiles::claim(const std::string& name) {
  if (!path_.empty()) {
    if (claimed_for_ == name) return {};
    // A path carried over from the job has no name recorded, so a matching extension is enough to
    // adopt it: "a.mp4" serves the name "b.mp4", but for "b.mkv" it is given up.
    if (claimed_for_.empty() && base::Extension(path_) == base::Extension(name)) {
      claimed_for_ = name;
      return {};
    }
    auto st = base::Lstat(path_);
    if (st && (S_ISREG(st->st_mode) || S_ISLNK(st->st_mode))) {
      if (base::Error err = base::RemoveIfExists(path_)) {
        log_.Warn("couldn't remove the file claimed under an earlier name",
                  {{"file", path_}, {"err", err}});
      }
    }
    linked_ = false;
  }
  auto claimed = report_.ClaimPath(name);
  if (!claimed) return claimed.error();
  path_ = *claimed;
  claimed_for_ = name;
  return {};
}

void runFiles::linkUp() {
  if (writing_.empty() || linked_ || unlinkable_) return;
  std::string part_file = writing_ + ".part";
  if (!base::Stat(part_file)) return;
  if (base::Error err = claim(fs::path(writing_).filename().string())) {
    log_.Warn("couldn't claim a name to watch a download by",
              {{"download", base::NoQuery(job_.URL)}, {"err", err}});
    // One refused claim ends the tries of this object, so repeated calls don't log the same
    // warning again.
    unlinkable_ = true;
    return;
  }
  // Recorded before the link exists, so that no run can leave a link behind unrecorded.
  known_.KeepLink(part_file);
  linked_ = watchlink::Make(path_, part_file);
}

base::Error runFiles::dropOwnLink() {
  if (path_.empty()) return {};
  auto at = base::Lstat(path_);
  if (!at) return {};
  // A regular file counts as a link only when known_ has it on record.
  if (S_ISREG(at->st_mode) && known_.OwnLink(path_)) return base::RemoveIfExists(path_);
  return watchlink::RemoveInto(path_, job_.WorkDir);
}

void runFiles::discardLink() {
  if (base::Error err = dropOwnLink()) {
    log_.Warn("couldn't remove a failed download's watch link", {{"path", path_}, {"err", err}});
  }
  linked_ = false;
}

base::Error runFiles::putInPlace(const std::string& file) {
  return engine::PutInPlace(report_, &path_, file, true);
}

}  // namespace zorv::streamdl::detail

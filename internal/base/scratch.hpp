// Scratch files: the files a tool writes under names of its own while it works (a result taking
// shape beside its source, a copy in the temporary folder). Each is made under a name with a fresh
// random part, never over an existing file, so no user's file of a like name is ever written
// through, and it is held by a lock on its own descriptor for as long as its maker keeps it. A
// maker that dies (a crash, a kill) leaves its file unheld: SweepScratch removes those and passes
// over the files of runs still going, in this program or another.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"

namespace zorv::base {

// The names of one kind of scratch file: prefix, kScratchDigits lower-case hex digits, suffix
// ("Song.repairing." and ".m4a" name "Song.repairing.0a1b2c3d4e5f.m4a").
struct ScratchName {
  static constexpr size_t kScratchDigits = 12;

  std::string prefix;
  std::string suffix;

  // Whether name (a last path element) is one of these names.
  bool Matches(std::string_view name) const;
};

// One scratch file, held while this object lives. Closing it (or destroying it) lets the lock go;
// removing the file is its maker's business.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(ScratchFile&&) = default;
  ScratchFile& operator=(ScratchFile&&) = default;

  // Makes a new, empty file in dir under a fresh name of pattern, with mode, opened for reading
  // and writing, and holds it.
  static Result<ScratchFile> Make(const std::string& dir, const ScratchName& pattern, mode_t mode);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool made() const { return fd_.valid(); }

 private:
  ScopedFd fd_;
  std::string path_;
};

// Removes the regular files of dir named by pattern that no living maker holds; the paths
// removed. A folder that can't be listed, and files that can't be opened or removed, are passed
// over.
std::vector<std::string> SweepScratch(const std::string& dir, const ScratchName& pattern);

}  // namespace zorv::base

// The tags tool's store: what was found and what the user picked for every looked-up file, one
// JSON file per music folder in "tools-tags" of the data folder. An entry stays valid while its
// file keeps its size and modification time, so a file another program changed is looked up
// again, and one whose tags this program wrote stays known.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "retag/retag.hpp"

namespace zorv::toolspages {

// The version of the matching rules; entries of older rules are looked up again unless picked.
inline constexpr int64_t kTagMatcher = 2;

// One file's entry.
struct tagLook {
  int64_t size = 0;    // bytes, when the entry was made
  int64_t mod = 0;     // modification time then, nanoseconds since 1970
  int64_t looked = 0;  // when the entry was made, milliseconds since 1970
  std::optional<std::vector<retag::Found>> found = std::vector<retag::Found>{};
  bool sure = false;
  bool picked = false;
  int64_t matcher = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("size", &tagLook::size), F("mod", &tagLook::mod),
                           F("looked", &tagLook::looked), F("found", &tagLook::found),
                           F("sure", &tagLook::sure), F("picked", &tagLook::picked, kOmitEmpty),
                           F("matcher", &tagLook::matcher, kOmitEmpty));
  }
};

// One music folder's file.
struct tagFolder {
  std::string dir;
  std::optional<std::map<std::string, tagLook>> files;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("dir", &tagFolder::dir), F("files", &tagFolder::files));
  }
};

// A file's size and modification time; none for a path that isn't a regular file (a link
// included) or can't be examined.
struct fileStamp {
  int64_t size = 0;
  int64_t mod = 0;
};
std::optional<fileStamp> stamp(const std::string& path);

// Whether two candidates are the same one.
bool sameFound(const retag::Found& a, const retag::Found& b);

class tagLooks {
 public:
  // dir: the store's folder. now: the clock of entries and of the spacing of writes.
  explicit tagLooks(std::string dir, std::function<base::Time()> now = base::Time::Now,
                    base::Logger log = base::Logger::Default());

  // The music folder's store file.
  std::string fileOf(const std::string& folder) const;
  // The file's entry, and whether it is valid.
  std::pair<tagLook, bool> get(const std::string& path);
  // Stores a fresh look-up (replacing an earlier pick).
  void put(const std::string& path, const retag::Match& m);
  // Stores the user's pick first in the file's list and writes at once.
  void pick(const std::string& path, const retag::Found& chosen);
  // Keeps the file's entry valid after this program rewrote the file.
  void moved(const std::string& path);
  // Writes the changed folders: forced, or when the last write is 10 seconds old.
  void flush(bool forced);
  // Deletes all but the newest 300 store files.
  void prune();

  // Sets what runs after a flush took its copies and before it writes them.
  void SetBeforeWriteForTesting(std::function<void()> f) { before_write_ = std::move(f); }

  // The most store files kept.
  static constexpr size_t kKept = 300;
  // The spacing of unforced writes.
  static constexpr base::Duration kSpacing = std::chrono::seconds(10);

 private:
  struct copy {
    std::string file;
    tagFolder content;
    uint64_t generation = 0;
  };
  // Reads the music folder's store file unless its entries are held; mu_ not held, since it
  // reads the disk.
  void read(const std::string& dir);
  // The music folder's entries, read before by read; mu_ held.
  tagFolder& folder(const std::string& dir);
  void set(const std::string& path, const fileStamp& s, std::vector<retag::Found> found, bool sure,
           bool picked);
  void write(const std::vector<copy>& copies);

  const std::string dir_;
  const std::function<base::Time()> now_;
  base::Logger log_;
  std::function<void()> before_write_;

  base::Mutex mu_;  // guards the fields below; never held while files are written
  std::map<std::string, tagFolder> folders_;
  std::set<std::string> dirty_;
  base::Time saved_;
  uint64_t generation_ = 0;  // counts the copies flush took

  // Writes go one at a time, and a copy older than the one last written for its folder is
  // dropped: two flushes that took their copies in one order can't land in the other.
  std::mutex writeMu_;
  std::map<std::string, uint64_t> written_;  // folder: generation of its last written copy
};

namespace detail {
// The folder of a file's path and the file's name in it.
std::pair<std::string, std::string> splitPath(const std::string& path);
}  // namespace detail

}  // namespace zorv::toolspages

/*
 * Keeps look-up results and picks in memory, grouped by music folder, and copies them to JSON
 * files. A call stamps the file, reads its folder from disk if it isn't held yet, and then works
 * on the entries under mu_. put, pick and moved mark the folder dirty; flush copies the dirty
 * folders under mu_ and writes them after letting it go, so a slow disk doesn't hold up other
 * calls. pick flushes by itself, while changes from put and moved stay in memory until flush is
 * called.
 */
#include "toolspages/tagstore.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "store/store.hpp"

namespace zorv::toolspages {

namespace {

// The most candidates a pick keeps.
constexpr size_t kPickKept = 6;

int64_t millis(base::Time t) { return t.UnixNano() / 1'000'000; }

}  // namespace

namespace detail {

// "/music/a.mp3" gives "/music" and "a.mp3", "/a.mp3" gives "/" and "a.mp3", and a bare "a.mp3"
// gives "." and itself.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace detail

std::optional<fileStamp> stamp(const std::string& path) {
  auto info = base::Lstat(path);
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
  // Seconds and nanoseconds are joined into one number, so two writes within the same second can
  // still be told apart.
  return fileStamp{static_cast<int64_t>(info->st_size),
                   static_cast<int64_t>(info->st_mtim.tv_sec) * 1'000'000'000 +
                       static_cast<int64_t>(info->st_mtim.tv_nsec)};
}

// Score and length are left out: a candidate found again with another score is still the same one,
// and pick won't list it twice.
bool sameFound(const retag::Found& a, const retag::Found& b) {
  return a.Source == b.Source && a.Tags.Title == b.Tags.Title && a.Tags.Artist == b.Tags.Artist &&
         a.Tags.Album == b.Tags.Album && a.Tags.Show == b.Tags.Show && a.Cover == b.Cover &&
         a.Tags.Season == b.Tags.Season && a.Tags.Episode == b.Tags.Episode;
}

tagLooks::tagLooks(std::string dir, std::function<base::Time()> now, base::Logger log)
    : dir_(std::move(dir)), now_(std::move(now)), log_(std::move(log)) {}

std::string tagLooks::fileOf(const std::string& folder) const {
  // Ten bytes of the hash make a name of 20 hex digits, whatever characters the folder's path has.
  return dir_ + "/" + base::HexEncode(base::SHA256(folder).substr(0, 10)) + ".json";
}

void tagLooks::read(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (folders_.contains(dir)) return;
  }
  tagFolder got;
  store::File<tagFolder> file(fileOf(dir));
  if (base::Error err = file.Load(&got)) {
    log_.Warn("couldn't read what Tags & covers found before", {{"dir", dir}, {"err", err}});
  }
  // The file must name the folder it was read for; a failed read, another folder's content or a
  // null list all end as an empty folder. This also makes files safe to dereference elsewhere.
  if (got.dir != dir || !got.files) got = tagFolder{dir, std::map<std::string, tagLook>{}};
  std::lock_guard lock(mu_);
  folders_.emplace(dir, std::move(got));  // a read that landed first stays, with its changes
}

tagFolder& tagLooks::folder(const std::string& dir) {
  auto it = folders_.find(dir);
  if (it != folders_.end()) return it->second;
  // Every caller reads the folder first; an entry missing anyway starts empty.
  return folders_.emplace(dir, tagFolder{dir, std::map<std::string, tagLook>{}}).first->second;
}

std::pair<tagLook, bool> tagLooks::get(const std::string& path) {
  auto s = stamp(path);
  if (!s) return {};
  auto [dir, name] = detail::splitPath(path);
  read(dir);
  std::lock_guard lock(mu_);
  tagFolder& f = folder(dir);
  auto it = f.files->find(name);
  if (it == f.files->end()) return {};
  const tagLook& look = it->second;
  // An entry of matcher 1 is stale under version 2, but a pick of matcher 1 still holds. A stale
  // entry is returned too, with false beside it.
  bool valid =
      look.size == s->size && look.mod == s->mod && (look.picked || look.matcher >= kTagMatcher);
  return {look, valid};
}

void tagLooks::set(const std::string& path, const fileStamp& s, std::vector<retag::Found> found,
                   bool sure, bool picked) {
  auto [dir, name] = detail::splitPath(path);
  tagLook look{.size = s.size,
               .mod = s.mod,
               .looked = millis(now_()),
               .found = std::move(found),
               .sure = sure,
               .picked = picked,
               .matcher = kTagMatcher};
  read(dir);
  std::lock_guard lock(mu_);
  (*folder(dir).files)[name] = std::move(look);
  dirty_.insert(dir);
}

void tagLooks::put(const std::string& path, const retag::Match& m) {
  auto s = stamp(path);
  if (!s) return;
  set(path, *s, m.Found.value_or(std::vector<retag::Found>{}), m.Sure, false);
}

void tagLooks::pick(const std::string& path, const retag::Found& chosen) {
  auto s = stamp(path);
  if (!s) return;
  auto [dir, name] = detail::splitPath(path);
  std::vector<retag::Found> list{chosen};
  read(dir);
  {
    // Held just for this block, because set takes mu_ itself. Older candidates are carried over
    // only if the file hasn't changed since they were found.
    std::lock_guard lock(mu_);
    tagFolder& f = folder(dir);
    auto it = f.files->find(name);
    if (it != f.files->end() && it->second.size == s->size && it->second.mod == s->mod &&
        it->second.found) {
      for (const retag::Found& c : *it->second.found) {
        if (!sameFound(c, chosen)) list.push_back(c);
      }
    }
  }
  // The pick is first, so the cut falls on the last of the others: a pick new to a list of 6 makes
  // 7, and the seventh goes.
  if (list.size() > kPickKept) list.resize(kPickKept);
  set(path, *s, std::move(list), true, true);
  flush(true);
}

void tagLooks::moved(const std::string& path) {
  auto s = stamp(path);
  if (!s) return;
  auto [dir, name] = detail::splitPath(path);
  read(dir);
  std::lock_guard lock(mu_);
  tagFolder& f = folder(dir);
  auto it = f.files->find(name);
  if (it == f.files->end()) return;
  // Only the stamp changes; candidates, the pick and the matcher version stay.
  it->second.size = s->size;
  it->second.mod = s->mod;
  dirty_.insert(dir);
}

void tagLooks::flush(bool forced) {
  std::vector<copy> copies;
  {
    std::lock_guard lock(mu_);
    const base::Time now = now_();
    // With the last write at second 0, an unforced call at second 9 returns and leaves the folders
    // dirty for a later flush; at second 10 it writes. The first flush never waits.
    if (dirty_.empty() || (!forced && !saved_.IsZero() && now - saved_ < kSpacing)) return;
    const uint64_t generation = ++generation_;
    for (const std::string& dir : dirty_) {
      copies.push_back(copy{fileOf(dir), folders_[dir], generation});
    }
    dirty_.clear();
    saved_ = now;
  }
  if (before_write_) before_write_();
  write(copies);
  prune();
}

void tagLooks::write(const std::vector<copy>& copies) {
  std::lock_guard lock(writeMu_);
  for (const copy& c : copies) {
    // Starts at 0 for a new folder, while flush numbers its copies from 1, so a folder's first
    // copy is always written.
    uint64_t& last = written_[c.content.dir];
    if (c.generation < last) continue;  // a newer copy of this folder is already on disk
    last = c.generation;
    store::File<tagFolder> file(c.file);
    if (base::Error err = file.Save(c.content)) {
      log_.Warn("couldn't keep what Tags & covers found", {{"dir", c.content.dir}, {"err", err}});
    }
  }
}

void tagLooks::prune() {
  auto entries = base::ListDir(dir_);
  // A cheap early exit: the count includes other kinds of files, which are sorted out below.
  if (!entries || entries->size() <= kKept) return;
  std::vector<std::pair<int64_t, std::string>> files;
  for (const std::string& name : *entries) {
    if (!name.ends_with(".json")) continue;
    auto info = base::Stat(dir_ + "/" + name);
    if (!info) continue;
    files.emplace_back(static_cast<int64_t>(info->st_mtim.tv_sec) * 1'000'000'000 +
                           static_cast<int64_t>(info->st_mtim.tv_nsec),
                       name);
  }
  // Newest first, and by name where times are equal. Of 302 files, places 300 and 301 are the two
  // oldest and are deleted.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a > b; });
  for (size_t i = kKept; i < files.size(); i++) {
    (void)base::RemoveIfExists(dir_ + "/" + files[i].second);  // a file left is tried next time
  }
}

}  // namespace zorv::toolspages

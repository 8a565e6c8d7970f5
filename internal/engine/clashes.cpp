// Name clashes: what is in the way of a folder and name, and the answers to a download waiting on
// a file already in its folder.
#include <filesystem>
#include <system_error>

#include "base/format.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/file_control.hpp"
#include "naming/safe.hpp"

namespace zorv::engine {

namespace fs = std::filesystem;

// Copies what the search for clashes needs out of the list, so that the disk can be asked after
// mu_ is released.
ClashScan Engine::clashScan(const entry& e) const {
  ClashScan scan;
  scan.path = e.d().Path;
  scan.stream = e.d().Kind == kKindStream;
  scan.fallback = naming::Safe(e.d().Name(), "download");
  scan.claimed = claimedPaths();
  return scan;
}

// Paths held by unfinished downloads, whose files may not be on disk yet. The asking download's
// own path can be among them; clashScan hands it over separately.
std::set<std::string, std::less<>> Engine::claimedPaths() const {
  std::set<std::string, std::less<>> claimed;
  for (const Entry& other : entries_) {
    if (other->d().Status != kStatusDone && !other->d().Path.empty()) {
      claimed.insert(other->d().Path);
    }
  }
  return claimed;
}

// Asks again, with the list as it is now, whether another unfinished download has taken one of the
// candidate paths. The entry's own path is passed over, or it would clash with itself.
bool Engine::claimedNow(const entry& e, const Clashes& found) const {
  for (const std::string& path : found.Candidates) {
    if (path == e.d().Path) continue;
    for (const Entry& other : entries_) {
      if (other->d().Status != kStatusDone && other->d().Path == path) return true;
    }
  }
  return false;
}

base::Result<std::optional<Clash>> FileControl::Clash(std::string_view id,
                                                      const std::string& folder_in,
                                                      const std::string& name) {
  std::error_code ec;
  // Brought to one spelling: /a/b/../c/ becomes /a/c/ here and /a/c once the end slash is cut,
  // while the root stays as /.
  std::string folder = fs::absolute(folder_in, ec).lexically_normal().string();
  if (ec) return base::Fail(base::Errorf("%s: %s", folder_in, ec.message()));
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  ClashScan scan;
  {
    std::lock_guard lock(e_.mu_);
    Entry e = e_.find(id);
    if (!e) return base::Fail(ErrNoSuchDownload);
    scan = e_.clashScan(*e);
  }
  // Searched without the lock, so the answer can be out of date by the time it is used.
  Clashes found = e_.files_.Find(scan, folder, name);
  if (found.Paths.empty()) return std::optional<engine::Clash>();
  engine::Clash c;
  c.Existing = fs::path(found.Paths.front()).filename().string();
  c.InUse = found.InUse;
  c.KeepBoth = found.KeepBoth;
  return std::optional<engine::Clash>(c);
}

namespace {

base::Error validAnswer(std::string_view answer) {
  if (answer == "skip" || answer == "replace" || answer == "both") return {};
  return ErrBadAnswer;
}

}  // namespace

// "replace" and "both" put the download back in line; "replace" also lists the file in its way
// among the files it replaces when it is done.
void FileControl::settle(entry& e, std::string_view answer) {
  // There has to be read here, before it is cleared below.
  if (answer == "replace") e.edit().Replace = {e.edit().There};
  e.edit().Status = std::string(kStatusQueued);
  e.edit().There.clear();
}

base::Error FileControl::Settle(std::string_view id, std::string_view answer) {
  if (base::Error err = validAnswer(answer)) return err;
  {
    std::lock_guard lock(e_.mu_);
    Entry e = e_.find(id);
    if (!e) return ErrNoSuchDownload;
    // Only a waiting download can be answered, so a second answer to one already back in line is
    // refused.
    if (e->d().Status != kStatusThere) return ErrNotThere;
    if (answer != "skip") {
      settle(*e, answer);
      e_.markDirty();
      e_.events_->Changed(e->d(), &e->lastEvent, true);
      e_.schedule();
      return {};
    }
  }
  // Remove takes the lock itself; the existing file stays.
  return e_.Actions().Remove(id, false);
}

// Gives the number of downloads that were waiting, including, under skip, those that something
// else removed meanwhile.
base::Result<int64_t> FileControl::SettleAll(std::string_view answer) {
  if (base::Error err = validAnswer(answer)) return base::Fail(err);
  std::vector<std::string> waited;
  {
    std::lock_guard lock(e_.mu_);
    for (const Entry& e : e_.entries_) {
      if (e->d().Status != kStatusThere) continue;
      waited.push_back(e->d().ID);
      if (answer != "skip") settle(*e, answer);
    }
    if (answer != "skip" && !waited.empty()) {
      e_.markDirty();
      // One reset stands for the whole batch, where Settle sends a change for its one download.
      e_.events_->Reset();
      e_.schedule();
    }
  }
  if (answer == "skip") {
    for (const std::string& id : waited) {
      base::Error err = e_.Actions().Remove(id, false);
      // A download removed meanwhile is as good as skipped. Another error stops the loop, with the
      // earlier ones already removed.
      if (err && !base::Is(err, ErrNoSuchDownload)) return base::Fail(err);
    }
  }
  return static_cast<int64_t>(waited.size());
}

}  // namespace zorv::engine

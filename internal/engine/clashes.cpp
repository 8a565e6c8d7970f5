// Name clashes: what is in the way of a folder and name, and the files a download replaces, set
// aside while it runs, deleted when it is done and put back when it is dropped unfinished.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/format.hpp"
#include "base/oserror.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/moving.hpp"
#include "naming/safe.hpp"

namespace zorv::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMediaExtensions[] = {".mp4", ".mkv",  ".webm", ".m4a",
                                                 ".mp3", ".opus", ".ogg"};

// The paths a name stands for: for a stream its stem with each media extension, else itself.
std::vector<std::string> variants(const std::string& path, bool stream) {
  if (!stream) return {path};
  std::string stem = detail::withoutMediaExtension(path);
  std::vector<std::string> out;
  for (std::string_view ext : kMediaExtensions) out.push_back(stem + std::string(ext));
  return out;
}

}  // namespace

namespace detail {

std::string setAside(const std::string& path) {
  fs::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".zorv-replaced")).string();
}

}  // namespace detail

Engine::ClashScan Engine::clashScan(const entry& e) const {
  ClashScan scan;
  scan.path = e.d().Path;
  scan.stream = e.d().Kind == kKindStream;
  scan.fallback = naming::Safe(e.d().Name(), "download");
  scan.claimed = claimedPaths();
  return scan;
}

std::set<std::string, std::less<>> Engine::claimedPaths() const {
  std::set<std::string, std::less<>> claimed;
  for (const Entry& other : entries_) {
    if (other->d().Status != kStatusDone && !other->d().Path.empty()) {
      claimed.insert(other->d().Path);
    }
  }
  return claimed;
}

Engine::Clashes Engine::clashes(const ClashScan& scan, const std::string& folder,
                                const std::string& name_in) const {
  std::string name = naming::Safe(name_in, "");
  if (name.empty()) name = scan.fallback;
  bool stream = scan.stream;

  auto claimed = [&](const std::string& path) {
    return path != scan.path && scan.claimed.contains(path);
  };
  auto occupied = [&](const std::string& path) {
    return files_->Exists(path) && !(!scan.path.empty() && files_->SameFile(path, scan.path));
  };

  Clashes out;
  out.Candidates = variants((fs::path(folder) / name).string(), stream);
  for (const std::string& path : out.Candidates) {
    if (claimed(path)) {
      out.Paths.push_back(path);
      out.InUse = true;
    } else if (occupied(path)) {
      out.Paths.push_back(path);
    }
  }
  if (out.Paths.empty()) return out;

  auto taken = [&](const std::string& path) {
    for (const std::string& v : variants(path, stream)) {
      if (occupied(v) || claimed(v)) return true;
    }
    return false;
  };
  std::string first = fs::path(out.Paths.front()).filename().string();
  std::string keep = fs::path(naming::UniquePath(folder, first, taken)).filename().string();
  out.KeepBoth = stream ? detail::withoutMediaExtension(keep) : keep;
  return out;
}

bool Engine::claimedNow(const entry& e, const Clashes& found) const {
  for (const std::string& path : found.Candidates) {
    if (path == e.d().Path) continue;
    for (const Entry& other : entries_) {
      if (other->d().Status != kStatusDone && other->d().Path == path) return true;
    }
  }
  return false;
}

base::Result<std::optional<Clash>> Engine::Clash(std::string_view id, const std::string& folder_in,
                                                 const std::string& name) {
  std::error_code ec;
  std::string folder = fs::absolute(folder_in, ec).lexically_normal().string();
  if (ec) return base::Fail(base::Errorf("%s: %s", folder_in, ec.message()));
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  ClashScan scan;
  {
    std::lock_guard lock(mu_);
    Entry e = find(id);
    if (!e) return base::Fail(ErrNoSuchDownload);
    scan = clashScan(*e);
  }
  Clashes found = clashes(scan, folder, name);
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
void Engine::settle(entry& e, std::string_view answer) {
  if (answer == "replace") e.edit().Replace = {e.edit().There};
  e.edit().Status = std::string(kStatusQueued);
  e.edit().There.clear();
}

base::Error Engine::Settle(std::string_view id, std::string_view answer) {
  if (base::Error err = validAnswer(answer)) return err;
  {
    std::lock_guard lock(mu_);
    Entry e = find(id);
    if (!e) return ErrNoSuchDownload;
    if (e->d().Status != kStatusThere) return ErrNotThere;
    if (answer != "skip") {
      settle(*e, answer);
      markDirty();
      changed(*e, true);
      schedule();
      return {};
    }
  }
  // Remove takes the lock itself; the existing file stays.
  return Remove(id, false);
}

base::Result<int64_t> Engine::SettleAll(std::string_view answer) {
  if (base::Error err = validAnswer(answer)) return base::Fail(err);
  std::vector<std::string> waited;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e->d().Status != kStatusThere) continue;
      waited.push_back(e->d().ID);
      if (answer != "skip") settle(*e, answer);
    }
    if (answer != "skip" && !waited.empty()) {
      markDirty();
      emitReset();
      schedule();
    }
  }
  if (answer == "skip") {
    for (const std::string& id : waited) {
      base::Error err = Remove(id, false);
      if (err && !base::Is(err, ErrNoSuchDownload)) return base::Fail(err);
    }
  }
  return static_cast<int64_t>(waited.size());
}

void Engine::setAsideReplaced(const std::vector<std::string>& replace) {
  for (const std::string& path : replace) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::rename(path.c_str(), detail::setAside(path).c_str()) != 0) {
      log_.Warn("couldn't set a replaced file aside",
                {{"path", path}, {"err", base::ErrnoText(errno)}});
    }
  }
}

void Engine::dropReplaced(entry& e) {
  for (const std::string& path : e.d().Replace) {
    std::string aside = detail::setAside(path);
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
      log_.Warn("couldn't delete a replaced file",
                {{"path", aside}, {"err", base::ErrnoText(errno)}});
    }
  }
  e.edit().Replace.clear();
}

void Engine::restoreReplaced(const Download& d) {
  for (const std::string& path : d.Replace) {
    std::string aside = detail::setAside(path);
    if (!files_->Exists(aside)) continue;
    if (files_->Exists(path)) {
      log_.Warn("couldn't put a replaced file back: its name is taken",
                {{"path", path}, {"kept", aside}});
      continue;
    }
    if (::rename(aside.c_str(), path.c_str()) != 0) {
      log_.Warn("couldn't put a replaced file back",
                {{"path", path}, {"err", base::ErrnoText(errno)}});
    }
  }
}

}  // namespace zorv::engine

// The parts folder: a hidden ".zorv" folder beside a destination on another drive than the work
// root, so that a finished file is renamed within one drive instead of copied.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "base/format.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPartsFolder = ".zorv";

const RE2& WorkName() {
  static const RE2 re("^[0-9a-f]{32}$");
  return re;
}

// Makes folder and its missing parents; the last one owner-only even when it existed.
base::Error makePrivate(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Errorf("mkdir %s: %s", folder, ec.message());
  if (::chmod(folder.c_str(), 0700) != 0) return base::Errorf("chmod %s: failed", folder);
  return {};
}

}  // namespace

void Engine::placeParts(const Entry& e, std::string* work_dir) {
  std::string work_in, directory, work;
  {
    std::lock_guard lock(mu_);
    work_in = e->d().WorkIn;
    directory = e->d().Directory;
    work = e->d().Work;
  }
  if (!work_in.empty() || !same_drive_ || directory.empty()) return;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(fs::path(work_root_) / work, ec))) return;
  if (same_drive_(work_root_, directory)) return;
  std::string parts = (fs::path(directory) / kPartsFolder).string();
  if (base::Error err = makePrivate(parts)) {
    log_.Warn("can't keep parts on the download's drive; finishing will copy it",
              {{"dir", parts}, {"err", err}});
    return;
  }
  if (hide_) {
    if (base::Error err = hide_(parts)) {
      log_.Debug("couldn't hide the parts folder", {{"dir", parts}, {"err", err}});
    }
  }
  std::lock_guard lock(mu_);
  // A download moved to another folder meanwhile keeps its parts in the work root.
  if (!e->d().WorkIn.empty() || e->d().Directory != directory) return;
  e->edit().WorkIn = parts;
  *work_dir = workDir(e->d());
  markDirty();
}

void Engine::tidyFinished(Download d) {
  detail::markOwnThread();
  if (d.WorkIn.empty() || fs::path(d.WorkIn).filename() != kPartsFolder ||
      !RE2::FullMatch(d.Work, WorkName())) {
    return;
  }
  std::string work = workDir(d);
  if (base::Error err = removeWork(work)) {
    log_.Warn("couldn't delete a finished download's parts", {{"dir", work}, {"err", err}});
  }
  ::rmdir(d.WorkIn.c_str());
}

void Engine::sweepParts() {
  std::set<std::string> folders, keep;
  {
    std::lock_guard lock(mu_);
    folders.insert(settings_.DownloadDir);
    for (const Entry& e : entries_) {
      folders.insert(e->d().Directory);
      if (e->d().Status != kStatusDone && !e->d().WorkIn.empty()) {
        keep.insert((fs::path(e->d().WorkIn) / e->d().Work).lexically_normal().string());
      }
    }
  }
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    fs::path parts = fs::path(folder) / kPartsFolder;
    std::error_code ec;
    fs::directory_iterator it(parts, ec);
    if (ec) continue;
    std::vector<fs::path> drop;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
      std::string name = it->path().filename().string();
      if (!RE2::FullMatch(name, WorkName())) continue;
      if (keep.contains(it->path().lexically_normal().string())) continue;
      drop.push_back(it->path());
    }
    for (const fs::path& p : drop) fs::remove_all(p, ec);
    ::rmdir(parts.c_str());
  }
}

}  // namespace zorv::engine

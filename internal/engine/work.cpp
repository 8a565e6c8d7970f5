// Work folders: where each download's runner keeps its partial data, and cleaning them up.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "base/format.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

namespace fs = std::filesystem;

namespace {

constexpr int kRemoveTries = 10;
constexpr auto kRemoveWait = std::chrono::milliseconds(500);

// Work is a plain folder name and WorkIn, when set, is a parts folder: only then may removal
// touch the disk, so a damaged or tampered record can't point it anywhere else.
bool SafeToDiscard(const Download& d) {
  const std::string& w = d.Work;
  if (w.empty() || w.front() == '.' || w.find_first_of("/\\") != std::string::npos) return false;
  return d.WorkIn.empty() || fs::path(d.WorkIn).filename() == ".zorv";
}

}  // namespace

base::Error removeWork(const std::string& folder) {
  std::error_code ec;
  for (int attempt = 1;; attempt++) {
    fs::remove_all(folder, ec);
    if (!ec) return {};
    if (attempt == kRemoveTries) break;
    std::this_thread::sleep_for(kRemoveWait);
  }
  return base::Errorf("remove %s: %s", folder, ec.message());
}

std::string Engine::workDir(const Download& d) const {
  fs::path in = d.WorkIn.empty() ? fs::path(work_root_) : fs::path(d.WorkIn);
  return (in / d.Work).string();
}

void Engine::sweepWork() {
  sweepParts();
  std::set<std::string> keep;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e->d().Status != kStatusDone) keep.insert(e->d().Work);
    }
  }
  std::error_code ec;
  fs::directory_iterator it(work_root_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (keep.contains(it->path().filename().string())) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    if (rm_ec) {
      log_.Warn("couldn't delete unfinished files",
                {{"dir", it->path().string()}, {"err", rm_ec.message()}});
    }
  }
}

void Engine::discardFiles(const Download& d) {
  if (!SafeToDiscard(d)) return;
  std::string work = workDir(d);
  if (!d.Path.empty() && d.Finished.IsZero()) {
    if (base::Error err = removeInto(d.Path, work)) {
      log_.Warn("couldn't delete an unfinished download's file", {{"path", d.Path}, {"err", err}});
    }
  }
  if (base::Error err = removeWork(work)) {
    log_.Warn("couldn't delete unfinished files", {{"dir", work}, {"err", err}});
  }
  if (!d.WorkIn.empty()) ::rmdir(d.WorkIn.c_str());
  if (d.Finished.IsZero()) restoreReplaced(d);
}

}  // namespace zorv::engine

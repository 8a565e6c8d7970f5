// Sweeping the work folders that no download of the list owns, at start.
#include <filesystem>
#include <set>

#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

namespace fs = std::filesystem;

void Engine::sweepWork() {
  std::set<std::string> folders, parts_keep, keep;
  {
    std::lock_guard lock(mu_);
    folders.insert(settings_.DownloadDir);
    for (const Entry& e : entries_) {
      const Download& d = e->d();
      folders.insert(d.Directory);
      if (d.Status == kStatusDone) continue;
      keep.insert(d.Work);
      if (!d.WorkIn.empty()) {
        parts_keep.insert((fs::path(d.WorkIn) / d.Work).lexically_normal().string());
      }
    }
  }
  files_.SweepParts(folders, parts_keep);
  files_.SweepWork(keep);
}

}  // namespace zorv::engine

// The parts folder: a hidden ".zorv" folder beside a destination on another drive than the work
// root, so that a finished file is renamed within one drive instead of copied.
#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

void Engine::placeParts(const Entry& e, std::string* work_dir) {
  std::string work_in, directory, work;
  {
    std::lock_guard lock(mu_);
    work_in = e->d().WorkIn;
    directory = e->d().Directory;
    work = e->d().Work;
  }
  if (!work_in.empty()) return;
  std::optional<std::string> parts = files_.MakeParts(directory, work);
  if (!parts) return;
  std::lock_guard lock(mu_);
  // A download moved to another folder meanwhile keeps its parts in the work root.
  if (!e->d().WorkIn.empty() || e->d().Directory != directory) return;
  e->edit().WorkIn = *parts;
  *work_dir = files_.WorkDir(e->d());
  markDirty();
}

}  // namespace zorv::engine

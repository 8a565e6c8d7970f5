// Simple defaults for the hooks that checksum checks fill in: no checksum is looked up.
#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

void Engine::lookForChecksum(const Entry&, const Download&) {}

void Engine::stopChecking(entry& e) {
  if (e.checkCancel) {
    e.checkCancel();
    e.checkCancel = nullptr;
  }
  if (e.d.Check.Result == kCheckLooking || e.d.Check.Result == kCheckChecking) {
    e.d.Check.Result.clear();
    e.d.Check.Read = 0;
  }
}

}  // namespace zorv::engine

// Simple defaults for the hooks that file placement fills in: parts always stay in the work root,
// a finished file stays where its runner put it, no file is ever in the way, and nothing is set
// aside, put back or linked.
#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

void Engine::placeParts(entry&) {}

void Engine::moveFinished(const Entry&) {}

void Engine::tidyFinished(Download) {}

void Engine::sweepParts() {}

Engine::Clashes Engine::clashes(const entry&, const std::string&, const std::string&) { return {}; }

void Engine::setAsideReplaced(entry&) {}

void Engine::dropReplaced(entry&) {}

void Engine::restoreReplaced(const Download&) {}

base::Error Engine::removeInto(const std::string&, const std::string&) { return {}; }

}  // namespace zorv::engine

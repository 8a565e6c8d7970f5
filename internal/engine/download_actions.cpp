/*
 * Gives each caller a new handle that refers to this engine.
 */
#include "engine/download_actions.hpp"

namespace zorv::engine {

DownloadActions Engine::Actions() { return DownloadActions(*this); }

}  // namespace zorv::engine

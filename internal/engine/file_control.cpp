/*
 * Hands out FileControl, a short-lived handle bound to this engine.
 */
#include "engine/file_control.hpp"

namespace zorv::engine {

FileControl Engine::Files() { return FileControl(*this); }

}  // namespace zorv::engine

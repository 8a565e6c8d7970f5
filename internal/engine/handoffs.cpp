/*
 * Gives out a handle bound to the engine it is called on.
 */
#include "engine/handoffs.hpp"

namespace zorv::engine {

Handoffs Engine::Handoffs() { return engine::Handoffs(*this); }

}  // namespace zorv::engine

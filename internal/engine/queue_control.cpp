/*
 * Makes a new handle bound to this engine on each call.
 */
#include "engine/queue_control.hpp"

namespace zorv::engine {

QueueControl Engine::Queues() { return QueueControl(*this); }

}  // namespace zorv::engine

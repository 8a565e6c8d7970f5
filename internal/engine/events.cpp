// The engine's side of its events: each goes through the hub with a copy of the download.
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/event_hub.hpp"

namespace zorv::engine {

Engine::Subscriber Engine::Subscribe() {
  auto sub = events_->Subscribe();
  return Subscriber{sub.events, sub.end, sub.dropped};
}

}  // namespace zorv::engine

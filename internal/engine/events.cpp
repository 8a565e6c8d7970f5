// The engine's side of its events: each goes through the hub with a copy of the download.
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/event_hub.hpp"

namespace zorv::engine {

Engine::Subscriber Engine::Subscribe() {
  auto sub = events_->Subscribe();
  return Subscriber{sub.events, sub.end, sub.dropped};
}

void Engine::changed(entry& e, bool forced) { events_->Changed(e.d(), &e.lastEvent, forced); }

void Engine::emit(std::string_view kind, const Download& d) { events_->Emit(kind, d); }

void Engine::emitReset() { events_->Reset(); }

}  // namespace zorv::engine

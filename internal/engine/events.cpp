// Events to subscribers: one queue of 256 per subscriber, offered without waiting.
#include <algorithm>

#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

namespace {
constexpr size_t kSubscriberQueue = 256;
// Progress of one download is announced at most this often.
constexpr auto kUpdateEvery = std::chrono::milliseconds(250);
}  // namespace

Engine::Subscriber Engine::Subscribe() {
  auto events = std::make_shared<base::Chan<Event>>(kSubscriberQueue);
  {
    std::lock_guard lock(mu_);
    subscribers_.push_back(events);
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  auto end = [weak, events] {
    auto self = weak.lock();
    if (!self) {
      events->Close();
      return;
    }
    std::lock_guard lock(self->mu_);
    auto& subs = self->subscribers_;
    auto it = std::find(subs.begin(), subs.end(), events);
    if (it == subs.end()) return;
    subs.erase(it);
    events->Close();
  };
  return Subscriber{events, end};
}

void Engine::changed(entry& e, bool forced) {
  auto now = base::MonoClock::now();
  if (!forced && e.lastEvent && now - *e.lastEvent < kUpdateEvery) return;
  e.lastEvent = now;
  emit(kEventUpdated, e.d);
}

void Engine::emit(std::string_view kind, const Download& d) {
  for (const auto& events : subscribers_) events->TrySend(Event{std::string(kind), d});
}

void Engine::emitReset() {
  for (const auto& events : subscribers_) {
    events->SendEvictingOldest(Event{std::string(kEventReset), Download()});
  }
}

}  // namespace zorv::engine

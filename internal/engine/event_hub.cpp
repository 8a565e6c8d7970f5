/*
 * Carries two kinds of events off the caller's thread without making it wait. Download events are
 * copied under mu_ into each subscriber's own channel. Queue events pass through one bounded
 * channel to a single thread, which calls the listener; without a listener that channel is never
 * made and the queue calls do nothing. Closing the channel is what ends the thread, so CloseQueue
 * has to come before WaitDelivered or a join.
 */
#include "engine/event_hub.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace zorv::engine {

namespace {
constexpr size_t kSubscriberQueue = 256;
constexpr size_t kQueueEvents = 64;
// Progress of one download is announced at most this often.
constexpr auto kUpdateEvery = std::chrono::milliseconds(250);
}  // namespace

EventHub::EventHub(std::function<void(const QueueEvent&)> listener, base::Logger log)
    : listener_(std::move(listener)), log_(std::move(log)) {
  if (listener_) queue_events_ = std::make_unique<base::Chan<QueueEvent>>(kQueueEvents);
}

EventHub::~EventHub() { Stop(); }

void EventHub::Stop() {
  CloseQueue();
  if (deliverer_.joinable()) deliverer_.join();
}

void EventHub::Start(std::function<void()> on_start) {
  if (!queue_events_) return;
  deliverer_ = std::thread([this, on_start = std::move(on_start)] {
    if (on_start) on_start();
    while (auto event = queue_events_->Recv()) listener_(*event);
    delivered_.Close();
  });
}

EventHub::Subscription EventHub::Subscribe() {
  auto events = std::make_shared<base::Chan<Event>>(kSubscriberQueue);
  auto dropped = std::make_shared<std::atomic<int64_t>>(0);
  {
    std::lock_guard lock(mu_);
    subscribers_.push_back({events, dropped});
  }
  // Held weakly, so a subscriber that keeps its end function doesn't keep the hub alive.
  std::weak_ptr<EventHub> weak = weak_from_this();
  auto end = [weak, events] {
    auto self = weak.lock();
    if (!self) {
      events->Close();
      return;
    }
    std::lock_guard lock(self->mu_);
    auto& subs = self->subscribers_;
    auto it = std::find_if(subs.begin(), subs.end(),
                           [&](const subscriber& s) { return s.events == events; });
    if (it == subs.end()) return;
    subs.erase(it);
    events->Close();
  };
  return {events, dropped, end};
}

void EventHub::Changed(const Download& d, std::optional<base::MonoClock::time_point>* last,
                       bool forced) {
  auto now = base::MonoClock::now();
  // A skipped call leaves *last alone, so the 250 ms count from the last event sent: after one at
  // 0, calls at 100 and 200 send nothing and one at 260 does. A forced one restarts the count.
  if (!forced && *last && now - **last < kUpdateEvery) return;
  *last = now;
  Emit(kEventUpdated, d);
}

void EventHub::Emit(std::string_view kind, const Download& d) {
  std::lock_guard lock(mu_);
  for (const auto& s : subscribers_) {
    if (!s.events->TrySend(Event{std::string(kind), d})) s.dropped->fetch_add(1);
  }
}

void EventHub::Reset() {
  std::lock_guard lock(mu_);
  for (const auto& s : subscribers_) {
    // The event evicted here isn't added to dropped.
    s.events->SendEvictingOldest(Event{std::string(kEventReset), Download()});
  }
}

void EventHub::Queue(std::string_view kind, std::string_view queue) {
  if (!queue_events_) return;
  if (!queue_events_->TrySend(QueueEvent{std::string(kind), std::string(queue)})) {
    log_.Warn("a queue event was dropped", {{"queue", queue}, {"kind", kind}});
  }
}

void EventHub::CloseQueue() {
  if (queue_events_) queue_events_->Close();
}

bool EventHub::WaitDelivered(const base::Context& ctx) {
  if (!deliverer_.joinable() || deliverer_.get_id() == std::this_thread::get_id()) return true;
  delivered_.Recv(ctx);
  // Recv also returns when ctx ends; only a closed channel shows that the thread is past its last
  // listener call, so that the join is short.
  if (!delivered_.Closed()) return false;
  deliverer_.join();
  return true;
}

}  // namespace zorv::engine

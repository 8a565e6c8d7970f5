// What the engine announces, and to whom: each download's changes to every subscriber (a queue of
// 256 each, offered without waiting, progress thinned to one "updated" per 250 ms), and the
// starts, stops and ends of queues to one listener, in order, on a thread of the hub's own.
// The hub has a lock of its own, which it never holds while it calls out; the engine calls it
// with its lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "engine/events.hpp"

namespace zorv::engine {

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // With an empty listener no queue events are made or sent.
  EventHub(std::function<void(const QueueEvent&)> listener, base::Logger log);
  // Stops; never on the delivering thread.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Starts delivering queue events; on_start runs first on the delivering thread.
  void Start(std::function<void()> on_start);

  // A new subscriber queue, the count of events its full queue lost, and the function that ends
  // it (a second call does nothing).
  struct Subscription {
    std::shared_ptr<base::Chan<Event>> events;
    std::shared_ptr<std::atomic<int64_t>> dropped;
    std::function<void()> end;
  };
  Subscription Subscribe();
  // "updated" for d, unless it is not forced and *last (the time of d's last "updated") is less
  // than 250 ms ago: then nothing is sent.
  void Changed(const Download& d, std::optional<base::MonoClock::time_point>* last, bool forced);
  // Offers an event to every subscriber; a full queue loses it, and counts the loss.
  void Emit(std::string_view kind, const Download& d);
  // Offers "reset" to every subscriber; a full queue drops its oldest event to take it.
  void Reset();

  // Queues a queue event for the listener; one that finds the queue full is logged and dropped.
  void Queue(std::string_view kind, std::string_view queue);
  // Takes no more queue events; the listener still gets those already waiting.
  void CloseQueue();
  // Waits until the listener has had every waiting queue event and the delivering thread has
  // ended; false when ctx ended first (the thread is then joined by the destructor). Called on the
  // delivering thread itself (from inside the listener) it returns true at once.
  bool WaitDelivered(const base::Context& ctx);
  // Closes the queue of queue events and joins the delivering thread; never on that thread.
  void Stop();

 private:
  std::function<void(const QueueEvent&)> listener_;
  base::Logger log_;
  struct subscriber {
    std::shared_ptr<base::Chan<Event>> events;
    std::shared_ptr<std::atomic<int64_t>> dropped;
  };
  base::Mutex mu_;  // guards subscribers_
  std::vector<subscriber> subscribers_;
  std::unique_ptr<base::Chan<QueueEvent>> queue_events_;
  base::Chan<int> delivered_{1};  // closed when the delivering thread has ended
  std::thread deliverer_;
};

}  // namespace zorv::engine

// The queues as the window edits them, the engine's queue events, and a done queue's when-done
// countdown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/power.hpp"
#include "service/settings.hpp"
#include "subscriptions/subscriptions.hpp"

namespace zorv::service {

inline const base::Error ErrQueueGone = base::New("that queue is gone");

// A queue as the window lists it: the queue's own keys and whether it runs now.
struct QueueState {
  config::Queue Queue;
  bool Running = false;
};

// An instant that JSON writes in RFC 3339 with the local offset ("2026-12-15T13:01:00.5+01:00",
// "Z" where the local time is UTC), for the window to show as it stands.
struct LocalTime : base::Time {
  LocalTime() = default;
  LocalTime(base::Time t) : base::Time(t) {}  // NOLINT: a LocalTime is a Time written otherwise
  std::string String() const;
};

// A queue's when-done action waiting to be carried out.
struct Countdown {
  std::string Queue;   // the queue's id
  std::string Name;    // its name
  std::string Action;  // "quit", "sleep" or "shutdown"
  LocalTime At;        // when the action will be carried out

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("queue", &Countdown::Queue), F("name", &Countdown::Name),
                           F("action", &Countdown::Action), F("at", &Countdown::At));
  }
};

// Carries out a queue's when-done action: "quit" calls quit (when given), "sleep" and "shutdown"
// ask power; anything else does nothing.
base::Error whenDone(std::string_view action, const std::function<void()>& quit,
                     platform::Power& power);

class Queues {
 public:
  // countdown_length: how long a when-done countdown lasts; subscriptions: the followed lists,
  // whose queue moves to Main when theirs is deleted (none: no lists).
  Queues(Settings& settings, std::shared_ptr<platform::Power> power,
         base::Duration countdown_length, base::Logger log, subscriptions::Store* subscriptions);
  ~Queues();
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  // The engine the queues run in; set once, before anything but QueueEvent is called.
  void Attach(std::shared_ptr<engine::Engine> engine);
  // The program quits: the pending countdown is called off and no new one starts.
  void Close();

  std::vector<QueueState> List();
  // A new queue (no ID) or a changed one; a changed naming renames the queue's downloads.
  base::Result<config::Queue> SaveQueue(config::Queue queue);
  // Main stays. The queue's downloads go to Main, its unfinished ones dropped when asked.
  base::Error DeleteQueue(std::string_view id, bool drop_unfinished);
  base::Error ArrangeQueues(const std::vector<std::string>& ids);
  void OnQueuesChanged(std::function<void()> listener);

  // The engine's queue events: the listeners hear each, and a done queue with a when-done
  // action starts the countdown.
  void QueueEvent(const engine::QueueEvent& event);
  // Told the countdown when one starts, and none when it ends.
  void OnCountdown(std::function<void(const Countdown*)> listener);
  // What the "quit" action calls.
  void OnQuit(std::function<void()> quit);
  std::optional<Countdown> PendingCountdown();
  void CancelCountdown();
  void ActNow();

 private:
  struct countdown;
  void startCountdown(const config::Queue& queue);
  void endCountdown(const std::shared_ptr<countdown>& c, bool act);

  Settings& settings_;
  const std::shared_ptr<platform::Power> power_;
  const base::Duration countdown_length_;
  const base::Logger log_;
  subscriptions::Store* const subscriptions_;
  std::shared_ptr<engine::Engine> engine_;  // set once by Attach

  // Taken only to read or write the fields below and to copy listener lists; a leaf.
  base::Mutex mu_;
  std::vector<std::function<void()>> on_queues_;
  std::vector<std::function<void(const Countdown*)>> on_countdown_;
  std::shared_ptr<countdown> countdown_;
  std::function<void()> quit_;
  bool closing_ = false;
  // The countdowns' timers: the pending one, and one that has just ended and is carrying out its
  // action. A replaced or called-off timer ends at once. Last, so that it ends (and joins its
  // tasks) before the fields they use.
  base::Tasks timers_{2};
};

}  // namespace zorv::service

namespace zorv::base::json {
template <>
struct Codec<service::LocalTime> {
  static void Write(Writer& w, const service::LocalTime& v) { w.String(v.String()); }
  static void Read(Source& s, service::LocalTime* out, Reader& r) { Codec<Time>::Read(s, out, r); }
  static bool IsEmpty(const service::LocalTime& v) { return v.IsZero(); }
};
template <>
struct TsType<service::LocalTime> {
  static std::string Of(TypeScript&) { return "string"; }
};
}  // namespace zorv::base::json

// Starts and stops the engine's queues by their weekly schedules: a look at the local clock every
// 30 seconds, acting only when a queue's time window opened or closed since the previous look.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/time.hpp"
#include "config/config.hpp"

namespace zorv::queues {

using Clock = std::chrono::system_clock;

// What the scheduler drives: the engine.
class QueueSwitch {
 public:
  virtual ~QueueSwitch() = default;
  virtual void StartQueue(std::string_view id) = 0;
  virtual void StopQueue(std::string_view id) = 0;
};

class Scheduler {
 public:
  // run is what starts and stops queues; queues gives the current settings' queues at every
  // check; now is the clock (the system's when empty); every is the time between two checks.
  Scheduler(QueueSwitch* run, std::function<std::vector<config::Queue>()> queues,
            std::function<Clock::time_point()> now = {},
            base::Duration every = std::chrono::seconds(30));

  // Checks at once, then every interval given at construction, until ctx ends.
  void Run(const base::Context& ctx);
  // Waits for delay, then does what Run does; returns without a check when ctx ends first.
  void RunAfter(const base::Context& ctx, base::Duration delay);
  // One check now; safe from any thread.
  void Check();

 private:
  QueueSwitch* run_;
  std::function<std::vector<config::Queue>()> queues_;
  std::function<Clock::time_point()> now_;
  const base::Duration every_;
  base::Mutex mu_;
  std::map<std::string, bool> open_;  // whether each queue's window was open at the last check
};

// Whether the schedule's window is open at t (local time).
bool Open(const config::Schedule& schedule, Clock::time_point t);

namespace detail {
// The latest start of the schedule that is not after t, among t's day and the seven before.
std::optional<Clock::time_point> lastStart(const config::Schedule& schedule, Clock::time_point t);
}  // namespace detail

}  // namespace zorv::queues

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

// The scheduler's clock, pace and wait, each the program's own unless replaced.
struct SchedulerOptions {
  // The clock the windows are read by.
  std::function<Clock::time_point()> Now = Clock::now;
  // The time between two checks.
  base::Duration Every = std::chrono::seconds(30);
  // Waits d unless the context ends first; true when the full time passed.
  std::function<bool(const base::Context&, base::Duration)> Wait = base::Sleep;
};

class Scheduler {
 public:
  // run is what starts and stops queues; queues gives the current settings' queues at every
  // check.
  Scheduler(QueueSwitch* run, std::function<std::vector<config::Queue>()> queues,
            SchedulerOptions options = {});

  // Checks at once, then every interval given at construction, until ctx ends.
  void Run(const base::Context& ctx);
  // Waits for delay, then does what Run does; returns without a check when ctx ends first.
  void RunAfter(const base::Context& ctx, base::Duration delay);
  // One check now; safe from any thread.
  void Check();

 private:
  QueueSwitch* run_;
  std::function<std::vector<config::Queue>()> queues_;
  const SchedulerOptions o_;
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

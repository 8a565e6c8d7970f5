// Looks at followed lists again on their schedule: every tick it starts the checks that are due
// (two at once at most), reads each list through the service, hands the new entries that pass the
// filters to the service to add, remembers what it saw and schedules the next check. Failures
// back off; a reading that waits on the user or finds the computer offline is tried again in 15
// minutes without counting as a failure.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "subscriptions/store.hpp"
#include "subscriptions/subscription.hpp"

namespace zorv::subscriptions {

// The checker's clock and pace, each the program's own unless replaced.
struct CheckerOptions {
  std::function<base::Time()> Now = base::Time::Now;  // the clock the schedule is read by
  base::Duration Every = std::chrono::seconds(60);    // the tick period
  base::Duration Limit = std::chrono::minutes(5);     // the time limit of one check
};

class Checker {
 public:
  Store* store = nullptr;
  // Reads the subscription's list now; may fail with a Waiting error or ErrOffline.
  std::function<base::Result<playlist::Playlist>(const base::Context&, const Subscription&)> Read;
  // Adds the chosen entries (positions in the playlist's Entries) as downloads; how many were
  // added.
  std::function<base::Result<int>(const Subscription&, const playlist::Playlist&,
                                  const std::vector<int>&)>
      Add;
  // The news of a check that added downloads: the subscription and the new entries' titles.
  std::function<void(const Subscription&, const std::vector<std::string>&)> Told;
  const base::Logger* Log = nullptr;  // none: the program's default logger

  explicit Checker(CheckerOptions options = {}) : o_(std::move(options)) {}
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  // Waits for the checks still running.
  ~Checker();

  // The loop: ticks after the first delay (cut short by CheckNow), then every period and after
  // every wake-up; returns when ctx ends.
  void Run(const base::Context& ctx, base::Duration first_delay);
  // Starts the checks that are due, earliest first, while fewer than two run.
  void Tick(const base::Context& ctx);
  // One check, on the caller's task.
  void Check(const base::Context& ctx, const Subscription& s);
  // Makes the subscription due now (and unpaused) and wakes the loop.
  base::Error CheckNow(const std::string& id);
  // Whether a check of the subscription runs now.
  bool Busy(const std::string& id) const;
  // Returns when no check runs.
  void Wait();

 private:
  const base::Logger& log() const;
  void wake();
  // Waits for a wake-up until the deadline; false when ctx ended.
  bool sleep(const base::Context& ctx, base::MonoClock::time_point until);
  // Whether a check was asked for while this check ran (the mark stays).
  bool askedAgain(const std::string& id) const;
  // Ends the check's running mark; whether a check was asked for meanwhile.
  bool done(const std::string& id);
  void failed(const std::string& id, bool asked_again, const base::Error& err, base::Time t);

  // The most checks that run at once.
  static constexpr size_t kChecksAtOnce = 2;

  const CheckerOptions o_;

  mutable base::Mutex mu_;
  std::set<std::string> reading_;
  std::set<std::string> again_;

  base::Mutex wake_mu_;
  base::CondVar wake_cv_;
  bool wake_pending_ = false;

  base::Tasks tasks_{kChecksAtOnce};  // the checks
};

}  // namespace zorv::subscriptions

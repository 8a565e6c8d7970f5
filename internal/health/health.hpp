// Watches the free space of the drive that holds the download folder and says once when it runs
// low, so that the user's devices can be warned before downloads start failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/facilities.hpp"

namespace zorv::health {

struct Disk {
  uint64_t Free = 0;   // bytes free for the user
  uint64_t Total = 0;  // bytes on the drive
  // Free space is under the mark: 5 % of Total or 5 GiB, whichever is larger.
  bool Low() const;
  friend bool operator==(const Disk&, const Disk&) = default;
};

// Paces the checks of Monitor::Run.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick; false when ctx ends first.
  virtual bool Wait(const base::Context& ctx) = 0;
};

// The monitor's pace unless replaced: free space rarely falls fast enough to need more.
inline constexpr base::Duration kCheckEvery = std::chrono::minutes(10);

// A ticker of the clock that ticks once per every, starting one period after it is made.
std::unique_ptr<Ticker> ClockTicker(base::Duration every);

// What a Monitor watches and tells, and its pace and measure, each the real one unless replaced.
struct Options {
  // The folder whose drive is watched, asked at every check.
  std::function<std::string()> Dir;
  // What to do when space becomes low; may be none.
  std::function<void(Disk)> OnLow;
  // Time between checks.
  base::Duration Every = kCheckEvery;
  // How space is measured: the drive of the folder's nearest existing folder.
  std::function<base::Result<platform::VolumeSpace>(const std::string&)> Space =
      platform::FreeSpace;
  // Makes Run's ticker for the period.
  std::function<std::unique_ptr<Ticker>(base::Duration)> NewTicker = ClockTicker;
};

// Checks the space of Dir's drive at once and then once per Every, and calls OnLow once at the
// start of each low spell (a spell ends when a check finds free space at or above the mark again).
// A failed measurement changes nothing and is not reported. Dir, Space and OnLow are called on
// Run's task.
class Monitor {
 public:
  explicit Monitor(Options options) : o_(std::move(options)) {}

  // Checks until ctx is cancelled, then returns.
  void Run(const base::Context& ctx);

 private:
  void check();
  const Options o_;
  bool low_ = false;  // a low spell is under way
};

namespace detail {
// The low mark of a drive of total bytes.
uint64_t mark(uint64_t total);
}  // namespace detail

}  // namespace zorv::health

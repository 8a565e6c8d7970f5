/*
 * Watches for silence with one timer whose callback compares the time of the last Touch with the
 * interval, then re-arms or cancels. Touch, Pause and Resume work on atomics alone, while the
 * mutex orders the callback against Stop.
 */
#include "httpdl/guard.hpp"

#include <atomic>
#include <mutex>

#include "base/blocking.hpp"

namespace zorv::httpdl::detail {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             base::MonoClock::now().time_since_epoch())
      .count();
}

}  // namespace

// The timer re-arms itself for the rest of the interval when bytes came meanwhile, so arrivals
// cost an atomic store instead of a timer reset each.
struct stallGuard::State {
  const base::Duration interval;
  const base::CancelFunc cancel;
  std::atomic<int64_t> last;
  // A count, so overlapping pauses all have to end.
  std::atomic<int> paused{0};
  std::atomic<bool> stalled{false};

  base::Mutex mu;
  bool stopped = false;  // guarded by mu
  base::Timer timer;     // guarded by mu

  State(base::Duration quiet_for, base::CancelFunc on_stall)
      : interval(quiet_for), cancel(std::move(on_stall)), last(NowNanos()) {}

  void Fire() {
    std::unique_lock lock(mu);
    if (stopped) return;
    if (paused.load() > 0) {
      timer.Reset(interval);
      return;
    }
    // With a 10 s interval and the last byte 4 s ago, the timer is set for the remaining 6 s.
    base::Duration quiet(NowNanos() - last.load());
    if (quiet < interval) {
      timer.Reset(interval - quiet);
      return;
    }
    // Set before cancel runs, so whoever it wakes already sees Stalled() as true.
    stalled = true;
    stopped = true;
    // Lets cancel lead back into Stop, which takes mu.
    lock.unlock();
    cancel();
  }
};

stallGuard::stallGuard(base::Duration interval, base::CancelFunc cancel)
    : state_(std::make_shared<State>(interval, std::move(cancel))) {
  // State owns the timer, so a shared_ptr in its callback would keep State alive in a cycle.
  std::weak_ptr<State> weak = state_;
  // Makes an early Fire wait until the timer is assigned.
  std::lock_guard lock(state_->mu);
  state_->timer = base::Timer::After(interval, [weak] {
    if (auto state = weak.lock()) state->Fire();
  });
}

stallGuard::~stallGuard() { Stop(); }

void stallGuard::Touch() { state_->last.store(NowNanos(), std::memory_order_relaxed); }

void stallGuard::Pause() { state_->paused.fetch_add(1); }

void stallGuard::Resume() {
  // Must precede the decrement, or Fire could count the pause as silence.
  Touch();
  state_->paused.fetch_sub(1);
}

bool stallGuard::Stalled() const { return state_->stalled.load(); }

void stallGuard::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->timer.Stop();
}

}  // namespace zorv::httpdl::detail

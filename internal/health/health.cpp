/*
 * Measures a drive at a steady pace and reports when it becomes low. Run checks once before its
 * first wait, and check keeps low_ between rounds so that only the change to low calls OnLow.
 */
#include "health/health.hpp"

#include <algorithm>
#include <chrono>

#include "base/number.hpp"

namespace zorv::health {

namespace {

constexpr uint64_t kMinMark = 5ULL << 30;  // 5 GiB

class Clock : public Ticker {
 public:
  explicit Clock(base::Duration every) : every_(every), next_(base::MonoClock::now() + every) {}

  bool Wait(const base::Context& ctx) override {
    if (ctx.WaitUntil(next_)) return false;
    // Counted from the planned time, not from now, so small delays don't add up.
    next_ += every_;
    // A tick that came late is not made up for: the next one is a whole period away.
    if (auto now = base::MonoClock::now(); next_ <= now) next_ = now + every_;
    return true;
  }

 private:
  const base::Duration every_;
  base::MonoClock::time_point next_;
};

}  // namespace

namespace detail {

// Below 100 GiB the fixed minimum decides: 5 % of 60 GB is 3 GB, so the mark is 5 GiB.
uint64_t mark(uint64_t total) {
  return std::max(base::Saturate<uint64_t>(static_cast<double>(total) * 0.05), kMinMark);
}

}  // namespace detail

bool Disk::Low() const { return Free < detail::mark(Total); }

std::unique_ptr<Ticker> ClockTicker(base::Duration every) { return std::make_unique<Clock>(every); }

void Monitor::check() {
  std::string dir = o_.Dir ? o_.Dir() : std::string();
  auto space = o_.Space(dir);
  if (!space) return;
  Disk disk{.Free = space->Free, .Total = space->Total};
  if (!disk.Low()) {
    low_ = false;
    return;
  }
  if (low_) return;
  low_ = true;
  if (o_.OnLow) o_.OnLow(disk);
}

void Monitor::Run(const base::Context& ctx) {
  std::unique_ptr<Ticker> ticker = o_.NewTicker(o_.Every);
  check();
  while (ticker->Wait(ctx)) check();
}

}  // namespace zorv::health

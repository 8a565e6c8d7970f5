/*
 * Turns a growing byte count into a smoothed speed: Sample adds one rate per interval and drops
 * the oldest, and average weighs the kept rates equally, however long their intervals were.
 */
#include "speed/speed.hpp"

#include <chrono>

#include "base/number.hpp"

namespace zorv::speed {

namespace {
constexpr auto kMinInterval = std::chrono::milliseconds(200);
constexpr size_t kKept = 6;
}  // namespace

int64_t Meter::Sample(int64_t done, base::MonoClock::time_point now) {
  if (!last_time_) {
    last_done_ = done;
    last_time_ = now;
    return average();
  }
  // Returning without moving the baseline keeps seconds at 0.2 or more, so the division below
  // can't hit zero.
  if (now - *last_time_ < kMinInterval) return average();
  double seconds = std::chrono::duration<double>(now - *last_time_).count();
  rates_.push_back(static_cast<double>(done - last_done_) / seconds);
  if (rates_.size() > kKept) rates_.pop_front();
  last_done_ = done;
  last_time_ = now;
  return average();
}

int64_t Meter::average() const {
  if (rates_.empty()) return 0;
  double sum = 0;
  for (double r : rates_) sum += r;
  int64_t mean = base::Saturate<int64_t>(sum / static_cast<double>(rates_.size()));
  return mean < 0 ? 0 : mean;
}

}  // namespace zorv::speed

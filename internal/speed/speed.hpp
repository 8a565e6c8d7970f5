// The speed of a growing byte count, smoothed over the last few samples. One Meter per run, used
// by one task; the zero value is ready for use.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "base/time.hpp"

namespace zorv::speed {

class Meter {
 public:
  // Records done (bytes so far) at now and returns the mean speed in bytes per second over the
  // last 6 measured intervals. Samples closer than 200 ms to the last recorded one are not
  // recorded, so the next one measures from the older sample.
  int64_t Sample(int64_t done, base::MonoClock::time_point now);

 private:
  int64_t average() const;

  int64_t last_done_ = 0;
  std::optional<base::MonoClock::time_point> last_time_;
  std::deque<double> rates_;
};

}  // namespace zorv::speed

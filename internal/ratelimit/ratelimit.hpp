// A byte-rate limiter shared by every HTTP download of one queue: a token bucket that allows
// debt. Each caller takes its bytes at once and then waits until the whole debt taken before and
// with them has been paid at the rate, which spaces callers in the order they took. The rate can
// change while others wait; the lock is held only for the arithmetic, never while waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace zorv::ratelimit {

class Limiter {
 public:
  using Now = std::function<base::MonoClock::time_point()>;

  // A limiter with rate bytes per second (0 or less: no limit) and a full bucket. now is the
  // clock; tests give their own.
  explicit Limiter(int64_t rate, Now now = nullptr);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Changes the rate; time that passed before is credited at the old rate, and the bucket never
  // holds more than the new rate's burst afterwards. A negative rate is 0.
  void SetRate(int64_t rate);
  int64_t Rate() const;

  // Takes n bytes and returns once they are paid for, or with ctx's error when it ends first (the
  // bytes stay taken). Returns at once without a limit.
  base::Error Wait(const base::Context& ctx, int64_t n);

  // Takes n bytes and returns how long the caller must wait for them (what Wait sleeps).
  base::Duration reserve(int64_t n);

 private:
  void refill();         // lock held
  double burst() const;  // lock held

  const Now now_;
  mutable base::Mutex mu_;
  int64_t rate_ = 0;
  double tokens_ = 0;
  std::optional<base::MonoClock::time_point> last_;
};

// A shared limiter with rate bytes per second and a full bucket.
std::shared_ptr<Limiter> New(int64_t rate);

}  // namespace zorv::ratelimit

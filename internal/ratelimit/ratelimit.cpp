/*
 * Keeps a bucket of bytes that refills with time and may go below zero. Wait takes its bytes
 * through reserve under the lock, then sleeps without it for the time reserve worked out.
 */
#include "ratelimit/ratelimit.hpp"

#include <algorithm>
#include <chrono>

#include "base/number.hpp"

namespace zorv::ratelimit {

namespace {
// The bucket never holds less than one 64 KiB read.
constexpr double kMinBurst = 65536;
}  // namespace

Limiter::Limiter(int64_t rate, Now now)
    : now_(now ? std::move(now) : Now([] { return base::MonoClock::now(); })) {
  // With rate_ still 0, this only stamps last_ and sets the rate; burst needs that rate before the
  // bucket can be filled.
  SetRate(rate);
  std::lock_guard lock(mu_);
  tokens_ = burst();
}

std::shared_ptr<Limiter> New(int64_t rate) { return std::make_shared<Limiter>(rate); }

double Limiter::burst() const { return std::max(static_cast<double>(rate_) / 4, kMinBurst); }

void Limiter::refill() {
  base::MonoClock::time_point now = now_();
  // Without a limit only the time stamp moves, so that period is never credited later.
  if (last_ && rate_ > 0) {
    double elapsed = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(tokens_ + elapsed * static_cast<double>(rate_), burst());
  }
  last_ = now;
}

void Limiter::SetRate(int64_t rate) {
  std::lock_guard lock(mu_);
  refill();
  rate_ = std::max<int64_t>(rate, 0);
  tokens_ = std::min(tokens_, burst());
}

int64_t Limiter::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

base::Duration Limiter::reserve(int64_t n) {
  std::lock_guard lock(mu_);
  if (rate_ == 0) return base::Duration(0);
  refill();
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return base::Duration(0);
  // A debt of 65536 bytes at 1048576 a second is 0.0625 seconds.
  double seconds = -tokens_ / static_cast<double>(rate_);
  return base::SecondsDuration(seconds);
}

base::Error Limiter::Wait(const base::Context& ctx, int64_t n) {
  base::Duration wait = reserve(n);
  if (wait <= base::Duration(0)) return {};
  if (ctx.WaitFor(wait)) return ctx.Err();
  return {};
}

}  // namespace zorv::ratelimit

// Saturating arithmetic for numbers that come from outside (a page's durations, a server's sizes,
// a tool's bit rates): a value beyond the target type's range becomes its nearest limit instead of
// undefined behaviour or a wrapped value, and NaN becomes 0.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

#include "base/time.hpp"

namespace zorv::base {

// v cut toward zero to T, held inside T's range.
template <std::integral T>
constexpr T Saturate(double v) {
  if (std::isnan(v)) return 0;
  // Both limits are powers of two (or their neighbours) that a double holds exactly enough: any v
  // at or beyond them is out of range, anything inside converts as the language defines it.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (v >= hi) return std::numeric_limits<T>::max();
  if (v <= lo) return std::numeric_limits<T>::min();
  return static_cast<T>(v);
}

// a + b, held inside the 64-bit range.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a - b, held inside the 64-bit range.
constexpr int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t diff = 0;
  if (!__builtin_sub_overflow(a, b, &diff)) return diff;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A number of seconds as a Duration, saturated.
inline Duration SecondsDuration(double seconds) {
  return Duration(Saturate<int64_t>(seconds * 1e9));
}

// |a - b| of two durations, saturated.
inline Duration DurationDistance(Duration a, Duration b) {
  int64_t d = SaturatingSub(a.count(), b.count());
  if (d < 0)
    d = d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -d;
  return Duration(d);
}

}  // namespace zorv::base

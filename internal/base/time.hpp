// Wall-clock instants. Time keeps nanoseconds and has a distinct zero value (January 1 of year 1,
// UTC, as stored files write it) that is earlier than every other instant.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::base {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

class Time {
 public:
  Time() = default;  // the zero time
  static Time Now();
  static Time FromSys(Clock::time_point t);
  static Time FromUnixNano(int64_t ns);
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);

  bool IsZero() const { return !set_; }
  Clock::time_point Sys() const;
  int64_t UnixNano() const { return set_ ? ns_ : 0; }
  int64_t Unix() const;

  Time Add(Duration d) const;
  // this - other; zero times count as the earliest instant representable.
  Duration Sub(Time other) const;
  bool Before(Time other) const { return *this < other; }
  bool After(Time other) const { return *this > other; }

  // RFC 3339 in UTC with up to 9 fraction digits, trailing zeros dropped
  // ("2026-12-14T13:30:01.5Z"); the zero time is "0001-01-01T00:00:00Z".
  std::string String() const;
  // Local date and time by strftime pattern ("%Y%m%d-%H%M%S").
  std::string FormatLocal(const char* pattern) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && (!a.set_ || a.ns_ == b.ns_);
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (!a.set_ || !b.set_) return a.set_ <=> b.set_;
    return a.ns_ <=> b.ns_;
  }

 private:
  bool set_ = false;
  int64_t ns_ = 0;  // since the Unix epoch
};

inline Time operator+(Time t, Duration d) { return t.Add(d); }
inline Duration operator-(Time a, Time b) { return a.Sub(b); }

// Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"); "0001-01-01T00:00:00Z" is the zero time.
Result<Time> ParseRFC3339(std::string_view text);

// Monotonic time for intervals and rate limits.
using MonoClock = std::chrono::steady_clock;

}  // namespace zorv::base

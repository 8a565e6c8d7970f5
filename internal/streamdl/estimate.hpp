// The size a stream run shows while yt-dlp can't say the total.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace zorv::streamdl::detail {

// The size shown while yt-dlp can't say the total: extrapolated from the pieces done, pulled
// toward a known hint, smoothed, and moved only when it drifts more than 2 %. An exact count
// (counted) wins; the counter's running extrapolation (guessed) stands in while it counts.
struct sizeEstimate {
  int64_t hint = 0;
  int64_t parallel = 1;
  double smooth = 0;
  int64_t shown = 0;
  std::atomic<int64_t> counted{0};
  std::atomic<int64_t> guessed{0};

  // (size, whether it is an estimate) for d bytes done, the total t yt-dlp gave (0: none), and
  // pieces i done of n (0: not in pieces).
  std::pair<int64_t, bool> update(int64_t d, int64_t t, int64_t i, int64_t n);
};

}  // namespace zorv::streamdl::detail

// The size estimate while yt-dlp can't say the total.
#include "streamdl/estimate.hpp"

#include <algorithm>
#include <cmath>

namespace zorv::streamdl::detail {

// Takes the first size available: the given total, the exact count, the running guess, then the
// hint or an extrapolation from pieces. Only the estimates pass through smooth and shown, which
// carry over between calls.
std::pair<int64_t, bool> sizeEstimate::update(int64_t d, int64_t t, int64_t i, int64_t n) {
  if (t > 0) return {t, false};
  if (int64_t c = counted.load(); c > 0) return {std::max(c, d), false};
  double g = 0;
  bool restart = false;
  if (int64_t guess = guessed.load(); guess >= 1) {
    g = static_cast<double>(guess);
    restart = true;
  } else if (n < 1 || i < 3) {
    g = hint >= 1 ? static_cast<double>(hint) : 0;
  } else {
    // Pieces under way count as half done: for 4 of 10 with parallel 1 and d = 45, e is 4.5, p is
    // 10 and, without a hint, g is 45 + 10 * 5.5 = 100.
    double e = static_cast<double>(i) +
               0.5 * static_cast<double>(std::min<int64_t>(std::max<int64_t>(n - i, 0), parallel));
    double p = static_cast<double>(d) / e;
    if (hint > 0) {
      double w = std::pow(std::min(e / static_cast<double>(n), 1.0), 2);
      p = p * w + (1 - w) * static_cast<double>(hint) / static_cast<double>(n);
    }
    g = static_cast<double>(d) + p * std::max(static_cast<double>(n) - e, 0.0);
  }
  if (g == 0) return {0, true};
  smooth = (smooth == 0 || restart) ? g : 0.1 * g + 0.9 * smooth;
  if (shown == 0 ||
      std::abs(smooth - static_cast<double>(shown)) / static_cast<double>(shown) > 0.02) {
    shown = static_cast<int64_t>(smooth);
  }
  return {std::max(shown, d), true};
}

}  // namespace zorv::streamdl::detail

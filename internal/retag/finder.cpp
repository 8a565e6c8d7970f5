#include "retag/finder.hpp"

#include <algorithm>
#include <chrono>

namespace zorv::retag {

bool IsSure(const Found& f, base::Duration length) {
  if (f.Score < 0.8) return false;
  // A length of 0 (or less, which no file has) is missing.
  if (length <= base::Duration::zero() || f.Length <= base::Duration::zero()) return true;
  base::Duration d = length > f.Length ? length - f.Length : f.Length - length;
  return d <= std::chrono::seconds(30);
}

namespace detail {
double best(std::span<const Found> list) {
  double top = 0;
  for (const Found& f : list) top = std::max(top, f.Score);
  return top;
}
}  // namespace detail

}  // namespace zorv::retag

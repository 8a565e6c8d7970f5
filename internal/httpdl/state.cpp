/*
 * Turns saved number triples back into segments for a resumed run. One bad triple or overlap
 * rejects the whole state, so the caller never gets part of a list.
 */
#include "httpdl/state.hpp"

#include <algorithm>

namespace zorv::httpdl::detail {

std::optional<std::vector<segment>> savedSegments(const resumeState& state) {
  std::vector<segment> out;
  out.reserve(state.segments.size());
  for (const std::vector<int64_t>& saved : state.segments) {
    if (saved.size() != 3) return std::nullopt;
    segment s{.start = saved[0], .pos = saved[1], .end = saved[2]};
    if (s.start < 0 || s.pos < s.start || s.pos > s.end + 1 || s.end >= state.size) {
      return std::nullopt;
    }
    out.push_back(s);
  }
  // Neighbours are compared in a sorted copy, so that out keeps the saved order.
  std::vector<segment> sorted = out;
  std::sort(sorted.begin(), sorted.end(),
            [](const segment& a, const segment& b) { return a.start < b.start; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    // Ends are inclusive: 0..9 followed by 9..20 would share byte 9.
    if (sorted[i].start <= sorted[i - 1].end) return std::nullopt;
  }
  return out;
}

}  // namespace zorv::httpdl::detail

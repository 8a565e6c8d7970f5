/*
 * Plans a file's stretches, hands them out and measures what is already there. newSegments makes
 * the plan, take marks stretches busy and may split one, and haveFrom and remaining read the write
 * positions back. All of them lean on inclusive ends and on ranges that never overlap, so a split
 * has to shorten the old stretch as it adds the new one. mp4IndexOffset stands apart: it reads a
 * file's first bytes for an offset of the kind tailFrom holds.
 */
#include "httpdl/segments.hpp"

#include <algorithm>
#include <array>

namespace zorv::httpdl::detail {

int64_t segments::remaining() const {
  int64_t sum = 0;
  for (const segment& s : list) {
    // A position past the end makes left() negative, which must not eat into the other segments'
    // sum.
    if (s.left() > 0) sum += s.left();
  }
  return sum;
}

int64_t stealWorth(int64_t speed, double answer_seconds) {
  // Written as a negated comparison so that a NaN answer time is caught as well.
  if (speed <= 0 || !(answer_seconds > 0)) return kStealUnmeasured;
  // X/(2*speed) > 2*answer  <=>  X > 4*speed*answer; capped well below any file size's overflow.
  const double worth = std::min(4.0 * static_cast<double>(speed) * answer_seconds, 1e15);
  // 25 MiB/s with a 0.04 s answer gives 4 MiB; with 0.001 s it gives about 102 KiB, which is
  // raised to the 512 KiB floor.
  return std::max(kStealFloor, static_cast<int64_t>(worth));
}

std::optional<size_t> segments::take(bool steal, int64_t worth) {
  worth = std::max(worth, kStealFloor);
  std::vector<size_t> idle;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].busy && list[i].left() > 0) idle.push_back(i);
  }
  if (idle.empty()) {
    if (!steal) return std::nullopt;
    std::optional<size_t> biggest;
    for (size_t i = 0; i < list.size(); ++i) {
      const segment& s = list[i];
      if (!s.busy || s.left() <= worth) continue;
      // The strict comparison keeps the earlier segment on a tie.
      if (!biggest || s.left() > list[*biggest].left()) biggest = i;
    }
    if (!biggest) return std::nullopt;
    segment& old = list[*biggest];
    // Halves what is left, not the whole range: pos 4 and end 9 leave 6 bytes, so mid is 7, the
    // old segment keeps 4..6 and the new one gets 7..9.
    int64_t mid = old.pos + old.left() / 2;
    segment upper{.start = mid, .pos = mid, .end = old.end, .busy = true};
    // Must come after upper has copied the old end and before push_back, which may move the list
    // and leave old dangling.
    old.end = mid - 1;
    list.push_back(upper);
    return list.size() - 1;
  }
  // Split-off segments sit at the back of the list, so list order is not file order.
  std::stable_sort(idle.begin(), idle.end(),
                   [&](size_t a, size_t b) { return list[a].pos < list[b].pos; });
  size_t choice = idle.front();
  auto first_reaching = [&](int64_t offset) -> std::optional<size_t> {
    for (size_t i : idle) {
      // Testing the end alone lets an offset inside a busy or finished segment fall through to the
      // next idle one above it.
      if (list[i].end >= offset) return i;
    }
    return std::nullopt;
  };
  if (tailFrom > 0) {
    if (auto i = first_reaching(tailFrom)) choice = *i;
  }
  // Runs last so that the player's wish overrides the index; if no idle segment reaches it, the
  // earlier choice stands. Offset 0 is a real wish, hence -1 for none.
  if (wantFrom >= 0) {
    if (auto i = first_reaching(wantFrom)) choice = *i;
  }
  list[choice].busy = true;
  return choice;
}

std::optional<size_t> segments::holding(int64_t offset) const {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].start <= offset && offset <= list[i].end) return i;
  }
  return std::nullopt;
}

int64_t haveFrom(const segments& segs, int64_t size, int64_t from) {
  // Segments never overlap, so in order of their starts at most one holds any offset.
  std::vector<const segment*> sorted;
  sorted.reserve(segs.list.size());
  for (const segment& s : segs.list) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(),
            [](const segment* a, const segment* b) { return a->start < b->start; });
  int64_t x = from;
  size_t next = 0;  // the first segment that starts after x
  for (;;) {
    while (next < sorted.size() && sorted[next]->start <= x) ++next;
    const segment* holder = next > 0 && sorted[next - 1]->end >= x ? sorted[next - 1] : nullptr;
    if (!holder) {
      if (size <= 0 || x >= size) break;
      // Finished before the last save: on to the next saved segment, or to the end.
      x = next < sorted.size() ? std::min(sorted[next]->start, size) : size;
      continue;
    }
    if (x >= holder->pos) break;
    if (!holder->finished()) {
      x = holder->pos;
      break;
    }
    // A finished holder's pos lies beyond x, so each round moves forward and the loop ends.
    x = holder->pos;
  }
  int64_t result = x - from;
  if (size > 0) result = std::min(result, size - from);
  // A from beyond the size makes the difference negative, which counts as nothing readable.
  return std::max<int64_t>(result, 0);
}

segments newSegments(int64_t size, bool small_first) {
  segments out;
  if (size <= 0) {
    out.list.push_back({.start = 0, .pos = 0, .end = kUnknownEnd});
    return out;
  }
  if (small_first && size > 2 * kMiB) {
    for (int64_t at = 0; at < size;) {
      int64_t length = at < 2 * kMiB ? 256 * kKiB : kMiB;
      int64_t end = std::min(at + length, size) - 1;
      out.list.push_back({.start = at, .pos = at, .end = end});
      at = end + 1;
    }
    return out;
  }
  out.list.push_back({.start = 0, .pos = 0, .end = size - 1});
  return out;
}

namespace {

// The caller makes sure that at + width stays within bytes. The unsigned cast keeps bytes of 0x80
// and up from being sign-extended.
uint64_t BigEndian(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

int64_t mp4IndexOffset(std::string_view head) {
  static constexpr std::array<std::string_view, 6> kSkippable = {"ftyp", "free", "skip",
                                                                 "wide", "pdin", "uuid"};
  const uint64_t n_bytes = head.size();
  uint64_t n = 0;
  while (n + 8 <= n_bytes) {
    uint64_t size = BigEndian(head, n, 4);
    std::string_view type = head.substr(n + 4, 4);
    // Size 1 announces a 64-bit size after the type. If the head is too short for it, size stays 1
    // and the checks below give 0.
    if (size == 1 && n + 16 <= n_bytes) size = BigEndian(head, n + 8, 8);
    if (type == "moov") return 0;
    if (type == "mdat") {
      if (size <= 8) return 0;
      uint64_t past = n + size;
      // An offset beyond what a file can hold is no offset at all.
      return past > static_cast<uint64_t>(kUnknownEnd) ? 0 : static_cast<int64_t>(past);
    }
    bool known =
        type == "styp" || std::find(kSkippable.begin(), kSkippable.end(), type) != kSkippable.end();
    if (size < 8 || !known) return 0;
    // This bound also keeps n from wrapping around when size is added.
    if (size > n_bytes) return 0;  // the next box lies beyond the head: nothing more to read
    n += size;
  }
  return 0;
}

}  // namespace zorv::httpdl::detail

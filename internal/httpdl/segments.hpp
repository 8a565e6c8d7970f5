// How one download's file is cut into stretches that connections fetch: the plan of a fresh run,
// handing the next stretch to a connection (halving the busiest one when none is idle), and the
// preferences of a player that watches the file as it grows (the MP4 index at the tail first,
// then the place it asked for). Not thread-safe: the download's lock guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv::httpdl::detail {

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * kKiB;
// The end of the single segment of a file whose size is not known yet.
inline constexpr int64_t kUnknownEnd = int64_t{1} << 62;
// The least a busy segment must have left for a connection to take half of it, before the
// connections' speed and the server's answer time are known.
inline constexpr int64_t kStealUnmeasured = 2 * kMiB;
// Never less, whatever was measured: the half taken starts well past any write in flight at the
// busy segment's position (one body piece, at most 128 KiB).
inline constexpr int64_t kStealFloor = 512 * kKiB;

// The least bytes left in a busy segment that are worth halving for an idle connection, when a
// connection brings speed bytes a second and a new request's first byte comes answer_seconds
// after it is sent. Halving X bytes ends them X/(2*speed) sooner, and the new request costs its
// answer time: the half must outlast that wait twice over (a new connection's slow start, a
// server that answers late). Nothing measured (speed or answer time 0 or less) gives
// kStealUnmeasured.
int64_t stealWorth(int64_t speed, double answer_seconds);

// One stretch of the file, fetched by one connection at a time. Bytes start..pos-1 are in the
// part file.
struct segment {
  int64_t start = 0;
  int64_t pos = 0;  // the next byte to write
  int64_t end = 0;  // the last byte, inclusive
  bool busy = false;

  int64_t left() const { return end - pos + 1; }
  bool finished() const { return left() <= 0; }
};

struct segments {
  // In order of making: the planned ones first, split-off ones appended. Connections refer to
  // segments by index, which stays valid as the list grows.
  std::vector<segment> list;
  int64_t tailFrom = 0;   // the MP4 index behind the media data; 0 when none
  int64_t wantFrom = -1;  // where a player last asked to read; -1 when none

  // Bytes still missing.
  int64_t remaining() const;

  // The next segment for a connection, marked busy, or none. An idle segment first (the one
  // reaching the player's wish, else the MP4 index, else the lowest); with steal allowed and none
  // idle, the upper half of the busy segment with the most bytes left, when it has more than
  // worth left (at least kStealFloor).
  std::optional<size_t> take(bool steal, int64_t worth = kStealUnmeasured);

  // The index of the first segment whose range holds offset, or none.
  std::optional<size_t> holding(int64_t offset) const;
};

// Bytes readable in one run from offset from: through finished segments up to the write position
// of the first unfinished one. A place no segment holds but below a known size was finished
// before the state was saved, so it counts as present too. Never more than size - from.
int64_t haveFrom(const segments& segs, int64_t size, int64_t from);

// The plan of a fresh run. An unknown size (0) is one open segment. small_first cuts a file over
// 2 MiB into 256 KiB segments below 2 MiB and 1 MiB segments above, so connections fill it front
// first, as a player reads it; otherwise the file is one segment.
segments newSegments(int64_t size, bool small_first);

// Where the MP4 index (moov) sits behind the media data (mdat), from the file's first bytes: the
// offset just past mdat, or 0 when the index comes first or the head can't tell.
int64_t mp4IndexOffset(std::string_view head);

}  // namespace zorv::httpdl::detail

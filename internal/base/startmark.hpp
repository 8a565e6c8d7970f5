// Marks of the program's start for finding where its time goes: with ZORV_START_MARKS naming a
// file, each mark appends one line to it, the monotonic clock in milliseconds and the mark's name
// ("37214087.6 service"); the start benchmark (bench/cmd_bench.cpp) writes its own marks (the
// program started, its rows drawn) on the same clock into the same file. Without the variable a
// mark costs one test of a pointer.
#pragma once
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zorv::base {

// The file the marks go to, or none.
inline const char* StartMarksFile() {
  static const char* const path = [] {
    const char* p = std::getenv("ZORV_START_MARKS");
    return p && *p ? p : nullptr;
  }();
  return path;
}

// Whether marks are written (so that a mark whose name is made is made only then).
inline bool StartMarking() { return StartMarksFile() != nullptr; }

inline void StartMark(std::string_view name) {
  const char* path = StartMarksFile();
  if (!path) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (FILE* f = std::fopen(path, "ae")) {
    std::fprintf(f, "%.1f %.*s\n", double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6,
                 int(name.size()), name.data());
    std::fclose(f);
  }
}

}  // namespace zorv::base

// Setting a test file's modification time, as the folder scans' tests need it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

namespace zorv::devsync::testing {

// Sets both times of the file at path to mod, to the nanosecond.
inline void SetModTime(const std::string& path, std::chrono::system_clock::time_point mod) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mod.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns.count() / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace zorv::devsync::testing

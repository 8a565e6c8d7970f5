// Records and helpers shared by the store's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace zorv::store::testing {

// A counter and a large text derived from it, so a file that holds parts of two saves can't pass
// for either.
struct Saved {
  int64_t counter = 0;
  std::string payload;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("counter", &Saved::counter),
                           base::json::F("payload", &Saved::payload));
  }
};

inline std::string PayloadFor(int64_t counter, size_t size = 32 * 1024) {
  std::string out(size, ' ');
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<char>('a' + (static_cast<uint64_t>(counter) * 31 + i * 7) % 26);
  }
  return out;
}

// The names in a folder, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zorv::store::testing

// The resume state of an unfinished download, kept in state.json beside data.part in its work
// folder: which stretches were still missing when it was saved. Every byte below the size that no
// saved segment covers is in data.part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "httpdl/segments.hpp"

namespace zorv::httpdl::detail {

inline constexpr std::string_view kPartName = "data.part";
inline constexpr std::string_view kStateName = "state.json";

struct resumeState {
  std::string url;   // the address last requested, after redirects
  std::string link;  // the download's link the state was made for
  int64_t size = 0;
  int64_t tailFrom = 0;
  // Each unfinished segment as [start, pos, end], in list order.
  std::vector<std::vector<int64_t>> segments;

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("url", &resumeState::url), F("link", &resumeState::link, kOmitEmpty),
                           F("size", &resumeState::size),
                           F("tailFrom", &resumeState::tailFrom, kOmitEmpty),
                           F("segments", &resumeState::segments));
  }
};

// The saved segments as a list to fetch (none busy), or none when the state can't describe a file
// of its size: a segment that is not three numbers, runs backwards or past the size, or overlaps
// another.
std::optional<std::vector<segment>> savedSegments(const resumeState& state);

}  // namespace zorv::httpdl::detail

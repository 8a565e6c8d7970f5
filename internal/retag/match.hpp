// The tags tool's result for one file: what the file holds now and the candidates found for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "meta/meta.hpp"
#include "retag/finder.hpp"

namespace zorv::retag {

struct Match {
  std::string Path;
  meta::Tags Now;     // the tags the file has now
  std::string Genre;  // the genre the file has now
  int64_t Cover = 0;  // the width of the file's cover picture; 0 for none
  std::optional<std::vector<retag::Found>> Found = std::vector<retag::Found>{};  // best first
  bool Sure = false;  // the first candidate is taken to be right
  std::string Error;  // why the file was not looked up

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &Match::Path), F("now", &Match::Now),
                           F("genre", &Match::Genre), F("cover", &Match::Cover),
                           F("found", &Match::Found), F("sure", &Match::Sure),
                           F("error", &Match::Error, base::json::kOmitEmpty));
  }
};

}  // namespace zorv::retag

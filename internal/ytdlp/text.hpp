// Small text helpers shared by the files of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/trim.hpp"

namespace zorv::ytdlp::detail {

using base::TrimSpace;

// Every "from" replaced by "to".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

using base::AsciiLower;

// The text cut at every sep (an empty text gives one empty part).
std::vector<std::string> SplitOn(std::string_view s, char sep);

// A number in plain decimal notation with the fewest digits that read back as the same number
// (12, 90.5, 0.1); no exponent.
std::string PlainNumber(double v);

}  // namespace zorv::ytdlp::detail

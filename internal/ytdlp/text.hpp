// Small text helpers shared by the files of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::ytdlp::detail {

// The text without white space (any script's) at either end.
std::string_view TrimSpace(std::string_view s);

// Every "from" replaced by "to".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// ASCII lower case.
std::string AsciiLower(std::string_view s);

// The text cut at every sep (an empty text gives one empty part).
std::vector<std::string> SplitOn(std::string_view s, char sep);

// A number in plain decimal notation with the fewest digits that read back as the same number
// (12, 90.5, 0.1); no exponent.
std::string PlainNumber(double v);

}  // namespace zorv::ytdlp::detail

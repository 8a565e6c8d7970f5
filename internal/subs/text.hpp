// Small text helpers shared by the caption files of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/trim.hpp"

namespace re2 {
class RE2;
}

namespace zorv::subs::detail {

using base::TrimLeftSpace;
using base::TrimSpace;

// Markup in cue text: an angle-bracket tag or a brace block.
const re2::RE2& MarkupPattern();

// Splits at every occurrence of sep (an empty text gives one empty part).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Replaces every occurrence of from by to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Drops a leading UTF-8 byte-order mark.
std::string_view DropBOM(std::string_view s);
// Whether s is one or more ASCII digits.
bool AllDigits(std::string_view s);

}  // namespace zorv::subs::detail

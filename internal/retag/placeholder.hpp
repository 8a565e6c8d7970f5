// Whether a tag value says nothing about the song: the words that players and rippers put in
// place of a missing title or artist ("Unknown Artist", "Track 03", "Various Artists"…).
#pragma once

#include <string_view>

namespace zorv::retag {

// True when value, letter case and surrounding white space aside, is only a placeholder.
bool Placeholder(std::string_view value);

}  // namespace zorv::retag

// Trimming texts at their ends, character by character (UTF-8 aware). White space is Unicode's
// White_Space property as ICU gives it, the set that "trimmed of white space" means everywhere.
#pragma once

#include <string_view>

namespace zorv::base {

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// s without the leading and trailing characters that occur in cutset (itself UTF-8).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

}  // namespace zorv::base

// Standard base64 (RFC 4648, section 4) with "=" padding, read strictly: a text that another
// encoder could have written differently (missing padding, stray characters, line breaks, bits
// set after the last byte) is refused, so one byte string has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::base {

std::string EncodeBase64(std::string_view bytes);

// The bytes of text; a failure names the first byte that can't be read ("illegal base64 data at
// input byte 7").
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace zorv::base

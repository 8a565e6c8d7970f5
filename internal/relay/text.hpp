// The text form of every key, signature and byte string of the device protocols: base64url (the
// URL-safe alphabet of RFC 4648) without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::relay::detail {

inline const base::Error ErrNotText = base::New("not unpadded base64url");

std::string encode(std::string_view bytes);
// The bytes of text; ErrNotText for "=", "+", "/", any other character outside the alphabet, or a
// length that no byte string gives (1 more than a multiple of 4).
base::Result<std::string> decode(std::string_view text);

}  // namespace zorv::relay::detail

// File names that a download's address or its server's Content-Disposition header suggest. Each
// result is already a safe name (no separators, no "..", never a path), or empty.
#pragma once

#include <string>
#include <string_view>

namespace zorv::naming {

// The last part of the address's path when it looks like a real file name ("My Song.mp3"):
// an extension of 2 to 5 letters or digits, letters in the name, not a hexadecimal id, not too
// long without separators, and (unless generic_allowed) not a generic name such as "video.mp4".
std::string FromAddress(std::string_view address, bool generic_allowed);

// The filename of a Content-Disposition value, RFC 2231 forms decoded; empty when it names none.
std::string FromContentDisposition(std::string_view header);

}  // namespace zorv::naming

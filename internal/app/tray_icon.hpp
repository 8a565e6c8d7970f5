// The tray's busy icon: the normal icon with a green dot in its lower right corner.
#pragma once

#include <string>
#include <string_view>

namespace zorv::app {

// Draws a green disc (radius a fifth of the width) ringed two pixels wide in dark grey into the
// lower right corner of the PNG picture png and returns it as PNG. Bytes that can't be read as a
// PNG, or a picture that can't be written again, come back unchanged, so the busy icon is then
// the normal one.
std::string withDot(std::string_view png);

}  // namespace zorv::app

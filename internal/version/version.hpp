// The build's version text and its packaged switch, both set by the build (see CMakeLists.txt).
#pragma once

#include <string>
#include <string_view>

namespace zorv::version {

// The version text, or "dev" when the build set none.
const std::string& String();

// Whether this is the packaged release build: only when the build's switch is exactly "true".
bool IsPackaged();

namespace detail {

// The rules behind String and IsPackaged, for any build text.
std::string versionOr(std::string_view text);
bool packaged(std::string_view text);

}  // namespace detail
}  // namespace zorv::version

// Paths as the program reads them. Extensions: from the last "." after the last separator
// ("/" or "\", since names may come from other systems), dot included. Cleaning: lexical, "/" only.
#pragma once

#include <string>
#include <string_view>

namespace zorv::base {

// The index where path's extension starts (its dot), or path's length when it has none.
inline size_t ExtensionAt(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return path.size();
  }
  return dot;
}

// path's extension (".mp4"); "" without one.
inline std::string_view Extension(std::string_view path) { return path.substr(ExtensionAt(path)); }

// The path with "." and ".." resolved, separators single and no trailing separator; "." for an
// empty path. Lexical only: links are not followed.
std::string CleanPath(std::string_view path);

}  // namespace zorv::base

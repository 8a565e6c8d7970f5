// Paths as the program reads them. Extensions: from the last "." after the last separator
// ("/" or "\", since names may come from other systems), dot included. Cleaning and the question
// whether a path lies in a folder: lexical, "/" only. (PathWithinOnDisk in base/file.hpp asks the
// disk as well.)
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

// Whether path names folder itself or something below it, comparing the cleaned paths element by
// element: ".." can't climb out and a trailing "/" changes nothing ("/w/abc/../x" is not in
// "/w/abc", "/w/abcd" neither). Links are not followed and letter case counts. An empty path or
// folder is in nothing and holds nothing, and a relative path is never in an absolute folder nor
// the reverse. This guards paths that come from outside: use it, not a comparison of texts.
bool PathWithin(std::string_view path, std::string_view folder);
// Whether path lies below folder: PathWithin, and not the folder itself.
bool PathBelow(std::string_view path, std::string_view folder);

}  // namespace zorv::base

// Rewriting a file in place through a new file written beside it: the file a path really names
// (a symbolic link is followed, so that the library file changes and the link stays a link), and
// the old file's mode and extended attributes carried over to the new one.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zorv::platform {

// The path of the file that path names, with every symbolic link followed; path itself when it is
// no link. A link that leads nowhere is a failure.
base::Result<std::string> RealFile(const std::string& path);

// Gives the file at to the permission bits and the extended attributes of the file at from.
// Attributes the system won't set there (another file system, a protected name space) are left
// out; a failure to read from or to set the mode is returned.
base::Error KeepAttributes(const std::string& from, const std::string& to);

}  // namespace zorv::platform

// Moving a file or folder to the desktop's Trash, from which the user can restore it.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zorv::platform {

inline const base::Error ErrTrashStopped = base::New("moving it to the Trash was stopped");
inline const base::Error ErrTrashLeftIt = base::New("the system left it where it was");

// Moves a file or folder to the freedesktop Trash (the Trash folder of the user's data folder, or
// of the volume that holds it), with its .trashinfo record. A path that does not exist fails before
// anything is tried, with the system's error.
base::Error Trash(const std::string& path);

}  // namespace zorv::platform

// The last step every runner shares: its complete file takes the final path it claimed.
#pragma once

#include <string>

#include "base/error.hpp"
#include "engine/runner.hpp"

namespace zorv::engine {

// Puts the complete file at *path, the final path the run claimed, never replacing a file there.
// linked says that a symbolic watch link of this run is at *path (it goes first); a hard one is
// already the file. The list on disk names the claim before anything is put there. A name that
// another file took meanwhile stays that file's: the run claims the next free name, says so in
// its activity, and *path becomes that name.
base::Error PutInPlace(Reporter& reporter, std::string* path, const std::string& file, bool linked);

}  // namespace zorv::engine

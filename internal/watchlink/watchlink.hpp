// Watch links: while a runner writes a download into its part file in the work folder, a link at
// the download's final path leads to that part file, so a player opened on the final path plays
// what has arrived so far. At the end of the run the part file takes the link's place.
//
// A watch link is a hard link (the final path and the part file are one file) when the file
// system allows it, else a symbolic link to the part file. Every function takes full paths and
// touches only the file system.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zorv::watchlink {

// Puts a link at final that leads to part and answers whether there is one. A symbolic link
// left at final by an earlier run is replaced; any other file there is left alone (answers no).
bool Make(const std::string& final_path, const std::string& part);

// Whether both paths exist (links followed) and are the same file.
bool Shows(const std::string& a, const std::string& b);

// Whether final itself (not a symbolic link) is a regular file and is the part file.
bool IsHard(const std::string& final_path, const std::string& part);

// Puts the complete part file at final without replacing anything there: a name taken by
// another file fails with EEXIST (base::ErrnoOf). linked is what Make answered during the run:
// the symbolic watch link at final is then deleted first, and a hard one is already the file.
base::Error Finish(const std::string& final_path, const std::string& part, bool linked);

// Moves a file to a path that must be free: a rename that never replaces, else (another file
// system) a synced copy to a new file and deleting the source. A taken name fails with EEXIST.
base::Error MoveNew(const std::string& from, const std::string& to);

// Removes a watch link at final that leads into the work folder: a symbolic link whose target
// lies in it, or a hard link to a regular file directly in it. Any other file is left alone.
base::Error RemoveInto(const std::string& final_path, const std::string& work);

namespace detail {
// Rename, else copy (synced) to a new file and delete the source.
base::Error move(const std::string& from, const std::string& to);
}  // namespace detail

// The move a finished file takes into place, shared with the engine.
using detail::move;

}  // namespace zorv::watchlink

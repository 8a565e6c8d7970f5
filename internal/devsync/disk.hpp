// The file helpers of folder sync: part files and their folders, checks of what is on disk,
// moves and copies that never replace a file, the folder rules a link's folder is checked by, and
// the names files get when they arrive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "devsync/devsync.hpp"

namespace zorv::devsync {

// The part file's name for a version of a path: 16 hex digits of the FNV-1a hash of
// "path|size|mod", then ".part".
std::string partName(const std::string& rel, const Entry& entry);
// The parts folder of folder, made when missing (a failure to make it is left to the file's own
// open to report).
std::string partsDir(const std::string& folder);
// Removes each emptied folder and its emptied parents, never folder itself.
void tidy(const std::string& folder, std::vector<std::string> rels);
// Whether path is a regular file of the entry's size and time (links not followed).
bool unchanged(const std::string& path, const Entry& entry);
// Whether anything is at path (links not followed).
bool exists(const std::string& path);
// The longest name, in bytes, that folder's disk holds (255 when it can't be told).
size_t nameMax(const std::string& folder);
// Whether every part of the "/"-separated rel is at most max bytes long.
bool namesFit(std::string_view rel, size_t max);
// Whether path is as the scan saw the relative path rel: absent when the index has no entry.
bool absentOrUnchanged(const std::string& path, const Index& index, const std::string& rel);
// Makes the folders of rel's parent inside folder; a file or link on the way is refused.
base::Error safeParent(const std::string& folder, const std::string& rel);
// Copies from to to within folder through a flushed temporary in the parts folder, with the
// given modification time.
base::Error copyWithin(const std::string& folder, const std::string& from, const std::string& to,
                       int64_t mod);
// Renames from to to, failing with "<name> is there already" when something is at to.
base::Error renameNoReplace(const std::string& from, const std::string& to);

// The last element of a "/"-separated path.
std::string lastElement(const std::string& path);
// Whether path is a folder, symbolic links followed.
bool isFolder(const std::string& path);
// Whether path is a whole drive or the home folder (home cleaned; empty: only roots count).
bool whole(const std::string& path, const std::string& home);
// Whether the entry name of folder is a folder, or a symbolic link to one.
bool isDir(const std::string& folder, const std::string& name);
// Whether path is folder or lies inside it: the cleaned texts compared exactly, or the folder's
// device and inode found among path's and its parents' (a case-blind file system).
bool inside(const std::string& path, const std::string& folder);
// The same test by Windows path rules, letter case ignored.
bool insideWindows(std::string_view path, std::string_view folder);
// The refusal for a folder that overlaps one already synced with that computer.
base::Error alreadySynced(const std::string& folder, const std::string& other,
                          const std::string& device_name);
// The first free name for a file in folder: name, then "stem (2).ext" and so on.
std::string freeName(const std::string& folder, const std::string& name);
// The last element of name ("/" and "\" both separators) when it is a portable, synced name;
// else fallback + a safe form of who.
std::string arrivingName(std::string_view name, std::string_view fallback, std::string_view who);
// Moves a file to the desktop's Trash.
base::Error Trash(const std::string& path);

}  // namespace zorv::devsync

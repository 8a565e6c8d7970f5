// Folders the user names: a leading "~" for the home folder, and what a folder already holds.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace zorv::service {

// The path with a leading "~" (alone, or before a slash or backslash) replaced by the home folder;
// other paths, and all paths when the home folder is unknown, as they are.
std::string ExpandHome(std::string_view path);

namespace detail {
// Lower-cased names without their last extension of the folder's files, unfinished downloads
// (".part", ".ytdl", ".tmp") aside; empty when the folder can't be read.
std::set<std::string> fileStems(const std::string& folder);
}  // namespace detail

}  // namespace zorv::service

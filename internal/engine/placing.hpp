// The file-placing mechanics: how a file is moved into place, and the errors of moving one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"

namespace zorv::engine {

inline const base::Error ErrGiveItAName = base::New("give it a name");
inline const base::Error ErrStillAsking =
    base::New("its Save window is still asking where it goes");
inline const base::Error ErrBeingMoved = base::New("it is being moved already");
inline const base::Error ErrNameInUse =
    base::New("another download in Zorv is saving to that name; choose another");
inline const base::Error ErrFileThere = base::New("a file with that name is there already");

namespace detail {
// The folder that holds path, and the last element of path.
std::string folderOf(const std::string& path);
std::string lastOf(const std::string& path);
// The media extensions a stream's file can end in.
inline constexpr std::string_view kMediaExtensions[] = {".mp4", ".mkv",  ".webm", ".m4a",
                                                        ".mp3", ".opus", ".ogg"};
// The name without one media extension at its end.
std::string withoutMediaExtension(std::string_view name);
// Where a replaced file waits: ".<name>.zorv-replaced" in its own folder.
std::string setAside(const std::string& path);
// Whether two paths name one file (links not followed); equal texts always do.
bool sameFile(const std::string& a, const std::string& b);
// Whether the folder of path lists its last element with exactly this letter case.
bool listedAs(const std::string& path);
// After a rename that only changed letter case, makes sure the new case is applied.
base::Error recase(const std::string& from, const std::string& to);
// Rename, else a synced copy and delete; without overwrite a file at to is never replaced (a
// taken name fails with EEXIST), even one that appeared a moment ago.
base::Error relocate(const std::string& from, const std::string& to, bool overwrite);
// Moves the caption and lyrics files beside from along with it to to's stem; without overwrite
// one whose new name is taken stays.
void moveSubtitles(const std::string& from, const std::string& to, bool overwrite);
// Moves a file (and its side files). With overwrite an existing file at to is replaced only
// once the moved file is safely complete beside it; if that last step and the way back both fail,
// the file stays under its hidden name, which the error names and log records.
base::Error moveFile(const std::string& from, const std::string& to, bool overwrite,
                     const base::Logger& log);
}  // namespace detail

}  // namespace zorv::engine

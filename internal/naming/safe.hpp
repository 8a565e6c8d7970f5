// Safe file names: any text made into a valid Windows file name (on every platform, so that a name
// made here is valid wherever the file travels), names given the extension their content type
// implies, the first free path for a name in a folder, and clip names with their time range.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::naming {

// The most bytes of UTF-8 that Safe and Clipped give (an extension longer than this is kept whole).
inline constexpr size_t kMaxNameBytes = 200;

// Makes text a valid Windows file name of at most kMaxNameBytes bytes that keeps its extension:
// characters no name may hold become spaces, spaces and dots go from both ends, white space runs
// become one space, a long name is cut between characters before its extension, and a reserved
// device name (CON, NUL, COM1, ...) gets "_" after it. Gives fallback, unchanged, when nothing is
// left.
std::string Safe(std::string_view text, std::string_view fallback);

// Splits name at its last dot unless that dot is the first character: ("a.b", ".c") for "a.b.c";
// the extension keeps its dot and is empty when there is no such dot.
std::pair<std::string_view, std::string_view> SplitExt(std::string_view name);

// name with the extension of content_type (such as ".pdf" for "application/pdf; q=1") appended,
// unless name already has an extension of 1 to 6 bytes or the type is not one we know.
std::string WithExtension(std::string_view name, std::string_view content_type);

// Says whether a path is already claimed by someone who has not written it yet.
using TakenFunc = std::function<bool(const std::string& path)>;

// The first path in folder for name that does not exist (links are not followed) and that taken
// (when given) does not claim: "a.mp4", then "a (1).mp4", "a (2).mp4", ... A name that is not a
// single plain path element is first made one with Safe, so the result stays inside folder.
std::string UniquePath(const std::string& folder, std::string_view name,
                       const TakenFunc& taken = nullptr);

// name marked with a clip's time range: "Song (1.05-1.02.05)", at most kMaxNameBytes bytes.
std::string Clipped(std::string_view name, double from, double to);

namespace detail {

// At most n bytes of text, ending on a character boundary (n <= 0 gives "").
std::string_view truncateUTF8(std::string_view text, long n);

// Whole seconds as "m.ss" below an hour, else "h.mm.ss"; negative counts as zero.
std::string clipTime(double seconds);

// Whether base (a name's part before its first dot, trailing spaces aside) is a reserved device
// name.
bool IsReservedName(std::string_view name);

}  // namespace detail

}  // namespace zorv::naming

// The answers of the actions on downloads, and the small rules that fresh links and the views use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/download.hpp"

namespace zorv::engine {

inline const base::Error ErrNotPending = base::New("download is not waiting for confirmation");
inline const base::Error ErrNotALink =
    base::New("that doesn't look like a link (it should start with http:// or https://)");
inline const base::Error ErrNotWaitingForPlace =
    base::New("this one isn't waiting for somewhere to look");
inline const base::Error ErrCantRefresh = base::New("this download's link can't be refreshed");
inline const base::Error ErrNoRefreshPage =
    base::New("the page this came from isn't known: paste a new link instead");
inline const base::Error ErrNotAChecksum =
    base::New("that isn't a checksum Zorv knows (MD5, SHA-1, SHA-256, SHA-384 or SHA-512)");
inline const base::Error ErrNotFinished = base::New("it isn't finished yet");
inline const base::Error ErrNoChecksum =
    base::New("there's no checksum to check it against: paste one");
inline const base::Error ErrFileGone = base::New("the file isn't there any more");

// Creates folder with its missing parents and proves that a new file can be made in it.
base::Error checkWritable(const std::string& folder);

// Whether the download's link can be replaced by a fresh one: a download that still has work to
// do, fetched over HTTP, caught by the browser or given a stream manifest's address.
bool Refreshable(const Download& d);

namespace detail {
// Whether the address names a stream manifest (.m3u8, .mpd, .f4m, .ism/manifest).
bool isStreamLink(std::string_view address);
// The error text of a download whose link expired.
std::string expiredText(const base::Error& err, bool fresh, bool recaught);
}  // namespace detail

}  // namespace zorv::engine

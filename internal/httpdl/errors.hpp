// The runner's failures and the rules about them: which ones are worth another try, how long to
// wait before it, and the texts the user reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace zorv::httpdl {

// Fixed failures of a run.
inline const base::Error ErrStoppedResume = base::New("server stopped allowing resume");
inline const base::Error ErrClosedEarly = base::New("connection closed early");
inline const base::Error ErrStalled = base::New("connection stalled");
inline const base::Error ErrIncomplete = base::New("download incomplete");
// A ranged answer whose bytes are not the ones asked for: another start, a longer stretch, a
// length that disagrees with its range, or an encoded body.
inline const base::Error ErrWrongRange = base::New("server sent other bytes than asked for");
// The body is compressed although the request asked for the plain bytes; wrapped with the coding.
inline const base::Error ErrEncoded =
    base::New("server sent the file in an encoding it was not asked for");

namespace detail {

// The kind record of a failed write to the part file: "can't write the file: <cause>", wrapping
// the cause. Never retried: the disk will not heal by itself.
struct diskError {
  base::Error Err;
};
base::Error newDiskError(base::Error cause);

// The WrongLink for a link whose file now has new_total bytes where expected_size were known:
// "the link gives another file (<new>, not <expected>)", with exact byte counts when the two
// sizes read the same to a person.
base::Error otherFile(int64_t new_total, int64_t expected_size);

// The failure of a request that brought no usable answer, saying what the server did where it
// answered: "server kept redirecting: ..." for a redirect loop, "server sent a malformed answer:
// ..." for one that isn't HTTP, else "can't reach server: ...". Each wraps the cause.
base::Error noAnswer(const base::Error& cause);

// Whether another try of the same request cannot help: HTTP 401, 403, 404 or 410, a disk error,
// another file behind the link, a server that stopped honouring ranges or sent other bytes than
// asked for, or an answer that stays the same (sameAnswer).
bool isPermanent(const base::Error& err);

// Whether the server's answer will be the same on any later try: an encoded body, an answer that
// isn't HTTP (a header line without a colon, a broken coding), a redirect loop, or a device's link
// that leads to this computer itself. The download fails at once, without the queue's tries either.
bool sameAnswer(const base::Error& err);

// The wait before reconnecting after the n-th failed try: 1 s doubled n times, at most 20 s.
base::Duration exponentialBackoff(int n);

// Whether the path names a video or sound file (by its extension, in any letter case): such files
// get a watch link and are fetched front first.
bool isMedia(std::string_view path);

}  // namespace detail
}  // namespace zorv::httpdl

/*
 * Builds the errors a download ends with and sorts them by whether another try can help. Where
 * there is a cause, the constructors keep it wrapped behind the user's text, so the classifiers
 * can look through added context with base::Is and base::As instead of matching strings.
 * isPermanent takes in everything that sameAnswer accepts, so a failure added there also stops the
 * retries.
 */
#include "httpdl/errors.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/texts.hpp"
#include "engine/actions.hpp"
#include "engine/runner.hpp"
#include "net/browser.hpp"
#include "net/net.hpp"

namespace zorv::httpdl::detail {

base::Error newDiskError(base::Error cause) {
  std::string message = "can't write the file: " + cause.Message();
  // The cause goes in twice: inside the diskError record, and as the wrapped error so that
  // base::Is still finds the original failure.
  return base::MakeKind(diskError{cause}, std::move(message), cause);
}

base::Error otherFile(int64_t new_total, int64_t expected_size) {
  std::string now = base::SizeText(new_total);
  std::string before = base::SizeText(expected_size);
  // Rounding can hide the difference: 1048577 and 1048576 both read as 1.0 MB.
  if (now == before) {
    now = base::Sprintf("%d bytes", new_total);
    before = base::Sprintf("%d", expected_size);
  }
  std::string text = base::Sprintf("the link gives another file (%s, not %s)", now, before);
  return engine::NewWrongLink(std::move(text));
}

base::Error noAnswer(const base::Error& cause) {
  if (base::Is(cause, net::kTooManyRedirects)) {
    return base::Errorf("server kept redirecting: %w", cause);
  }
  if (base::Is(cause, net::kMalformed))
    return base::Errorf("server sent a malformed answer: %w", cause);
  return base::Errorf("can't reach server: %w", cause);
}

bool isPermanent(const base::Error& err) {
  if (const net::StatusError* status = base::As<net::StatusError>(err)) {
    switch (status->Code) {
      case 401:
      case 403:
      case 404:
      case 410:
        return true;
      default:
        break;
    }
  }
  return base::As<diskError>(err) != nullptr || base::As<engine::WrongLink>(err) != nullptr ||
         base::Is(err, ErrStoppedResume) || base::Is(err, ErrWrongRange) || sameAnswer(err);
}

bool sameAnswer(const base::Error& err) {
  return base::Is(err, ErrEncoded) || base::Is(err, net::kMalformed) ||
         base::Is(err, net::kTooManyRedirects) || base::Is(err, net::kOwnAddress);
}

base::Duration exponentialBackoff(int n) {
  constexpr base::Duration kMax = std::chrono::seconds(20);
  if (n < 0 || n >= 64) return base::Duration::zero();
  // Past 2^5 seconds the wait is capped anyway; shifting further would overflow nanoseconds.
  if (n > 5) return kMax;
  // Here n is 0 to 5: 4 gives 16 s, and 5 gives 32 s, which the next line cuts to 20 s.
  base::Duration wait = std::chrono::seconds(int64_t{1} << n);
  return wait > kMax ? kMax : wait;
}

bool isMedia(std::string_view path) {
  static constexpr std::array<std::string_view, 20> kExtensions = {
      ".mp4", ".m4v", ".mkv", ".webm", ".mov", ".avi", ".flv",  ".ts",   ".mpg", ".mpeg",
      ".wmv", ".ogv", ".3gp", ".mp3",  ".m4a", ".ogg", ".opus", ".flac", ".wav", ".aac"};
  for (std::string_view ext : kExtensions) {
    // For a path shorter than the extension the subtraction below would wrap around and substr
    // would throw.
    if (path.size() < ext.size()) continue;
    if (base::AsciiEqualFold(path.substr(path.size() - ext.size()), ext)) return true;
  }
  return false;
}

}  // namespace zorv::httpdl::detail

// A subtitle Finder over the OpenSubtitles REST interface (version 1): the best subtitle of one
// language for a video file, found by the file's OpenSubtitles hash, its episode numbers and the
// words of its name, fetched as an SRT download link. The API key and the optional account are
// the user's own; they go only into request headers and the sign-in body, never into an error
// text or a log line.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "fill/finder.hpp"
#include "net/net.hpp"
#include "web/query.hpp"

namespace zorv::fill {

// The public interface's address, used when Base is empty.
inline constexpr std::string_view kPublicOpenSubtitles = "https://api.opensubtitles.com/api/v1";

class OpenSubtitles : public Finder {
 public:
  std::string Key;        // the user's API key, sent with every request; empty: ErrNoAPIKey
  std::string User;       // the user's account; empty: requests go without a sign-in token
  std::string Password;   // the account's password
  std::string UserAgent;  // empty: "Zorv"
  std::shared_ptr<const net::Client> HTTP;  // none: a client with a 30-second limit per request
  std::string Base;                         // empty: kPublicOpenSubtitles

  // The most downloaded subtitle of the language for the video, preferring ones made for this
  // very file (the hash matched); ErrNoSubtitles when there is none, ErrQuota when OpenSubtitles
  // allows no more downloads today.
  base::Result<Subtitle> Find(const base::Context& ctx, const std::string& video,
                              const std::string& lang) override;

  // No error when the key (and the account, when there is one) works.
  base::Error Check(const base::Context& ctx);

 private:
  // The sign-in token: the kept one, none without a user, else a fresh sign-in.
  base::Result<std::string> login(const base::Context& ctx);
  // A request with the token, after signing in when needed.
  base::Error call(const base::Context& ctx, const std::string& method, const std::string& path,
                   const std::string& body,
                   const std::function<base::Error(std::string_view)>& decode);
  base::Error send(const base::Context& ctx, const std::string& method, const std::string& path,
                   const std::string& token, const std::string& body,
                   const std::function<base::Error(std::string_view)>& decode);

  base::Mutex mu_;                               // guards token_ and own_http_
  std::string token_;                            // kept for the life of the value once signed in
  std::shared_ptr<const net::Client> own_http_;  // made at the first request when HTTP is none
};

// The OpenSubtitles hash of a file: its size plus the 64-bit little-endian words of its first
// and last 64 KiB, as 16 lower-case hex digits. Files under 128 KiB give "too small to hash".
base::Result<std::string> MovieHash(const std::string& path);

namespace detail {

// The query in the form encoding, names in byte order, each with its first value only.
std::string sorted(const web::Values& values);

// The query values a search for the video in the language sends.
web::Values searchQuery(const std::string& video, std::string_view lang);

// Where a redirect answer to a request for from leads, when it may be followed with the key:
// to the same host, over https. None for any other answer.
std::optional<std::string> sameHostRedirect(const std::string& from, const net::Response& head);

}  // namespace detail
}  // namespace zorv::fill

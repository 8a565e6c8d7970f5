// Records of the lists, Spotify and page-resolving sides as the browser protocol reads and hands
// them on, with the reply records the protocol makes of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cookies/cookies.hpp"
#include "links/links.hpp"
#include "pagedl/pagedl.hpp"
#include "playlist/list.hpp"
#include "spotify/spotify.hpp"
#include "subs/subs.hpp"

namespace zorv::protocol {

// A list that was read and kept.
struct PlaylistFound {
  std::string ID;
  std::string Title;
  int64_t Count = 0;  // its entries

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("id", &PlaylistFound::ID), F("title", &PlaylistFound::Title),
                           F("count", &PlaylistFound::Count));
  }
};

// One link found on a page.
using Found = links::Found;

// A kept link set, as the browser is told of it.
struct LinksFound {
  std::string ID;
  int64_t Count = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("id", &LinksFound::ID), F("count", &LinksFound::Count));
  }
};

// One caption track seen by the browser.
using Track = subs::Track;

// What a download asks of the browser: a fresh media address for a page (its Page, Show, File
// and Name).
using ResolveRequest = pagedl::Request;

// The browser's answer: the media address with what it takes to fetch it.
using Source = pagedl::Source;

// What the link prober is asked by "probe".
struct ProbeRequest {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  bool Stream = false;  // treat the address as a stream manifest
};

// Whether an address serves an HLS ("hls") or DASH ("dash") manifest, with the text read; both
// empty otherwise.
struct Sniffed {
  std::string Kind;
  std::string Text;
};

inline const base::Error& ErrNoBrowser = pagedl::ErrNoBrowser;

}  // namespace zorv::protocol

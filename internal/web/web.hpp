// Small shared tests for web traffic: which of a browser page's request headers may be passed on
// to a server (Headers), and whether a text is a web address (Address).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "web/url.hpp"

namespace zorv::web {

// At most this many headers are kept, each value at most kMaxHeaderValue bytes.
inline constexpr size_t kMaxHeaders = 64;
inline constexpr size_t kMaxHeaderValue = 8192;

// The headers that may be passed on: those whose names are HTTP tokens and not connection-,
// body-, range- or cookie-related, and whose values hold no control bytes (tab aside) and fit the
// size limit. Names keep their letter case. Empty when none is kept.
std::map<std::string, std::string> Headers(const std::map<std::string, std::string>& headers);

// Parses text as a URL reference. The address is absent when parsing fails; the flag says it is
// acceptable (IsAddress), so a refused address may still be given back.
std::pair<std::optional<URL>, bool> Address(std::string_view text);

// The scheme is "http" or "https" and there is a host.
bool IsAddress(const URL& url);

}  // namespace zorv::web

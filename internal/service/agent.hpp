// The user agents of the service's own requests.
#pragma once

#include <string>
#include <string_view>

#include "net/browser.hpp"

namespace zorv::service {

// The user agent of requests to outside interfaces that identify the program:
// "Zorv v<version> (<web address>)".
const std::string& UserAgent();

// The user agent of browser-like requests that don't carry the page's own.
inline constexpr std::string_view kBrowserAgent = net::kBrowserUserAgent;

}  // namespace zorv::service

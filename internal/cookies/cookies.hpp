// Browser cookies as the browser extension sends them with a download or a look-up, turned into
// the two forms the program needs: the value of a Cookie header for one address, and a Netscape
// cookie file (cookies.txt) for yt-dlp. A cookie whose name or value holds a control character,
// whose name holds ';' or '=', whose value holds ';', or whose domain or path holds a control
// character is refused: it could add headers, cookies or file lines of its own, so it is never
// written anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv::cookies {

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Domain;  // with or without a leading dot
  std::string Path;
  bool Secure = false;    // sent over https only
  bool HostOnly = false;  // belongs to exactly the domain's host, not its sub-domains
  double Expires = 0;     // seconds since 1970 (UTC); 0 ends with the browser session

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("name", &Cookie::Name), F("value", &Cookie::Value),
                           F("domain", &Cookie::Domain), F("path", &Cookie::Path, kOmitEmpty),
                           F("secure", &Cookie::Secure, kOmitEmpty),
                           F("hostOnly", &Cookie::HostOnly, kOmitEmpty),
                           F("expirationDate", &Cookie::Expires, kOmitEmpty));
  }

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The value of a Cookie header for the address: "name=value" of every matching cookie, in list
// order, joined by "; "; "" when none matches. Secure cookies only for https addresses.
std::string Header(const std::vector<Cookie>& cookies, std::string_view address);

// Writes the Netscape cookie file at path, owner-only (0600), replacing an earlier file.
base::Error WriteFile(const std::string& path, const std::vector<Cookie>& cookies);

// A cookie file in a fresh private folder of the system's temporary folder, and the operation
// that removes that folder. No cookies: an empty path and a cleanup that does nothing. On an
// error nothing is left behind and there is no cleanup to call.
struct Temp {
  std::string path;
  std::function<void()> cleanup;
};
base::Result<Temp> TempFile(const std::vector<Cookie>& cookies);

namespace detail {
// Whether the cookie belongs to the host (letter case included; path and expiry play no part).
bool matches(const Cookie& cookie, std::string_view host);
// Whether the cookie may be written into a header or a file at all.
bool acceptable(const Cookie& cookie);
// The file's bytes for these cookies.
std::string fileText(const std::vector<Cookie>& cookies);
}  // namespace detail

}  // namespace zorv::cookies

// A parsed URL reference: scheme, user information, host (with port), path, query, fragment.
// Parse reads an absolute or relative reference and refuses only what can't be one (a control
// character, a bad %-escape, a bad port, a colon in a relative first segment).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "web/query.hpp"

namespace zorv::web {

struct URL {
  std::string Scheme;  // lower case; empty for a relative reference
  std::string Opaque;  // the rest of a reference without "//" or "/" after the scheme (mailto:x)
  std::optional<std::string> Username;  // present when the address has user information
  std::optional<std::string> Password;  // present when the user information holds a ':'
  std::string Host;                     // host or host:port, %-escapes decoded
  std::string Path;                     // %-escapes decoded
  std::string RawPath;      // the path as written, when that differs from its plain escaping
  bool OmitHost = false;    // "scheme:/path": no authority was written
  bool ForceQuery = false;  // a '?' with nothing after it
  std::string RawQuery;     // without the '?'
  std::string Fragment;     // without the '#', %-escapes decoded
  std::string RawFragment;  // the fragment as written, when that differs

  // The host without its port or IPv6 brackets.
  std::string Hostname() const;
  // The port after the host, without the colon; empty when none.
  std::string Port() const;
  // The path %-escaped for the address (RawPath when it spells Path validly).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The reference written back as text.
  std::string String() const;
  // ref resolved against this address as its base, as a browser resolves a page's links
  // (RFC 3986, section 5.2, with its dot segments removed).
  URL ResolveReference(const URL& ref) const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses text as a URL reference.
base::Result<URL> Parse(std::string_view text);

// The reference resolved against base as a browser resolves a link on a page (RFC 3986 5.2):
// dot segments removed, the base's query kept only for an empty reference.
URL ResolveReference(const URL& base, const URL& ref);

// Decodes the %-escapes of a path or one of its segments.
base::Result<std::string> PathUnescape(std::string_view text);

}  // namespace zorv::web

#include "web/url.hpp"

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "base/format.hpp"

namespace zorv::web {

namespace {

// The parts of an address, each with its own set of bytes that must be %-escaped.
enum class Part { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) { return std::isxdigit(c) != 0; }

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  if (part == Part::kHost || part == Part::kZone) {
    // Sub-delimiters, the port's colon, IPv6 brackets and the few bytes a host can't %-escape.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::kPath:
          return c == '?';
        case Part::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kFragment:
          return false;
        default:
          break;
      }
  }
  if (part == Part::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

base::Error EscapeError(std::string_view s) { return base::Errorf("invalid URL escape %q", s); }

base::Result<std::string> Unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Fail(EscapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // A host may %-escape only non-ASCII bytes, and "%25" for an IPv6 zone.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return base::Fail(EscapeError(esc));
      }
      if (part == Part::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Part::kHost)) {
          return base::Fail(EscapeError(esc));
        }
      }
      i += 3;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part)) {
      return base::Fail(base::Errorf("invalid character %q in host name", s.substr(i, 1)));
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, part)) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Whether s is already a valid escaped form for the part (sub-delimiters and brackets allowed).
bool ValidEncoded(std::string_view s, Part part) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
    }
    if (ShouldEscape(static_cast<unsigned char>(ch), part)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
    }
    return false;
  }
  return true;
}

// Splits off a leading "scheme:". A text whose first ':' follows something that can't be a
// scheme has none; a text starting with ':' is refused.
base::Error CutScheme(std::string_view text, std::string* scheme, std::string_view* rest) {
  *rest = text;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::New("missing protocol scheme");
      *scheme = base::AsciiLower(text.substr(0, i));
      *rest = text.substr(i + 1);
      return {};
    }
    return {};
  }
  return {};
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail(base::New("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail(base::Errorf("invalid port %q after host", colon_port));
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Part::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Part::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail(base::Errorf("invalid port %q after host", colon_port));
    }
  }
  return Unescape(host, Part::kHost);
}

base::Error ParseAuthority(std::string_view authority, URL* url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url->Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::New("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!user) return user.error();
  url->Username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!password) return password.error();
    url->Password = std::move(*password);
  }
  return {};
}

// Decodes a path or fragment and keeps the written form only when it differs from plain escaping.
base::Error SetDecoded(std::string_view written, Part part, std::string* decoded,
                       std::string* raw) {
  auto plain = Unescape(written, part);
  if (!plain) return plain.error();
  *decoded = std::move(*plain);
  if (Escape(*decoded, part) == written) {
    raw->clear();
  } else {
    *raw = std::string(written);
  }
  return {};
}

base::Error ParseReference(std::string_view text, URL* url) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::New("net/url: invalid control character in URL");
  }
  if (text == "*") {
    url->Path = "*";
    return {};
  }
  std::string_view rest;
  if (base::Error err = CutScheme(text, &url->Scheme, &rest)) return err;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url->ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url->RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url->Scheme.empty()) {
      url->Opaque = std::string(rest);
      return {};
    }
    // A relative reference whose first segment holds a colon reads as a malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::New("first path segment in URL cannot contain colon");
    }
  }

  bool double_slash = rest.starts_with("//");
  if (double_slash && (!url->Scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (base::Error err = ParseAuthority(authority, url)) return err;
  } else if (!url->Scheme.empty() && rest.starts_with("/")) {
    url->OmitHost = true;
  }
  return SetDecoded(rest, Part::kPath, &url->Path, &url->RawPath);
}

std::string SplitHostPort(const std::string& host_port, std::string* port) {
  std::string host = host_port;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    if (port) *port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string Preferred(const std::string& raw, const std::string& decoded, Part part) {
  if (!raw.empty() && ValidEncoded(raw, part)) {
    auto plain = Unescape(raw, part);
    if (plain && *plain == decoded) return raw;
  }
  return Escape(decoded, part);
}

}  // namespace

std::string URL::Hostname() const { return SplitHostPort(Host, nullptr); }

std::string URL::Port() const {
  std::string port;
  SplitHostPort(Host, &port);
  return port;
}

std::string URL::EscapedPath() const {
  if (Path == "*" && (RawPath.empty() || RawPath == "*")) return "*";
  return Preferred(RawPath, Path, Part::kPath);
}

std::string URL::EscapedFragment() const {
  return Preferred(RawFragment, Fragment, Part::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || Username) {
      if (!(OmitHost && Host.empty() && !Username)) {
        if (!Host.empty() || !Path.empty() || Username) out += "//";
        if (Username) {
          out += Escape(*Username, Part::kUserPassword);
          if (Password) out += ":" + Escape(*Password, Part::kUserPassword);
          out += "@";
        }
        out += Escape(Host, Part::kHost);
      }
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    // A relative path whose first segment holds a colon would read back as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

base::Result<URL> Parse(std::string_view text) {
  URL url;
  size_t hash = text.find('#');
  std::string_view reference = text.substr(0, hash);
  if (base::Error err = ParseReference(reference, &url)) {
    return base::Fail(base::Errorf("parse %q: %w", reference, err));
  }
  if (hash != std::string_view::npos) {
    if (base::Error err =
            SetDecoded(text.substr(hash + 1), Part::kFragment, &url.Fragment, &url.RawFragment)) {
      return base::Fail(base::Errorf("parse %q: %w", text, err));
    }
  }
  return url;
}

namespace {

// The path of a reference merged with its base's and freed of "." and ".." segments.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string out = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string rest = out.substr(1);
      size_t index = rest.rfind('/');
      out = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        out += rest.substr(0, index);
      }
    } else {
      if (!first) out += '/';
      out += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") out += '/';
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

void SetPath(URL& url, const std::string& escaped) {
  auto plain = Unescape(escaped, Part::kPath);
  url.Path = plain ? *plain : escaped;
  url.RawPath = plain && Escape(url.Path, Part::kPath) != escaped ? escaped : "";
}

}  // namespace

URL ResolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = base.Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.Username) {
    SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.Username.reset();
    url.Password.reset();
    url.Host.clear();
    url.Path.clear();
    url.RawPath.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = base.RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = base.Fragment;
      url.RawFragment = base.RawFragment;
    }
  }
  if (ref.Path.empty() && !base.Opaque.empty()) {
    url.Opaque = base.Opaque;
    url.Username.reset();
    url.Password.reset();
    url.Host.clear();
    url.Path.clear();
    url.RawPath.clear();
    return url;
  }
  url.Host = base.Host;
  url.Username = base.Username;
  url.Password = base.Password;
  url.OmitHost = base.OmitHost;
  SetPath(url, ResolvePath(base.EscapedPath(), ref.EscapedPath()));
  return url;
}

URL URL::ResolveReference(const URL& ref) const { return web::ResolveReference(*this, ref); }

base::Result<std::string> PathUnescape(std::string_view text) {
  return Unescape(text, Part::kPath);
}

}  // namespace zorv::web

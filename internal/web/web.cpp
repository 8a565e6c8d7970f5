#include "web/web.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"

namespace zorv::web {

namespace {

// Headers that belong to one connection, one body or one range, or carry cookies: the request
// that passes the page's headers on sets these itself.
constexpr std::array<std::string_view, 17> kDropped = {
    "accept-encoding",     "connection",       "content-length", "cookie",     "host",
    "if-modified-since",   "if-none-match",    "if-range",       "keep-alive", "priority",
    "proxy-authorization", "proxy-connection", "range",          "te",         "trailer",
    "transfer-encoding",   "upgrade",
};

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
  }
  return false;
}

bool Dropped(std::string_view name) {
  const std::string lower = base::AsciiLower(name);
  return std::find(kDropped.begin(), kDropped.end(), lower) != kDropped.end();
}

bool PassableName(std::string_view name) {
  if (name.empty()) return false;
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return !Dropped(name);
}

bool PassableValue(std::string_view value) {
  if (value.size() > kMaxHeaderValue) return false;
  return std::none_of(value.begin(), value.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

}  // namespace

std::map<std::string, std::string> Headers(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    if (out.size() >= kMaxHeaders) break;
    if (PassableName(name) && PassableValue(value)) out.emplace(name, value);
  }
  return out;
}

std::pair<std::optional<URL>, bool> Address(std::string_view text) {
  auto url = Parse(text);
  if (!url) return {std::nullopt, false};
  bool ok = IsAddress(*url);
  return {std::move(*url), ok};
}

bool IsAddress(const URL& url) {
  return (url.Scheme == "http" || url.Scheme == "https") && !url.Host.empty();
}

}  // namespace zorv::web

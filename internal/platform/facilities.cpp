#include "platform/facilities.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "web/web.hpp"

namespace zorv::platform::detail {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxAddress = 2084;

using base::AsciiLowerChar;

}  // namespace

std::string webAddress(std::string_view text) {
  auto [address, acceptable] = web::Address(text);
  if (!acceptable) return "";
  address->Username.reset();
  address->Password.reset();
  std::string out = address->String();
  return out.size() < kMaxAddress ? out : "";
}

std::string zoneIdentifier(std::string_view address, std::string_view page) {
  std::string text = "[ZoneTransfer]\r\nZoneId=3\r\n";
  if (std::string referrer = webAddress(page); !referrer.empty()) {
    text += "ReferrerUrl=" + referrer + "\r\n";
  }
  if (std::string host = webAddress(address); !host.empty()) {
    text += "HostUrl=" + host + "\r\n";
  }
  return text;
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  return base::CleanPath(abs.string());
}

std::string existing(const std::string& path) {
  std::string p = base::CleanPath(path);
  for (;;) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
    std::string parent = fs::path(p).parent_path().string();
    if (parent.empty()) parent.push_back('.');
    if (parent == p) return p;
    p = parent;
  }
}

std::string languageOf(std::string_view locale) {
  locale = locale.substr(0, locale.find('.'));
  locale = locale.substr(0, locale.find('@'));
  std::string part(locale);
  std::replace(part.begin(), part.end(), '-', '_');
  part = part.substr(0, part.find('_'));
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  part.erase(part.begin(), std::find_if(part.begin(), part.end(), not_space));
  part.erase(std::find_if(part.rbegin(), part.rend(), not_space).base(), part.end());
  for (char& c : part) c = AsciiLowerChar(c);
  if (part.size() < 2 || part.size() > 3) return "";
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return "";
  }
  return part;
}

std::string systemLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

bool prefersDark(std::optional<uint32_t> portal, std::string_view gnome_scheme) {
  if (portal == 1u) return true;
  if (portal == 2u) return false;
  return gnome_scheme == "prefer-dark";
}

}  // namespace zorv::platform::detail

namespace zorv::platform {

std::string Language() {
  std::string language = detail::languageOf(detail::systemLocale());
  return language.empty() ? "en" : language;
}

}  // namespace zorv::platform

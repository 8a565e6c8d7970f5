/*
 * Turns a list of browser cookies into header text or file text, dropping on both routes any
 * cookie that detail::acceptable refuses. Header also narrows the list by the address's host and
 * scheme, while fileText writes every acceptable cookie whatever its domain. TempFile rests on
 * WriteFile, which rests on fileText, and it hands the removal of its folder back to the caller as
 * a closure.
 */
#include "cookies/cookies.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/number.hpp"
#include "base/oserror.hpp"
#include "store/store.hpp"

namespace zorv::cookies {

namespace {

// Written even when no cookie follows, so an empty list gives a file of this line alone.
constexpr std::string_view kFileHeader = "# Netscape HTTP Cookie File\n";

bool HasControl(std::string_view s) {
  for (char c : s) {
    // Where char is signed, the bytes of "é" would be negative and count as below 0x20 without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Both fields stay empty when the address has no colon; "mailto:x" fills in only the scheme.
struct Target {
  std::string scheme;  // lower case
  std::string host;    // without port or brackets, letter case kept
};

// The scheme and host name of an absolute address ("https://user@[::1]:8080/x" gives "https" and
// "::1").
Target ParseTarget(std::string_view address) {
  Target t;
  size_t colon = address.find(':');
  if (colon == std::string_view::npos) return t;
  t.scheme = base::AsciiLower(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return t;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An IPv6 host holds colons of its own, so the closing bracket marks its end, not the last
  // colon. Without that bracket the host stays empty.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close != std::string_view::npos) t.host = std::string(authority.substr(1, close - 1));
    return t;
  }
  size_t port = authority.rfind(':');
  // Only digits, or nothing, may follow the colon: "host:80" and "host:" both give "host", but
  // "host:8a" is kept whole.
  if (port != std::string_view::npos &&
      authority.find_first_not_of("0123456789", port + 1) == std::string_view::npos) {
    authority = authority.substr(0, port);
  }
  t.host = std::string(authority);
  return t;
}

// Seconds as a whole number, the fraction cut off toward zero; held inside the 64-bit range.
int64_t WholeSeconds(double expires) { return base::Saturate<int64_t>(expires); }

}  // namespace

namespace detail {

bool matches(const Cookie& cookie, std::string_view host) {
  std::string_view d = cookie.Domain;
  if (d.starts_with(".")) d.remove_prefix(1);
  if (host == d) return true;
  // The dot check keeps "badexample.com" from matching "example.com", whose text it ends with. The
  // size check comes first so that the index can't wrap below zero.
  return !cookie.HostOnly && host.size() > d.size() && host.ends_with(d) &&
         host[host.size() - d.size() - 1] == '.';
}

bool acceptable(const Cookie& cookie) {
  if (HasControl(cookie.Name) || HasControl(cookie.Value) || HasControl(cookie.Domain) ||
      HasControl(cookie.Path)) {
    return false;
  }
  // '=' is barred from the name only: the first '=' ends the name, so a value such as "fine=yes"
  // stays unambiguous.
  return cookie.Name.find_first_of(";=") == std::string::npos &&
         cookie.Value.find(';') == std::string::npos;
}

std::string fileText(const std::vector<Cookie>& cookies) {
  std::string out(kFileHeader);
  for (const Cookie& c : cookies) {
    if (!acceptable(c)) continue;
    std::string domain = c.Domain;
    // The leading dot goes with the TRUE written next: "example.com" becomes ".example.com". An
    // empty domain stays empty instead of turning into a lone dot.
    if (!c.HostOnly && !domain.empty() && !domain.starts_with(".")) domain = "." + domain;
    out += domain;
    out += c.HostOnly ? "\tFALSE\t" : "\tTRUE\t";
    out += c.Path.empty() ? "/" : c.Path;
    out += c.Secure ? "\tTRUE\t" : "\tFALSE\t";
    out += std::to_string(WholeSeconds(c.Expires));
    out += "\t" + c.Name + "\t" + c.Value + "\n";
  }
  return out;
}

}  // namespace detail

std::string Header(const std::vector<Cookie>& cookies, std::string_view address) {
  Target target = ParseTarget(address);
  std::string out;
  for (const Cookie& c : cookies) {
    if (!detail::acceptable(c) || !detail::matches(c, target.host)) continue;
    if (c.Secure && target.scheme != "https") continue;
    if (!out.empty()) out += "; ";
    out += c.Name + "=" + c.Value;
  }
  return out;
}

base::Error WriteFile(const std::string& path, const std::vector<Cookie>& cookies) {
  return store::writeAtomic(path, detail::fileText(cookies), store::Access::kOwnerOnly);
}

base::Result<Temp> TempFile(const std::vector<Cookie>& cookies) {
  if (cookies.empty()) return Temp{"", [] {}};
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Fail(base::New(ec.message()));
  auto made = base::MakeTempDir((tmp / "zorv-cookies-").string());
  if (!made) return base::Fail(made.error());
  // The closure below copies this string, because it may run long after this function has
  // returned.
  std::string dir = *made;
  // A temporary folder: what can't be removed is the system's temporary litter.
  auto remove = [dir] { (void)base::RemoveAll(dir); };
  std::string path = dir + "/cookies.txt";
  // The folder already exists here and the caller gets no cleanup on an error, so it must go now.
  if (base::Error err = WriteFile(path, cookies)) {
    remove();
    return base::Fail(err);
  }
  return Temp{path, remove};
}

}  // namespace zorv::cookies

/*
 * Answers questions about addresses given as text: whether one belongs to this computer, what
 * numeric addresses a host name has, and what parts a URL is made of. The own-address checks read
 * numeric text only, so a host name has to go through LookupHost first and its results be checked
 * one by one. RefusedOwn builds on IsOwnAddress and adds a single exempt endpoint. Nothing is kept
 * between calls.
 */
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/blocking.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "net/net.hpp"
#include "net/websocket.hpp"

namespace zorv::net {

namespace {

bool ownIPv4(uint32_t host_order) {
  uint32_t first = host_order >> 24;
  return first == 127 || first == 0;
}

}  // namespace

bool IsOwnAddress(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ownIPv4(ntohl(v4.s_addr));
  in6_addr v6{};
  // Text that is neither form, such as a host name, counts as not own.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  // An IPv4 address inside IPv6: mapped (::ffff:a.b.c.d), or a loopback one in the old
  // compatible form (::127.b.c.d; the rest of ::/96 holds no IPv4 address of this computer).
  const uint8_t* b = v6.s6_addr;
  if (!std::all_of(b, b + 10, [](uint8_t x) { return x == 0; })) return false;
  uint32_t inner =
      (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
  if (b[10] == 0xff && b[11] == 0xff) return ownIPv4(inner);
  // Only 127 is tested here, not 0 as in ownIPv4: ::2 has inner 2, whose top byte is 0, and would
  // otherwise count as own.
  return b[10] == 0 && b[11] == 0 && (inner >> 24) == 127;
}

bool RefusedOwn(std::string_view ip, int port, std::string_view allowed) {
  if (!IsOwnAddress(ip)) return false;
  if (allowed.empty()) return true;
  // The exemption is compared as text, so allowed must be spelled this way, with brackets around
  // IPv6: "::1" and 8080 give "[::1]:8080".
  std::string here = ip.find(':') == std::string_view::npos ? base::Sprintf("%s:%d", ip, port)
                                                            : base::Sprintf("[%s]:%d", ip, port);
  return here != allowed;
}

// An empty name and a failed lookup both give an empty list, so a caller can't tell them apart.
std::vector<std::string> LookupHost(std::string_view host) {
  base::AssertBlockingAllowed("net::LookupHost");
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (a->ai_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    if (bytes && ::inet_ntop(a->ai_family, bytes, text, sizeof text)) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (base::AsciiEqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Result<AddressParts> SplitAddress(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return base::Fail(base::Errorf("not an address: %q", base::NoQuery(url)));
  }
  AddressParts parts;
  parts.scheme = base::AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  parts.authority = std::string(rest.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  parts.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  std::string_view host = parts.authority;
  // The last '@' ends the user part, so an earlier '@' inside it doesn't cut the host short.
  host = host.substr(host.rfind('@') == std::string_view::npos ? 0 : host.rfind('@') + 1);
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return base::Fail(base::Errorf("not an address: %q", base::NoQuery(url)));
    }
    parts.host = std::string(host.substr(1, close - 1));
  } else {
    parts.host = std::string(host.substr(0, host.find(':')));
  }
  return parts;
}

}  // namespace zorv::net

#include <arpa/inet.h>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "net/websocket.hpp"

namespace zorv::net {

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

/*
 * Describes a link's candidate pair in words and reduces those words to a short label. pathText
 * looks at the candidate types first and parses the addresses only when both are "host", sorting
 * them by range. routeLabel then works from the start of that text alone, so the opening words in
 * the two functions must stay the same.
 */
#include "relay/route.hpp"

#include <arpa/inet.h>

namespace zorv::relay::detail {

namespace {

// An address in network byte order; IPv4 fills the first 4 bytes and the rest stay zero.
struct ip {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<ip> parseIP(const std::string& text) {
  ip out;
  if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

// Whether the address lies in prefix/bits.
bool within(const ip& a, const char* prefix, int bits) {
  auto p = parseIP(prefix);
  // The families must match, or the bytes of an IPv4 address could be compared with an IPv6
  // prefix.
  if (!p || p->family != a.family) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (p->bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool vpn(const ip& a) { return within(a, "100.64.0.0", 10) || within(a, "fd7a:115c:a1e0::", 48); }

bool privateOrLinkLocal(const ip& a) {
  return within(a, "10.0.0.0", 8) || within(a, "172.16.0.0", 12) || within(a, "192.168.0.0", 16) ||
         within(a, "fc00::", 7) || within(a, "169.254.0.0", 16) || within(a, "fe80::", 10);
}

// The usual text of an address: dotted quad or compressed IPv6.
std::string ipText(const ip& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.family, a.bytes, text, sizeof text);
  return text;
}

// The map's order sorts the entries by key: host 2 and relay 1 give "map[host:2 relay:1]", an
// empty map "map[]".
std::string mapText(const std::map<std::string, int>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + std::to_string(v);
  }
  return out + "]";
}

}  // namespace

std::string pathText(const std::optional<rtc::Pair>& pair) {
  if (!pair) return "unknown";
  const std::string& lt = pair->Local.Type;
  const std::string& rt = pair->Remote.Type;
  // One relayed end is enough, so this comes before the types are compared further.
  if (lt == "relay" || rt == "relay") return "through the relay (" + lt + " to " + rt + ")";
  if (lt == "host" && rt == "host") {
    auto l = parseIP(pair->Local.Address);
    auto r = parseIP(pair->Remote.Address);
    // A host candidate whose address isn't a numeric IP can't be placed in a range.
    if (!l || !r) return "unknown";
    std::string sides = ipText(*l) + " to " + ipText(*r) + ")";
    // Both ends must lie in the ranges of a class; a pair with one end outside falls through to
    // the next test.
    if (vpn(*l) && vpn(*r)) return "through a VPN (" + sides;
    if (privateOrLinkLocal(*l) && privateOrLinkLocal(*r)) return "local network (" + sides;
    return "over the internet (" + sides;
  }
  return "through the routers (" + lt + " to " + rt + ")";
}

std::string routeLabel(const std::string& path) {
  static const std::pair<const char*, const char*> kLabels[] = {{"through the relay", "relay"},
                                                                {"through a VPN", "vpn"},
                                                                {"local network", "local"},
                                                                {"over the internet", "internet"},
                                                                {"through the routers", "routers"}};
  for (const auto& [prefix, label] : kLabels) {
    // "through the routers (host to srflx)" gives "routers"; "unknown" matches no prefix and gives
    // the empty label.
    if (path.starts_with(prefix)) return label;
  }
  return "";
}

std::string candidatesTried(const rtc::Candidates& c) {
  return "here " + mapText(c.Local) + ", there " + mapText(c.Remote) + ", checks " +
         mapText(c.Pairs);
}

}  // namespace zorv::relay::detail

#include "remote/remote.hpp"

#include <arpa/inet.h>

#include "base/format.hpp"
#include "web/web.hpp"

namespace zorv::remote {
namespace detail {

bool loopbackHost(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::string lower;
  for (char c : h) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, lower.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, lower.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address written as IPv6 (::ffff:127.0.0.1).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace detail

namespace {

// The link written out again after parsing, or the failure's text for the phone.
base::Result<std::string> linkOf(const std::string& link, const Policy& policy) {
  auto [url, ok] = web::Address(link);
  if (!url || !ok) return std::unexpected(base::New(std::string(kNotALink)));
  if (policy.RefuseLoopback && detail::loopbackHost(url->Hostname())) {
    return std::unexpected(base::New(std::string(kLoopbackLink)));
  }
  return url->String();
}

}  // namespace

Response Answer(Downloads& downloads, const Request& request, const Policy& policy) {
  Response out;
  const std::string& op = request.Op;
  if (op == "list") {
    out.Items = downloads.List();
    return out;
  }
  if (op == "look" || op == "add") {
    auto link = linkOf(request.Link, policy);
    if (!link) {
      out.Error = link.error().Message();
      return out;
    }
    if (op == "look") {
      auto look = downloads.Look(*link);
      if (!look) {
        out.Error = look.error().Message();
      } else {
        out.Look = std::move(*look);
      }
      return out;
    }
    int64_t choice = request.Choice.value_or(-1);
    if (request.Choice && choice < 0) {
      out.Error = std::string(kWhichQuality);
      return out;
    }
    auto item = downloads.Add(*link, choice);
    if (!item) {
      out.Error = item.error().Message();
    } else {
      out.Item = std::move(*item);
    }
    return out;
  }
  if (op == "pause" || op == "resume" || op == "forget") {
    if (request.ID.empty()) {
      out.Error = std::string(kWhichDownload);
      return out;
    }
    base::Error err = op == "pause"    ? downloads.Pause(request.ID)
                      : op == "resume" ? downloads.Resume(request.ID)
                                       : downloads.Forget(request.ID);
    if (err) out.Error = err.Message();
    return out;
  }
  out.Error = base::Sprintf("unknown request %q", op);
  return out;
}

}  // namespace zorv::remote

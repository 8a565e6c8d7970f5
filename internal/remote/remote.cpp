#include "remote/remote.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "web/web.hpp"

namespace zorv::remote {

namespace {

// "localhost" or a name under it, which always name this computer (any letter case, a final dot
// allowed), whether or not the system's resolver knows them.
bool localhostName(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = base::AsciiLower(host);
  return host == "localhost" || host.ends_with(".localhost");
}

// Whether the link's host, on its port, leads to this computer itself.
bool toThisComputer(const web::URL& url, const Policy& policy) {
  std::string host = url.Hostname();
  if (localhostName(host)) return true;
  int port = 0;
  if (std::string p = url.Port(); !p.empty()) {
    port = std::atoi(p.c_str());
  } else {
    port = base::AsciiEqualFold(url.Scheme, "https") ? 443 : 80;
  }
  auto ips = policy.Lookup ? policy.Lookup(host) : net::LookupHost(host);
  return std::any_of(ips.begin(), ips.end(), [&](const std::string& ip) {
    return net::RefusedOwn(ip, port, policy.LoopbackAllowed);
  });
}

// The link written out again after parsing, or the failure's text for the phone.
base::Result<std::string> linkOf(const std::string& link, const Policy& policy) {
  auto [url, ok] = web::Address(link);
  if (!url || !ok) return std::unexpected(base::New(std::string(kNotALink)));
  if (toThisComputer(*url, policy)) return std::unexpected(base::New(std::string(kLoopbackLink)));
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

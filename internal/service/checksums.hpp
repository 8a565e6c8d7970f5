// Finding the published checksum of a finished plain-file download: in the checksum files its
// page offered, in the digest a GitHub release lists for the asset, and in the usual checksum
// files beside an installer or archive. Finding nothing is the normal answer, not a failure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "checksum/checksum.hpp"
#include "engine/engine.hpp"
#include "net/net.hpp"
#include "web/url.hpp"

namespace zorv::service {

class checksumFinder {
 public:
  // api: the REST interface's base address (no trailing slash); host: the web host whose
  // download addresses are release assets.
  checksumFinder(std::string api, std::string host);

  // The sum and its source ("file" or "github"); an empty sum when nothing was found.
  base::Result<std::pair<checksum::Sum, std::string>> Find(const base::Context& ctx,
                                                           const engine::Download& download);

  // One checksum list: the first of names it lists, or an empty sum. With remember, a list's
  // answer (its text, or that it has none) is kept for a little while and used again for the
  // same address asked with the same cookies and referrer: the lists of a folder serve every file
  // downloaded from it.
  base::Result<checksum::Sum> fromFile(const base::Context& ctx, std::string_view address,
                                       const std::vector<std::string>& names,
                                       const engine::Download& download, bool remember = false);
  // The digest the release lists for the asset, or an empty sum.
  base::Result<checksum::Sum> fromGitHub(const base::Context& ctx, std::string_view owner,
                                         std::string_view repo, std::string_view tag,
                                         std::string_view asset);

 private:
  // A checksum list's answer: its text, or none when the server had no usable list.
  struct keptList {
    base::MonoClock::time_point at;
    std::optional<std::string> body;
  };
  // The list at the request's address, or none; an error only when it couldn't be asked.
  base::Result<std::optional<std::string>> fetchList(const base::Context& ctx,
                                                     const net::Request& req);

  net::Client client_;
  std::string api_;
  std::string host_;
  base::Mutex mu_;
  std::map<std::string, keptList> lists_;  // by address, cookies and referrer
};

namespace detail {
// The checksum finder's steps, reachable by tests: the names a checksum list may give the file,
// and the checksum lists looked for beside it.
std::vector<std::string> fileNames(const web::URL& address, const engine::Download& download);
std::vector<std::string> besideIt(const web::URL& address);
// A Content-Length header's value as a size; an error when it is anything but decimal digits
// (spaces around them allowed) or too large for 64 bits.
base::Result<int64_t> contentLength(std::string_view header);
}  // namespace detail

}  // namespace zorv::service

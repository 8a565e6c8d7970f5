// Finding the published checksum of a finished plain-file download: in the checksum files its
// page offered, in the digest a GitHub release lists for the asset, and in the usual checksum
// files beside an installer or archive. Finding nothing is the normal answer, not a failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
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

  // One checksum list: the first of names it lists, or an empty sum.
  base::Result<checksum::Sum> fromFile(const base::Context& ctx, std::string_view address,
                                       const std::vector<std::string>& names,
                                       const engine::Download& download);
  // The digest the release lists for the asset, or an empty sum.
  base::Result<checksum::Sum> fromGitHub(const base::Context& ctx, std::string_view owner,
                                         std::string_view repo, std::string_view tag,
                                         std::string_view asset);

 private:
  net::Client client_;
  std::string api_;
  std::string host_;
};

namespace detail {
// The checksum finder's steps, reachable by tests: the names a checksum list may give the file,
// and the checksum lists looked for beside it.
std::vector<std::string> fileNames(const web::URL& address, const engine::Download& download);
std::vector<std::string> besideIt(const web::URL& address);
}  // namespace detail

}  // namespace zorv::service

/*
 * Sets up the prober's shared HTTP client and measurer, and sniffs an address by fetching its body
 * and classifying the text.
 */
#include "probe/prober.hpp"

#include "hls/hls.hpp"

namespace zorv::probe {
namespace {

// Twice the 262,144 bytes of text a Sniffed may keep.
constexpr int64_t kSniffReadMax = 524288;

}  // namespace

// The measurer keeps a pointer to http_, so http_ must stay declared before measurer_.
Prober::Prober(tools::Paths tools, ProberOptions options)
    : tools_(std::move(tools)),
      now_(std::move(options.Now)),
      http_(net::Options{.timeout = std::chrono::seconds(15)}),
      measurer_(MeasurerOptions{.FFmpeg = tools_.FFmpeg,
                                .HTTP = &http_,
                                .FrameLimit = options.FrameLimit,
                                .EstimateLimit = options.EstimateLimit}) {}

Sniffed Prober::Sniff(const base::Context& ctx, std::string_view address,
                      const std::map<std::string, std::string>& headers,
                      const std::vector<cookies::Cookie>& cookies) const {
  hls::Client client{.HTTP = &http_, .Headers = headers, .Cookies = cookies};
  auto body = client.Get(ctx, address, kSniffReadMax);
  if (!body) return {};
  return detail::sniffBody(body->text);
}

}  // namespace zorv::probe

// The link prober: what it is asked (Request), the quality choices it answers with (choice.hpp),
// and the parts of it that measure a stream manifest's choices with the HLS client and ffmpeg,
// and sniff whether an address serves a manifest.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "cookies/cookies.hpp"
#include "net/net.hpp"
#include "probe/choice.hpp"
#include "probe/measure.hpp"
#include "tools/tools.hpp"

namespace zorv::probe {

// What a probe is asked.
struct Request {
  std::string URL;
  std::map<std::string, std::string>
      Headers;  // the page's request headers as the browser sent them
  std::vector<cookies::Cookie> Cookies;
  bool Stream = false;  // treat the address as a stream manifest
  bool Fresh = false;
  int Max = 0;
};

// Made once by the service core and shared by every probe.
class Prober {
 public:
  explicit Prober(tools::Paths tools);

  // Whether the address serves an HLS or a DASH manifest, with its text. Never fails: every
  // failure gives the empty Sniffed.
  Sniffed Sniff(const base::Context& ctx, std::string_view address,
                const std::map<std::string, std::string>& headers,
                const std::vector<cookies::Cookie>& cookies) const;

  // The steps of measuring a manifest's choices. Public so tests can drive each one.

  // Fills in the sizes and picture heights that the choices of a manifest left open: sizes by
  // sampling at most four variant playlists, heights by letting ffmpeg open at most four of them.
  // Never fails; what cannot be measured stays as it was.
  void measure(const base::Context& ctx, std::vector<Choice>& choices, const Request& request);

  // Within its time limit, sets the Size of at most four choices without one to the estimate
  // of their variant playlist (12 samples). A failed estimate leaves the size as it was.
  void estimateSizes(const base::Context& ctx, std::vector<Choice>& choices,
                     const Request& request) const;

  // The quality height of each variant playlist ffmpeg could read a picture size from, by the
  // position it was given under.
  std::map<int, int> frameHeights(const base::Context& ctx,
                                  const std::map<int, std::string>& variants,
                                  const Request& request);

  // The picture size ffmpeg reports for the address; (0, 0) when unknown.
  std::pair<int, int> frameSize(const base::Context& ctx, std::string_view address,
                                const std::map<std::string, std::string>& headers,
                                const std::vector<cookies::Cookie>& cookies);

  // ffmpeg arguments that make its requests look like the browser's.
  std::vector<std::string> requestArgs(std::string_view address,
                                       const std::map<std::string, std::string>& headers,
                                       const std::vector<cookies::Cookie>& cookies) const;

  // Whether this ffmpeg's HLS reader knows "extension_picky"; asked once per prober.
  bool picky();

  // Limits: one ffmpeg run, and the size estimates as a whole.
  base::Duration frame_limit = std::chrono::seconds(20);
  base::Duration estimate_limit = std::chrono::seconds(20);

 private:
  tools::Paths tools_;
  net::Client http_;
  std::once_flag picky_once_;
  bool picky_ = false;
};

}  // namespace zorv::probe

// Measuring what a stream manifest leaves open (sizes and picture heights) and sniffing whether
// an address serves an HLS or a DASH manifest.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "cookies/cookies.hpp"
#include "net/net.hpp"
#include "probe/choice.hpp"

namespace zorv::probe {

// What an address serves: an HLS or a DASH manifest, and its text.
struct Sniffed {
  std::string Kind;  // "hls", "dash", or empty when neither
  std::string Text;  // the manifest text, at most 262,144 bytes; empty when Kind is empty

  bool operator==(const Sniffed&) const = default;
};

// What a Measurer reads with, and its limits.
struct MeasurerOptions {
  std::string FFmpeg;  // empty: no picture heights are read
  // The client that samples the variant playlists; outlives the measurer. None: one of its own,
  // whose whole-request limit is 15 seconds.
  const net::Client* HTTP = nullptr;
  // One ffmpeg run, and the size estimates as a whole.
  base::Duration FrameLimit = std::chrono::seconds(20);
  base::Duration EstimateLimit = std::chrono::seconds(20);
};

// Fills in what the choices of a stream manifest leave open: sizes by sampling variant
// playlists, picture heights by letting ffmpeg open them. Safe for use from several tasks.
class Measurer {
 public:
  explicit Measurer(MeasurerOptions options);

  // Fills in the sizes and picture heights that the choices left open: sizes by sampling at most
  // four variant playlists (12 samples each, within the estimate limit), heights by letting
  // ffmpeg open at most four of them. The requests carry the page's headers and cookies. Never
  // fails; what cannot be measured stays as it was.
  void Measure(const base::Context& ctx, std::vector<Choice>& choices,
               const std::map<std::string, std::string>& headers,
               const std::vector<cookies::Cookie>& cookies);

  // The picture size ffmpeg reports for the address; (0, 0) when unknown.
  std::pair<int, int> FrameSize(const base::Context& ctx, std::string_view address,
                                const std::map<std::string, std::string>& headers,
                                const std::vector<cookies::Cookie>& cookies);

  // ffmpeg arguments that make its requests look like the browser's.
  std::vector<std::string> RequestArgs(std::string_view address,
                                       const std::map<std::string, std::string>& headers,
                                       const std::vector<cookies::Cookie>& cookies) const;

  // Whether this ffmpeg's HLS reader knows "extension_picky"; asked once per measurer.
  bool Picky();

 private:
  // Sets the Size of at most four choices without one to the estimate of their variant
  // playlist. A failed estimate leaves the size as it was.
  void estimateSizes(const base::Context& ctx, std::vector<Choice>& choices,
                     const std::map<std::string, std::string>& headers,
                     const std::vector<cookies::Cookie>& cookies);
  // The quality height of each variant playlist ffmpeg could read a picture size from, by the
  // position it was given under.
  std::map<int, int> frameHeights(const base::Context& ctx,
                                  const std::map<int, std::string>& variants,
                                  const std::map<std::string, std::string>& headers,
                                  const std::vector<cookies::Cookie>& cookies);

  const std::string ffmpeg_;
  const base::Duration frame_limit_;
  const base::Duration estimate_limit_;
  std::unique_ptr<net::Client> own_http_;  // when none was given
  const net::Client* http_;
  std::once_flag picky_once_;
  bool picky_ = false;
  // The requests and ffmpeg runs; a caller does what finds no free thread itself. Last: its
  // threads end before the fields they use.
  base::Tasks tasks_{kTasks};
  static constexpr size_t kTasks = 16;
};

namespace detail {

// The kind and text of a fetched body (at most 524,288 bytes of it): invalid UTF-8 repaired, an
// HLS playlist by its first line, a DASH manifest by its root element near the start.
Sniffed sniffBody(std::string_view body);

// The picture size in ffmpeg's stream listing, (0, 0) when there is none.
std::pair<int, int> videoSize(std::string_view text);

}  // namespace detail
}  // namespace zorv::probe

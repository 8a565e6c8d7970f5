// Steps of a run that apply to captions, clips, covers and lyrics. Each does nothing when its
// feature doesn't apply to the job.
#include <chrono>

#include "streamdl/stream.hpp"

namespace zorv::streamdl::detail {

// Sizes come from how far the cut has got, not from fragments, so sizeEstimate plays no part here.
void stream::handleClip(const ytdlp::Line& line) {
  switch (line.Kind) {
    case ytdlp::LineTitle:
      report.Titled(line.Text);
      break;
    case ytdlp::LineSaved:
      if (auto [saved, ok] = ytdlp::SavedPath(line, job.WorkDir); ok) final = saved;
      break;
    case ytdlp::LineCutting: {
      int64_t size = job.SizeHint;
      double f = line.Seconds / job.Clip.Length();
      // Below 5% of the clip the bytes say too little, and the size hint stands. Later they are
      // scaled up: 3,000,000 bytes after 15 of 60 seconds give f = 0.25 and a size of 12,000,000.
      // Capping f at 1 keeps a cut that runs past its length from shrinking the size.
      if (f >= 0.05 && line.Downloaded > 0) {
        size = static_cast<int64_t>(static_cast<double>(line.Downloaded) / std::min(f, 1.0));
      }
      int64_t speed = cutSpeed.Sample(line.Downloaded, base::MonoClock::now());
      // The hint may be too small, so the size is never reported below what is already done.
      report.Progress({.Size = std::max(size, line.Downloaded),
                       .Done = line.Downloaded,
                       .Speed = speed,
                       .Estimated = true});
      break;
    }
    default:
      break;
  }
}

base::Error stream::fetchCaptions(const base::Context&, const ytdlp::DownloadOptions&) {
  return {};
}

void stream::keepChapters() {}

base::Error stream::keepCaptions() { return {}; }

void stream::withoutCaptions(const base::Error&) {}

base::Error stream::putCover(const base::Context&) { return {}; }

base::Error stream::putLyrics(const base::Context&) { return {}; }

void stream::keepLyrics() {}

}  // namespace zorv::streamdl::detail

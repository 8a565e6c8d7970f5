// Clip downloads: yt-dlp cuts with ffmpeg, whose progress lines become progress with a size
// extrapolated from the time reached; the chapters inside the clip are shifted to it and written
// into the finished clip.
#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "streamdl/stream.hpp"

namespace zorv::streamdl::detail {

namespace {
using namespace std::chrono_literals;
constexpr base::Duration kChaptersLimit = 120s;
}  // namespace

void stream::handleClip(const ytdlp::Line& line) {
  switch (line.Kind) {
    case ytdlp::LineTitle:
      report.Titled(line.Text);
      break;
    case ytdlp::LineSaved:
      if (auto [saved, ok] = ytdlp::SavedPath(line, job.WorkDir); ok) final = saved;
      break;
    case ytdlp::LineCutting:
      cutProgress(line);
      break;
    case ytdlp::LineChapters:
      chapters = ::zorv::chapters::Parse(line.Text);
      break;
    default:
      break;
  }
}

void stream::cutProgress(const ytdlp::Line& line) {
  int64_t size = job.SizeHint;
  const double f = line.Seconds / job.Choice.Clip.Length();
  if (f >= 0.05 && line.Downloaded > 0) {
    size = static_cast<int64_t>(static_cast<double>(line.Downloaded) / std::min(f, 1.0));
  }
  const int64_t speed = cutSpeed.Sample(line.Downloaded, base::MonoClock::now());
  report.Progress({.Size = std::max(size, line.Downloaded),
                   .Done = line.Downloaded,
                   .Speed = speed,
                   .Estimated = true});
}

void stream::keepChapters() {
  const std::vector<::zorv::chapters::Chapter> cut =
      ::zorv::chapters::Cut(chapters, job.Choice.Clip);
  if (!job.Choice.Clip.IsSet() || cut.empty() || path.empty()) return;
  auto [limited, cancel] = base::WithTimeout(base::Context(), kChaptersLimit);
  base::Error err = ::zorv::chapters::Embed(limited, programs.FFmpeg, path, cut);
  cancel();
  if (err) {
    log.Warn("couldn't add chapters to a clip",
             {{"download", base::NoQuery(job.URL)}, {"err", err}});
  }
}

}  // namespace zorv::streamdl::detail

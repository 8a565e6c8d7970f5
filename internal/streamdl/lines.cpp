// The lines of an ordinary run and of a clip's run: progress with the size estimate, the files
// yt-dlp writes and saves, the watch link to the growing part file, and the clip's chapters.
#include "streamdl/lines.hpp"

#include <algorithm>

#include "base/path.hpp"
#include "base/time.hpp"
#include "streamdl/files.hpp"
#include "streamdl/growing.hpp"
#include "streamdl/stream.hpp"

namespace zorv::streamdl::detail {

runLines::runLines(const engine::Job& job, engine::Reporter& report, runFiles& files,
                   growingFile& growing, int64_t parallel)
    : job_(job), report_(report), files_(files), growing_(growing) {
  estimate_.hint = job.SizeHint;
  estimate_.parallel = parallel;
}

void runLines::handle(const ytdlp::Line& line) {
  if (growing_.apart()) {
    if (auto [saved, ok] = ytdlp::SavedPath(line, job_.WorkDir); ok) files_.setFinal(saved);
    return;
  }
  switch (line.Kind) {
    case ytdlp::LineProgress:
      progress(line);
      break;
    case ytdlp::LineTitle:
      report_.Titled(line.Text);
      break;
    case ytdlp::LineDestination:
      // Only a file of the work folder: a title printed with a line break in it could forge
      // this line.
      if (!base::PathBelow(line.Text, job_.WorkDir)) break;
      growing_.setPicture(line.Text);
      // Bytes done never shrink within one file; the next file of the run counts from 0.
      if (files_.write(line.Text)) last_done_ = 0;
      files_.linkUp();
      break;
    case ytdlp::LineSaved:
      if (auto [saved, ok] = ytdlp::SavedPath(line, job_.WorkDir); ok) files_.setFinal(saved);
      break;
    case ytdlp::LineAlready:
      if (base::PathBelow(line.Text, job_.WorkDir)) growing_.setPicture(line.Text);
      break;
    default:
      break;
  }
}

void runLines::progress(const ytdlp::Line& line) {
  // With several fragments at once, yt-dlp's count is one fragment thread's and jumps back and
  // forth: what is done never shrinks within a run.
  int64_t done = std::max(line.Downloaded, last_done_);
  if (!files_.writing().empty()) done = std::max(done, fileSize(files_.writing() + ".part"));
  last_done_ = done;
  auto [size, estimated] =
      estimate_.update(done, line.Total, line.FragmentIndex, line.FragmentCount);
  report_.Progress({.Size = size,
                    .Done = done,
                    .Speed = line.Speed,
                    .Connections = 0,
                    .Resumable = true,
                    .Estimated = estimated,
                    .Playable = growing_.Have(0),
                    .ToPlay = growing_.toPlay(),
                    .Pieces = line.FragmentCount,
                    .PiecesDone = line.FragmentIndex});
  files_.linkUp();
}

void runLines::handleClip(const ytdlp::Line& line) {
  switch (line.Kind) {
    case ytdlp::LineTitle:
      report_.Titled(line.Text);
      break;
    case ytdlp::LineSaved:
      if (auto [saved, ok] = ytdlp::SavedPath(line, job_.WorkDir); ok) files_.setFinal(saved);
      break;
    case ytdlp::LineCutting:
      cutProgress(line);
      break;
    case ytdlp::LineChapters:
      chapters_ = ::zorv::chapters::Parse(line.Text);
      break;
    default:
      break;
  }
}

void runLines::cutProgress(const ytdlp::Line& line) {
  int64_t size = job_.SizeHint;
  const double f = line.Seconds / job_.Choice.Clip.Length();
  if (f >= 0.05 && line.Downloaded > 0) {
    size = static_cast<int64_t>(static_cast<double>(line.Downloaded) / std::min(f, 1.0));
  }
  const int64_t speed = cut_speed_.Sample(line.Downloaded, base::MonoClock::now());
  report_.Progress({.Size = std::max(size, line.Downloaded),
                    .Done = line.Downloaded,
                    .Speed = speed,
                    .Estimated = true});
}

}  // namespace zorv::streamdl::detail

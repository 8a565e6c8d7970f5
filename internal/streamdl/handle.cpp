// The lines of an ordinary run, its progress with the size estimate, the watch link to the
// growing part file, and the growing file as players read it.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/file.hpp"
#include "base/format.hpp"
#include "streamdl/stream.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::streamdl::detail {

namespace fs = std::filesystem;

std::pair<int64_t, bool> sizeEstimate::update(int64_t d, int64_t t, int64_t i, int64_t n) {
  if (t > 0) return {t, false};
  if (int64_t c = counted.load(); c > 0) return {std::max(c, d), false};
  double g = 0;
  bool restart = false;
  if (int64_t guess = guessed.load(); guess >= 1) {
    g = static_cast<double>(guess);
    restart = true;
  } else if (n < 1 || i < 3) {
    g = hint >= 1 ? static_cast<double>(hint) : 0;
  } else {
    double e = static_cast<double>(i) +
               0.5 * static_cast<double>(std::min<int64_t>(std::max<int64_t>(n - i, 0), parallel));
    double p = static_cast<double>(d) / e;
    if (hint > 0) {
      double w = std::pow(std::min(e / static_cast<double>(n), 1.0), 2);
      p = p * w + (1 - w) * static_cast<double>(hint) / static_cast<double>(n);
    }
    g = static_cast<double>(d) + p * std::max(static_cast<double>(n) - e, 0.0);
  }
  if (g == 0) return {0, true};
  smooth = (smooth == 0 || restart) ? g : 0.1 * g + 0.9 * smooth;
  if (shown == 0 ||
      std::abs(smooth - static_cast<double>(shown)) / static_cast<double>(shown) > 0.02) {
    shown = static_cast<int64_t>(smooth);
  }
  return {std::max(shown, d), true};
}

void stream::handle(const ytdlp::Line& line) {
  if (apart()) {
    if (auto [saved, ok] = ytdlp::SavedPath(line, job.WorkDir); ok) final = saved;
    return;
  }
  switch (line.Kind) {
    case ytdlp::LineProgress:
      progress(line);
      break;
    case ytdlp::LineTitle:
      report.Titled(line.Text);
      break;
    case ytdlp::LineDestination:
      // Only a file of the work folder: a title printed with a line break in it could forge
      // this line.
      if (!inside(line.Text, job.WorkDir)) break;
      setPicture(line.Text);
      // Bytes done never shrink within one file; the next file of the run counts from 0.
      if (line.Text != writing) lastDone = 0;
      writing = line.Text;
      linkUp();
      break;
    case ytdlp::LineSaved:
      if (auto [saved, ok] = ytdlp::SavedPath(line, job.WorkDir); ok) final = saved;
      break;
    case ytdlp::LineAlready:
      if (inside(line.Text, job.WorkDir)) setPicture(line.Text);
      break;
    default:
      break;
  }
}

void stream::progress(const ytdlp::Line& line) {
  // With several fragments at once, yt-dlp's count is one fragment thread's and jumps back and
  // forth: what is done never shrinks within a run.
  int64_t done = std::max(line.Downloaded, lastDone);
  if (!writing.empty()) done = std::max(done, fileSize(writing + ".part"));
  lastDone = done;
  auto [size, estimated] =
      estimate.update(done, line.Total, line.FragmentIndex, line.FragmentCount);
  report.Progress({.Size = size,
                   .Done = done,
                   .Speed = line.Speed,
                   .Connections = 0,
                   .Resumable = true,
                   .Estimated = estimated,
                   .Playable = Have(0),
                   .ToPlay = toPlay(),
                   .Pieces = line.FragmentCount,
                   .PiecesDone = line.FragmentIndex});
  linkUp();
}

void stream::linkUp() {
  if (writing.empty() || linked || unlinkable) return;
  std::string part_file = writing + ".part";
  if (!base::Stat(part_file)) return;
  if (base::Error err = claim(fs::path(writing).filename().string())) {
    log.Warn("couldn't claim a name to watch a download by",
             {{"download", base::NoQuery(job.URL)}, {"err", err}});
    unlinkable = true;
    return;
  }
  // Recorded before the link exists, so that no run can leave a link behind unrecorded.
  knownRows.KeepLink(part_file);
  linked = watchlink::Make(path, part_file);
}

void stream::offer() {
  {
    std::lock_guard lock(mu);
    if (std::exchange(readable, true)) return;
  }
  report.Readable(shared_from_this());
}

void stream::setPicture(const std::string& file) {
  {
    std::lock_guard lock(mu);
    picture = file;
  }
  offer();
}

bool stream::apart() {
  std::lock_guard lock(mu);
  return !parts.empty();
}

std::string stream::Path() {
  std::string file;
  {
    std::lock_guard lock(mu);
    file = parts.empty() ? picture : parts[0]->file;
  }
  return current(file);
}

int64_t stream::Have(int64_t offset) {
  if (soundLeft() > 0) return 0;
  std::string file = Path();
  if (file.empty()) return 0;
  return std::max<int64_t>(fileSize(file) - offset, 0);
}

void stream::Want(int64_t) {}

std::pair<std::string, bool> stream::Sound() {
  std::string file;
  {
    std::lock_guard lock(mu);
    if (parts.size() < 2) return {"", false};
    file = parts[1]->file;
  }
  return {current(file), true};
}

int64_t stream::soundLeft() {
  std::string file;
  int64_t size = 0;
  {
    std::lock_guard lock(mu);
    if (parts.size() < 2 || parts[1]->finished) return 0;
    file = parts[1]->file;
    size = parts[1]->size;
  }
  int64_t on_disk = file.empty() ? 0 : fileSize(file + ".part");
  int64_t needed = size > 0 && size < kSoundToPlay ? size : kSoundToPlay;
  return std::max<int64_t>(needed - on_disk, 0);
}

int64_t stream::toPlay() {
  int64_t left = soundLeft();
  std::string file = Path();
  if (file.empty()) return left + kPictureToPlay;
  int64_t s = fileSize(file);
  return s <= kPictureToPlay ? left + kPictureToPlay - s : left;
}

}  // namespace zorv::streamdl::detail

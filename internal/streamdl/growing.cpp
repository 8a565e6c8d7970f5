// The growing file for players, and the progress of the picture and the sound fetched apart.
#include "streamdl/growing.hpp"

#include <algorithm>

#include "base/path.hpp"
#include "streamdl/stream.hpp"

namespace zorv::streamdl::detail {

// Shows players the file while it is still being written, and adds up the progress of picture and
// sound when they are fetched as separate files. split() sets up the sides, sideLine() feeds
// yt-dlp's lines into them, and reportSides() sends the sums to the reporter. Side 0 is what
// Path() gives and side 1 what Sound() gives; without sides, Path() uses the file from
// setPicture(). mu_ is released before file sizes are read or the reporter is called.
growingFile::growingFile(engine::Reporter& report, std::string work_dir)
    : report_(report), work_dir_(std::move(work_dir)) {}

void growingFile::offer() {
  {
    std::lock_guard lock(mu_);
    // Only the first caller gets past this, so the reporter is offered the file once.
    if (std::exchange(readable_, true)) return;
  }
  report_.Readable(shared_from_this());
}

void growingFile::setPicture(const std::string& file) {
  {
    std::lock_guard lock(mu_);
    picture_ = file;
  }
  offer();
}

bool growingFile::apart() {
  std::lock_guard lock(mu_);
  return !sides_.empty();
}

std::string growingFile::Path() {
  std::string file;
  {
    std::lock_guard lock(mu_);
    file = sides_.empty() ? picture_ : sides_[0]->file;
  }
  return current(file);
}

int64_t growingFile::Have(int64_t offset) {
  // Until enough sound is there, no picture bytes are announced, however many are on disk.
  if (soundLeft() > 0) return 0;
  std::string file = Path();
  if (file.empty()) return 0;
  return std::max<int64_t>(fileSize(file) - offset, 0);
}

void growingFile::Want(int64_t) {}

std::pair<std::string, bool> growingFile::Sound() {
  std::string file;
  {
    std::lock_guard lock(mu_);
    if (sides_.size() < 2) return {"", false};
    file = sides_[1]->file;
  }
  return {current(file), true};
}

int64_t growingFile::soundLeft() {
  std::string file;
  int64_t size = 0;
  {
    std::lock_guard lock(mu_);
    // A finished sound needs no more bytes, and its ".part" file is no longer the one to measure.
    if (sides_.size() < 2 || sides_[1]->finished) return 0;
    file = sides_[1]->file;
    size = sides_[1]->size;
  }
  int64_t on_disk = file.empty() ? 0 : fileSize(file + ".part");
  // A sound known to be smaller than kSoundToPlay needs only its own size, or it could never be
  // enough. A size of 0 means not known, so the full amount is asked for.
  int64_t needed = size > 0 && size < kSoundToPlay ? size : kSoundToPlay;
  return std::max<int64_t>(needed - on_disk, 0);
}

int64_t growingFile::toPlay() {
  int64_t left = soundLeft();
  std::string file = Path();
  // No file yet: the whole picture amount is still to come, on top of the missing sound.
  if (file.empty()) return left + kPictureToPlay;
  int64_t s = fileSize(file);
  return s <= kPictureToPlay ? left + kPictureToPlay - s : left;
}

void growingFile::split(const std::vector<ytdlp::Format>& formats, int64_t parallel) {
  std::lock_guard lock(mu_);
  for (const ytdlp::Format& f : formats) {
    auto s = std::make_unique<side>();
    s->format = f;
    s->estimate.parallel = parallel;
    s->size = f.Size();
    sides_.push_back(std::move(s));
  }
}

sizeEstimate& growingFile::sideEstimate(size_t i) {
  std::lock_guard lock(mu_);
  return sides_.at(i)->estimate;
}

void growingFile::sideLine(size_t i, const ytdlp::Line& line) {
  side* s = nullptr;
  {
    std::lock_guard lock(mu_);
    // The pointer is used after the lock is released. Each side sits behind a unique_ptr, so it
    // keeps its address even if the vector grows.
    s = sides_.at(i).get();
  }
  switch (line.Kind) {
    case ytdlp::LineProgress: {
      std::string file;
      {
        std::lock_guard lock(mu_);
        file = s->file;
      }
      // Looked at outside the lock, which the players share; only this side's lines change it.
      const int64_t on_disk = file.empty() ? 0 : fileSize(file + ".part");
      {
        std::lock_guard lock(mu_);
        // With several fragments at once, yt-dlp's count is one fragment thread's and jumps
        // back and forth: what is done never shrinks within a run.
        const int64_t bytes = std::max({line.Downloaded, s->done, on_disk});
        auto [total, guess] =
            s->estimate.update(bytes, line.Total, line.FragmentIndex, line.FragmentCount);
        if (total == 0 && s->format.Size() > 0) {
          // The size the format promised stands in for an unknown total, raised when more has
          // arrived: 50 MB promised and 60 MB fetched gives 60, so done never exceeds the total.
          total = std::max(s->format.Size(), bytes);
          guess = true;
        }
        s->done = bytes;
        s->size = total;
        s->estimated = guess;
        s->speed = line.Speed;
        if (line.Status == "finished") {
          s->size = bytes;
          s->estimated = false;
          s->speed = 0;
          s->finished = true;
        }
      }
      reportSides();
      break;
    }
    case ytdlp::LineDestination:
      // A destination outside the work folder is ignored, so players aren't led to it.
      if (!base::PathBelow(line.Text, work_dir_)) break;
      {
        std::lock_guard lock(mu_);
        s->file = line.Text;
      }
      offer();
      break;
    case ytdlp::LineAlready: {
      if (!base::PathBelow(line.Text, work_dir_)) break;
      // The file was complete before this run, so its size on disk serves as both done and total.
      int64_t bytes = fileSize(line.Text);
      {
        std::lock_guard lock(mu_);
        s->file = line.Text;
        s->done = bytes;
        s->size = bytes;
        s->estimated = false;
        s->speed = 0;
        s->finished = true;
      }
      offer();
      reportSides();
      break;
    }
    default:
      break;
  }
}

void growingFile::reportSides() {
  // Held from the summing to the report, so that reports leave in the order their sums were taken.
  // It is taken before mu_, which must be free again below because Have() and toPlay() lock it
  // themselves.
  std::lock_guard order(reporting_);
  int64_t size = 0, done = 0, speed = 0;
  bool estimated = false;
  {
    std::lock_guard lock(mu_);
    bool unknown = false;
    for (const auto& s : sides_) {
      unknown = unknown || s->size == 0;
      size += s->size;
      done += s->done;
      speed += s->speed;
      estimated = estimated || s->estimated;
    }
    // One unknown side makes the total unknown: 80 MB of picture and a sound of unknown size would
    // otherwise show 80 MB as the whole.
    if (unknown) size = 0;
  }
  report_.Progress({.Size = size,
                    .Done = done,
                    .Speed = speed,
                    .Connections = 0,
                    .Resumable = true,
                    .Estimated = estimated,
                    .Playable = Have(0),
                    .ToPlay = toPlay()});
}

}  // namespace zorv::streamdl::detail

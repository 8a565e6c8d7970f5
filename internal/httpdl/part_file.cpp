// The part file: making it, writing into it behind the connections, syncing and closing it,
// what players can read of it, and the resume state kept beside it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/texts.hpp"
#include "httpdl/state.hpp"
#include "httpdl/transfer.hpp"
#include "store/store.hpp"

namespace zorv::httpdl::detail {

namespace {

// Connections a player's wish may start beyond the download's own limit.
constexpr int kExtraForPlayers = 2;
// Bytes a connection writes in a row before they are started towards the disk. At most two
// windows a connection are unwritten when the fetch ends: what the final sync has left.
constexpr int64_t kWriteBehind = 4 * 1024 * 1024;
// Bytes written into the part file between syncs while the fetch runs. A disk that keeps its own
// cache writes it out only when asked to sync: asked along the way, the sync that makes the
// finished file durable has only the last stretch left. Within the last kSyncEvery of the file
// the syncs come every kSyncEvery / 4, so that what is left to the end is smaller still.
constexpr int64_t kSyncEvery = 64 * 1024 * 1024;

const base::Error kNoPart = base::New("the part file couldn't be made");

}  // namespace

base::Error transfer::createPart() {
  int64_t size = 0;
  {
    std::lock_guard lock(mu_);
    size = size_;
  }
  if (size > 0) {
    // Asking for space that isn't there would fail partway, after hours of fetching. The blocks
    // of an earlier run's part file are given back when it is emptied below, so they count as
    // free.
    if (auto space = runner_->free_space(job_.WorkDir)) {
      uint64_t free = space->Free;
      if (auto st = base::Stat(part_path_); st && S_ISREG(st->st_mode)) {
        free += static_cast<uint64_t>(st->st_blocks) * 512;
      }
      if (free < static_cast<uint64_t>(size)) {
        return base::Errorf("not enough free space for this file: it needs %s, and %s is free",
                            base::SizeText(size),
                            base::SizeText(static_cast<int64_t>(
                                std::min<uint64_t>(free, std::numeric_limits<int64_t>::max()))));
      }
    }
  }
  auto part = base::OpenFile(part_path_, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!part) return part.error();
  if (size > 0) {
    if (base::Error err = base::Preallocate(part->get(), size, part_path_)) return err;
  }
  std::lock_guard lock(mu_);
  fd_ = part->release();
  part_cv_.notify_all();
  return {};
}

base::Error transfer::closePart(bool sync) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    std::swap(fd, fd_);
  }
  base::ScopedFd part(fd);
  if (sync && part.valid()) {
    if (base::Error err = base::SyncData(part.get(), part_path_)) return newDiskError(err);
  }
  if (int code = part.Close(); code != 0) {
    return base::PathError("close", part_path_, code);
  }
  return {};
}

base::Result<written> transfer::write(size_t seg, std::string_view data, writeBehind& behind) {
  std::unique_lock lock(mu_);
  // Connections started with the first answer's head may get here before the part file is made.
  part_cv_.wait(lock, [this] { return fd_ >= 0 || part_gone_; });
  if (fd_ < 0) return base::Fail(kNoPart);
  int64_t at = segs_.list[seg].pos;
  const int fd = fd_;
  const int64_t m = std::max<int64_t>(
      std::min<int64_t>(static_cast<int64_t>(data.size()), segs_.list[seg].left()), 0);
  // The bytes are written without the lock: only this connection moves the segment's position,
  // and a split never cuts within the next kStealFloor / 2 bytes of it, more than one piece. Until
  // they are counted, the saved resume state leaves them out.
  lock.unlock();
  base::Error err = writeAt(fd, at, data.substr(0, static_cast<size_t>(m)));
  if (!err) behind.wrote(at, m);
  lock.lock();
  if (err) return base::Fail(err);
  segment& s = segs_.list[seg];  // the list may have grown meanwhile
  const int64_t counted = std::max<int64_t>(std::min<int64_t>(m, s.end - at + 1), 0);
  s.pos += counted;
  done_ += counted;
  const int64_t sync_every = size_ > 0 && size_ - done_ < kSyncEvery ? kSyncEvery / 4 : kSyncEvery;
  if (done_ - synced_at_ >= sync_every) {
    synced_at_ = done_;
    sync_due_ = true;
    ended_cv_.notify_all();
  }
  if (!sniffed_ && s.start == 0 && s.pos >= static_cast<int64_t>(kPiece)) {
    sniffed_ = true;
    // The index's place only steers the bytes still to come: a file whose every byte is written
    // already (a small one, read in its first answer) is not read back for it.
    if (size_ <= 0 || done_ < size_) segs_.tailFrom = mp4Tail();
  }
  return written{.complete = s.left() <= 0, .spilled = counted < static_cast<int64_t>(data.size())};
}

writeBehind transfer::behind() {
  // Only a head start for the final sync: a failure here shows again there, where it counts.
  return writeBehind(
      [this](bool wait, int64_t offset, int64_t n) {
        int fd = -1;
        {
          std::lock_guard lock(mu_);
          fd = fd_;
        }
        if (fd < 0) return;
        if (wait) {
          // Write-back only paces the disk; the final sync reports a failed write.
          (void)base::WaitWriteBack(fd, offset, n, part_path_);
        } else {
          // Write-back only paces the disk; the final sync reports a failed write.
          (void)base::StartWriteBack(fd, offset, n, part_path_);
        }
      },
      kWriteBehind);
}

base::Error transfer::writeAt(int fd, int64_t offset, std::string_view data) {
  std::lock_guard lock(write_mu_);
  if (base::Error err = base::WriteAllAt(fd, offset, data, part_path_)) return newDiskError(err);
  return {};
}

// --- players ------------------------------------------------------------------------------------

int64_t transfer::Have(int64_t from) {
  std::lock_guard lock(mu_);
  return haveFrom(segs_, size_, from);
}

std::string transfer::Path() { return part_path_; }

void transfer::Want(int64_t offset) {
  std::lock_guard lock(mu_);
  if (size_ <= 0 || offset < 0 || offset >= size_) return;
  segs_.wantFrom = offset;
  std::optional<size_t> i = segs_.holding(offset);
  if (!i) return;
  segment& s = segs_.list[*i];
  if (!resumable_ || !launching_ || single_ || !s.busy || offset - s.pos < 2 * kMiB) return;
  segment upper{.start = offset, .pos = offset, .end = s.end};
  s.end = offset - 1;
  segs_.list.push_back(upper);
  // A player seeking around must not open connection after connection.
  if (workers_ >= 1 && workers_ < limit_ + kExtraForPlayers) {
    segs_.list.back().busy = true;
    launch(segs_.list.size() - 1);
  }
}

// --- the resume state ---------------------------------------------------------------------------

void transfer::saveState() {
  resumeState state;
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (!resumable_ || fd_ < 0) return;
    for (const segment& s : segs_.list) {
      if (!s.finished()) state.segments.push_back({s.start, s.pos, s.end});
    }
    state.url = url_;
    state.link = job_.URL;
    state.size = size_;
    state.tailFrom = segs_.tailFrom;
    fd = fd_;
  }
  // The state may only claim bytes that have reached the disk.
  if (base::Error err = base::SyncData(fd, part_path_)) {
    runner_->log.Warn("couldn't save a download's resume state",
                      {{"path", state_path_}, {"err", err}});
    return;
  }
  store::File<resumeState> file(state_path_);
  if (base::Error err = file.Save(state)) {
    runner_->log.Warn("couldn't save a download's resume state",
                      {{"path", state_path_}, {"err", err}});
  }
}

bool transfer::loadState() {
  resumeState state;
  store::File<resumeState> file(state_path_);
  if (file.Load(&state) || state.size <= 0) return false;
  if (!base::Stat(part_path_)) return false;
  std::optional<std::vector<segment>> saved = savedSegments(state);
  if (!saved) return false;
  if (state.link == job_.URL && !state.url.empty()) url_ = state.url;
  std::lock_guard lock(mu_);
  size_ = state.size;
  resumable_ = true;
  segs_ = {};
  segs_.list = std::move(*saved);
  segs_.tailFrom = state.tailFrom;
  done_ = size_ - segs_.remaining();
  return true;
}

void transfer::dropState() {
  if (base::Error err = base::RemoveIfExists(state_path_)) {
    runner_->log.Warn("couldn't delete a download's resume state",
                      {{"path", state_path_}, {"err", err}});
  }
}

}  // namespace zorv::httpdl::detail

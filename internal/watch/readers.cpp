// The readers behind the watch server's answers: growing (a seekable download that may still
// grow) and pinned (one track of a running stream download, followed forward).
#include <unistd.h>

#include <algorithm>

#include "base/oserror.hpp"
#include "base/path.hpp"
#include "watch/watch.hpp"

namespace zorv::watch {
namespace detail {

namespace {

const base::Error kBadWhence = base::New("bad whence");
const base::Error kNegativePosition = base::New("negative position");

// A path that no longer exists counts as bytes not there yet: next waits and asks the source again
// instead of failing the read.
bool missing(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

}  // namespace

growing::growing(base::Context ctx, std::shared_ptr<Source> src, std::string id, int64_t size,
                 base::Duration wait)
    : ctx_(std::move(ctx)), src_(std::move(src)), id_(std::move(id)), size_(size), wait_(wait) {}

base::Error growing::open(const std::string& path) {
  std::string clean = base::CleanPath(path);
  // Reads that stay on one path share one descriptor. Any other path drops the old file first, so
  // a failed open leaves nothing open and the following round tries afresh.
  if (clean == path_ && file_.fd() >= 0) return {};
  Close();
  auto file = platform::OpenShared(clean);
  if (!file) return file.error();
  file_ = std::move(*file);
  path_ = clean;
  return {};
}

base::Result<size_t> growing::next(size_t max, const Taker& take) {
  for (;;) {
    // Seek may have put the position past the end, so this also answers 0 there rather than
    // waiting for bytes that can't come.
    if (off_ >= size_) return 0;
    // Asked again on every round, because both the count and the path can change while the reader
    // waits.
    auto a = src_->Available(id_, off_);
    if (!a) return base::Fail(a.error());
    if (a->N > 0 && !a->Path.empty()) {
      base::Error err = open(a->Path);
      if (err && !missing(err)) return base::Fail(err);
      if (!err) {
        // The least of three limits. With size 10000, position 9000, 1500 bytes reported and max
        // 4096, take is offered 1000.
        auto n = std::min<int64_t>({a->N, static_cast<int64_t>(max), size_ - off_});
        auto used = take(file_, off_, static_cast<size_t>(n));
        if (!used) return base::Fail(used.error());
        // A take that used nothing isn't the end of the download; returning its 0 would say so, so
        // the loop waits and asks again.
        if (*used > 0) {
          off_ += static_cast<int64_t>(*used);
          return *used;
        }
      }
    } else if (a->N <= 0 && off_ != wanted_) {
      // Remembering the offset keeps a long wait from repeating the hint each round. The initial
      // -1 matches no position, since Seek refuses negative ones.
      wanted_ = off_;
      src_->Want(id_, off_);
    }
    if (ctx_.WaitFor(wait_)) return base::Fail(ctx_.Err());
  }
}

base::Result<size_t> growing::Read(std::span<char> buf) {
  // Without this, a take of 0 bytes would look like nothing there yet, and next would keep
  // waiting.
  if (buf.empty()) return 0;
  return next(buf.size(), [&](const platform::SharedFile& file, int64_t off, size_t n) {
    return file.ReadAt(buf.first(n), static_cast<uint64_t>(off));
  });
}

base::Result<int64_t> growing::Seek(int64_t offset, int whence) {
  int64_t base_off;
  switch (whence) {
    case 0:
      base_off = 0;
      break;
    case 1:
      base_off = off_;
      break;
    case 2:
      base_off = size_;
      break;
    default:
      return base::Fail(kBadWhence);
  }
  // With size 1000, offset -100 from the end gives 900. A refused position leaves off_ as it was,
  // and one past the end is accepted.
  int64_t pos = base_off + offset;
  if (pos < 0) return base::Fail(kNegativePosition);
  off_ = pos;
  return pos;
}

void growing::Close() {
  file_.Close();
  // Forgetting the path makes a later read open the file again; the position is kept.
  path_.clear();
}

std::string pictureTrack(const engine::Available& a) { return a.Path; }
std::string soundTrack(const engine::Available& a) { return a.Sound; }

pinned::pinned(base::Context ctx, std::shared_ptr<Source> src, std::string id, std::string path,
               Track track, base::Duration wait)
    : ctx_(std::move(ctx)),
      src_(std::move(src)),
      id_(std::move(id)),
      path_(std::move(path)),
      track_(std::move(track)),
      wait_(wait) {}

// Reads from off_ to the file's current size without waiting. 0 means only that the reader has
// caught up; Read decides whether that is the end.
base::Result<size_t> pinned::readNew(std::span<char> buf) {
  auto size = file_.Size();
  if (!size) return base::Fail(size.error());
  // Also keeps the unsigned subtraction below from wrapping round.
  if (off_ >= static_cast<int64_t>(*size)) return 0;
  size_t n = std::min<uint64_t>(buf.size(), *size - static_cast<uint64_t>(off_));
  auto got = file_.ReadAt(buf.first(n), static_cast<uint64_t>(off_));
  if (!got) return base::Fail(got.error());
  off_ += static_cast<int64_t>(*got);
  return *got;
}

base::Result<size_t> pinned::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (!opened_) {
    auto file = platform::OpenShared(path_);
    if (!file) return base::Fail(file.error());
    file_ = std::move(*file);
    opened_ = true;
  }
  for (;;) {
    auto got = readNew(buf);
    if (!got || *got > 0) return got;
    // Offset 0 will do: only Done and the track's path are used, never the byte count.
    auto a = src_->Available(id_, 0);
    if (!a) return base::Fail(a.error());
    // The writer may have added bytes between the read above and this answer, so one more read
    // picks up the tail. If it finds some, the next call comes through here again, until 0 ends
    // the stream.
    if (a->Done || track_(*a) != path_) return readNew(buf);
    if (ctx_.WaitFor(wait_)) return base::Fail(ctx_.Err());
  }
}

base::Result<int64_t> pinned::Seek(int64_t, int) {
  return base::Fail(base::New("a live stream can't seek"));
}

void pinned::Close() { file_.Close(); }

bool isTransportStream(const std::string& path) {
  auto file = platform::OpenShared(path);
  // A file that can't be opened, or is still empty, counts as not a transport stream.
  if (!file) return false;
  char first = 0;
  auto n = file->ReadAt(std::span<char>(&first, 1), 0);
  return n && *n == 1 && static_cast<unsigned char>(first) == 0x47;
}

base::Error flusher::Write(std::string_view data) {
  if (base::Error err = w_.Write(data)) return err;
  return w_.Flush();
}

}  // namespace detail

base::Result<Opened> Open(const base::Context& ctx, std::shared_ptr<Source> src,
                          const engine::Download& download) {
  // The reader takes the size as its end and clamps reads to it, so an estimate won't do.
  if (download.Size <= 0 || download.Estimated) return base::Fail(ErrSizeUnknown);
  // Must come before src is moved into the reader below.
  auto a = src->Available(download.ID, 0);
  if (!a) return base::Fail(a.error());
  if (a->Live && !a->Done) return base::Fail(ErrWhenFinished);
  Opened out;
  out.reader = std::make_unique<detail::growing>(ctx, std::move(src), download.ID, download.Size,
                                                 std::chrono::milliseconds(200));
  out.size = download.Size;
  out.type = detail::contentType(download.Name());
  return out;
}

}  // namespace zorv::watch

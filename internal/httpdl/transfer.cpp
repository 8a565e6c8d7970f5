#include "httpdl/transfer.hpp"

#include <fcntl.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/format.hpp"
#include "checksum/checksum.hpp"
#include "httpdl/state.hpp"

namespace zorv::httpdl::detail {

transfer::transfer(std::shared_ptr<const Runner::Shared> runner, base::Tasks& tasks,
                   base::Tasks& watches, engine::Job job, engine::Reporter& report)
    : runner_(std::move(runner)),
      job_(std::move(job)),
      report_(report),
      tasks_(tasks),
      watches_(watches),
      part_path_((std::filesystem::path(job_.WorkDir) / kPartName).string()),
      state_path_((std::filesystem::path(job_.WorkDir) / kStateName).string()),
      url_(job_.URL),
      path_(job_.Path) {}

transfer::~transfer() {
  if (cancel_fetch_) cancel_fetch_();
  base::ScopedFd(fd_).reset();
}

int64_t transfer::doneCount() const {
  std::lock_guard lock(mu_);
  return done_;
}

// --- the run ------------------------------------------------------------------------------------

base::Error transfer::run(const base::Context& ctx) {
  if (base::Error err = base::MakeDirs(job_.WorkDir, 0700)) return err;
  base::Error err;
  if (resume()) {
    err = fetch(ctx);
  } else {
    bool begun = false;
    err = fetchFromStart(ctx, &begun);
    if (!begun) {
      discard();
      return err;
    }
  }
  if (cancel_fetch_) cancel_fetch_();  // its connections have all ended
  if (err) {
    // A server that no longer honours ranges, or another file behind the link, would fail the
    // same way from the saved state forever: the next run starts afresh instead.
    bool keep = !base::Is(err, ErrStoppedResume) && base::As<engine::WrongLink>(err) == nullptr;
    {
      std::lock_guard lock(mu_);
      keep = keep && resumable_;
    }
    if (keep) saveState();
    // The transfer's failure is the one the caller acts on; this close only releases the part.
    (void)closePart(false);
    if (!keep) discard();
    return err;
  }
  // The file is complete on the disk before it takes its final name.
  if (base::Error closing = closePart(true)) {
    saveState();
    return closing;
  }
  return finish(ctx);
}

bool transfer::resume() {
  if (path_.empty() || !loadState()) return false;
  if (auto part = base::OpenFile(part_path_, O_RDWR)) {
    {
      std::lock_guard lock(mu_);
      fd_ = part->release();
    }
    linkUp();
    report_.Readable(shared_from_this());
    progress(0);
    return true;
  }
  std::lock_guard lock(mu_);
  url_ = job_.URL;
  size_ = 0;
  resumable_ = false;
  segs_ = {};
  done_ = 0;
  return false;
}

base::Error transfer::begin(const base::Context& ctx, const net::Response& head, bool* empty_out) {
  if (!head.url.empty()) url_ = head.url;
  // A compressed body is not the file, whatever its length.
  if (std::string coding = contentCoding(head); !coding.empty()) {
    return base::Errorf("%w: %q", ErrEncoded, coding);
  }
  if (head.status == 206) {
    // Bytes that start elsewhere than asked must never land at offset 0.
    std::optional<byteRange> range = contentRange(head);
    if (range && range->first != 0) return ErrStoppedResume;
    if (!range || !rangeHolds(head, *range)) return ErrWrongRange;
  }
  const bool empty = emptyFile(head);
  if (auto sum = checksum::FromHeaders(head.headers.All())) report_.Checksum(*sum);
  sizeInfo info = empty ? sizeInfo{} : contentLength(head);
  // The other connections need only the size and the plan: they start now, while the file is
  // named and its space taken, and wait for the part file before their first write. Over a long
  // round trip their requests are on the way meanwhile.
  const bool early = !empty && info.resumable && info.size > kMiB && job_.Connections > 1;
  {
    std::lock_guard lock(mu_);
    size_ = info.size;
    resumable_ = info.resumable;
    if (early) {
      done_ = 0;
      segs_ = newSegments(size_, isMedia(path_.empty() ? name(head) : path_));
      beginFetch(ctx);
      segs_.list.front().busy = true;  // this answer's, read on the run's thread
      launchMore(1);
    }
  }
  if (path_.empty()) {
    // Nothing is put at the path before linkUp or finish, which wait for the list to name it:
    // meanwhile the part file is made and the body fetched.
    auto claimed = report_.ClaimPathUnsaved(name(head));
    if (!claimed) {
      stopFetch();
      return claimed.error();
    }
    path_ = *claimed;
  }
  if (base::Error err = createPart()) {
    stopFetch();
    return err;
  }
  {
    std::lock_guard lock(mu_);
    if (!early) {
      done_ = 0;
      // An empty file is complete as it is: nothing to fetch.
      segs_ = empty ? segments{} : newSegments(size_, resumable_ && isMedia(path_));
    }
    if (!empty) {
      // The run's thread reads this answer's body into the first segment, as one of the
      // fetch's connections.
      if (!started_) beginFetch(ctx);
      segs_.list.front().busy = true;
      ++workers_;
      ++counted_;
      launchMore(0);
    }
  }
  linkUp();
  report_.Readable(shared_from_this());
  progress(0);
  *empty_out = empty;
  return {};
}

void transfer::progress(int64_t speed) {
  engine::Progress p;
  {
    std::lock_guard lock(mu_);
    p.Size = size_;
    p.Done = done_;
    p.Connections = workers_;
    p.Resumable = resumable_;
    p.Playable = haveFrom(segs_, size_, 0);
  }
  p.Speed = speed;
  report_.Progress(p);
}

}  // namespace zorv::httpdl::detail

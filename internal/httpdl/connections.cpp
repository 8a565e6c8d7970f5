// The fetch: its connections, the stretches each one fills, stealing half of a busy stretch for
// an idle connection, and one connection reading on in order when ranged answers prove wrong.
#include <algorithm>
#include <cmath>

#include "base/file.hpp"
#include "base/format.hpp"
#include "httpdl/guard.hpp"
#include "httpdl/transfer.hpp"
#include "speed/speed.hpp"

namespace zorv::httpdl::detail {

namespace {

// Reconnects of one segment within a run.
constexpr int kTries = 6;
// A connection's body arrives 16 KiB at a time; it is gathered into writes of up to this much,
// so that the part file and the connections' locks see a few large writes rather than many
// small ones. Never more than a split leaves a connection before its new end (see write).
constexpr size_t kGather = 256 * 1024;
static_assert(kGather <= kStealFloor / 2);
// Gathered bytes are written at the latest this long after the first of them arrived, so that a
// player of the growing file never waits on a slow connection's gathering.
constexpr auto kGatherFor = std::chrono::milliseconds(50);

const base::Error kNoConnections = base::New("can't start a connection: the downloads are closing");
// Ends the first request of an empty file: the body of its answer is not the file's.
const base::Error kNothingToRead = base::New("an empty file: nothing to read");

}  // namespace

base::MonoClock::time_point nextTick(base::MonoClock::time_point now, base::Duration every) {
  if (every <= base::Duration::zero()) return now;
  auto since = std::chrono::duration_cast<base::Duration>(now.time_since_epoch());
  auto on_grid = (since / every + 1) * every;
  return base::MonoClock::time_point(
      std::chrono::duration_cast<base::MonoClock::duration>(on_grid));
}

// --- one request --------------------------------------------------------------------------------

base::Error transfer::stream(const base::Context& ctx, int64_t start, int64_t end,
                             const HeadCheck& check, const Sink& sink, bool empty_ok) {
  auto [request_ctx, cancel] = base::WithCancel(ctx);
  net::Request request;
  request.url = url_;
  net::SetBrowserHeaders(request, job_.Headers, cookies::Header(job_.Cookies, request.url));
  request.range_start = start;
  request.range_end = end;
  request.decompress = false;
  // A download another device sent never reaches this computer's own services.
  request.refuse_own = job_.FromDevice;
  request.own_allowed = runner_->own_allowed;

  std::optional<stallGuard> guard;
  bool head_seen = false;
  base::Error refused;  // the head's status or the check refused the answer
  base::Error waited;   // the speed limiter's wait ended with the context
  const std::shared_ptr<ratelimit::Limiter>& limit = job_.Limit;

  const auto asked = base::MonoClock::now();
  auto on_head = [&](const net::Response& head) {
    head_seen = true;
    noteAnswer(base::MonoClock::now() - asked);
    // Only these answers carry the file; a 304 or 204 would otherwise end as an empty "done".
    bool file_answer = head.status == 200 || head.status == 206 || (empty_ok && emptyFile(head));
    if (!file_answer) {
      refused = net::NewStatusError(head.status);
      return false;
    }
    guard.emplace(runner_->stall, cancel);
    if (check) refused = check(head);
    return !refused;
  };
  auto on_data = [&](std::string_view data) {
    guard->Touch();
    // Without a limiter the pieces need no cutting: fewer, larger writes.
    if (!limit) return sink(data);
    while (!data.empty()) {
      std::string_view piece = data.substr(0, kPiece);
      guard->Pause();
      waited = limit->Wait(request_ctx, static_cast<int64_t>(piece.size()));
      guard->Resume();
      if (waited) return false;
      if (!sink(piece)) return false;
      data.remove_prefix(piece.size());
    }
    return true;
  };
  auto answer = runner_->client->Stream(request_ctx, request, on_head, on_data);
  const bool stalled = guard && guard->Stalled();
  guard.reset();
  cancel();

  if (refused) return refused;
  if (answer) return waited;
  if (stalled) return ErrStalled;
  if (ctx.Done()) return ctx.Err();
  if (base::Is(answer.error(), net::kOwnAddress)) return answer.error();  // said as it stands
  if (!head_seen) return noAnswer(answer.error());
  if (base::Is(answer.error(), net::kClosedEarly)) return ErrClosedEarly;
  return answer.error();
}

// --- the fetch ----------------------------------------------------------------------------------

base::Error transfer::fetch(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!started_) beginFetch(ctx);
    launchMore(0);
  }
  watch();
  return fetched(ctx);
}

base::Error transfer::fetchFromStart(const base::Context& ctx, bool* begun) {
  writeBehind written = behind();
  gathering g{.seg = 0, .behind = &written};
  watchClock clock = startClock();
  bool empty = false;
  bool watched = false;  // a task of its own watches the fetch
  HeadCheck check = [&](const net::Response& head) -> base::Error {
    if (base::Error err = begin(ctx, head, &empty)) return err;
    *begun = true;
    if (empty) return kNothingToRead;
    makeRoom(g);
    watched = !small() && startWatch();
    return {};
  };
  // Without a watch of its own, a small file's progress is told between its pieces.
  Sink sink = [&](std::string_view piece) {
    const bool more = gather(g, piece);
    if (!watched) tickNow(clock);
    return more;
  };
  base::Error err = stream(ctx, 0, -1, check, sink, true);
  if (!*begun) return err;
  if (empty) return fetch(ctx);
  err = settle(g, err);
  const bool ok = retry(0, err, position(0) > 0, written);
  written.end();
  carryOn(0, ok);
  uncount();
  if (watched) {
    std::unique_lock lock(mu_);
    ended_cv_.wait(lock, [this] { return !watching_; });
  } else {
    watch();
  }
  return fetched(ctx);
}

base::Error transfer::fetched(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  {
    std::lock_guard lock(mu_);
    if (segs_.remaining() == 0) return {};
    if (failure_) return failure_;
    if (!single_ || size_ <= 0) return ErrIncomplete;
  }
  return through(ctx);
}

void transfer::beginFetch(const base::Context& ctx) {
  auto [fetch_ctx, cancel] = base::WithCancel(ctx);
  ctx_ = fetch_ctx;
  cancel_fetch_ = cancel;
  started_ = true;
  fetch_start_ = base::MonoClock::now();
  fetch_from_ = done_;
  synced_at_ = done_;
  limit_ =
      resumable_ && size_ > kMiB ? static_cast<int>(std::max<int64_t>(1, job_.Connections)) : 1;
  launching_ = resumable_;
}

void transfer::launchMore(int reserved) {
  while (workers_ + reserved < limit_) {
    std::optional<size_t> seg = segs_.take(resumable_);
    if (!seg) break;
    launch(*seg);
  }
}

void transfer::stopFetch() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    cancel = cancel_fetch_;
  }
  // Cancelled first, so that a connection woken below ends as stopped rather than as failed.
  cancel();
  std::unique_lock lock(mu_);
  part_gone_ = true;
  launching_ = false;
  part_cv_.notify_all();
  ended_cv_.wait(lock, [this] { return counted_ == 0; });
}

void transfer::launch(size_t seg) {
  ++workers_;
  ++counted_;
  base::Error failed = startTask([self = shared_from_this(), seg] {
    self->work(seg);
    self->uncount();
  });
  if (!failed) return;
  --workers_;
  --counted_;
  segs_.list[seg].busy = false;
  if (!failure_) failure_ = failed;
}

base::Error transfer::startTask(base::Tasks& group, std::function<void()> fn) {
  try {
    if (group.Go(std::move(fn))) return {};
    return kNoConnections;
  } catch (const std::system_error& e) {
    return base::Errorf("can't start a connection: %s", e.what());
  }
}

void transfer::uncount() {
  std::lock_guard lock(mu_);
  --counted_;
  ended_cv_.notify_all();
}

void transfer::work(size_t seg) { carryOn(seg, !ctx_.Done() && fill(seg)); }

void transfer::carryOn(size_t seg, bool ok) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      segs_.list[seg].busy = false;
      std::optional<size_t> next;
      if (ok && !ctx_.Done() && limit_ >= workers_ && !single_) {
        next = segs_.take(resumable_, stealWorthNow());
      }
      if (!next) {
        --workers_;
        return;
      }
      seg = *next;
    }
    ok = fill(seg);
  }
}

bool transfer::fill(size_t seg) {
  writeBehind written = behind();
  const int64_t before = position(seg);
  base::Error err = fillOnce(seg, written);
  const bool ok = retry(seg, err, position(seg) > before, written);
  written.end();
  return ok;
}

bool transfer::retry(size_t seg, base::Error err, bool progressed, writeBehind& written) {
  int failed = 0;
  for (;;) {
    if (!err) return true;
    if (ctx_.Done()) return false;
    if (base::Is(err, ErrWrongRange)) {
      // Nothing of that answer was written. Connections stop taking segments, and what is
      // missing at the end comes through one connection.
      std::lock_guard lock(mu_);
      single_ = true;
      return false;
    }
    if (!again(err, progressed, failed)) return false;
    const int64_t before = position(seg);
    err = fillOnce(seg, written);
    progressed = position(seg) > before;
  }
}

bool transfer::again(const base::Error& err, bool progressed, int& failed) {
  bool resumable = false;
  {
    std::lock_guard lock(mu_);
    resumable = resumable_;
  }
  if (progressed) failed = 0;
  ++failed;
  if (isPermanent(err) || failed > kTries || !resumable) {
    fail(err);
    return false;
  }
  base::Duration wait = runner_->backoff(failed);
  int64_t seconds = std::llround(std::chrono::duration<double>(wait).count());
  report_.Said(base::Sprintf("A connection failed (%v); trying it again in %ds, %d of %d", err,
                             seconds, failed, kTries));
  return base::Sleep(ctx_, wait);
}

int64_t transfer::position(size_t seg) const {
  std::lock_guard lock(mu_);
  return segs_.list[seg].pos;
}

void transfer::makeRoom(gathering& g) {
  std::lock_guard lock(mu_);
  const int64_t left = segs_.list[g.seg].left();
  g.bytes.reserve(left > 0 ? std::min<size_t>(kGather, static_cast<size_t>(left)) : kGather);
}

bool transfer::put(gathering& g) {
  if (g.bytes.empty()) return true;
  auto wrote = write(g.seg, g.bytes, *g.behind);
  g.bytes.clear();
  if (!wrote) {
    g.failure = wrote.error();
    return false;
  }
  g.complete = wrote->complete;
  // Bytes beyond the segment's end (it was split meanwhile) end the request. An answer that ends
  // with its segment is read to its end, so that its connection stays open for the next request
  // rather than being closed mid-answer.
  return !wrote->spilled;
}

bool transfer::gather(gathering& g, std::string_view piece) {
  // A piece that would overflow the room is preceded by a write, so the room never grows.
  if (g.bytes.size() + piece.size() > g.bytes.capacity() && !put(g)) return false;
  const auto now = base::MonoClock::now();
  if (g.bytes.empty()) g.since = now;
  g.bytes.append(piece);
  if (g.bytes.size() < kGather && now - g.since < kGatherFor) return true;
  return put(g);
}

base::Error transfer::settle(gathering& g, const base::Error& err) {
  (void)put(g);  // what came before the answer ended or failed is kept; a failure is in g
  if (g.failure) return g.failure;
  if (g.complete) return {};
  if (err) return err;
  return ended(g.seg);
}

base::Error transfer::fillOnce(size_t seg, writeBehind& behind) {
  gathering g{.seg = seg, .behind = &behind};
  makeRoom(g);
  int64_t pos = 0, end = 0, size = 0;
  {
    std::lock_guard lock(mu_);
    pos = segs_.list[seg].pos;
    end = segs_.list[seg].end;
    size = size_;
  }
  const int64_t asked_end = size == 0 ? -1 : end;
  // Only bytes that are exactly the ones asked for may be written at pos.
  HeadCheck check = [&](const net::Response& head) -> base::Error {
    if (head.status == 206) {
      std::optional<byteRange> range = contentRange(head);
      if (range && range->total > 0 && size > 0 && range->total != size) {
        return otherFile(range->total, size);
      }
      if (!range || range->first != pos || (asked_end >= 0 && range->last > asked_end) ||
          !rangeHolds(head, *range)) {
        return ErrWrongRange;
      }
      return {};
    }
    if (pos > 0 || !contentCoding(head).empty()) return ErrWrongRange;
    if (head.headers.Has("Content-Length")) {
      sizeInfo info = contentLength(head);
      if (size > 0 && info.size != size) return otherFile(info.size, size);
    }
    return {};
  };
  Sink sink = [&](std::string_view piece) { return gather(g, piece); };
  return settle(g, stream(ctx_, pos, asked_end, check, sink));
}

base::Error transfer::ended(size_t seg) {
  std::lock_guard lock(mu_);
  segment& s = segs_.list[seg];
  if (size_ > 0) return s.left() > 0 ? ErrClosedEarly : base::Error();
  s.end = s.pos - 1;
  size_ = s.pos;
  return {};
}

// --- one connection in order
// ----------------------------------------------------------------------

base::Error transfer::through(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    limit_ = 1;
    ++workers_;
    ++counted_;
  }
  base::Error failed = startTask([self = shared_from_this()] {
    self->readThrough();
    {
      std::lock_guard lock(self->mu_);
      --self->workers_;
    }
    self->uncount();
  });
  if (failed) {
    std::lock_guard lock(mu_);
    --workers_;
    --counted_;
    return failed;
  }
  watch();
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (segs_.remaining() == 0) return {};
  if (failure_) return failure_;
  return ErrIncomplete;
}

void transfer::readThrough() {
  int failed = 0;
  writeBehind written = behind();
  while (!ctx_.Done()) {
    const int64_t before = doneCount();
    base::Error err = readThroughOnce(written);
    if (!err || ctx_.Done()) break;
    if (!again(err, doneCount() > before, failed)) break;
  }
  written.end();
}

base::Error transfer::readThroughOnce(writeBehind& behind) {
  int64_t from = 0, size = 0;
  std::vector<size_t> order;
  {
    std::lock_guard lock(mu_);
    size = size_;
    for (size_t i = 0; i < segs_.list.size(); ++i) {
      if (!segs_.list[i].finished()) order.push_back(i);
    }
    std::sort(order.begin(), order.end(),
              [this](size_t a, size_t b) { return segs_.list[a].start < segs_.list[b].start; });
    if (order.empty()) return {};
    from = segs_.list[order.front()].pos;
  }
  // The server's ranged answers proved wrong, so no range is asked for again: a plain GET of the
  // whole file. Its answer may still start at or before the first missing byte, as long as it
  // says truly where its bytes belong: a 206 with its range, or a 200 with the whole file.
  int64_t at = 0;
  HeadCheck check = [&](const net::Response& head) -> base::Error {
    if (std::string coding = contentCoding(head); !coding.empty()) {
      return base::Errorf("%w: %q", ErrEncoded, coding);
    }
    if (head.status == 206) {
      std::optional<byteRange> range = contentRange(head);
      if (range && range->total > 0 && range->total != size) return otherFile(range->total, size);
      if (!range || range->first > from || !rangeHolds(head, *range)) return ErrStoppedResume;
      at = range->first;
      return {};
    }
    if (head.headers.Has("Content-Length")) {
      sizeInfo info = contentLength(head);
      if (info.size != size) return otherFile(info.size, size);
    }
    at = 0;
    return {};
  };
  size_t next = 0;
  bool complete = false;
  base::Error write_failure;
  Sink sink = [&](std::string_view piece) {
    auto written = writeThrough(order, &next, &at, piece, behind);
    if (!written) {
      write_failure = written.error();
      return false;
    }
    complete = *written;
    return !complete;
  };
  base::Error err = stream(ctx_, -1, -1, check, sink);
  if (write_failure) return write_failure;
  if (complete) return {};
  if (err) return err;
  return ErrClosedEarly;
}

base::Result<bool> transfer::writeThrough(const std::vector<size_t>& order, size_t* next,
                                          int64_t* at, std::string_view data, writeBehind& behind) {
  std::unique_lock lock(mu_);
  while (!data.empty() && *next < order.size()) {
    segment& s = segs_.list[order[*next]];
    if (s.finished()) {
      ++*next;
      continue;
    }
    if (*at < s.pos) {
      // Present already: overwritten with what the whole-file answer brings, so that the file
      // never mixes bytes of a misanswered range with the server's own order.
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(data.size()), s.pos - *at);
      const int fd = fd_;
      lock.unlock();
      base::Error err = writeAt(fd, *at, data.substr(0, static_cast<size_t>(n)));
      if (!err) behind.wrote(*at, n);
      lock.lock();
      if (err) return base::Fail(err);
      data.remove_prefix(static_cast<size_t>(n));
      *at += n;
      continue;
    }
    if (*at > s.pos) return base::Fail(ErrStoppedResume);  // missing bytes were passed by
    const int64_t m = std::min<int64_t>(static_cast<int64_t>(data.size()), s.left());
    const size_t index = order[*next];
    const int fd = fd_;
    // Written without the lock, as in write; the one connection is the only writer.
    lock.unlock();
    base::Error err = writeAt(fd, *at, data.substr(0, static_cast<size_t>(m)));
    if (!err) behind.wrote(*at, m);
    lock.lock();
    if (err) return base::Fail(err);
    segment& written = segs_.list[index];  // the list may have grown meanwhile
    const int64_t counted = std::max<int64_t>(std::min<int64_t>(m, written.end - *at + 1), 0);
    data.remove_prefix(static_cast<size_t>(m));
    written.pos += counted;
    done_ += counted;
    *at += m;
  }
  return segs_.remaining() == 0;
}

void transfer::noteAnswer(base::Duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard lock(mu_);
  answer_seconds_ = answer_seconds_ > 0 ? 0.75 * answer_seconds_ + 0.25 * seconds : seconds;
}

int64_t transfer::stealWorthNow() const {
  const double elapsed =
      std::chrono::duration<double>(base::MonoClock::now() - fetch_start_).count();
  if (elapsed <= 0 || workers_ <= 0) return kStealUnmeasured;
  const double speed = static_cast<double>(done_ - fetch_from_) / elapsed / workers_;
  return stealWorth(static_cast<int64_t>(speed), answer_seconds_);
}

void transfer::fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = err;
}

transfer::watchClock transfer::startClock() const {
  watchClock clock;
  clock.noted = base::MonoClock::now();
  // Half a step at least after the report the run starts with, so that the engine tells this one
  // too rather than dropping it as too soon after that.
  clock.next = nextTick(clock.noted + runner_->progress_every / 2, runner_->progress_every);
  return clock;
}

void transfer::watch() {
  watchClock clock = startClock();
  for (;;) {
    int64_t done = 0;
    int sync_fd = -1;
    {
      std::unique_lock lock(mu_);
      ended_cv_.wait_until(lock, clock.next, [this] { return counted_ == 0 || sync_due_; });
      if (counted_ == 0) {
        launching_ = false;
        return;
      }
      if (std::exchange(sync_due_, false)) sync_fd = fd_;
      done = done_;
    }
    tick(clock, done, sync_fd);
  }
}

void transfer::tickNow(watchClock& clock) {
  if (base::MonoClock::now() < clock.next) return;
  int64_t done = 0;
  int sync_fd = -1;
  {
    std::lock_guard lock(mu_);
    if (std::exchange(sync_due_, false)) sync_fd = fd_;
    done = done_;
  }
  tick(clock, done, sync_fd);
}

void transfer::tick(watchClock& clock, int64_t done, int sync_fd) {
  // Only a head start for the final sync, as the write-behind is: a failure shows there.
  if (sync_fd >= 0) (void)base::SyncData(sync_fd, part_path_);
  auto now = base::MonoClock::now();
  if (now < clock.next) return;
  clock.next = nextTick(now, runner_->progress_every);
  progress(clock.meter.Sample(done, now));
  if (now - clock.noted >= runner_->save_every) {
    saveState();
    clock.noted = now;
  }
}

bool transfer::small() const {
  std::lock_guard lock(mu_);
  return size_ > 0 && size_ <= kMiB;
}

bool transfer::startWatch() {
  {
    std::lock_guard lock(mu_);
    watching_ = true;
  }
  base::Error failed = startTask(watches_, [self = shared_from_this()] {
    self->watch();
    std::lock_guard lock(self->mu_);
    self->watching_ = false;
    self->ended_cv_.notify_all();
  });
  if (!failed) return true;
  std::lock_guard lock(mu_);
  watching_ = false;
  return false;
}

int64_t transfer::mp4Tail() {
  std::string head(kPiece, '\0');
  // The part file is open and being written by the other connections: read it through the
  // descriptor they share rather than open it again by name; a file still shorter than a piece
  // gives what it has, which the file layer's exact read would refuse.
  ssize_t n = ::pread(fd_, head.data(), head.size(), 0);
  if (n <= 0) return 0;
  head.resize(static_cast<size_t>(n));
  return mp4IndexOffset(head);
}

}  // namespace zorv::httpdl::detail

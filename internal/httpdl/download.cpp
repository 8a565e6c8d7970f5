#include "httpdl/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/trim.hpp"
#include "checksum/checksum.hpp"
#include "cookies/cookies.hpp"
#include "engine/actions.hpp"
#include "httpdl/guard.hpp"
#include "httpdl/state.hpp"
#include "naming/naming.hpp"
#include "platform/facilities.hpp"
#include "ratelimit/ratelimit.hpp"
#include "speed/speed.hpp"
#include "store/store.hpp"
#include "subs/subs.hpp"
#include "watchlink/watchlink.hpp"

namespace zorv::httpdl::detail {
namespace {

// The most bytes handed to the speed limiter and the part file at once.
constexpr size_t kPiece = 64 * 1024;
// Reconnects of one segment within a run.
constexpr int kTries = 6;
// Connections a player's wish may start beyond the download's own limit.
constexpr int kExtraForPlayers = 2;
// Bytes a connection writes in a row before they are started towards the disk. At most two
// windows a connection are unwritten when the fetch ends: what the final sync has left.
constexpr int64_t kWriteBehind = 4 * 1024 * 1024;
// A connection's body arrives 16 KiB at a time; it is gathered into writes of up to this much,
// so that the part file and the connections' locks see a few large writes rather than many
// small ones. Never more than a split leaves a connection before its new end (see write).
constexpr size_t kGather = 256 * 1024;
static_assert(kGather <= kStealFloor / 2);
// Gathered bytes are written at the latest this long after the first of them arrived, so that a
// player of the growing file never waits on a slow connection's gathering.
constexpr auto kGatherFor = std::chrono::milliseconds(50);
// Bytes written into the part file between syncs while the fetch runs. A disk that keeps its own
// cache writes it out only when asked to sync: asked along the way, the sync that makes the
// finished file durable has only the last stretch left. Within the last kSyncEvery of the file
// the syncs come every kSyncEvery / 4, so that what is left to the end is smaller still.
constexpr int64_t kSyncEvery = 64 * 1024 * 1024;

const base::Error kClosedUnread = base::New("answer closed unread");
const base::Error kNoPart = base::New("the part file couldn't be made");

int64_t ParseDecimal(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 0) return -1;
  return v;
}

}  // namespace

sizeInfo contentLength(const net::Response& answer) {
  if (answer.status == 206) {
    int64_t total = net::RangeTotal(answer);
    if (total >= 1) return {total, true};
    return {0, false};
  }
  const std::string header = answer.headers.Get("Content-Length");
  int64_t length = ParseDecimal(base::TrimSpace(header));
  return {std::max<int64_t>(length, 0), false};
}

std::optional<byteRange> contentRange(const net::Response& answer) {
  const std::string header = answer.headers.Get("Content-Range");
  std::string_view range = base::TrimSpace(header);
  if (!range.starts_with("bytes ")) return std::nullopt;
  range = base::TrimSpace(range.substr(5));
  size_t dash = range.find('-');
  size_t slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  byteRange out;
  out.first = ParseDecimal(base::TrimSpace(range.substr(0, dash)));
  out.last = ParseDecimal(base::TrimSpace(range.substr(dash + 1, slash - dash - 1)));
  std::string_view total = base::TrimSpace(range.substr(slash + 1));
  out.total = total == "*" ? 0 : ParseDecimal(total);
  if (out.first < 0 || out.last < out.first || out.total < 0) return std::nullopt;
  if (out.total > 0 && out.last >= out.total) return std::nullopt;
  return out;
}

bool rangeHolds(const net::Response& answer, const byteRange& range) {
  if (!contentCoding(answer).empty()) return false;
  if (!answer.headers.Has("Content-Length")) return true;
  const std::string header = answer.headers.Get("Content-Length");
  return ParseDecimal(base::TrimSpace(header)) == range.last - range.first + 1;
}

std::string contentCoding(const net::Response& answer) {
  const std::string header = answer.headers.Get("Content-Encoding");
  const std::string coding = base::AsciiLower(base::TrimSpace(header));
  return coding == "identity" ? std::string() : coding;
}

bool emptyFile(const net::Response& answer) {
  const std::string range = answer.headers.Get("Content-Range");
  return answer.status == 416 && base::TrimSpace(range) == "bytes */0";
}

std::optional<int64_t> rangeStart(const net::Response& answer) {
  const std::string header = answer.headers.Get("Content-Range");
  std::string_view range = base::TrimSpace(header);
  if (!range.starts_with("bytes ")) return std::nullopt;
  range = base::TrimSpace(range.substr(5));
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  int64_t start = ParseDecimal(base::TrimSpace(range.substr(0, dash)));
  if (start < 0) return std::nullopt;
  return start;
}

// The answer to the run's first request. Its head is needed before its body can be put anywhere
// (the size, the name, the part file), so the transfer runs on a thread of its own that waits in
// the head callback until the body is read, or the answer is closed unread.
class firstAnswer {
 public:
  // Asks for the whole file (an open range from 0) and waits for the answer's head.
  static base::Result<std::unique_ptr<firstAnswer>> open(download& d, const base::Context& ctx) {
    auto answer = std::unique_ptr<firstAnswer>(new firstAnswer());
    firstAnswer* a = answer.get();
    a->thread_ = std::thread([a, &d, ctx] { a->transfer(d, ctx); });
    std::unique_lock lock(a->mu_);
    a->cv_.wait(lock, [a] { return a->state_ == State::kHead || a->state_ == State::kEnded; });
    if (a->state_ == State::kEnded) {
      base::Error err = a->err_;
      lock.unlock();
      a->thread_.join();
      return base::Fail(err);
    }
    return answer;
  }

  ~firstAnswer() {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kHead) state_ = State::kClosing;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  const net::Response& head() const { return head_; }

  // Reads the body into sink; the result is the transfer's, as download::stream gives it.
  base::Error read(const Sink& sink) {
    std::unique_lock lock(mu_);
    sink_ = &sink;
    state_ = State::kReading;
    cv_.notify_all();
    cv_.wait(lock, [this] { return state_ == State::kEnded; });
    return err_;
  }

 private:
  enum class State { kWaiting, kHead, kReading, kClosing, kEnded };

  firstAnswer() = default;

  void transfer(download& d, const base::Context& ctx) {
    HeadCheck hold = [this](const net::Response& head) -> base::Error {
      std::unique_lock lock(mu_);
      head_ = head;
      state_ = State::kHead;
      cv_.notify_all();
      cv_.wait(lock, [this] { return state_ == State::kReading || state_ == State::kClosing; });
      return state_ == State::kReading ? base::Error() : kClosedUnread;
    };
    Sink pass = [this](std::string_view piece) { return (*sink_)(piece); };
    base::Error err = d.stream(ctx, 0, -1, hold, pass, true);
    std::lock_guard lock(mu_);
    err_ = err;
    state_ = State::kEnded;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kWaiting;
  net::Response head_;
  base::Error err_;
  const Sink* sink_ = nullptr;  // set by read before the body flows
  std::thread thread_;
};

download::download(std::shared_ptr<const Runner::Shared> runner, engine::Job job,
                   engine::Reporter& report)
    : runner_(std::move(runner)),
      job_(std::move(job)),
      report_(report),
      part_path_((std::filesystem::path(job_.WorkDir) / kPartName).string()),
      state_path_((std::filesystem::path(job_.WorkDir) / kStateName).string()),
      url_(job_.URL),
      path_(job_.Path) {}

download::~download() {
  if (cancel_fetch_) cancel_fetch_();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  base::ScopedFd(fd_).reset();
}

int64_t download::doneCount() const {
  std::lock_guard lock(mu_);
  return done_;
}

// --- the run ------------------------------------------------------------------------------------

base::Error download::run(const base::Context& ctx) {
  if (base::Error err = base::MakeDirs(job_.WorkDir, 0700)) return err;
  auto first = prepare(ctx);
  if (!first) {
    discard();
    return first.error();
  }
  base::Error err = fetch(ctx, std::move(*first));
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
    closePart(false);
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

base::Result<std::unique_ptr<firstAnswer>> download::prepare(const base::Context& ctx) {
  if (!path_.empty() && loadState()) {
    if (auto part = base::OpenFile(part_path_, O_RDWR)) {
      {
        std::lock_guard lock(mu_);
        fd_ = part->release();
      }
      linkUp();
      report_.Readable(shared_from_this());
      progress(0);
      return nullptr;
    }
    std::lock_guard lock(mu_);
    url_ = job_.URL;
    size_ = 0;
    resumable_ = false;
    segs_ = {};
    done_ = 0;
  }

  auto first = firstAnswer::open(*this, ctx);
  if (!first) return base::Fail(first.error());
  const net::Response& head = (*first)->head();
  if (!head.url.empty()) url_ = head.url;
  // A compressed body is not the file, whatever its length.
  if (std::string coding = contentCoding(head); !coding.empty()) {
    return base::Fail(base::Errorf("%w: %q", ErrEncoded, coding));
  }
  if (head.status == 206) {
    // Bytes that start elsewhere than asked must never land at offset 0.
    std::optional<byteRange> range = contentRange(head);
    if (range && range->first != 0) return base::Fail(ErrStoppedResume);
    if (!range || !rangeHolds(head, *range)) return base::Fail(ErrWrongRange);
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
      segs_.list.front().busy = true;  // the first answer's, launched with the fetch
      launchMore(1);
    }
  }
  if (path_.empty()) {
    // Nothing is put at the path before linkUp or finish, which wait for the list to name it:
    // meanwhile the part file is made and the body fetched.
    auto claimed = report_.ClaimPathUnsaved(name(head));
    if (!claimed) {
      stopFetch();
      return base::Fail(claimed.error());
    }
    path_ = *claimed;
  }
  if (base::Error err = createPart()) {
    stopFetch();
    return base::Fail(err);
  }
  if (!early) {
    std::lock_guard lock(mu_);
    done_ = 0;
    // An empty file is complete as it is: nothing to fetch.
    segs_ = empty ? segments{} : newSegments(size_, resumable_ && isMedia(path_));
  }
  linkUp();
  report_.Readable(shared_from_this());
  progress(0);
  if (empty) return std::unique_ptr<firstAnswer>();
  return std::move(*first);
}

base::Error download::createPart() {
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
                            engine::SizeText(size),
                            engine::SizeText(static_cast<int64_t>(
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

std::string download::name(const net::Response& answer) const {
  std::string name = job_.Filename;
  if (name.empty())
    name = naming::FromContentDisposition(answer.headers.Get("Content-Disposition"));
  if (name.empty()) name = naming::FromAddress(url_, false);
  if (name.empty()) name = job_.Title;
  if (name.empty()) name = naming::FromAddress(url_, true);
  name = naming::Safe(name, "download");
  name = naming::WithExtension(name, answer.headers.Get("Content-Type"));
  return naming::Safe(name, "download");
}

void download::discard() {
  if (!path_.empty()) (void)watchlink::RemoveInto(path_, job_.WorkDir);
  dropState();
  if (base::Error err = base::RemoveIfExists(part_path_)) {
    runner_->log.Warn("couldn't delete a download's part file",
                      {{"path", part_path_}, {"err", err}});
  }
  (void)base::RemoveDir(job_.WorkDir);  // fails, as meant, while anything else is in it
}

base::Error download::finish(const base::Context& ctx) {
  report_.WaitClaimSaved();
  base::Error err = watchlink::Finish(path_, part_path_, linked_);
  // A file this download didn't put there took the name meanwhile: it stays, and the download
  // takes the next free name.
  for (int tries = 0; err && base::ErrnoOf(err) == EEXIST && tries < 10; ++tries) {
    const std::filesystem::path taken(path_);
    const std::string folder = taken.parent_path().string();
    const std::string free_name =
        std::filesystem::path(naming::UniquePath(folder, taken.filename().string()))
            .filename()
            .string();
    auto claimed = report_.ClaimPath(free_name);
    if (!claimed) return claimed.error();
    path_ = *claimed;
    report_.Said(base::Sprintf("Another file took the name %q meanwhile, so it was saved as %q",
                               taken.filename().string(),
                               std::filesystem::path(path_).filename().string()));
    err = watchlink::Finish(path_, part_path_, false);
  }
  if (err) return err;
  if (!job_.Choice.SubURL.empty() || !job_.Choice.SubText.empty()) {
    subs::Request request{.URL = job_.Choice.SubURL,
                          .Text = job_.Choice.SubText,
                          .Path = path_,
                          .Lang = job_.Choice.Subs,
                          .Sidecar = job_.Choice.Sidecar,
                          .Headers = job_.Headers,
                          .Cookies = job_.Cookies,
                          .WorkDir = job_.WorkDir};
    if (base::Error err = subs::Attach(ctx, std::move(request))) {
      runner_->log.Warn("couldn't keep the subtitle file",
                        {{"download", base::NoQuery(job_.URL)}, {"err", err}});
    }
  }
  if (base::Error err = base::RemoveAll(job_.WorkDir)) {
    runner_->log.Warn("couldn't delete a finished download's work folder",
                      {{"dir", job_.WorkDir}, {"err", err}});
  }
  progress(0);
  return {};
}

void download::linkUp() {
  if (!isMedia(path_)) return;
  report_.WaitClaimSaved();
  linked_ = watchlink::Make(path_, part_path_);
}

void download::progress(int64_t speed) {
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

base::Error download::closePart(bool sync) {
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

// --- one request --------------------------------------------------------------------------------

base::Error download::stream(const base::Context& ctx, int64_t start, int64_t end,
                             const HeadCheck& check, const Sink& sink, bool empty_ok) {
  auto [request_ctx, cancel] = base::WithCancel(ctx);
  net::Request request;
  request.url = url_;
  net::SetBrowserHeaders(request, job_.Headers, cookies::Header(job_.Cookies, request.url));
  request.range_start = start;
  request.range_end = end;
  request.decompress = false;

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
  if (!head_seen) return noAnswer(answer.error());
  if (base::Is(answer.error(), net::kClosedEarly)) return ErrClosedEarly;
  return answer.error();
}

// --- the fetch ----------------------------------------------------------------------------------

base::Error download::fetch(const base::Context& ctx, std::unique_ptr<firstAnswer> first) {
  {
    std::lock_guard lock(mu_);
    if (!started_) beginFetch(ctx);
    if (first) {
      segs_.list.front().busy = true;
      launch(0, std::move(first));
    }
    launchMore(0);
  }
  watch();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    launching_ = false;
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  if (ctx.Done()) return ctx.Err();
  {
    std::lock_guard lock(mu_);
    if (segs_.remaining() == 0) return {};
    if (failure_) return failure_;
    if (!single_ || size_ <= 0) return ErrIncomplete;
  }
  return through(ctx);
}

void download::beginFetch(const base::Context& ctx) {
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

void download::launchMore(int reserved) {
  while (workers_ + reserved < limit_) {
    std::optional<size_t> seg = segs_.take(resumable_);
    if (!seg) break;
    launch(*seg, nullptr);
  }
}

void download::stopFetch() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    cancel = cancel_fetch_;
  }
  // Cancelled first, so that a connection woken below ends as stopped rather than as failed.
  cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    part_gone_ = true;
    launching_ = false;
    part_cv_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void download::launch(size_t seg, std::unique_ptr<firstAnswer> first) {
  ++workers_;
  ++counted_;
  try {
    threads_.emplace_back([self = shared_from_this(), seg, first = std::move(first)]() mutable {
      self->work(seg, std::move(first));
      std::lock_guard lock(self->mu_);
      --self->counted_;
      self->ended_cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    --workers_;
    --counted_;
    segs_.list[seg].busy = false;
    if (!failure_) failure_ = base::Errorf("can't start a connection: %s", e.what());
  }
}

void download::work(size_t seg, std::unique_ptr<firstAnswer> first) {
  std::optional<size_t> held = seg;
  while (held && !ctx_.Done()) {
    bool ok = fill(*held, std::move(first));
    std::lock_guard lock(mu_);
    segs_.list[*held].busy = false;
    held.reset();
    if (ok && limit_ >= workers_ && !single_) held = segs_.take(resumable_, stealWorthNow());
  }
  std::lock_guard lock(mu_);
  if (held) segs_.list[*held].busy = false;
  --workers_;
}

bool download::fill(size_t seg, std::unique_ptr<firstAnswer> first) {
  writeBehind written = behind();
  bool ok = fillWith(seg, std::move(first), written);
  written.end();
  return ok;
}

bool download::fillWith(size_t seg, std::unique_ptr<firstAnswer> first, writeBehind& written) {
  int failed = 0;
  for (;;) {
    const int64_t before = position(seg);
    base::Error err = fillOnce(seg, std::move(first), written);
    if (!err) return true;
    if (ctx_.Done()) return false;
    if (base::Is(err, ErrWrongRange)) {
      // Nothing of that answer was written. Connections stop taking segments, and what is
      // missing at the end comes through one connection.
      std::lock_guard lock(mu_);
      single_ = true;
      return false;
    }
    if (!again(err, position(seg) > before, failed)) return false;
  }
}

bool download::again(const base::Error& err, bool progressed, int& failed) {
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

int64_t download::position(size_t seg) const {
  std::lock_guard lock(mu_);
  return segs_.list[seg].pos;
}

base::Error download::fillOnce(size_t seg, std::unique_ptr<firstAnswer> first,
                               writeBehind& behind) {
  bool complete = false;
  base::Error write_failure;
  std::string gathered;
  {
    // Room for a whole gathering, or for the rest of a shorter segment.
    std::lock_guard lock(mu_);
    const int64_t left = segs_.list[seg].left();
    gathered.reserve(left > 0 ? std::min<size_t>(kGather, static_cast<size_t>(left)) : kGather);
  }
  base::MonoClock::time_point since;
  // Writes what was gathered; false stops the request.
  auto put = [&]() {
    if (gathered.empty()) return true;
    auto wrote = write(seg, gathered, behind);
    gathered.clear();
    if (!wrote) {
      write_failure = wrote.error();
      return false;
    }
    complete = wrote->complete;
    // Bytes beyond the segment's end (it was split meanwhile) end the request. An answer that
    // ends with its segment is read to its end, so that its connection stays open for the next
    // request rather than being closed mid-answer.
    return !wrote->spilled;
  };
  Sink sink = [&](std::string_view piece) {
    // A piece that would overflow the room is preceded by a write, so the room never grows.
    if (gathered.size() + piece.size() > gathered.capacity() && !put()) return false;
    const auto now = base::MonoClock::now();
    if (gathered.empty()) since = now;
    gathered.append(piece);
    if (gathered.size() < kGather && now - since < kGatherFor) return true;
    return put();
  };
  base::Error err;
  if (first) {
    err = first->read(sink);
  } else {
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
    err = stream(ctx_, pos, asked_end, check, sink);
  }
  put();  // what came before the answer ended or failed is kept
  if (write_failure) return write_failure;
  if (complete) return {};
  if (err) return err;
  return ended(seg);
}

base::Result<written> download::write(size_t seg, std::string_view data, writeBehind& behind) {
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
    segs_.tailFrom = mp4Tail();
  }
  return written{.complete = s.left() <= 0, .spilled = counted < static_cast<int64_t>(data.size())};
}

writeBehind download::behind() {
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
          (void)base::WaitWriteBack(fd, offset, n, part_path_);
        } else {
          (void)base::StartWriteBack(fd, offset, n, part_path_);
        }
      },
      kWriteBehind);
}

base::Error download::writeAt(int fd, int64_t offset, std::string_view data) {
  std::lock_guard lock(write_mu_);
  if (base::Error err = base::WriteAllAt(fd, offset, data, part_path_)) return newDiskError(err);
  return {};
}

base::Error download::ended(size_t seg) {
  std::lock_guard lock(mu_);
  segment& s = segs_.list[seg];
  if (size_ > 0) return s.left() > 0 ? ErrClosedEarly : base::Error();
  s.end = s.pos - 1;
  size_ = s.pos;
  return {};
}

// --- one connection in order
// ----------------------------------------------------------------------

base::Error download::through(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    limit_ = 1;
    ++workers_;
    ++counted_;
  }
  std::thread reader;
  try {
    reader = std::thread([this] {
      readThrough();
      std::lock_guard lock(mu_);
      --workers_;
      --counted_;
      ended_cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    std::lock_guard lock(mu_);
    --workers_;
    --counted_;
    return base::Errorf("can't start a connection: %s", e.what());
  }
  watch();
  reader.join();
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  if (segs_.remaining() == 0) return {};
  if (failure_) return failure_;
  return ErrIncomplete;
}

void download::readThrough() {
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

base::Error download::readThroughOnce(writeBehind& behind) {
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

base::Result<bool> download::writeThrough(const std::vector<size_t>& order, size_t* next,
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

void download::noteAnswer(base::Duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard lock(mu_);
  answer_seconds_ = answer_seconds_ > 0 ? 0.75 * answer_seconds_ + 0.25 * seconds : seconds;
}

int64_t download::stealWorthNow() const {
  const double elapsed =
      std::chrono::duration<double>(base::MonoClock::now() - fetch_start_).count();
  if (elapsed <= 0 || workers_ <= 0) return kStealUnmeasured;
  const double speed = static_cast<double>(done_ - fetch_from_) / elapsed / workers_;
  return stealWorth(static_cast<int64_t>(speed), answer_seconds_);
}

void download::fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = err;
}

void download::watch() {
  speed::Meter meter;
  const base::Duration every = runner_->progress_every;
  auto noted = base::MonoClock::now();
  auto next = noted + every;
  for (;;) {
    int64_t done = 0;
    int sync_fd = -1;
    {
      std::unique_lock lock(mu_);
      ended_cv_.wait_until(lock, next, [this] { return counted_ == 0 || sync_due_; });
      if (counted_ == 0) {
        launching_ = false;
        return;
      }
      if (std::exchange(sync_due_, false)) sync_fd = fd_;
      done = done_;
    }
    // Only a head start for the final sync, as the write-behind is: a failure shows there.
    if (sync_fd >= 0) (void)base::SyncData(sync_fd, part_path_);
    auto now = base::MonoClock::now();
    if (now < next) continue;
    next = std::max(next + every, now);
    progress(meter.Sample(done, now));
    if (now - noted >= runner_->save_every) {
      saveState();
      noted = now;
    }
  }
}

int64_t download::mp4Tail() {
  std::string head(kPiece, '\0');
  // The part file is open and being written by the other connections: read it through the
  // descriptor they share rather than open it again by name; a file still shorter than a piece
  // gives what it has, which the file layer's exact read would refuse.
  ssize_t n = ::pread(fd_, head.data(), head.size(), 0);
  if (n <= 0) return 0;
  head.resize(static_cast<size_t>(n));
  return mp4IndexOffset(head);
}

// --- players ------------------------------------------------------------------------------------

int64_t download::Have(int64_t from) {
  std::lock_guard lock(mu_);
  return haveFrom(segs_, size_, from);
}

std::string download::Path() { return part_path_; }

void download::Want(int64_t offset) {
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
    launch(segs_.list.size() - 1, nullptr);
  }
}

// --- the resume state ---------------------------------------------------------------------------

void download::saveState() {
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

bool download::loadState() {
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

void download::dropState() {
  if (base::Error err = base::RemoveIfExists(state_path_)) {
    runner_->log.Warn("couldn't delete a download's resume state",
                      {{"path", state_path_}, {"err", err}});
  }
}

}  // namespace zorv::httpdl::detail

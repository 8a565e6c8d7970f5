/*
 * Answers questions about media files from memory while the files are unchanged, and spreads long
 * lists of them over a limited number of workers. Info and StopsAt take a file's stamp, look for a
 * kept answer and otherwise run the tool and keep what it said. All queues its list as a batch and
 * waits, while workers take files from the newest open batch, pass them through Info and hand over
 * the results. mu_ guards the kept answers and queue_mu_ the batches and worker count; neither is
 * held during a probe or a callback.
 */
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "base/blocking.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "media/media.hpp"

namespace zorv::media {

base::Result<Prober::FileStamp> Prober::StampOf(const std::string& path) {
  auto st = base::Stat(path);
  if (!st) return base::Fail(st.error());
  return FileStamp{static_cast<int64_t>(st->st_size),
                   static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec};
}

base::Result<media::Info> Prober::Info(const base::Context& ctx, const std::string& path) {
  base::Result<FileStamp> stamp = StampOf(path);
  if (!stamp) return base::Fail(stamp.error());
  {
    std::lock_guard lock(mu_);
    if (auto it = infos_.find(path); it != infos_.end() && it->second.stamp == *stamp) {
      if (it->second.err) return base::Fail(it->second.err);
      return it->second.info;
    }
  }
  // Uses the stamp taken before the probe: if the file changes meanwhile, the answer is kept under
  // the old stamp and the next call probes again.
  base::Result<media::Info> probed = Probe(ctx, FFprobe, path);
  // An error caused by canceling says nothing about the file, so it must not be kept for later
  // callers.
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  if (infos_.size() >= detail::kMaxKept) infos_.clear();
  KeptInfo& kept = infos_[path];
  kept.stamp = *stamp;
  kept.info = probed ? *probed : media::Info{};
  kept.err = probed ? base::Error{} : probed.error();
  return probed;
}

Stop Prober::StopsAt(const base::Context& ctx, const std::string& path, const media::Info& info) {
  base::Result<FileStamp> stamp = StampOf(path);
  if (!stamp) return {};
  {
    std::lock_guard lock(mu_);
    if (auto it = stops_.find(path); it != stops_.end() && it->second.stamp == *stamp) {
      return it->second.stop;
    }
  }
  Stop stop = media::StopsAt(ctx, FFprobe, path, info);
  if (ctx.Done()) return {};
  std::lock_guard lock(mu_);
  if (stops_.size() >= detail::kMaxKept) stops_.clear();
  stops_[path] = KeptStop{*stamp, stop};
  return stop;
}

// One call of All: its files, the next one to begin, and those begun and not yet handed over.
struct Prober::Batch {
  base::Context ctx;
  // Refers to the arguments of All, which stay valid because All returns only after its batch has
  // no work left and is out of the queue.
  const std::vector<std::string>& paths;
  const Callback& callback;
  size_t next = 0;
  size_t running = 0;
  std::mutex callback_mu;  // serialises the call's callbacks, which may block

  bool open() const { return next < paths.size() && !ctx.Done(); }
};

Prober::Prober(std::string ffprobe, size_t at_once)
    : FFprobe(std::move(ffprobe)),
      at_once_(at_once > 0 ? at_once : std::max<size_t>(4, std::thread::hardware_concurrency())),
      tasks_(at_once_) {}

size_t Prober::Waiting() const {
  std::lock_guard lock(queue_mu_);
  size_t waiting = 0;
  for (const auto& b : batches_) {
    if (b->open()) waiting += b->paths.size() - b->next;
  }
  return waiting;
}

void Prober::work() {
  for (;;) {
    std::shared_ptr<Batch> b;
    size_t i = 0;
    {
      std::lock_guard lock(queue_mu_);
      for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) {
        if ((*it)->open()) {
          b = *it;
          break;
        }
      }
      if (!b) {
        // Done under the lock that covered the search, so a batch queued later sees the lower
        // count and can start a worker.
        workers_--;
        return;
      }
      // Both counters change in one locked step; otherwise All could see the last file taken but
      // nothing running, and return early.
      i = b->next++;
      b->running++;
    }
    base::Result<media::Info> info = Info(b->ctx, b->paths[i]);
    {
      std::lock_guard lock(b->callback_mu);
      if (!b->ctx.Done()) {
        b->callback(i, info ? *info : media::Info{}, info ? base::Error{} : info.error());
      }
    }
    std::lock_guard lock(queue_mu_);
    b->running--;
    queue_cv_.notify_all();
  }
}

base::Error Prober::All(const base::Context& ctx, const std::vector<std::string>& paths,
                        const Callback& callback) {
  if (paths.empty() || ctx.Done()) return ctx.Err();
  auto b = std::make_shared<Batch>(ctx, paths, callback);
  base::Registration woken = ctx.OnDone([this] {
    // Taking the lock keeps the wake-up from falling between the waiter's check and its sleep,
    // where it would be lost.
    std::lock_guard lock(queue_mu_);
    queue_cv_.notify_all();
  });
  size_t starting = 0;
  {
    std::lock_guard lock(queue_mu_);
    batches_.push_back(b);
    // With 8 allowed, 6 working and 5 files, min(2, 5) starts 2 more.
    if (workers_ < at_once_) starting = std::min(at_once_ - workers_, paths.size());
    workers_ += starting;
  }
  for (size_t k = 0; k < starting; k++) {
    // A group that refuses work is closing; the caller then probes itself.
    if (!tasks_.Go([this] { work(); })) work();
  }
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [&] { return b->running == 0 && !b->open(); });
  std::erase(batches_, b);
  return ctx.Err();
}

}  // namespace zorv::media

// Running downloads: the scheduling pass, starting a run, the run task, recording how a run
// ended, and the timed retries.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/texts.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/reporter.hpp"

namespace zorv::engine {

namespace detail {

// The wait is rounded to whole seconds before a wording is picked, so the text follows the rounded
// value: 1500 ms becomes 2 and reads "in 2 seconds", while 400 ms becomes 0 and reads "straight
// away".
std::string retryNote(int64_t try_number, int64_t tries, base::Duration wait) {
  double seconds = std::round(std::chrono::duration<double>(wait).count());
  std::string when;
  if (seconds == 1) {
    when = "in 1 second";
  } else if (seconds > 1) {
    when = base::Sprintf("in %d seconds", static_cast<int64_t>(seconds));
  } else {
    when = "straight away";
  }
  return base::Sprintf("Trying again %s (%d of %d)", when, try_number, tries);
}

}  // namespace detail

// One scheduling pass, made with mu_ already held. It asks the lineup whose turn it is, starts
// those downloads, and then sends an event for each queue that has run out.
void Engine::schedule() {
  if (closed_) return;
  syncLine();
  std::vector<size_t> turns =
      lineup_.Turns(line_, [&](std::string_view q) { return settings_.queue(q).AtOnce; });
  // The list doesn't change meanwhile: the lock is held throughout.
  for (size_t i : turns) {
    const Entry& e = entries_[i];
    // start() looks the runner up with at(), which throws for a missing key, so a kind without a
    // runner is turned into a failed download here.
    if (runners_.contains(e->d().Kind)) {
      start(e);
      continue;
    }
    e->edit().Status = std::string(kStatusError);
    e->edit().Error = ErrCantDownloadKind.Message();
    markDirty();
    events_->Changed(e->d(), &e->lastEvent, true);
  }
  // Only what started or failed changed meanwhile: the view follows, so that it serves to look
  // for finished queues too.
  for (size_t i : turns) putLine(i);
  for (const auto& [kind, queue] : lineup_.Finished(line_)) queueEvent(kind, queue);
}

// Puts one entry into its running state and hands the work to a task. The caller holds mu_; the
// job is filled with what the run needs from the download, so the runner can work without the
// lock.
void Engine::start(const Entry& e) {
  // After Shutdown nothing would save what a run does: a relink, a replay or a retry that comes
  // late waits in line for the next start instead.
  if (closed_) {
    e->edit().Status = std::string(kStatusQueued);
    return;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto stopped = std::make_shared<base::Chan<int>>(1);
  // A retry still waiting from an earlier failure is called off, since this run takes its place.
  cancelRetry(*e);
  e->cancel = cancel;
  e->stopped = stopped;

  Download& d = e->edit();
  d.Status = std::string(kStatusDownloading);
  d.Error.clear();
  d.Note.clear();
  d.Speed = 0;
  d.Where = false;
  d.Expired = false;

  // The replay mode counts for one run: it is read here and set back to Link once the job is
  // built, so a later retry uses the saved link unless somebody asks for the page again.
  Replay replay = e->replay;
  e->fresh = false;
  e->recaught = replay == Replay::Page;

  QueueSettings q = settings_.queue(queueOf(d));
  Job job;
  job.URL = d.URL;
  job.Resolve = d.Resolve;
  job.FromDevice = d.FromDevice;
  job.Fallback = q.Fallback;
  job.Meta = d.Meta;
  job.Naming = d.Naming;
  job.Headers = d.Headers;
  job.Cookies = d.Cookies;
  job.Title = d.Title;
  job.Filename = d.Filename;
  job.Path = d.Path;
  job.WorkDir = files_.WorkDir(d);
  job.Connections = settings_.Connections;
  job.Choice = d.Choice;
  job.Length = d.Length;
  if (replay == Replay::Page) {
    job.URL = d.Page;
    job.Resolve = true;
  } else if (replay == Replay::ShownPage) {
    job.URL = d.RefreshPage();
    job.Resolve = true;
    job.Show = true;
  }
  e->replay = Replay::Link;
  d.Relinking.clear();
  // Relinking says who is to bring the new link: "you" when the page is shown, "page" when a
  // caught download resolves it alone. The reporter clears it when the link arrives.
  if (job.Resolve && (d.Caught || job.Show)) d.Relinking = job.Show ? "you" : "page";
  // An estimated size is passed on only as a hint.
  if (d.Estimated) job.SizeHint = d.Size;
  if (q.SpeedLimit > 0) {
    job.Limit = limiter(q);
    // Each run's share of the queue's limit: 1000 with two at once gives 500. The floor of 1
    // matters for tiny limits, as 3 shared by 5 would divide to 0.
    job.SpeedLimit = std::max<int64_t>(q.SpeedLimit / q.AtOnce, 1);
  }

  log_.Info("download started", {{"id", d.ID}, {"url", base::NoQuery(job.URL)}, {"from", d.Done}});
  d.Heard = base::Time::Now();
  // A download that can't resume starts from its first byte again.
  e->say(d.Done > 0 && d.Resumable ? "Started again, from what was saved" : "Started");

  tasks_.Go([self = shared_from_this(), e, runner = runners_.at(d.Kind), ctx = ctx, cancel = cancel,
             stopped, job = std::move(job)]() mutable {
    self->runTask(e, runner, ctx, cancel, stopped, std::move(job));
  });
  events_->Changed(e->d(), &e->lastEvent, true);
}

// The body of a run's task, entered without the lock. After a successful run the file is moved,
// synced and marked before finished() records the outcome, so a download isn't shown as done while
// its file is still being put in place.
void Engine::runTask(Entry e, std::shared_ptr<Runner> runner, base::Context ctx,
                     base::CancelFunc cancel, std::shared_ptr<base::Chan<int>> stopped, Job job) {
  // Closes the channel when the function returns, by whichever way. By then finished() has
  // recorded the outcome, so whoever waits on stopped finds the entry up to date.
  struct Signal {
    std::shared_ptr<base::Chan<int>> stopped;
    ~Signal() { stopped->Close(); }
  } signal{stopped};

  placeParts(e, &job.WorkDir);
  auto rep = std::make_shared<reporter>(shared_from_this(), e);
  base::Error err = runner->Run(ctx, std::move(job), *rep);
  // Read before cancel() below, which would make a run that ended by itself look cancelled too.
  bool cancelled = ctx.Done();
  cancel();
  if (!err) {
    moveFinished(e);
    // Syncing comes after the move because it compares the final path with the one the run synced.
    // An error here makes the whole run count as failed, and the file isn't marked.
    err = syncFinished(e, rep->synced());
    if (!err) markDownloaded(e);
  }
  finished(e, err, cancelled);
}

// Copies the path under the lock and does the slow disk work without it.
base::Error Engine::syncFinished(const Entry& e, const std::string& synced) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = e->d().Path;
  }
  // A run that leaves no file of its own at the path has nothing to put on the disk.
  if (path.empty() || !files_.Reaches(path)) return {};
  // A file still where the run synced it needs only its folder entry written; one moved since
  // (to another folder or drive) is synced whole.
  base::Error err = path == synced ? files_.SyncEntry(path) : files_.Sync(path);
  if (err) {
    return base::Errorf("couldn't write the finished file to disk: %w", err);
  }
  return {};
}

// A failed mark is only logged; the download still ends as done. The fields are copied first so
// that mark_ runs without the lock.
void Engine::markDownloaded(const Entry& e) {
  if (!mark_) return;
  std::string id, path, url, page;
  {
    std::lock_guard lock(mu_);
    id = e->d().ID;
    path = e->d().Path;
    url = e->d().URL;
    page = e->d().Page;
  }
  if (path.empty()) return;
  if (base::Error err = mark_(path, url, page)) {
    log_.Warn("couldn't mark the file as downloaded",
              {{"id", id}, {"path", path}, {"err", base::WithoutQueries(err.Message())}});
  }
}

void Engine::finished(const Entry& e, const base::Error& err, bool cancelled) {
  // The files a finished download replaced are deleted once the lock is let go.
  std::vector<std::string> drop;
  {
    std::lock_guard lock(mu_);
    drop = finishedLocked(e, err, cancelled);
  }
  if (!drop.empty()) files_.DropReplaced(drop);
}

// Records how a run ended, with mu_ held, and returns the replaced files for the caller to delete.
// No error counts as done even if a cancel came late, and a cancel counts before any error, so a
// stopped run isn't retried.
std::vector<std::string> Engine::finishedLocked(const Entry& e, const base::Error& err,
                                                bool cancelled) {
  std::vector<std::string> drop;
  Download& d = e->edit();
  // Both requests are read and reset together, so that they apply to this ending and not to the
  // next run's.
  bool requeue_asked = std::exchange(e->requeue, false);
  bool restart_asked = std::exchange(e->restart, false);
  // These are cleared before the branches below because start() may set cancel and stopped anew
  // for the next run.
  e->cancel = nullptr;
  e->stopped = nullptr;
  e->readable = nullptr;
  d.Speed = 0;
  d.Connections = 0;
  d.Stage.clear();
  d.StageDone = 0;
  d.StageOf = 0;
  d.Pieces = 0;
  d.PiecesDone = 0;
  d.Relinking.clear();

  if (!err) {
    e->say("Finished");
  } else if (cancelled) {
    e->say("Stopped");
  } else {
    e->say("Failed: " + err.Message());
  }
  if (d.Status == kStatusRemoving) return drop;

  if (!err) {
    e->fails = 0;
    d.Status = std::string(kStatusDone);
    d.Finished = base::Time::Now();
    // The copy still holds the cookies, which the checksum lookup gets while the stored download
    // loses them.
    Download copy = d;
    d.Cookies.clear();
    lookForChecksum(e, copy);
    drop = std::exchange(d.Replace, {});
    files_.Dropping(drop);
    // Only a download whose work folder sits in a parts folder has parts to tidy: for the others
    // a task would be a hand-over to another thread for nothing.
    if (FileOps::InParts(d)) {
      // The task gets its own copy of the download, so it needs no lock to read it.
      tasks_.Go([self = shared_from_this(), d] {
        detail::markOwnThread();
        self->files_.TidyParts(d);
      });
    }
    if (d.Size == 0) d.Size = d.Done;
    log_.Info("download finished", {{"id", d.ID}, {"path", d.Path}});
  } else if (cancelled) {
    // restart() leaves the status at downloading; if it was changed while the run wound down, that
    // later wish wins and no new run starts.
    if (restart_asked && d.Status == kStatusDownloading) {
      start(e);
    } else if (requeue_asked) {
      if (d.Status == kStatusPausing) d.Status = std::string(kStatusQueued);
    } else if (d.Status == kStatusDownloading || d.Status == kStatusPausing) {
      d.Status = std::string(kStatusPaused);
    }
  } else if (const NeedsPlace* place = base::As<NeedsPlace>(err)) {
    // Asking for another place uses up no retries, since the same search would find nothing again.
    e->fails = 0;
    d.Status = std::string(kStatusError);
    d.Error = place->Error();
    d.Note.clear();
    d.Where = true;
    log_.Info("no match; asking where else to look", {{"id", d.ID}, {"url", base::NoQuery(d.URL)}});
  } else if (!recatch(e, err) && !expire(*e, err) && !armRetry(e, err)) {
    // Reached when recatch, expire and armRetry, asked in that order, have each declined the
    // failure. The first to return true has dealt with it and the others aren't asked.
    e->fails = 0;
    d.Status = std::string(kStatusError);
    d.Error = err.Message();
    d.Note.clear();
    log_.Info("download failed", {{"id", d.ID},
                                  {"url", base::NoQuery(d.URL)},
                                  {"err", base::WithoutQueries(err.Message())}});
  }
  markDirty();
  events_->Changed(e->d(), &e->lastEvent, true);
  // The ended run has freed its place, so the next in line gets a chance under the same lock.
  schedule();
  return drop;
}

// Returns true when it has taken charge of the failure. The count covers retries, not runs: with
// Retries at 3 a download runs four times at most. The status stays at downloading during the
// wait, which retryFired() relies on.
bool Engine::armRetry(const Entry& e, const base::Error& err) {
  QueueSettings q = settings_.queue(queueOf(e->d()));
  if (q.Retries <= 0 || e->fails >= q.Retries) return false;
  // Another try would meet the same answer.
  if (base::As<Permanent>(err)) return false;
  e->fails++;
  Download& d = e->edit();
  d.Error.clear();
  d.Speed = 0;
  d.Note = detail::retryNote(e->fails, q.Retries, q.RetryWait);
  log_.Info("download failed; trying again", {{"id", d.ID},
                                              {"try", e->fails},
                                              {"of", q.Retries},
                                              {"err", base::WithoutQueries(err.Message())}});
  if (q.RetryWait <= base::Duration(0)) {
    start(e);
    return true;
  }
  uint64_t id = ++last_timer_;
  e->retryID = id;
  // Weak pointers, so that a waiting timer keeps neither the engine nor the entry alive.
  std::weak_ptr<Engine> weak = weak_from_this();
  std::weak_ptr<entry> weak_entry = e;
  e->retry = base::Timer::After(q.RetryWait, [weak, weak_entry, id] {
    detail::OwnStretch own;
    auto self = weak.lock();
    auto en = weak_entry.lock();
    if (self && en) self->retryFired(en, id);
  });
  return true;
}

// The timer may fire just as the download is paused, restarted or given a newer timer, so all of
// this is checked again under the lock.
void Engine::retryFired(const Entry& e, uint64_t timer) {
  std::lock_guard lock(mu_);
  if (closed_ || e->retryID != timer || e->d().Status != kStatusDownloading || e->running()) return;
  e->retryID = 0;
  if (lineup_.Runs(queueOf(e->d()))) {
    start(e);
    return;
  }
  // The queue was stopped during the wait, so the download goes back in line instead of running
  // outside its queue.
  e->edit().Status = std::string(kStatusQueued);
  e->edit().Note.clear();
  markDirty();
  events_->Changed(e->d(), &e->lastEvent, true);
}

void Engine::cancelRetry(entry& e) {
  if (e.retryID == 0) return;
  e.retry.Stop();
  // A callback that already waits for the lock finds its id gone and does nothing.
  e.retryID = 0;
}

// Starts the download anew with the given replay. A current run is cancelled first and
// finishedLocked() starts the next one, so two runs don't work on the same entry at once.
void Engine::restart(const Entry& e, Replay replay) {
  e->replay = replay;
  e->fails = 0;
  Download& d = e->edit();
  d.Expired = false;
  d.Error.clear();
  d.Note.clear();
  d.Where = false;
  markDirty();
  if (e->running()) {
    e->restart = true;
    d.Status = std::string(kStatusDownloading);
    e->cancel();
    events_->Changed(e->d(), &e->lastEvent, true);
    return;
  }
  start(e);
}

// Only puts the download back in line with a fresh count of retries; the scheduling pass decides
// whether it starts now.
void Engine::resume(entry& e) {
  Download& d = e.edit();
  if (d.Status != kStatusError && d.Status != kStatusPaused && d.Status != kStatusPausing) return;
  log_.Info("download resumed", {{"id", d.ID}});
  e.fails = 0;
  d.Status = std::string(kStatusQueued);
  d.Error.clear();
  d.Note.clear();
  d.Where = false;
  d.Expired = false;
  markDirty();
  events_->Changed(e.d(), &e.lastEvent, true);
  schedule();
}

}  // namespace zorv::engine

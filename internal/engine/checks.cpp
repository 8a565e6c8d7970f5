// Checking finished downloads against a checksum (found in the background or pasted), and new
// downloads that take the place of finished files.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/texts.hpp"
#include "engine/actions.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"

namespace zorv::engine {

namespace {
constexpr auto kLookupTime = std::chrono::seconds(45);
}  // namespace

// Marks the entry as looking, then runs the finder in a task. The entry is edited here without
// locking, while the task takes mu_ for the same fields, so the caller must hold mu_. Downloads
// that have a checksum, aren't HTTP or have no path are left as they are.
void Engine::lookForChecksum(const Entry& e, const Download& copy) {
  if (!find_checksum_ || copy.Check.Found() || copy.Kind != kKindHTTP || copy.Path.empty()) {
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(tasks_.Context(), kLookupTime);
  e->checkCancel = cancel;
  e->edit().Check.Result = std::string(kCheckLooking);
  // A weak pointer lets the engine go away during a lookup; the outcome is then dropped.
  std::weak_ptr<Engine> weak = weak_from_this();
  tasks_.Go([weak, e, copy, ctx = ctx, cancel = cancel, finder = find_checksum_] {
    auto found = finder(ctx, copy);
    auto self = weak.lock();
    if (self) {
      std::lock_guard lock(self->mu_);
      e->checkCancel = nullptr;
      engine::Check& c = e->edit().Check;
      // The outcome counts only while the entry is still marked as looking. If stopChecking
      // cleared the mark, or a check of a pasted sum set another, the found sum is dropped.
      if (c.Result == kCheckLooking) {
        c.Result.clear();
        // A failed lookup is only logged, and a zero sum means nothing was found; both leave the
        // result empty.
        if (!found) {
          self->log_.Info(
              "couldn't look for a checksum",
              {{"id", e->d().ID}, {"err", base::WithoutQueries(found.error().Message())}});
        } else if (!found->first.IsZero()) {
          c.use(found->first, found->second);
          self->log_.Info(
              "found a checksum",
              {{"id", e->d().ID}, {"from", found->second}, {"algo", found->first.Algo.String()}});
        }
        self->markDirty();
        self->events_->Changed(e->d(), &e->lastEvent, true);
      }
    }
    cancel();
  });
}

// Cancels a lookup or check and clears its passing state, which also makes a late task drop its
// outcome. Finished results such as a match stay. Saving and events are left to the caller, who
// must hold mu_.
void Engine::stopChecking(entry& e) {
  if (e.checkCancel) {
    e.checkCancel();
    e.checkCancel = nullptr;
  }
  if (e.d().Check.Result == kCheckLooking || e.d().Check.Result == kCheckChecking) {
    e.edit().Check.Result.clear();
    e.edit().Check.Read = 0;
  }
}

base::Error DownloadActions::Check(std::string_view id, std::string_view pasted) {
  std::optional<checksum::Sum> sum;
  if (!pasted.empty()) {
    sum = checksum::Parse(pasted);
    if (!sum) return ErrNotAChecksum;
  }
  // Whether the file is there is asked without the lock; a file moved meanwhile is asked again,
  // also without it.
  std::unique_lock lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  std::string path = e->d().Path;
  bool there = false;
  for (;;) {
    lock.unlock();
    there = e_.files_.Reaches(path);
    lock.lock();
    // The download may have been removed while the lock was open, so it is looked up afresh and
    // its status is asked each time round.
    e = e_.find(id);
    if (!e) return ErrNoSuchDownload;
    if (e->d().Status != kStatusDone) return ErrNotFinished;
    if (e->d().Path == path) break;
    path = e->d().Path;
  }
  Download& d = e->edit();
  if (sum) {
    if (e->checkCancel) {
      e->checkCancel();
      e->checkCancel = nullptr;
    }
    d.Check.use(*sum, "you");
  }
  if (d.Check.Want.empty()) return ErrNoChecksum;
  if (d.Check.Result == kCheckChecking) return {};
  if (!there) return ErrFileGone;
  auto [ctx, cancel] = base::WithCancel(e_.tasks_.Context());
  e->checkCancel = cancel;
  d.Check.Result = std::string(kCheckChecking);
  d.Check.Got.clear();
  d.Check.Error.clear();
  d.Check.Read = 0;
  e_.markDirty();
  e_.events_->Changed(e->d(), &e->lastEvent, true);
  // The task works on copies of the path, algorithm and wanted sum taken under the lock, and its
  // shared pointer keeps the engine alive through the hashing.
  e_.tasks_.Go([self = e_.shared_from_this(), id = d.ID, ctx = ctx, cancel = cancel, path = d.Path,
                algo = d.Check.Algo,
                want = d.Check.Want] { self->checkTask(id, ctx, cancel, path, algo, want); });
  return {};
}

void Engine::checkTask(std::string id, base::Context ctx, base::CancelFunc cancel, std::string path,
                       checksum::Algo algo, std::string want) {
  Entry e;
  {
    std::lock_guard lock(mu_);
    e = find(id);
  }
  if (!e) {
    cancel();
    return;
  }
  // Hashing goes on without mu_ because the progress callback takes it. Progress passes false to
  // Changed, where changes of state pass true.
  auto got = checksum::File(ctx, path, algo, [this, e](int64_t read) {
    std::lock_guard lock(mu_);
    if (e->d().Check.Result != kCheckChecking) return;
    e->edit().Check.Read = read;
    events_->Changed(e->d(), &e->lastEvent, false);
  });
  {
    std::lock_guard lock(mu_);
    engine::Check& c = e->edit().Check;
    // The result is kept only if the check wasn't cancelled and the wanted sum is still the one
    // the task began with. If sum B is pasted while the file is hashed for sum A, the comparison
    // with A is dropped.
    if (!ctx.Done() && c.Result == kCheckChecking && c.Want == want) {
      e->checkCancel = nullptr;
      c.Read = 0;
      if (!got) {
        c.Result = std::string(kCheckFailed);
        c.Error = got.error().Message();
      } else {
        c.Got = *got;
        c.Result = std::string(*got == want ? kCheckMatch : kCheckMismatch);
      }
      log_.Info("checked a file", {{"id", id}, {"result", c.Result}, {"algo", algo.String()}});
      markDirty();
      events_->Changed(e->d(), &e->lastEvent, true);
    }
  }
  cancel();
}

// Adds a copy of a finished download and drops the old entry, all under one lock. The old entry
// goes only after the add has succeeded, so a failed add leaves it in the list.
base::Result<Download> DownloadActions::again(std::string_view id,
                                              const std::function<void(AddRequest&)>& change) {
  std::lock_guard lock(e_.mu_);
  Entry old = e_.find(id);
  if (!old) return base::Fail(ErrNoSuchDownload);
  const Download& o = old->d();
  if (o.Status != kStatusDone) return base::Fail(ErrNotFinished);
  AddRequest r;
  r.Confirmed = true;
  r.URL = o.URL;
  r.Page = o.Page;
  r.Title = o.Title;
  r.Label = o.Label;
  r.Kind = o.Kind;
  r.Choice = o.Choice;
  r.Resolve = o.Resolve;
  r.Caught = o.Caught;
  r.FromDevice = o.FromDevice;
  r.Meta = o.Meta;
  r.Naming = o.Naming;
  r.Headers = o.Headers;
  r.Directory = o.Directory;
  r.Queue = o.Queue;
  r.ChecksumFiles = o.ChecksumFiles;
  if (!o.Path.empty()) r.Filename = std::filesystem::path(o.Path).filename().string();
  if (change) {
    // Runs after the copying, so it can override what was copied. Another format has other bytes,
    // so the old checksum files no longer fit.
    change(r);
    r.ChecksumFiles.clear();
  }
  auto added = e_.add(false, std::move(r), nullptr);
  if (!added) return base::Fail(added.error());
  Entry fresh = e_.find(added->Download.ID);
  if (!fresh) return base::Fail(ErrNoSuchDownload);
  Download& n = fresh->edit();
  if (!o.Path.empty()) n.Replace = {o.Path};
  // The old file itself can make the new download wait on a name clash. As that file is to be
  // replaced, the download goes straight into the queue.
  if (n.Status == kStatusThere) {
    n.Status = std::string(kStatusQueued);
    n.There.clear();
  }
  // Only the sum, its algorithm and its origin carry over; the old result was about the old file.
  if (o.Check.Found() && !change) {
    n.Check = engine::Check{};
    n.Check.Algo = o.Check.Algo;
    n.Check.Want = o.Check.Want;
    n.Check.From = o.Check.From;
  }
  e_.stopChecking(*old);
  Download gone;
  gone.ID = o.ID;
  e_.entries_.erase(std::find(e_.entries_.begin(), e_.entries_.end(), old));
  e_.markDirty();
  e_.events_->Emit(kEventRemoved, gone);
  e_.events_->Emit(kEventAdded, n);
  e_.schedule();
  return fresh->d();
}

base::Result<Download> DownloadActions::Redownload(std::string_view id) {
  return again(id, nullptr);
}

base::Result<Download> DownloadActions::Upgrade(std::string_view id, std::string_view format,
                                                std::string_view sort, std::string_view label) {
  return again(id, [&](AddRequest& r) {
    r.Choice.Format = std::string(format);
    r.Choice.Sort = std::string(sort);
    r.Label = std::string(label);
  });
}

base::Result<Engine::Added> DownloadActions::AddInPlaceOf(AddRequest request,
                                                          const std::vector<std::string>& paths) {
  request.Confirmed = true;
  std::vector<There> there;
  std::unique_lock lock = e_.lookThenLock({request}, &there);
  auto added = e_.add(false, std::move(request), &there.front());
  // A download that was already in the list comes back as it is, and its files to replace aren't
  // changed.
  if (!added || added->Existed) return added;
  Entry e = e_.find(added->Download.ID);
  if (!e) return base::Fail(ErrNoSuchDownload);
  // Set before schedule, so that a run started there already has the list of files to replace.
  e->edit().Replace = paths;
  e_.events_->Emit(kEventAdded, e->d());
  e_.schedule();
  return Added{e->d(), false};
}

}  // namespace zorv::engine

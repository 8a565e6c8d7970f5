// Actions on downloads after they were added: confirming a pending one, giving a song a found
// link, pausing, resuming, removing, and the same for all of them at once.
#include "engine/actions.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ranges>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/placing.hpp"
#include "naming/naming.hpp"
#include "web/web.hpp"

namespace zorv::engine {

DownloadActions Engine::Actions() { return DownloadActions(*this); }

namespace fs = std::filesystem;

namespace {

// Keeps only the text of the system error; the code number doesn't survive into the returned
// error.
base::Error SystemError(const std::error_code& ec) { return base::New(ec.message()); }

// Random decimal digits for a probe file's name.
std::string RandomDigits() {
  // The eight bytes fold into one 64-bit number, first byte highest: six zero bytes, then 1 and 2,
  // give 258. Reading them as unsigned char matters, because a negative char would set every
  // higher bit in the "or".
  std::string bytes = base::RandomBytes(8);
  uint64_t n = 0;
  for (unsigned char c : bytes) n = n << 8 | c;
  return std::to_string(n);
}

}  // namespace

// Tries the folder by making a uniquely named probe file in it and deleting it again. A probe that
// can't be deleted counts as a failure too, since that error is returned.
base::Error checkWritable(const std::string& folder) {
  if (base::Error err = base::MakeDirs(folder, 0777)) return err;
  std::string probe;
  base::ScopedFd file;
  for (int i = 0; i < 100 && !file.valid(); i++) {
    probe = (fs::path(folder) / (".zorv-write-test-" + RandomDigits())).string();
    // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is never
    // opened or deleted as the probe. Only that failure is worth another random name; any other
    // ends the loop.
    auto opened = base::OpenFile(probe, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (opened) {
      file = std::move(*opened);
    } else if (base::ErrnoOf(opened.error()) != EEXIST) {
      break;
    }
  }
  if (!file.valid()) return base::Errorf("can't write to %s", folder);
  file.reset();
  return base::Remove(probe);
}

// Works in up to three short holds of the lock, because the folder test and the clash search touch
// the disk. The download is looked up again after each gap, as it may have been removed meanwhile.
// The folder is tested before the status, so a bad folder is reported even for a download that
// isn't pending.
base::Error DownloadActions::Confirm(std::string_view id, const Engine::ConfirmRequest& request) {
  std::string folder;
  {
    std::lock_guard lock(e_.mu_);
    Entry e = e_.find(id);
    if (!e) return ErrNoSuchDownload;
    folder = request.Directory.empty() ? e->d().Directory : request.Directory;
  }
  std::error_code ec;
  // An empty folder means the current directory. Normalising is done on the text alone:
  // "/a/b/../c/" becomes "/a/c/", and the step below drops the last slash but keeps a bare "/".
  folder = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), ec).lexically_normal();
  if (ec) return SystemError(ec);
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (base::Error err = checkWritable(folder)) return err;

  std::optional<Clashes> found;
  if (request.Replace) {
    // The folder is looked at without the lock; what changed meanwhile is checked below.
    ClashScan scan;
    std::string name = naming::Safe(request.Filename, "");
    {
      std::lock_guard lock(e_.mu_);
      Entry e = e_.find(id);
      if (!e) return ErrNoSuchDownload;
      if (name.empty()) name = e->d().Filename;
      scan = e_.clashScan(*e);
    }
    found = e_.files_.Find(scan, folder, name);
  }

  std::lock_guard lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  Download& d = e->edit();
  // Checked under the same lock that changes the status, so of two confirmations at once the
  // second gets ErrNotPending.
  if (d.Status != kStatusPending) return ErrNotPending;
  std::vector<std::string> replace;
  if (found) {
    // The search ran unlocked, so its result is checked again for names claimed since then.
    if (found->InUse || e_.claimedNow(*e, *found)) return ErrNameInUse;
    replace = found->Paths;
  }
  // Without a replace request this list is empty, which also clears one stored earlier.
  d.Replace = std::move(replace);
  d.Directory = folder;
  std::string name = naming::Safe(request.Filename, "");
  if (!name.empty()) {
    if (d.Kind == kKindStream) name = detail::withoutMediaExtension(name);
    d.Filename = name;
  }
  // Only a real change of queue takes a new position; otherwise the download keeps its place.
  if (!request.Queue.empty() && request.Queue != d.Queue) {
    d.Queue = request.Queue;
    d.Position = ++e_.last_position_;
  }
  d.Status = std::string(request.Paused ? kStatusPaused : kStatusQueued);
  e_.markDirty();
  e_.events_->Changed(e->d(), &e->lastEvent, true);
  e_.schedule();
  return {};
}

// The link is checked before the download is looked up, so a bad link with an unknown id answers
// ErrNotALink.
base::Error DownloadActions::UseFound(std::string_view id, std::string_view link) {
  if (!web::Address(link).second) return ErrNotALink;
  std::lock_guard lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  Download& d = e->edit();
  if (!d.WaitingForPlace()) return ErrNotWaitingForPlace;
  // Filled only when empty, so using a second found link doesn't overwrite the first page address.
  if (d.Page.empty()) d.Page = d.URL;
  d.URL = std::string(link);
  d.Resolve = false;
  d.Where = false;
  e->fails = 0;
  d.Error.clear();
  d.Note.clear();
  d.Status = std::string(kStatusQueued);
  e_.markDirty();
  e_.events_->Changed(e->d(), &e->lastEvent, true);
  e_.schedule();
  return {};
}

// A queued download is paused on the spot, a running one is only asked to stop, and one between
// tries loses its next try. Every other status is left alone and still answers success.
base::Error DownloadActions::Pause(std::string_view id) {
  std::lock_guard lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  Download& d = e->edit();
  bool waited = false;
  if (d.Status == kStatusQueued) {
    d.Status = std::string(kStatusPaused);
  } else if (d.Status == kStatusDownloading && e->running()) {
    d.Status = std::string(kStatusPausing);
    e->cancel();
  } else if (d.Status == kStatusDownloading) {
    e_.cancelRetry(*e);
    d.Status = std::string(kStatusPaused);
    d.Note.clear();
    waited = true;
  } else {
    return {};
  }
  e_.log_.Info("download paused", {{"id", d.ID}});
  e_.markDirty();
  e_.events_->Changed(e->d(), &e->lastEvent, true);
  if (waited) e_.schedule();
  return {};
}

base::Error DownloadActions::Resume(std::string_view id) {
  std::lock_guard lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  e_.resume(*e);
  return {};
}

// Only marks the download and queues the work; removeLoop does the waiting and the deleting. A
// repeated call returns early, so the first call's delete_file stands.
base::Error DownloadActions::Remove(std::string_view id, bool delete_file) {
  std::lock_guard lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  Download& d = e->edit();
  if (d.Status == kStatusRemoving) return {};
  e_.log_.Info("download removed", {{"id", d.ID}, {"file deleted", delete_file}});
  e_.cancelRetry(*e);
  e_.stopChecking(*e);
  // Saved before the status is overwritten, because finishRemove deletes the file only of a
  // download that was done.
  e->removedFrom = d.Status;
  d.Status = std::string(kStatusRemoving);
  e_.markDirty();
  e_.events_->Changed(e->d(), &e->lastEvent, true);
  // The run stops at once; the removal worker waits for it to have stopped.
  if (e->cancel) e->cancel();
  e_.removals_.emplace_back(d.ID, delete_file);
  // The flag is read and set under the lock, so at most one worker runs at a time. The task holds
  // a shared pointer that keeps the engine alive until the loop ends.
  if (!e_.removing_) {
    e_.removing_ = true;
    e_.tasks_.Go([self = e_.shared_from_this()] { self->removeLoop(); });
  }
  return {};
}

void Engine::removeLoop() {
  for (;;) {
    std::pair<std::string, bool> next;
    {
      std::lock_guard lock(mu_);
      // Finding the list empty and clearing the flag must share one hold of the lock. Otherwise
      // Remove could add an item in between, see the flag still set and start no worker for it.
      if (removals_.empty()) {
        removing_ = false;
        return;
      }
      next = std::move(removals_.front());
      removals_.pop_front();
    }
    // Called without the lock, which finishRemove takes for itself and must not hold while it
    // waits.
    finishRemove(std::move(next.first), next.second);
  }
}

void Engine::finishRemove(std::string id, bool delete_file) {
  base::CancelFunc cancel;
  std::shared_ptr<base::Chan<int>> stopped;
  Entry e;
  {
    std::lock_guard lock(mu_);
    e = find(id);
    if (!e) return;
    cancel = e->cancel;
    stopped = e->stopped;
  }
  if (cancel) {
    cancel();
    if (stopped) {
      auto [ctx, stop_waiting] = base::WithTimeout(base::Context(), remove_wait_);
      // Returns when the run has stopped or the time is up; Closed below tells the two apart.
      stopped->Recv(ctx);
      stop_waiting();
      if (!stopped->Closed()) {
        log_.Warn("download didn't stop in time; removing it anyway", {{"id", id}});
      }
    }
  }
  Download copy;
  Status from;
  {
    std::lock_guard lock(mu_);
    // Copied after the wait, so it includes what the run changed while it was stopping.
    copy = e->d();
    from = e->removedFrom;
  }
  files_.Discard(copy);
  // A failed deletion is only logged, and the download still leaves the list.
  if (delete_file && from == kStatusDone && !copy.Path.empty()) {
    if (base::Error err = base::RemoveIfExists(copy.Path)) {
      log_.Warn("couldn't delete the file", {{"path", copy.Path}, {"err", err}});
    }
  }
  std::lock_guard lock(mu_);
  auto it = std::find(entries_.begin(), entries_.end(), e);
  if (it != entries_.end()) entries_.erase(it);
  markDirty();
  // The event carries nothing but the id; the other fields stay at their defaults.
  Download gone;
  gone.ID = copy.ID;
  events_->Emit(kEventRemoved, gone);
  schedule();
}

// The bulk actions go over a copy of the list: a download removed meanwhile fails its step with
// kNoSuchDownload, which leaves nothing to do for it.
void DownloadActions::PauseAll() {
  for (const Download& d : e_.List()) {
    // A download that changed meanwhile is left as it is.
    if (d.Status == kStatusQueued || d.Status == kStatusDownloading) (void)Pause(d.ID);
  }
}

void DownloadActions::ResumeAll() {
  // Goes from the last listed download to the first. Those still pausing match neither status and
  // are skipped.
  for (const Download& d : e_.List() | std::views::reverse) {
    // A download that changed meanwhile is left as it is.
    if (d.Status == kStatusPaused || d.Status == kStatusError) (void)Resume(d.ID);
  }
}

void DownloadActions::ClearDone() {
  // Passing false leaves the finished files on disk.
  for (const Download& d : e_.List()) {
    // A download that changed meanwhile is left as it is.
    if (d.Status == kStatusDone) (void)Remove(d.ID, false);
  }
}

}  // namespace zorv::engine

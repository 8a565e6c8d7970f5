// What a runner reports, and what the engine does with each report.
#include "engine/reporter.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "base/file.hpp"
#include "base/format.hpp"
#include "naming/naming.hpp"

namespace zorv::engine {

namespace {

// A progress report asks for the list to be saved at most this often per download.
constexpr auto kSaveProgressEvery = std::chrono::seconds(3);

// Makes folder and its missing parents (with the mode the umask leaves where new).
base::Error MakeFolders(const std::string& folder) { return base::MakeDirs(folder, 0777); }

}  // namespace

void Engine::reporter::Checksum(const checksum::Sum& sum) {
  std::lock_guard lock(engine_->mu_);
  if (e_->d().Check.Found() || sum.IsZero()) return;
  e_->edit().Check.use(sum, "server");
  engine_->markDirty();
}

base::Result<std::string> Engine::reporter::ClaimPath(std::string_view name) {
  auto path = ClaimPathUnsaved(name);
  // The runner puts a file at the claimed path next (a watch link, the file itself): the list
  // on disk names it before that, so that a crash right after never leaves a file there that no
  // download knows of, and a second run finds it as its own.
  WaitClaimSaved();
  return path;
}

void Engine::reporter::WaitClaimSaved() {
  if (claim_save_ == 0) return;
  engine_->saver_->WaitFor(std::exchange(claim_save_, 0));
}

void Engine::reporter::Synced() {
  std::lock_guard lock(engine_->mu_);
  synced_ = e_->d().Path;
}

std::string Engine::reporter::synced() const {
  std::lock_guard lock(engine_->mu_);
  return synced_;
}

base::Result<std::string> Engine::reporter::ClaimPathUnsaved(std::string_view name) {
  std::string folder;
  {
    std::lock_guard lock(engine_->mu_);
    folder = e_->d().Directory;
  }
  if (base::Error err = MakeFolders(folder)) return base::Fail(err);

  // The files it replaces are set aside before its first claim, and the folder is looked at for
  // a free name, both without the lock; a list of files to replace that changed meanwhile is set
  // aside again, and a name another download claimed meanwhile is looked for again.
  std::vector<std::string> aside;
  std::unique_lock lock(engine_->mu_);
  for (;;) {
    if (e_->d().Path.empty() && e_->d().Replace != aside) {
      aside = e_->d().Replace;
      lock.unlock();
      engine_->files_.SetAside(aside);
      lock.lock();
      continue;
    }
    std::string own = e_->d().Path;
    std::set<std::string, std::less<>> claimed = engine_->claimedPaths();
    claimed.erase(own);
    lock.unlock();
    std::string path = naming::UniquePath(
        folder, naming::Safe(name, "download"),
        [&](const std::string& candidate) { return claimed.contains(candidate); });
    lock.lock();
    if (e_->d().Path.empty() && e_->d().Replace != aside) continue;
    if (e_->d().Path != own) continue;
    bool taken =
        path != own &&
        std::any_of(engine_->entries_.begin(), engine_->entries_.end(), [&](const Entry& other) {
          return other->d().Status != kStatusDone && other->d().Path == path;
        });
    if (taken) continue;
    e_->edit().Path = path;
    engine_->events_->Changed(e_->d(), &e_->lastEvent, true);
    if (path != own) claim_save_ = engine_->saver_->Mark();
    return path;
  }
}

void Engine::reporter::Note(std::string_view text) {
  std::lock_guard lock(engine_->mu_);
  e_->edit().Note = std::string(text);
  engine_->markDirty();
  engine_->events_->Changed(e_->d(), &e_->lastEvent, true);
}

void Engine::reporter::Progress(const engine::Progress& p) {
  std::lock_guard lock(engine_->mu_);
  Download& d = e_->edit();
  d.Size = p.Size;
  d.Done = p.Done;
  d.Speed = p.Speed;
  d.Connections = p.Connections;
  d.Resumable = p.Resumable;
  d.Estimated = p.Estimated;
  d.Playable = p.Playable;
  d.ToPlay = p.ToPlay;
  d.Pieces = p.Pieces;
  d.PiecesDone = p.PiecesDone;
  d.Heard = base::Time::Now();
  auto now = base::MonoClock::now();
  if (!e_->lastSave || now - *e_->lastSave >= kSaveProgressEvery) {
    e_->lastSave = now;
    engine_->markDirty();
  }
  engine_->events_->Changed(e_->d(), &e_->lastEvent, false);
}

void Engine::reporter::Readable(std::shared_ptr<engine::Readable> file) {
  std::lock_guard lock(engine_->mu_);
  e_->readable = std::move(file);
}

void Engine::reporter::Relinked(const Link& link) {
  std::lock_guard lock(engine_->mu_);
  Download& d = e_->edit();
  d.URL = link.URL;
  d.Resolve = false;
  d.Relinking.clear();
  if (!link.Headers.empty()) d.Headers = link.Headers;
  if (!link.Cookies.empty()) d.Cookies = link.Cookies;
  e_->fresh = true;
  e_->say("Got a fresh link from its page");
  engine_->log_.Info("a download got a fresh link from its page", {{"id", d.ID}});
  engine_->markDirty();
  engine_->events_->Changed(e_->d(), &e_->lastEvent, true);
}

void Engine::reporter::Said(std::string_view text) {
  std::lock_guard lock(engine_->mu_);
  e_->say(text);
  e_->edit().Heard = base::Time::Now();
}

void Engine::reporter::Stage(std::string_view text) {
  std::lock_guard lock(engine_->mu_);
  Download& d = e_->edit();
  d.Heard = base::Time::Now();
  if (text == d.Stage) return;
  d.Stage = std::string(text);
  d.StageDone = 0;
  d.StageOf = 0;
  if (!text.empty()) {
    d.Speed = 0;
    e_->say(std::string(text) + "…");
  }
  engine_->events_->Changed(e_->d(), &e_->lastEvent, true);
}

void Engine::reporter::StageProgress(int64_t done, int64_t total) {
  std::lock_guard lock(engine_->mu_);
  Download& d = e_->edit();
  if (d.Stage.empty()) return;
  d.StageDone = done;
  d.StageOf = total;
  d.Heard = base::Time::Now();
  engine_->events_->Changed(e_->d(), &e_->lastEvent, false);
}

void Engine::reporter::Titled(std::string_view title) {
  std::lock_guard lock(engine_->mu_);
  Download& d = e_->edit();
  if (!d.Title.empty() || title.empty()) return;
  d.Title = std::string(title);
  engine_->markDirty();
  engine_->events_->Changed(e_->d(), &e_->lastEvent, true);
}

}  // namespace zorv::engine

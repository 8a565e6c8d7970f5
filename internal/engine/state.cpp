// The engine's life: making it, loading and mending the saved list, the background saver,
// settings changes, the list's read operations and shutting down.
#include <algorithm>
#include <thread>
#include <utility>

#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/event_hub.hpp"
#include "engine/saver.hpp"
#include "platform/paths.hpp"

namespace zorv::engine {

QueueSettings Settings::queue(std::string_view id) const {
  for (const QueueSettings& q : Queues) {
    if (q.ID == id) {
      QueueSettings found = q;
      found.AtOnce = std::max<int64_t>(found.AtOnce, 1);
      return found;
    }
  }
  QueueSettings unlisted;
  unlisted.ID = std::string(id);
  unlisted.AtOnce = std::max<int64_t>(MaxActive, 1);
  return unlisted;
}

bool Settings::lists(std::string_view id) const {
  return std::any_of(Queues.begin(), Queues.end(),
                     [&](const QueueSettings& q) { return q.ID == id; });
}

namespace detail {
namespace {

thread_local bool own_thread = false;

// Destroys the engines let go on their own threads, one after another, on a thread of its own
// that ends with the program.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }
  ~Reaper() {
    queue_.Close();
    thread_.join();
  }
  // Once the program is ending (the queue closed) an engine handed over is left to end with it.
  void Take(Engine* engine) { (void)queue_.Send(base::Context(), engine); }

 private:
  Reaper()
      : thread_([this] {
          while (auto engine = queue_.Recv()) delete *engine;
        }) {}

  base::Chan<Engine*> queue_{16};
  std::thread thread_;
};

}  // namespace

void markOwnThread() { own_thread = true; }
bool onOwnThread() { return own_thread; }

OwnStretch::OwnStretch() : was_(own_thread) { own_thread = true; }
OwnStretch::~OwnStretch() { own_thread = was_; }

}  // namespace detail

namespace {

// Where no download folder is set, downloads go to the user's Downloads folder.
Settings withDownloadDir(Settings settings) {
  if (!settings.DownloadDir.empty()) return settings;
  if (auto paths = platform::DefaultPaths()) settings.DownloadDir = paths->Downloads;
  return settings;
}

}  // namespace

Engine::Engine(Options options)
    : store_(std::move(options.Store)),
      runners_(std::move(options.Runners)),
      mark_(std::move(options.Mark)),
      log_(options.Log ? *options.Log : base::Logger::Default()),
      find_checksum_(std::move(options.FindChecksum)),
      files_({.Disk = std::move(options.Disk),
              .WorkRoot = std::move(options.WorkRoot),
              .SameDrive = std::move(options.SameDrive),
              .Hide = std::move(options.Hide),
              .Log = log_}),
      settings_(withDownloadDir(std::move(options.Settings))) {
  events_ = std::make_shared<EventHub>(std::move(options.OnQueueEvent), log_);
  saver_ = std::make_unique<Saver>(store_, log_,
                                   [this](const Saver::Seen& seen, const Saver::Known& known) {
                                     return savedRecords(seen, known);
                                   });
  if (options.RemoveWait > base::Duration(0)) remove_wait_ = options.RemoveWait;
}

std::shared_ptr<Engine> Engine::New(Options options) {
  std::shared_ptr<Engine> engine(new Engine(std::move(options)), [](Engine* e) {
    if (detail::onOwnThread()) {
      detail::Reaper::Get().Take(e);
    } else {
      delete e;
    }
  });
  engine->init();
  return engine;
}

void Engine::init() {
  events_->Start(detail::markOwnThread);
  // A list that exists but could not be read may still name work folders with partial
  // downloads: then nothing is swept in this start.
  if (!load()) sweepWork();
  saver_->Start(detail::markOwnThread);
  std::lock_guard lock(mu_);
  schedule();
}

Engine::~Engine() {
  // Every task holds the engine or only looks at it through a weak pointer: what is left are
  // the latter, which the cancel ends.
  tasks_.Close();
  tasks_.Cancel();
  tasks_.Wait(base::Context());
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Never on one of these threads: New hands an engine let go there to another thread.
  events_->Stop();
  saver_->Stop();
}

base::Error Engine::load() {
  std::vector<Download> saved;
  base::Error err;
  if (store_) err = store_->Load(&saved);
  if (err) log_.Warn("couldn't load the download list", {{"err", err}});

  // Downloads whose removal was cut off leave the list; their files go without the lock.
  std::vector<Download> removed;
  std::erase_if(saved, [&](Download& d) {
    if (d.Status != kStatusRemoving) return false;
    removed.push_back(std::move(d));
    return true;
  });
  for (const Download& d : removed) files_.Discard(d);

  std::lock_guard lock(mu_);
  for (Download& d : saved) {
    if (d.Status == kStatusDownloading) {
      d.Status = kStatusQueued;
      d.Note.clear();
    } else if (d.Status == kStatusPausing) {
      d.Status = kStatusPaused;
    }
    if (d.Check.Result == kCheckLooking || d.Check.Result == kCheckChecking) {
      d.Check.Result.clear();
      d.Check.Read = 0;
    }
    if (d.Queue.empty()) d.Queue = "main";
    last_position_ = std::max(last_position_, d.Position);
    auto e = std::make_shared<entry>();
    e->edit() = std::move(d);
    entries_.push_back(std::move(e));
  }
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((*it)->d().Position == 0) (*it)->edit().Position = ++last_position_;
  }
  return err;
}

void Engine::markDirty() {
  if (closed_) return;
  saver_->Mark();
}

Saver::Taken Engine::savedRecords(const Saver::Seen& seen, const Saver::Known& known) {
  std::lock_guard lock(mu_);
  Saver::Taken taken;
  // A list that holds the records the saver saw last, in the same order, needs a copy of only
  // those changed since: versions only grow, so theirs are above the newest it saw.
  bool same = seen.Keys.size() == entries_.size();
  for (size_t i = 0; same && i < entries_.size(); i++) same = seen.Keys[i] == entries_[i].get();
  taken.Whole = !same;
  if (!same) taken.Records.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); i++) {
    const entry& e = *entries_[i];
    taken.Newest = std::max(taken.Newest, e.version());
    if (same && e.version() <= seen.Newest) continue;
    SavedRecord r{.Key = &e, .Version = e.version(), .Saved = nullptr, .Place = i};
    if (same || !known(r.Key, r.Version)) r.Saved = std::make_unique<Download>(savedCopy(e.d()));
    taken.Records.push_back(std::move(r));
  }
  return taken;
}

Engine::Entry Engine::find(std::string_view id) const {
  for (const Entry& e : entries_) {
    if (e->d().ID == id) return e;
  }
  return nullptr;
}

std::vector<Download> Engine::List() const {
  std::lock_guard lock(mu_);
  std::vector<Download> list;
  list.reserve(entries_.size());
  for (const Entry& e : entries_) list.push_back(e->d());
  return list;
}

void Engine::Each(const std::function<void(const Download&)>& fn) const {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) fn(e->d());
}

base::Result<Download> Engine::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  Entry e = find(id);
  if (!e) return base::Fail(ErrNoSuchDownload);
  return e->d();
}

void Engine::SetSettings(Settings settings) {
  settings = withDownloadDir(std::move(settings));
  std::lock_guard lock(mu_);
  Settings old = std::exchange(settings_, std::move(settings));
  line_stale_ = true;  // a download's queue may have come or gone with the settings
  for (auto& [id, limiter] : limiters_) limiter->SetRate(settings_.queue(id).SpeedLimit);
  trimToLimits(old);
  schedule();
}

void Engine::Shutdown(const base::Context& ctx) {
  struct Run {
    std::string id;
    std::shared_ptr<base::Chan<int>> stopped;
    bool downloading;
    Entry e;
  };
  std::vector<Run> runs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    events_->CloseQueue();
    for (const Entry& e : entries_) {
      cancelRetry(*e);
      stopChecking(*e);
      if (!e->running()) continue;
      runs.push_back({e->d().ID, e->stopped, e->d().Status == kStatusDownloading, e});
      e->cancel();
    }
  }
  for (const Run& run : runs) {
    if (!ctx.Done()) run.stopped->Recv(ctx);
    if (!run.stopped->Closed()) log_.Warn("download didn't stop in time", {{"id", run.id}});
  }
  {
    std::lock_guard lock(mu_);
    for (const Run& run : runs) {
      if (run.downloading && run.e->d().Status == kStatusPaused)
        run.e->edit().Status = kStatusQueued;
    }
  }
  // Removals, tidies and checks finish before the last save, so that it sees their outcome.
  if (!tasks_.Wait(ctx)) log_.Warn("engine tasks didn't end in time", {{"left", tasks_.Live()}});
  saver_->Stop();
  saver_->SaveNow();
  // Queue events already waiting are handed over before Shutdown returns, and none after it,
  // so the receiver may go away once Shutdown is done; a receiver still busy when ctx ends is
  // waited for by the destructor instead. (Shutdown called by the receiver itself leaves the
  // delivering thread to end on its own.)
  if (!events_->WaitDelivered(ctx)) log_.Warn("a queue event listener is still busy");
}

}  // namespace zorv::engine

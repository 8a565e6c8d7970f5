// The syncer's construction, its saved files and the small operations every other part of folder
// sync uses: looking a link up, setting its status, loading and saving its memory, and the view.

#include "devsync/syncer.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/file.hpp"
#include "base/format.hpp"

namespace zorv::devsync {

namespace {

std::string syncFile(const Config& cfg) { return cfg.State + "/sync.json"; }
std::string memoryFile(const Config& cfg, const std::string& id) {
  return cfg.State + "/link-" + id + ".json";
}

}  // namespace

std::string lastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sessions, receives of offered files and told messages each run on a group of their own, so
// that long receives never hold back a session or a message, nor sessions a receive.
Syncer::Syncer(Config cfg)
    : cfg_(std::move(cfg)),
      sessions_(std::make_unique<base::Tasks>(16)),
      receives_(std::make_unique<base::Tasks>(8)),
      tells_(std::make_unique<base::Tasks>(16)) {}

base::Result<std::unique_ptr<Syncer>> Syncer::New(Config cfg) {
  if (!cfg.Log) cfg.Log = base::Logger::Default();
  if (!cfg.Now) cfg.Now = [] { return base::Time::Now(); };
  if (!cfg.Changed) cfg.Changed = [] {};
  if (!cfg.Received) cfg.Received = [](const std::string&, const std::string&) {};
  if (!cfg.Linked) cfg.Linked = [](const std::string&, const devsync::Link&) {};
  std::unique_ptr<Syncer> s(new Syncer(std::move(cfg)));
  if (base::Error err = detail::readJSON(syncFile(s->cfg_), &s->saved_))
    return base::Fail(base::Errorf("couldn't read what's synced: %w", err));
  for (const devsync::Link& l : s->saved_.links) s->stateOf(l.ID).due = true;
  return s;
}

base::Error Syncer::saves::write(const std::string& key, uint64_t seq,
                                 const std::function<base::Error()>& writer) {
  std::lock_guard lock(mu_);
  uint64_t& written = written_[key];
  if (written > seq) return {};
  if (base::Error err = writer()) return err;
  written = seq;
  return {};
}

Syncer::toSave Syncer::saveLaterLocked() { return {saved_, sync_saves_.take("sync.json")}; }

void Syncer::save(toSave pending) {
  if (!pending.copy) return;
  if (base::Error err = sync_saves_.write("sync.json", pending.seq, [&] {
        return detail::writeJSON(syncFile(cfg_), *pending.copy);
      }))
    cfg_.Log->Warn("couldn't save what's synced", {{"err", err}});
}

void Syncer::loadMemory(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = links_.find(id); it != links_.end() && it->second.mem) return;
  }
  memory m;
  if (base::Error err = detail::readJSON(memoryFile(cfg_, id), &m))
    cfg_.Log->Warn("couldn't read a synced folder's memory", {{"link", id}, {"err", err}});
  std::lock_guard lock(mu_);
  linkState& st = stateOf(id);
  if (!st.mem) st.mem = std::move(m);  // one loaded meanwhile, and perhaps changed, stays
}

memory& Syncer::memoryOf(const std::string& id) {
  linkState& st = stateOf(id);
  if (!st.mem) st.mem.emplace();
  return *st.mem;
}

void Syncer::saveMemory(const std::string& id) {
  memory copy;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(id);
    if (it == links_.end() || !it->second.mem) return;
    // A link forgotten meanwhile (removed while its session ran) leaves no file behind.
    if (forgotten_.contains(id)) {
      it->second.mem.reset();
      return;
    }
    copy = *it->second.mem;
    seq = memory_saves_.take(id);
  }
  if (base::Error err = memory_saves_.write(
          id, seq, [&] { return detail::writeJSON(memoryFile(cfg_, id), copy); }))
    cfg_.Log->Warn("couldn't save a synced folder's memory", {{"link", id}, {"err", err}});
}

std::pair<devsync::Link, bool> Syncer::link(const std::string& id) {
  std::lock_guard lock(mu_);
  for (const devsync::Link& l : saved_.links)
    if (l.ID == id) return {l, true};
  return {{}, false};
}

void Syncer::setStatus(const std::string& id, Status status) {
  {
    std::lock_guard lock(mu_);
    stateOf(id).status = std::move(status);
  }
  cfg_.Changed();
}

devsync::View Syncer::View() {
  std::lock_guard lock(mu_);
  devsync::View v;
  v.links.emplace();
  v.outgoing.emplace();
  v.incoming.emplace();
  for (const devsync::Link& l : saved_.links) {
    const auto found = links_.find(l.ID);
    const linkState* state = found == links_.end() ? nullptr : &found->second;
    Status st;
    if (state && state->status) {
      st = *state->status;
    } else {
      st.State = "waiting";
    }
    if (l.Paused) st = Status{.State = "paused"};
    if (l.Asked) {
      st = Status{.State = "asked",
                  .Detail = base::Sprintf("%s asks to sync %s, which has files in it already",
                                          l.DeviceName, l.Dir)};
    }
    if (state && state->served.active > 0 && !l.Paused && st.State != "syncing" &&
        st.State != "held") {
      st = Status{.State = "sending",
                  .Bytes = state->served.size,
                  .BytesDone = state->served.done,
                  .Current = state->served.name};
    }
    if (state) {
      st.Skipped = state->skipped;
    } else {
      st.Skipped.clear();
    }
    v.links->push_back(LinkView{l, std::move(st)});
  }
  auto transfer = [&](const std::string& id, const std::string& device,
                      const std::string& device_name, const std::string& name, int64_t size) {
    Transfer t{id, device, device_name, name, size, 0, "waiting", ""};
    if (auto it = transfers_.find(id); it != transfers_.end() && it->second.progress) {
      t.Done = it->second.progress->Done;
      t.State = it->second.progress->State;
      t.Error = it->second.progress->Error;
    }
    return t;
  };
  for (const Outgoing& o : saved_.outgoing)
    v.outgoing->push_back(transfer(o.ID, o.Device, o.DeviceName, lastElement(o.Path), o.Size));
  for (const Incoming& i : saved_.incoming)
    v.incoming->push_back(transfer(i.ID, i.Device, i.DeviceName, i.Name, i.Size));
  return v;
}

void Syncer::poke() { kick_.TrySend(true); }

void Syncer::forgetLink(const std::string& id) {
  toSave pending;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // The removal of the memory file is ordered with its writes: a write whose copy was taken
    // before this is dropped, and none is taken after it.
    seq = memory_saves_.take(id);
    forgotten_.insert(id);
    std::erase_if(saved_.links, [&](const devsync::Link& l) { return l.ID == id; });
    dropIfGoneLocked(id);
    pending = saveLaterLocked();
  }
  save(std::move(pending));
  // A memory file that can't be removed is only left behind; a new link gets a new id.
  (void)memory_saves_.write(id, seq, [&] { return base::RemoveIfExists(memoryFile(cfg_, id)); });
  cfg_.Changed();
}

base::Error Syncer::update(const std::string& id,
                           const std::function<void(devsync::Link&)>& change) {
  toSave pending;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(saved_.links.begin(), saved_.links.end(),
                           [&](const devsync::Link& l) { return l.ID == id; });
    if (it == saved_.links.end()) return base::New("that folder isn't synced");
    change(*it);
    stateOf(id).due = true;
    pending = saveLaterLocked();
  }
  save(std::move(pending));
  cfg_.Changed();
  poke();
  return {};
}

base::Result<detail::SharedScan> Syncer::scanLink(const devsync::Link& l,
                                                  const std::shared_ptr<const Index>& previous) {
  std::shared_ptr<detail::Scanner> scanner;
  {
    std::lock_guard lock(mu_);
    if (forgotten_.contains(l.ID)) {
      // An answer or a session still under way for a link forgotten meanwhile keeps no Scanner,
      // and so no watch on a folder that isn't synced anymore.
      scanner = std::make_shared<detail::Scanner>(l.Dir, nullptr);
    } else {
      std::shared_ptr<detail::Scanner>& kept = stateOf(l.ID).scanner;
      if (!kept || kept->Folder() != l.Dir)
        kept = std::make_shared<detail::Scanner>(l.Dir, platform::NewFolderWatch);
      scanner = kept;
    }
  }
  static const Index none;
  return scanner->ScanShared(previous ? *previous : none, cfg_.Now().Sys());
}

base::Error Syncer::checkMount(const std::string& id, const std::string& dir) {
  auto mount = detail::mountPoint(dir);
  if (!mount) return ErrFolderMissing;
  loadMemory(id);
  bool first = false;
  {
    std::lock_guard lock(mu_);
    memory& m = memoryOf(id);
    if (m.scanned && m.mount != *mount) return ErrFolderMissing;
    first = !m.scanned && m.mount != *mount;
    m.mount = *mount;
  }
  if (first) saveMemory(id);
  return {};
}

void Syncer::setRunning(const std::string& id, bool running) {
  std::lock_guard lock(mu_);
  stateOf(id).running = running;
  if (!running) dropIfGoneLocked(id);
}

void Syncer::setReceiving(const std::string& id, bool running) {
  std::lock_guard lock(mu_);
  transfers_[id].running = running;
  if (!running) dropTransferIfGoneLocked(id);
}

void Syncer::dropIfGoneLocked(const std::string& id) {
  if (!forgotten_.contains(id)) return;
  auto it = links_.find(id);
  if (it == links_.end()) return;
  // A session still running keeps its mark until it ends, so that no other task tidies parts
  // folders meanwhile.
  if (it->second.running) {
    it->second = linkState{.running = true};
  } else {
    links_.erase(it);
  }
}

void Syncer::dropTransferIfGoneLocked(const std::string& id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  const bool saved = std::any_of(saved_.incoming.begin(), saved_.incoming.end(),
                                 [&](const Incoming& i) { return i.ID == id; }) ||
                     std::any_of(saved_.outgoing.begin(), saved_.outgoing.end(),
                                 [&](const Outgoing& o) { return o.ID == id; });
  if (saved) return;
  // A receive still running keeps its mark until it ends.
  if (it->second.running) {
    it->second = transferState{.running = true};
  } else {
    transfers_.erase(it);
  }
}

}  // namespace zorv::devsync

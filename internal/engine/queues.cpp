// Queues: which queue a download belongs to, limits, starting order, starting and stopping,
// moving and reordering, when a queue is done, and the queue events. The engine keeps what its
// running code shares; QueueControl holds what its callers ask of the queues.
#include <algorithm>

#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/event_hub.hpp"
#include "engine/queue_control.hpp"

namespace zorv::engine {

QueueControl Engine::Queues() { return QueueControl(*this); }

// Works the queue out afresh from the settings and leaves the field alone, so a download of a
// queue that was removed counts as main's until that queue is listed again.
std::string Engine::queueOf(const Download& d) const {
  if (!d.Queue.empty() && d.Queue != "main" && settings_.lists(d.Queue)) return d.Queue;
  return "main";
}

// Calls with the same queue ID share one limiter. q.SpeedLimit counts only when the limiter is
// first made; a later call gets the existing one as it is, even with another limit in q.
std::shared_ptr<ratelimit::Limiter> Engine::limiter(const QueueSettings& q) {
  auto it = limiters_.find(q.ID);
  if (it != limiters_.end()) return it->second;
  auto made = ratelimit::New(q.SpeedLimit);
  limiters_.emplace(q.ID, made);
  return made;
}

Lineup::Slot Engine::slotOf(const entry& e) const {
  const Download& d = e.d();
  return {.queue = queueOf(d),
          .status = d.Status,
          .running = e.running(),
          .position = d.Position,
          .created = d.Created,
          .runnable = runners_.contains(d.Kind)};
}

// Slot k of the result describes entries_[(*at)[k]]. With entries done, queued and downloading,
// the result has two slots and at holds 1 and 2, so an index into the slots must go through at
// before it is used on entries_.
std::vector<Lineup::Slot> Engine::slots(std::vector<size_t>* at) const {
  std::vector<Lineup::Slot> out;
  out.reserve(entries_.size());
  at->clear();
  at->reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); i++) {
    const Download& d = entries_[i]->d();
    // The line-up only weighs downloads waiting in, running in or leaving a queue: the finished,
    // paused and failed ones of a long list need no slot.
    if (d.Status != kStatusQueued && d.Status != kStatusDownloading && d.Status != kStatusPausing) {
      continue;
    }
    out.push_back(slotOf(*entries_[i]));
    at->push_back(i);
  }
  return out;
}

// Brings line_ up to date with entries_. When the list has the same entries in the same order,
// only the changed ones are put again; a stale line, another size or another order leads to a full
// rebuild.
void Engine::syncLine() {
  if (!line_stale_ && line_places_.size() == entries_.size()) {
    size_t i = 0;
    for (; i < entries_.size(); i++) {
      const entry& e = *entries_[i];
      const linePlace& place = line_places_[i];
      if (place.e != &e) break;  // the list's order changed
      // Versions are never given to two states of any entries: an unchanged version at the same
      // place is the same download unchanged.
      if (place.version == e.version() && place.running == e.running()) continue;
      putLine(i);
    }
    if (i == entries_.size()) return;
  }
  // Reached also when the loop above broke off midway: the reset discards what it had put so far,
  // so no place keeps the slot of an entry that has moved.
  line_.Reset(entries_.size());
  line_places_.assign(entries_.size(), linePlace());
  line_stale_ = false;
  for (size_t i = 0; i < entries_.size(); i++) putLine(i);
}

// Records the version and running state together with the slot made from them; syncLine relies on
// this pair to tell that a slot is still current.
void Engine::putLine(size_t place) {
  const entry& e = *entries_[place];
  line_places_[place] = {.e = &e, .version = e.version(), .running = e.running()};
  line_.Put(place, slotOf(e));
}

// Takes a download out of the running ones; a status other than downloading is left alone, so
// callers may pass any entry of a queue.
void Engine::requeue(entry& e) {
  Download& d = e.edit();
  if (d.Status != kStatusDownloading) return;
  if (e.running()) {
    // A live run can't be back in line at once: it is cancelled and shows as pausing, and the flag
    // marks that it is to be queued again rather than stay paused.
    e.requeue = true;
    d.Status = std::string(kStatusPausing);
    e.cancel();
  } else {
    // No run is active here, so only a retry may be due. It is cancelled first, or it could start
    // a download that is back in line.
    cancelRetry(e);
    d.Status = std::string(kStatusQueued);
    d.Note.clear();
  }
  markDirty();
  events_->Changed(e.d(), &e.lastEvent, true);
}

// Expects settings_ to hold the new settings already, with the earlier ones in old: Surplus
// compares both limits of a queue to choose the runs that have to go back.
void Engine::trimToLimits(const Settings& old) {
  std::vector<size_t> at;
  std::vector<Lineup::Slot> list = slots(&at);
  std::vector<size_t> surplus = lineup_.Surplus(
      list, [&](std::string_view q) { return old.queue(q).AtOnce; },
      [&](std::string_view q) { return settings_.queue(q).AtOnce; });
  for (size_t i : surplus) requeue(*entries_[at[i]]);
}

void Engine::queueEvent(std::string_view kind, std::string_view queue) {
  if (closed_) return;
  events_->Queue(kind, queue);
}

bool QueueControl::QueueRunning(std::string_view id) const {
  std::lock_guard lock(e_.mu_);
  return e_.lineup_.Runs(id);
}

void QueueControl::StartQueue(std::string_view id) {
  std::lock_guard lock(e_.mu_);
  // Start is false for a queue that runs already, so a second call announces nothing. The event
  // goes out before schedule, ahead of whatever the scheduling pass causes.
  if (e_.closed_ || !e_.lineup_.Start(id)) return;
  e_.queueEvent(kQueueStarted, id);
  e_.schedule();
}

void QueueControl::StopQueue(std::string_view id) {
  std::lock_guard lock(e_.mu_);
  // The queue is stopped before its runs are sent back, so it no longer counts as running while
  // they return to the line. The runs may still be pausing when "stopped" is sent.
  if (!e_.lineup_.Stop(id)) return;
  for (const Entry& e : e_.entries_) {
    if (e_.queueOf(e->d()) == id) e_.requeue(*e);
  }
  e_.queueEvent(kQueueStopped, id);
}

base::Error QueueControl::MoveToQueue(const std::vector<std::string>& ids, std::string_view queue) {
  std::lock_guard lock(e_.mu_);
  for (const std::string& id : ids) {
    Entry e = e_.find(id);
    if (!e) return ErrNoSuchDownload;
    // Compares the field itself, not queueOf: a download whose field names an unlisted queue does
    // move to "main" and goes last there. An id listed twice is moved once, as its field matches
    // the second time.
    if (e->d().Queue == queue) continue;
    e->edit().Queue = std::string(queue);
    e->edit().Position = ++e_.last_position_;
    // The field is changed by now, so queueOf gives the destination. A running download keeps
    // running if that queue runs, and goes back in line if it doesn't.
    if (!e_.lineup_.Runs(e_.queueOf(e->d()))) e_.requeue(*e);
    e_.markDirty();
    e_.events_->Changed(e->d(), &e->lastEvent, true);
  }
  e_.schedule();
  return {};
}

base::Error QueueControl::Reorder(std::string_view queue, const std::vector<std::string>& ids) {
  std::lock_guard lock(e_.mu_);
  std::vector<Entry> listed;
  // All ids are looked up before any position changes, so an unknown one leaves the order
  // untouched.
  for (const std::string& id : ids) {
    Entry e = e_.find(id);
    if (!e) return ErrNoSuchDownload;
    listed.push_back(e);
  }
  std::vector<Entry> mine;
  // Ids of other queues and repeats are dropped. For c, m, a, c with m elsewhere, c at 3 and a at
  // 1, mine is c, a and the sorted positions are 1, 3: c gets 1 and a gets 3, while an unlisted b
  // at 2 stays.
  for (const Entry& e : listed) {
    if (e_.queueOf(e->d()) != queue) continue;
    if (std::find(mine.begin(), mine.end(), e) != mine.end()) continue;
    mine.push_back(e);
  }
  std::vector<int64_t> positions;
  for (const Entry& e : mine) positions.push_back(e->d().Position);
  std::sort(positions.begin(), positions.end());
  for (size_t i = 0; i < mine.size(); i++) {
    if (mine[i]->d().Position == positions[i]) continue;
    mine[i]->edit().Position = positions[i];
    e_.markDirty();
    e_.events_->Changed(mine[i]->d(), &mine[i]->lastEvent, true);
  }
  e_.schedule();
  return {};
}

void QueueControl::Reverse(std::string_view queue) {
  std::lock_guard lock(e_.mu_);
  std::vector<Entry> mine;
  for (const Entry& e : e_.entries_) {
    const Status& s = e->d().Status;
    if (s == kStatusDone || s == kStatusPending || s == kStatusThere || s == kStatusRemoving) {
      continue;
    }
    if (e_.queueOf(e->d()) == queue) mine.push_back(e);
  }
  if (mine.size() < 2) return;
  std::stable_sort(mine.begin(), mine.end(), [](const Entry& a, const Entry& b) {
    return a->d().Position < b->d().Position;
  });
  // Only positions are swapped among these downloads, so 1, 2, 3 becomes 3, 2, 1 and the skipped
  // ones keep theirs. Every position is read before the first is overwritten.
  std::vector<int64_t> positions;
  for (const Entry& e : mine) positions.push_back(e->d().Position);
  bool moved = false;
  for (size_t i = 0; i < mine.size(); i++) {
    int64_t p = positions[positions.size() - 1 - i];
    if (mine[i]->d().Position == p) continue;
    mine[i]->edit().Position = p;
    moved = true;
  }
  if (moved) {
    e_.markDirty();
    e_.events_->Reset();
  }
  e_.schedule();
}

base::Error QueueControl::ToFront(std::string_view id) {
  std::lock_guard lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  std::string q = e_.queueOf(e->d());
  int64_t position = e->d().Position;
  // Ends one below the lowest other position in the queue, done downloads included: 5 with others
  // at 1 becomes 0, and the next one can go negative. A tie for the lowest is not yet first, so it
  // moves too.
  for (const Entry& other : e_.entries_) {
    if (other != e && e_.queueOf(other->d()) == q)
      position = std::min(position, other->d().Position - 1);
  }
  if (position == e->d().Position) return {};
  e->edit().Position = position;
  e_.markDirty();
  e_.events_->Changed(e->d(), &e->lastEvent, true);
  e_.schedule();
  return {};
}

base::Error QueueControl::StartNow(std::string_view id) {
  std::lock_guard lock(e_.mu_);
  Entry e = e_.find(id);
  if (!e) return ErrNoSuchDownload;
  const Status& s = e->d().Status;
  bool startable = s == kStatusError || s == kStatusPaused || s == kStatusQueued;
  // A download that can't be started now is no error; the call just does nothing.
  if (!startable || e->running() || e_.closed_) return {};
  if (!e_.runners_.contains(e->d().Kind)) return ErrCantDownloadKind;
  // Calls start directly instead of schedule, which is how it passes by the line-up's limit and
  // the stopped queue.
  e_.start(e);
  return {};
}

void QueueControl::RenameQueue(std::string_view queue, const naming::Template& tmpl) {
  std::lock_guard lock(e_.mu_);
  for (const Entry& e : e_.entries_) {
    Download& d = e->edit();
    if (e_.queueOf(d) != queue || d.Status == kStatusDone) continue;
    // An empty template means the download has no naming pattern of its own, and its file name is
    // kept.
    if (d.Naming.Template.empty() || d.Naming.Template == tmpl) continue;
    d.Naming.Template = tmpl;
    std::string name = d.Naming.Name(d.Meta.Known(d.Title));
    // A template that yields nothing must not wipe the name, so the old one stays although the
    // template has changed.
    if (!name.empty()) d.Filename = name;
    e_.markDirty();
    e_.events_->Changed(e->d(), &e->lastEvent, true);
  }
}

}  // namespace zorv::engine

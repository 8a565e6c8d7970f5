/*
 * Keeps the subscription list in memory under one mutex and hands out copies of it. Each changing
 * operation edits the list while holding mu_, then passes its lock to saveAndTell, which snapshots
 * the list, releases the lock, writes the file and runs the callbacks. The change stays in memory
 * even when the save fails, so a returned error concerns only the file.
 */
#include "subscriptions/store.hpp"

namespace zorv::subscriptions {

Store::Store(std::string path, base::Logger log) : file_(std::move(path)), log_(std::move(log)) {}

std::unique_ptr<Store> Store::Open(std::string path, const base::Logger* log) {
  std::unique_ptr<Store> s(new Store(std::move(path), log ? *log : base::Logger::Default()));
  std::optional<std::vector<Subscription>> read;
  if (base::Error err = s->file_.Load(&read)) {
    s->log_.Warn("couldn't read the subscriptions", {{"err", err}});
  }
  if (read) s->list_ = std::move(*read);
  for (Subscription& sub : s->list_) sub.EveryHours = clampHours(sub.EveryHours);
  return s;
}

void Store::OnChange(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  on_change_.push_back(std::move(callback));
}

std::vector<Subscription> Store::List() const {
  std::lock_guard lock(mu_);
  return list_;
}

// The caller must hold mu_; the position is good only until the lock is released, since Remove
// shifts later elements.
int Store::index(const std::string& id) const {
  for (size_t i = 0; i < list_.size(); i++) {
    if (list_[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

base::Result<Subscription> Store::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  int i = index(id);
  if (i < 0) return base::Fail(ErrNoSuchSubscription);
  return list_[i];
}

std::pair<Subscription, bool> Store::Following(const std::string& source) const {
  std::lock_guard lock(mu_);
  for (const Subscription& s : list_) {
    if (s.Source == source) return {s, true};
  }
  return {Subscription{}, false};
}

std::pair<Subscription, base::Error> Store::Add(Subscription s) {
  std::unique_lock lock(mu_);
  for (Subscription& have : list_) {
    if (have.Source != s.Source) continue;
    have.Quality = s.Quality;
    have.Directory = s.Directory;
    have.Queue = s.Queue;
    have.Naming = s.Naming;
    have.EveryHours = s.EveryHours;
    have.Paused = false;
    have.see(s.Seen);
    // Copied before saveAndTell releases mu_: after that another task may reallocate or erase from
    // the list and leave this reference dangling.
    Subscription copy = have;
    base::Error err = saveAndTell(lock);
    return {std::move(copy), err};
  }
  s.ID = store::RandomHex(6);
  s.EveryHours = clampHours(s.EveryHours);
  list_.push_back(s);
  base::Error err = saveAndTell(lock);
  return {std::move(s), err};
}

std::pair<Subscription, base::Error> Store::Update(
    const std::string& id, const std::function<void(Subscription&)>& change) {
  std::unique_lock lock(mu_);
  int i = index(id);
  if (i < 0) return {Subscription{}, ErrNoSuchSubscription};
  change(list_[i]);
  list_[i].EveryHours = clampHours(list_[i].EveryHours);
  Subscription copy = list_[i];
  base::Error err = saveAndTell(lock);
  return {std::move(copy), err};
}

// When nothing matches, the file isn't written and no callback runs.
int Store::MoveQueue(const std::string& from, const std::string& to) {
  std::unique_lock lock(mu_);
  int moved = 0;
  for (Subscription& s : list_) {
    if (s.Queue == from) {
      s.Queue = to;
      moved++;
    }
  }
  // A failed save is logged there, and the next save writes the whole list with this change.
  if (moved > 0) (void)saveAndTell(lock);
  return moved;
}

base::Error Store::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  int i = index(id);
  if (i < 0) return ErrNoSuchSubscription;
  list_.erase(list_.begin() + i);
  return saveAndTell(lock);
}

base::Error Store::saveAndTell(std::unique_lock<base::Mutex>& lock) {
  // The snapshot and its version are taken under the same lock, so a higher version contains every
  // earlier change.
  const std::optional<std::vector<Subscription>> copy = list_;
  const std::vector<std::function<void()>> callbacks = on_change_;
  const uint64_t version = ++version_;
  lock.unlock();

  base::Error err;
  {
    std::lock_guard save(save_mu_);
    // If changes 1 and 2 race and 2 saves first, saved_version_ is 2; change 1 then skips its
    // write and returns no error, as snapshot 2 already includes it.
    if (version > saved_version_) {
      saved_version_ = version;
      err = file_.Save(copy);
    }
  }
  if (err) log_.Error("couldn't save the subscriptions", {{"err", err}});
  // Neither mutex is held here, so a callback may call back into the store.
  for (const auto& callback : callbacks) callback();
  return err;
}

}  // namespace zorv::subscriptions

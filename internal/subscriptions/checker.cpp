/*
 * Looks at due subscriptions on background tasks and stores each outcome with the time of the next
 * look. Run sleeps until the next tick or a wake; Tick starts a task for each due subscription
 * while there is room; Check reads the list, passes unseen entries to Add and saves, or leaves
 * errors to failed. mu_ guards the sets of running and asked-again ids, wake_mu_ the wake flag. A
 * finished check wakes Run, so that a freed place is used at once.
 */
#include "subscriptions/checker.hpp"

#include <algorithm>
#include <unordered_set>

namespace zorv::subscriptions {

namespace {
constexpr base::Duration kRetryWait = std::chrono::minutes(15);
}  // namespace

// Running checks use this object, so they must end before its members go. Nothing is cancelled
// here; ending the context passed to Run is up to the caller.
Checker::~Checker() { Wait(); }

const base::Logger& Checker::log() const { return Log ? *Log : base::Logger::Default(); }

void Checker::wake() {
  std::lock_guard lock(wake_mu_);
  // The flag remembers a wake that arrives while Run is busy in Tick, and the next sleep then
  // returns at once.
  wake_pending_ = true;
  wake_cv_.notify_all();
}

// False means the context has ended; reaching the time and being woken both give true.
bool Checker::sleep(const base::Context& ctx, base::MonoClock::time_point until) {
  auto registration = ctx.OnDone([this] {
    // Without the lock, a cancellation could fall between the waiter's test and its wait, and the
    // notice would be lost.
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });
  std::unique_lock lock(wake_mu_);
  wake_cv_.wait_until(lock, until, [&] { return wake_pending_ || ctx.Done(); });
  wake_pending_ = false;
  return !ctx.Done();
}

void Checker::Run(const base::Context& ctx, base::Duration first_delay) {
  if (first_delay > base::Duration(0) && !sleep(ctx, base::MonoClock::now() + first_delay)) return;
  // Ticks keep to a fixed grid: a wake runs Tick early without moving next_tick, and ticks missed
  // during a long pause are skipped, not made up. Every must be above zero, or the loop advancing
  // next_tick couldn't end.
  auto next_tick = base::MonoClock::now() + o_.Every;
  while (true) {
    Tick(ctx);
    if (!sleep(ctx, next_tick)) return;
    while (next_tick <= base::MonoClock::now()) next_tick += o_.Every;
  }
}

void Checker::Tick(const base::Context& ctx) {
  const base::Time t = o_.Now();
  std::lock_guard lock(mu_);
  std::vector<Subscription> due;
  for (Subscription& s : store->List()) {
    if (s.due(t) && !reading_.contains(s.ID)) due.push_back(std::move(s));
  }
  // The longest overdue go first, which matters when the limit below leaves some out. Equal times
  // keep the store's order.
  std::stable_sort(due.begin(), due.end(),
                   [](const Subscription& a, const Subscription& b) { return a.Next < b.Next; });
  for (Subscription& s : due) {
    // Those left out stay due, and the tick after a finished check finds them again.
    if (reading_.size() >= kChecksAtOnce) break;
    reading_.insert(s.ID);
    // A copy, because s is moved into the task and the id is still needed if the task is refused.
    const std::string id = s.ID;
    bool started = tasks_.Go([this, ctx, s = std::move(s)] {
      Check(ctx, s);
      // Check has cleared its running mark by now, so the tick this causes finds the place free.
      wake();
    });
    // The group is never closed; should it refuse, the subscription stays free for a later tick.
    if (!started) reading_.erase(id);
  }
}

// Only looks; the request stays recorded until done removes it at the end of the check.
bool Checker::askedAgain(const std::string& id) const {
  std::lock_guard lock(mu_);
  return again_.contains(id);
}

bool Checker::done(const std::string& id) {
  std::lock_guard lock(mu_);
  bool asked = again_.erase(id) > 0;
  reading_.erase(id);
  return asked;
}

void Checker::Check(const base::Context& parent, const Subscription& s) {
  // The running mark ends only after the result is stored, so a tick in between can't start
  // the same subscription again.
  struct Done {
    Checker* checker;
    const std::string& id;
    ~Done() { checker->done(id); }
  } mark{this, s.ID};

  // The time limit covers the reading alone, not adding entries or saving.
  auto [ctx, cancel] = base::WithTimeout(parent, o_.Limit);
  base::Result<playlist::Playlist> list = Read(ctx, s);
  cancel();
  const base::Time t = o_.Now();
  if (!list) {
    // When the parent context has ended, the check was stopped from outside. That isn't a failure
    // of the subscription, so nothing is stored and its next time stays as it was.
    if (base::Is(list.error(), base::kCanceled) && parent.Done()) return;
    failed(s.ID, askedAgain(s.ID), list.error(), t);
    return;
  }
  // The copy from Tick may be stale after a long read. A subscription removed or paused meanwhile
  // drops the result.
  base::Result<Subscription> current = store->Get(s.ID);
  if (!current || current->Paused) return;
  const Subscription& s2 = *current;

  std::unordered_set<std::string> seen(s2.Seen.begin(), s2.Seen.end());
  std::vector<int> fresh, skipped;
  std::vector<std::string> keys_of(list->Entries.size());
  for (size_t i = 0; i < list->Entries.size(); i++) {
    const playlist::Entry& entry = list->Entries[i];
    std::string key = EntryKey(entry);
    // A waiting entry isn't recorded, so a later check can still pick it up. Filtered-out entries
    // are recorded along with the new ones. As keys join seen at once, an entry listed twice is
    // taken once.
    if (seen.contains(key) || entry.Waiting) continue;
    (s2.Filters.Lets(entry) ? fresh : skipped).push_back(static_cast<int>(i));
    keys_of[i] = key;
    seen.insert(std::move(key));
  }
  // Puts the entries in oldest-first order before they are added.
  if (list->NewestFirst) std::reverse(fresh.begin(), fresh.end());

  int added = 0;
  if (!fresh.empty()) {
    base::Result<int> n = Add(s2, *list, fresh);
    // On failure no keys are stored, so the same entries count as new at the next look.
    if (!n) {
      failed(s.ID, askedAgain(s.ID), n.error(), t);
      return;
    }
    added = *n;
  }
  std::vector<std::string> keys;
  for (int i : fresh) keys.push_back(keys_of[i]);
  for (int i : skipped) keys.push_back(keys_of[i]);

  auto [updated, err] = store->Update(s.ID, [&](Subscription& u) {
    u.see(keys);
    u.Checked = t;
    u.Next = u.after(t);
    u.Error.clear();
    u.Waiting = false;
    u.Fails = 0;
    u.Added += added;
    u.Last = added;
  });
  if (err) return;
  log().Info("looked at a subscription",
             {{"title", s2.Title}, {"new", fresh.size()}, {"added", added}});
  if (added > 0 && Told) {
    std::vector<std::string> titles;
    // Lists all new entries, which can be more than the number Add reports.
    for (int i : fresh) titles.push_back(list->Entries[i].Title);
    Told(updated, titles);
  }
}

void Checker::failed(const std::string& id, bool asked_again, const base::Error& err,
                     base::Time t) {
  // Someone asked for a check while this one was running, so the subscription is due again right
  // away instead of after the usual wait.
  auto at = [&](base::Time when) { return asked_again ? t : when; };
  // A subscription removed meanwhile has nothing to keep; another failed save is told, and the
  // subscription is then looked at again at its old time.
  auto kept = [&](const std::pair<Subscription, base::Error>& got) {
    if (got.second && !base::Is(got.second, ErrNoSuchSubscription)) {
      log().Warn("couldn't save when a subscription is looked at next",
                 {{"id", id}, {"err", got.second}});
    }
  };
  // Being offline says nothing about the subscription, so only the next time changes and the
  // failure count stays.
  if (base::Is(err, ErrOffline)) {
    kept(store->Update(id, [&](Subscription& u) { u.Next = at(t + kRetryWait); }));
    return;
  }
  // Waiting isn't a failure either: the reason is stored at once, but Fails isn't raised.
  if (const Waiting* waiting = base::As<Waiting>(err)) {
    kept(store->Update(id, [&](Subscription& u) {
      u.Checked = t;
      u.Next = at(t + kRetryWait);
      u.Error = waiting->Reason;
      u.Waiting = true;
    }));
    return;
  }
  auto [updated, update_err] = store->Update(id, [&](Subscription& u) {
    u.Fails++;
    u.Waiting = false;
    // Fails is already raised here, so the first failure asks for the wait that belongs to 1.
    u.Next = at(u.retryAfter(t, u.Fails));
    u.Checked = t;
    // The first two failures in a row are only logged; from the third on the message is stored as
    // well.
    if (u.Fails >= 3) u.Error = err.Message();
  });
  if (update_err && base::Is(update_err, ErrNoSuchSubscription)) return;
  log().Warn("couldn't look at a subscription",
             {{"title", updated.Title}, {"fails", updated.Fails}, {"err", err}});
}

base::Error Checker::CheckNow(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    // If the running check fails, it would push the next time back and undo this request; the mark
    // makes failed use the present time instead.
    if (reading_.contains(id)) again_.insert(id);
  }
  const base::Time t = o_.Now();
  auto [updated, err] = store->Update(id, [&](Subscription& u) {
    u.Next = t;
    u.Paused = false;
  });
  if (err) return err;
  // Comes after the save, so the tick it causes already finds the subscription due.
  wake();
  return {};
}

bool Checker::Busy(const std::string& id) const {
  std::lock_guard lock(mu_);
  return reading_.contains(id);
}

void Checker::Wait() {
  (void)tasks_.Wait(base::Context());  // without a deadline it returns once every check ended
}

}  // namespace zorv::subscriptions

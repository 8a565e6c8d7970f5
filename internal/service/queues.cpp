/*
 * Keeps the user's queues in the settings, passes what concerns downloads on to the engine, and
 * runs the countdown before a finished queue's action. A queue event first reaches the listeners;
 * if the queue is done and has an action, a timer task starts, and the action follows when time
 * runs out or ActNow is called. At most one countdown is pending, guarded by mu_ together with the
 * listeners and the closing flag. Listeners are copied under that lock and called after it is
 * released, so they may call back into this class.
 */
#include "service/queues.hpp"

#include <ctime>

#include "base/format.hpp"
#include "base/trim.hpp"
#include "engine/download_actions.hpp"
#include "engine/queue_control.hpp"
#include "store/store.hpp"

namespace zorv::service {

namespace {

constexpr int kMaxQueues = 20;  // besides "main"

const base::Error kNoName = base::New("give the queue a name");
const base::Error kNoSuchQueue = base::New("no such queue");
const base::Error kMainStays = base::New("the Main queue can't be deleted");

}  // namespace

// Writes the time with the local offset, such as "2024-05-01T10:00:00.5+05:30". The zero time, and
// one localtime_r can't convert, fall back to the base format.
std::string LocalTime::String() const {
  if (IsZero()) return base::Time::String();
  constexpr int64_t kNanos = 1'000'000'000;
  const int64_t ns = UnixNano();
  // Division rounds toward zero, so times before 1970 need one second less: -1 ns gives secs -1
  // and frac 999999999. This keeps frac from 0 to 999999999.
  const int64_t secs = ns / kNanos - (ns % kNanos < 0 ? 1 : 0);
  const int64_t frac = ns - secs * kNanos;
  const time_t t = static_cast<time_t>(secs);
  struct tm local {};
  if (!::localtime_r(&t, &local)) return base::Time::String();
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  // Nine digits keep the leading zeros, and the trailing ones are cut: 500000000 becomes ".5". As
  // frac isn't 0, the loop always meets another digit and stops.
  if (frac != 0) {
    std::string digits = base::Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is taken off before dividing, so both parts stay positive: -12600 seconds are 210
  // minutes, written "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + base::Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", minutes / 60, minutes % 60);
}

// A pending countdown; identity tells endCountdown whether it is still the pending one.
struct Queues::countdown {
  Countdown record;
  base::Context ctx;  // ends when the countdown is stopped
  base::CancelFunc stop;
};

// An action it doesn't know does nothing and counts as success, as does "quit" when no quit
// function was set.
base::Error whenDone(std::string_view action, const std::function<void()>& quit,
                     platform::Power& power) {
  if (action == "quit") {
    if (quit) quit();
    return {};
  }
  if (action == "sleep") return power.Sleep();
  if (action == "shutdown") return power.PowerOff();
  return {};
}

Queues::Queues(Settings& settings, std::shared_ptr<platform::Power> power,
               base::Duration countdown_length, base::Logger log,
               subscriptions::Store* subscriptions)
    : settings_(settings),
      power_(std::move(power)),
      countdown_length_(countdown_length),
      log_(std::move(log)),
      subscriptions_(subscriptions) {}

Queues::~Queues() { Close(); }

// Listing, deleting and changing a naming go through engine_, so it has to be attached before
// those calls.
void Queues::Attach(std::shared_ptr<engine::Engine> engine) { engine_ = std::move(engine); }

void Queues::Close() {
  {
    // The flag is set before the cancel, so a queue finishing meanwhile can't start a new
    // countdown. The lock ends first because CancelCountdown takes it again.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  CancelCountdown();
}

std::vector<QueueState> Queues::List() {
  std::vector<QueueState> out;
  for (const auto& q : settings_.Config().Queues)
    out.push_back({q, engine_->Queues().QueueRunning(q.ID)});
  return out;
}

// An empty ID means a new queue; a given one has to exist already, so a deleted queue isn't
// brought back by a late save.
base::Result<config::Queue> Queues::SaveQueue(config::Queue queue) {
  queue.Name = std::string(base::TrimSpace(queue.Name));
  if (queue.Name.empty()) return base::Fail(kNoName);
  config::Queue old;
  config::Config now = settings_.Config();
  if (!queue.ID.empty()) {
    auto [found, ok] = now.Queue(queue.ID);
    if (!ok) return base::Fail(kNoSuchQueue);
    old = found;
  } else {
    // The count includes Main, hence "greater than": with 21 in the settings there are 20 besides
    // Main, and the next is refused.
    if (now.Queues.size() > static_cast<size_t>(kMaxQueues)) {
      return base::Fail(
          base::Errorf("there can be %d queues besides Main; delete one first", kMaxQueues));
    }
    queue.ID = "q" + store::RandomHex(4);
  }
  auto updated = settings_.Update([&](config::Config& c) { c.SetQueue(queue); });
  if (!updated) return base::Fail(updated.error());
  auto [saved, ok] = updated->Queue(queue.ID);
  if (!ok) return base::Fail(kNoSuchQueue);
  // For a new queue old is blank, so any naming it comes with is passed to the engine too.
  if (!saved.Naming.empty() && saved.Naming != old.Naming)
    engine_->Queues().RenameQueue(saved.ID, saved.Naming);
  return saved;
}

// The queue leaves the settings last, after its downloads are removed or moved. An error on the
// way therefore leaves the queue in place, though stopped, and the call can be repeated.
base::Error Queues::DeleteQueue(std::string_view id, bool drop_unfinished) {
  if (id == config::kMainQueue) return kMainStays;
  engine_->Queues().StopQueue(id);
  std::vector<std::string> keep;
  for (const auto& d : engine_->List()) {
    if (d.Queue != id) continue;
    // Finished downloads are kept and moved to Main even when the unfinished ones are dropped.
    if (!drop_unfinished || d.Status == engine::kStatusDone) {
      keep.push_back(d.ID);
      continue;
    }
    base::Error err = engine_->Actions().Remove(d.ID, false);
    // A download that vanished after the list was read is already gone as wanted, so that error
    // doesn't end the deletion.
    if (err && !base::Is(err, engine::ErrNoSuchDownload)) return err;
  }
  std::reverse(keep.begin(), keep.end());
  if (!keep.empty()) {
    if (base::Error err = engine_->Queues().MoveToQueue(keep, config::kMainQueue)) return err;
  }
  auto updated = settings_.Update([&](config::Config& c) { c.RemoveQueue(id); });
  if (!updated) return updated.error();
  // Lists that filled the deleted queue fill Main from now on.
  if (subscriptions_) subscriptions_->MoveQueue(std::string(id), std::string(config::kMainQueue));
  return {};
}

base::Error Queues::ArrangeQueues(const std::vector<std::string>& ids) {
  auto updated = settings_.Update([&](config::Config& c) { c.ArrangeQueues(ids); });
  if (!updated) return updated.error();
  return {};
}

void Queues::OnQueuesChanged(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  on_queues_.push_back(std::move(listener));
}

void Queues::OnCountdown(std::function<void(const Countdown*)> listener) {
  std::lock_guard lock(mu_);
  on_countdown_.push_back(std::move(listener));
}

void Queues::OnQuit(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  quit_ = std::move(quit);
}

void Queues::QueueEvent(const engine::QueueEvent& event) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    listeners = on_queues_;
  }
  for (const auto& l : listeners) l();
  if (event.Kind != engine::kQueueDone) return;
  auto [queue, ok] = settings_.Config().Queue(event.Queue);
  if (ok && !queue.WhenDone.empty()) startCountdown(queue);
}

void Queues::startCountdown(const config::Queue& queue) {
  auto c = std::make_shared<countdown>();
  c->record =
      Countdown{queue.ID, queue.Name, queue.WhenDone, base::Time::Now() + countdown_length_};
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  c->ctx = ctx;
  c->stop = stop;
  std::vector<std::function<void(const Countdown*)>> listeners;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    // A newer countdown replaces the pending one, whose timer then ends without acting. Listeners
    // aren't told of an end in between; they just get the new record.
    if (countdown_) countdown_->stop();
    countdown_ = c;
    listeners = on_countdown_;
  }
  // The task holds only a weak pointer, so a countdown that was ended or replaced isn't kept alive
  // by its timer.
  std::weak_ptr<countdown> weak = c;
  bool started = timers_.Go([this, weak, ctx = ctx, length = countdown_length_] {
    if (ctx.WaitFor(length)) return;  // stopped first
    if (auto ended = weak.lock()) endCountdown(ended, true);
  });
  if (!started) return;  // the group refuses tasks only as the queues end
  log_.Info("a queue is done", {{"queue", queue.Name}, {"then", queue.WhenDone}});
  for (const auto& l : listeners) l(&c->record);
}

// The timer, CancelCountdown and ActNow all end a countdown here. Whoever first finds c still
// pending under the lock clears it, and the others return, so the action can't run twice.
void Queues::endCountdown(const std::shared_ptr<countdown>& c, bool act) {
  std::vector<std::function<void(const Countdown*)>> listeners;
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    if (countdown_ != c) return;
    c->stop();  // its timer, when not the caller, ends at once
    countdown_.reset();
    listeners = on_countdown_;
    quit = quit_;
  }
  // Null tells listeners that nothing is pending any more, and they hear it before the action
  // runs, which may quit the program.
  for (const auto& l : listeners) l(nullptr);
  if (!act) {
    log_.Info("the user called off a queue's when-done action", {{"queue", c->record.Name}});
    return;
  }
  if (base::Error err = whenDone(c->record.Action, quit, *power_)) {
    log_.Warn("couldn't do what a queue does when it is done",
              {{"action", c->record.Action}, {"err", err}});
  }
}

std::optional<Countdown> Queues::PendingCountdown() {
  std::lock_guard lock(mu_);
  if (!countdown_) return std::nullopt;
  return countdown_->record;
}

void Queues::CancelCountdown() {
  std::shared_ptr<countdown> c;
  {
    std::lock_guard lock(mu_);
    c = countdown_;
  }
  // The lock is released before this call because endCountdown takes it itself. If another
  // countdown took over in between, c no longer matches and the newer one goes on.
  if (c) endCountdown(c, false);
}

// Runs the action on the caller's thread without waiting out the rest; with nothing pending it
// does nothing.
void Queues::ActNow() {
  std::shared_ptr<countdown> c;
  {
    std::lock_guard lock(mu_);
    c = countdown_;
  }
  if (c) endCountdown(c, true);
}

}  // namespace zorv::service

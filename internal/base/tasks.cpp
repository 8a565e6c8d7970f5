#include "base/tasks.hpp"

#include <algorithm>
#include <utility>

namespace zorv::base {

namespace {
// The group whose task the calling thread runs; none off the groups' threads.
thread_local const Tasks* running_group = nullptr;
}  // namespace

Tasks::Tasks(size_t limit, std::function<void()> on_thread_start)
    : limit_(limit), on_thread_start_(std::move(on_thread_start)) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

Tasks::~Tasks() {
  Close();
  Cancel();
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return live_ == 0; });
  for (Worker& w : workers_) w.retire = true;
  work_.notify_all();
  ended_.wait(lock, [&] {
    return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.ended; });
  });
  std::list<Worker> workers = std::move(workers_);
  lock.unlock();
  for (Worker& w : workers) w.thread.join();
}

bool Tasks::Go(std::function<void()> fn) {
  reap();
  std::lock_guard lock(mu_);
  if (closed_) return false;
  queue_.push_back(std::move(fn));
  ++live_;
  // Each waiting task has an idle worker of its own, or gets a new one; at the limit it waits in
  // the queue for the first worker that is done with its task.
  if (idle_ >= queue_.size() || (limit_ > 0 && working() >= limit_)) {
    work_.notify_one();
    return true;
  }
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::thread([this, &w] { loop(w); });
  } catch (...) {
    workers_.pop_back();
    queue_.pop_back();
    --live_;
    throw;
  }
  return true;
}

size_t Tasks::working() const {
  return static_cast<size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.ended; }));
}

void Tasks::loop(Worker& w) {
  if (on_thread_start_) on_thread_start_();
  running_group = this;
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (w.retire) break;
      ++idle_;
      bool woken = work_.wait_for(lock, IdleFor, [&] { return !queue_.empty() || w.retire; });
      --idle_;
      if (!woken) break;  // idle too long: the next Go or Wait joins it
      continue;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    w.busy = true;
    lock.unlock();
    fn();
    fn = nullptr;  // what the task held goes before the group hears that it ended
    lock.lock();
    w.busy = false;
    --live_;
    ended_.notify_all();
  }
  w.ended = true;
  ended_.notify_all();
}

void Tasks::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Tasks::Cancel() { cancel_(); }

void Tasks::reap() {
  std::list<Worker> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended) done.splice(done.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& w : done) w.thread.join();
}

size_t Tasks::othersLive() const { return live_ - (running_group == this ? 1 : 0); }

bool Tasks::Wait(const base::Context& ctx) {
  std::thread::id self = std::this_thread::get_id();
  bool none_left = false;
  {
    // The context wakes the wait when it ends; the registration is made and let go outside the
    // lock, since its callback takes it.
    base::Registration woken = ctx.OnDone([&] {
      std::lock_guard l(mu_);
      ended_.notify_all();
    });
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return othersLive() == 0 || ctx.Done(); });
    none_left = othersLive() == 0;
    if (none_left) {
      // The idle threads end; a task started meanwhile keeps its thread, which ends after it.
      for (Worker& w : workers_) {
        if (w.thread.get_id() != self) w.retire = true;
      }
      work_.notify_all();
      ended_.wait(lock, [&] {
        return std::all_of(workers_.begin(), workers_.end(), [&](const Worker& w) {
          return w.ended || w.busy || w.thread.get_id() == self;
        });
      });
    }
  }
  reap();
  std::lock_guard lock(mu_);
  return othersLive() == 0;
}

size_t Tasks::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace zorv::base

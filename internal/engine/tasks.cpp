#include "engine/tasks.hpp"

#include <vector>

#include "engine/entry.hpp"

namespace zorv::engine {

Tasks::Tasks() {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ctx_ = ctx;
  cancel_ = cancel;
}

Tasks::~Tasks() {
  Close();
  Cancel();
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] {
    for (const Slot& s : slots_) {
      if (!s.ended) return false;
    }
    return true;
  });
  std::list<Slot> slots = std::move(slots_);
  lock.unlock();
  for (Slot& s : slots) s.thread.join();
}

bool Tasks::Go(std::function<void()> fn) {
  reap();
  std::lock_guard lock(mu_);
  if (closed_) return false;
  Slot& slot = slots_.emplace_back();
  // The slot's thread is set before the task can mark it ended: the lock is held until then.
  slot.thread = std::thread([this, &slot, fn = std::move(fn)]() mutable {
    detail::markOwnThread();
    fn();
    fn = nullptr;  // what the task held goes before the group hears that it ended
    std::lock_guard lock(mu_);
    slot.ended = true;
    ended_.notify_all();
  });
  return true;
}

void Tasks::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Tasks::Cancel() { cancel_(); }

void Tasks::reap() {
  std::list<Slot> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto next = std::next(it);
      if (it->ended) done.splice(done.end(), slots_, it);
      it = next;
    }
  }
  for (Slot& s : done) s.thread.join();
}

bool Tasks::Wait(const base::Context& ctx) {
  std::thread::id self = std::this_thread::get_id();
  auto left = [&] {
    for (const Slot& s : slots_) {
      if (!s.ended && s.thread.get_id() != self) return true;
    }
    return false;
  };
  {
    // The context wakes the wait when it ends; the registration is made and let go outside the
    // lock, since its callback takes it.
    base::Registration woken = ctx.OnDone([&] {
      std::lock_guard l(mu_);
      ended_.notify_all();
    });
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return !left() || ctx.Done(); });
  }
  reap();
  std::lock_guard lock(mu_);
  return !left();
}

size_t Tasks::Live() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Slot& s : slots_) n += !s.ended;
  return n;
}

}  // namespace zorv::engine

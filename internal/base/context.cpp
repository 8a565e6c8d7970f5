#include "base/context.hpp"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::base {

// --- the timer thread -------------------------------------------------------------------------

namespace {

class TimerThread {
 public:
  // The one timer thread. Its object lives for the program, so that a late Schedule or Cancel
  // (from another static's destructor) stays harmless; the thread itself ends and is joined when
  // the program exits.
  static TimerThread& Get() {
    static TimerThread* t = [] {
      auto* made = new TimerThread();
      std::atexit([] { Get().Stop(); });
      return made;
    }();
    return *t;
  }

  uint64_t Schedule(MonoClock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    auto it = queue_.emplace(when, Item{id, std::move(fn)});
    index_[id] = it;
    // The loop needs waking only when it sleeps past the new time; a timer due later than the one
    // it waits for is found when it wakes for that one (many deadlines are set and cancelled long
    // before they are due, and a wake-up each would cost a thread switch).
    if (when < sleeps_until_) cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  struct Item {
    uint64_t id;
    std::function<void()> fn;
  };

  TimerThread() : thread_([this] { Loop(); }) {}

  // Ends the loop (timers still due never fire) and joins the thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (queue_.empty()) {
        sleeps_until_ = MonoClock::time_point::max();
        cv_.wait(lock);
        sleeps_until_ = MonoClock::time_point::min();
        continue;
      }
      auto first = queue_.begin();
      if (first->first > MonoClock::now()) {
        // A copy: Cancel may erase this entry while the wait has the lock released.
        const MonoClock::time_point when = first->first;
        sleeps_until_ = when;
        cv_.wait_until(lock, when);
        sleeps_until_ = MonoClock::time_point::min();
        continue;
      }
      std::function<void()> fn = std::move(first->second.fn);
      index_.erase(first->second.id);
      queue_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 0;
  std::multimap<MonoClock::time_point, Item> queue_;
  std::map<uint64_t, std::multimap<MonoClock::time_point, Item>::iterator> index_;
  bool stopping_ = false;
  // Until when the loop sleeps (max: until woken); min while it is awake, when it looks at the
  // queue again before it sleeps.
  MonoClock::time_point sleeps_until_ = MonoClock::time_point::min();
  std::thread thread_;  // last: it starts once the fields above are made
};

}  // namespace

struct Timer::Shared {
  std::mutex mu;
  uint64_t id = 0;
  std::function<void()> fn;
};

Timer::~Timer() = default;

Timer Timer::After(Duration d, std::function<void()> fn) {
  Timer t;
  t.shared_ = std::make_shared<Shared>();
  t.shared_->fn = std::move(fn);
  t.Reset(d);
  return t;
}

bool Timer::Stop() {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mu);
  bool stopped = shared_->id != 0 && TimerThread::Get().Cancel(shared_->id);
  shared_->id = 0;
  return stopped;
}

void Timer::Reset(Duration d) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  if (shared_->id != 0) TimerThread::Get().Cancel(shared_->id);
  std::weak_ptr<Shared> weak = shared_;
  shared_->id = TimerThread::Get().Schedule(MonoClock::now() + d, [weak] {
    if (auto s = weak.lock()) {
      std::function<void()> fn;
      {
        std::lock_guard fired(s->mu);
        s->id = 0;
        fn = s->fn;
      }
      if (fn) fn();
    }
  });
}

// --- contexts ---------------------------------------------------------------------------------

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<MonoClock::time_point> deadline;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  Registration parent_registration;
  uint64_t timer_id = 0;

  void Finish(const Error& why) {
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      timer = timer_id;
      cv.notify_all();
    }
    if (timer != 0) TimerThread::Get().Cancel(timer);
    // Callbacks leave the table one at a time, together with being marked running, so that
    // Registration::Release either removes a callback before it runs or waits for it.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running_id = first->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      {
        std::lock_guard lock(mu);
        running_id = 0;
        cv.notify_all();
      }
    }
    parent_registration.Release();
  }
};

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Registration::Release() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    if (s->callbacks.erase(id_) == 0) {
      s->cv.wait(lock, [&] {
        return s->running_id != id_ || s->running_thread == std::this_thread::get_id();
      });
    }
  }
  id_ = 0;
  state_.reset();
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<MonoClock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(MonoClock::now() + d); }

bool Context::WaitUntil(MonoClock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return static_cast<bool>(state_->err); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = ++state_->next_id;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  if (parent.state_) {
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
  }
  std::weak_ptr<ContextState> weak = state;
  state->parent_registration = parent.OnDone([weak, parent] {
    if (auto s = weak.lock()) s->Finish(parent.Err());
  });
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Finish(kCanceled);
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoClock::time_point deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto state = ctx.state_;
  {
    std::lock_guard lock(state->mu);
    state->deadline = deadline;
  }
  std::weak_ptr<ContextState> weak = state;
  if (deadline <= MonoClock::now()) {
    state->Finish(kDeadlineExceeded);
  } else {
    uint64_t id = TimerThread::Get().Schedule(deadline, [weak] {
      if (auto s = weak.lock()) s->Finish(kDeadlineExceeded);
    });
    std::lock_guard lock(state->mu);
    state->timer_id = id;
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, MonoClock::now() + timeout);
}

bool Sleep(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

}  // namespace zorv::base

#include "base/task_set.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/blocking.hpp"

namespace zorv::base {

struct TaskSet::state {
  Mutex mu;
  CondVar ended;
  size_t live = 0;
};

TaskSet::TaskSet(Tasks& group) : group_(group), state_(std::make_shared<state>()) {}

TaskSet::~TaskSet() { Wait(); }

bool TaskSet::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->live;
  }
  auto end = [st = state_] {
    std::lock_guard lock(st->mu);
    if (--st->live == 0) st->ended.notify_all();
  };
  bool started = false;
  try {
    started = group_.Go([fn = std::move(fn), end] {
      fn();
      end();
    });
  } catch (const std::system_error&) {
    started = false;  // no thread to be had: the task is refused like at a closed group
  }
  if (!started) end();
  return started;
}

void TaskSet::Wait() {
  std::unique_lock lock(state_->mu);
  state_->ended.wait(lock, [&] { return state_->live == 0; });
}

namespace {

// One FanOut's indexes, shared with the tasks it started, which may start after it returned.
struct spread {
  Mutex mu;
  CondVar ended;
  size_t next = 0;
  size_t n = 0;
  size_t running = 0;  // calls under way
  const std::function<void(size_t)>* fn = nullptr;

  // Takes indexes until none is left. Once the caller has found none left, a task that starts
  // later makes no call, so fn is never reached after FanOut returned.
  void work() {
    std::unique_lock lock(mu);
    while (next < n) {
      const size_t i = next++;
      ++running;
      lock.unlock();
      (*fn)(i);
      lock.lock();
      if (--running == 0) ended.notify_all();
    }
  }
};

}  // namespace

void FanOut(Tasks* group, size_t n, size_t parallel, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  auto s = std::make_shared<spread>();
  s->n = n;
  s->fn = &fn;
  const size_t helpers = group ? std::min(n, std::max<size_t>(parallel, 1)) - 1 : 0;
  for (size_t h = 0; h < helpers; ++h) {
    bool started = false;
    try {
      started = group->Go([s] { s->work(); });
    } catch (const std::system_error&) {
      started = false;  // no thread to be had: the caller takes the indexes itself
    }
    if (!started) break;
  }
  s->work();
  std::unique_lock lock(s->mu);
  s->ended.wait(lock, [&] { return s->running == 0; });
}

void FanOut(Tasks* group, const std::vector<std::function<void()>>& jobs) {
  FanOut(group, jobs.size(), jobs.size(), [&](size_t i) { jobs[i](); });
}

}  // namespace zorv::base

// A bounded task group: the program's components run their work as tasks of a group they own.
// The group hands each task its context, which Cancel ends, and joins every thread it started:
// Wait with a deadline, and without one when it is destroyed.
//
// With a limit, at most that many tasks run at once and the others wait, in the order they came,
// for a thread to be free; without one (0) every task gets a thread at once.
//
// The group keeps the threads of ended tasks for a while and gives them the next tasks: starting
// a task is then a hand-over, not a new thread, which matters to callers that start tasks under
// their lock (a queue of many small downloads starts one per download). A thread left idle for
// IdleFor ends by itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "base/time.hpp"

namespace zorv::base {

class Tasks {
 public:
  // How long a thread without a task waits for one before it ends.
  static constexpr base::Duration IdleFor = std::chrono::seconds(10);

  // limit: the most tasks that run at once (0: no limit). on_thread_start, when set, runs first
  // on every thread the group starts.
  explicit Tasks(size_t limit = 0, std::function<void()> on_thread_start = nullptr);
  // Cancels and joins every task; never call it on one of the group's threads.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // The context every task works under; Cancel ends it.
  const base::Context& Context() const { return ctx_; }
  // Runs fn on a thread of the group, at once or, at the limit, once the tasks before it have
  // started; false, with fn not run, once the group is closed.
  bool Go(std::function<void()> fn);
  // Refuses further tasks.
  void Close();
  // Ends the group's context.
  void Cancel();
  // Waits until no task is left or ctx ends; true when none is left. Then the threads without a
  // task end and are joined, so that none of the group's threads is left once every task is done.
  // On one of the group's own threads it waits for the other tasks only.
  bool Wait(const base::Context& ctx);
  // Tasks started and not yet ended, those waiting for a thread included.
  size_t Live() const;

 private:
  struct Worker {
    std::thread thread;
    bool busy = false;    // running a task
    bool retire = false;  // ends once no task waits
    bool ended = false;   // its loop is over: it can be joined
  };
  void loop(Worker& w);
  // Joins the threads whose loops have ended; takes the lock itself, joins without it.
  void reap();
  // Tasks other than the calling thread's own one.
  size_t othersLive() const;

  // Workers whose loop hasn't ended.
  size_t working() const;

  size_t limit_;
  std::function<void()> on_thread_start_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable work_;   // a task waits, or a worker is to retire
  std::condition_variable ended_;  // a task or a worker's loop ended
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  size_t idle_ = 0;  // workers waiting for a task
  size_t live_ = 0;  // tasks queued or running
  bool closed_ = false;
};

}  // namespace zorv::base

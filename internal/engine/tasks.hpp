// The engine's own threads: every run, removal, tidy and check runs as a task of one group that
// the engine owns. The group hands each task its context, which Cancel ends, and joins every
// thread it started: Wait with a deadline in Shutdown, and without one when it is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.hpp"

namespace zorv::engine {

class Tasks {
 public:
  Tasks();
  // Cancels and joins every task; never call it on one of the group's threads.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // The context every task works under; Cancel ends it.
  const base::Context& Context() const { return ctx_; }
  // Runs fn on a thread of the group; false, with fn not run, once the group is closed.
  bool Go(std::function<void()> fn);
  // Refuses further tasks.
  void Close();
  // Ends the group's context.
  void Cancel();
  // Waits until no task is left or ctx ends, joining the threads that ended; true when none is
  // left. On one of the group's own threads it waits for the others only.
  bool Wait(const base::Context& ctx);
  // Tasks started and not yet ended.
  size_t Live() const;

 private:
  struct Slot {
    std::thread thread;
    bool ended = false;
  };
  // Joins the threads whose tasks have ended; takes the lock itself.
  void reap();

  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::list<Slot> slots_;
  bool closed_ = false;
};

}  // namespace zorv::engine

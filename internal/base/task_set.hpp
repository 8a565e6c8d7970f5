// Work a component runs on a task group it owns or shares, and waits for by itself: a TaskSet
// is the tasks one owner started, FanOut one call's work spread over the group and the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/tasks.hpp"

namespace zorv::base {

// Tasks one owner starts on a group and waits for, without waiting for the group's other tasks.
// The group must give each task a thread of its own soon enough for the owner's purpose: a task
// that waits behind others starts late, and Wait waits for it too.
class TaskSet {
 public:
  explicit TaskSet(Tasks& group);
  // Waits for the tasks started here.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs fn on the group; false, with fn not run, when the group refuses it.
  bool Go(std::function<void()> fn);
  // Returns once every task started here has ended.
  void Wait();

 private:
  struct state;
  Tasks& group_;
  std::shared_ptr<state> state_;
};

// Calls fn(i) for every i in [0, n), on at most `parallel` threads at once: the calling thread
// and up to parallel - 1 tasks of the group, each taking the next index until none is left.
// Returns once every call has ended. The calling thread never waits for a free thread of the
// group: what the group hasn't started yet, the caller does itself, so calls that fan out again
// on the same bounded group can't hold one another up. Without a group the caller makes every
// call.
void FanOut(Tasks* group, size_t n, size_t parallel, const std::function<void(size_t)>& fn);

// Runs the jobs side by side in the same way: all of them at once where the group has threads.
void FanOut(Tasks* group, const std::vector<std::function<void()>>& jobs);

}  // namespace zorv::base

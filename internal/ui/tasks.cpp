/*
 * Each task's thread lists its id in finished_ as its last step, so the next Go can join it; Wait
 * joins the rest.
 */
#include "ui/tasks.hpp"

namespace zorv::ui {

// The caller holds mu_.
std::vector<std::jthread> Tasks::takeFinished() {
  std::vector<std::jthread> done;
  for (uint64_t id : finished_) {
    auto it = running_.find(id);
    // Wait may have taken this thread before it listed its id.
    if (it == running_.end()) continue;
    done.push_back(std::move(it->second));
    running_.erase(it);
  }
  finished_.clear();
  return done;
}

void Tasks::Go(std::function<void()> fn) {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    done = takeFinished();
    uint64_t id = next_++;
    running_.emplace(id, std::jthread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard lock(mu_);
                       finished_.push_back(id);
                     }));
  }
  // Finished threads are joined outside the lock: they only have to return.
}

void Tasks::Wait() {
  for (;;) {
    std::map<uint64_t, std::jthread> all;
    {
      std::lock_guard lock(mu_);
      if (running_.empty()) return;
      all.swap(running_);
      finished_.clear();
    }
    // mu_ must be free here, as ending threads lock it; a task may call Go meanwhile, hence the
    // loop.
    all.clear();  // joins
  }
}

}  // namespace zorv::ui

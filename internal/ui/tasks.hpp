// Threads owned by one component: each is joined, finished ones as new ones start and the rest
// when the group ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::ui {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Wait(); }

  // Starts fn on a thread of its own.
  void Go(std::function<void()> fn);
  // Joins every thread, those started meanwhile too.
  void Wait();

 private:
  std::vector<std::jthread> takeFinished();

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::jthread> running_;
  std::vector<uint64_t> finished_;
};

}  // namespace zorv::ui

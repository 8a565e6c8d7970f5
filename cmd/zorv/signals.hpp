// The signal task: on the first interrupt or terminate signal it quits the window application.
// The signals' handler only writes the signal's number to a pipe (async-signal-safe); a thread of
// the task waits on the pipe, calls quit for the first signal and ends. Later signals change
// nothing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.hpp"

namespace zorv::cmd {

class signalTask {
 public:
  signalTask() = default;
  signalTask(const signalTask&) = delete;
  signalTask& operator=(const signalTask&) = delete;
  // Stops the task when no signal came and waits for its thread.
  ~signalTask();

  // Catches SIGINT and SIGTERM from now on: a signal that comes before Start waits in the pipe
  // and is acted on once the task runs, instead of ending the program with its default action.
  base::Error Catch();
  // Starts handling SIGINT and SIGTERM with quit (called at most once, on the task's thread);
  // catches them first when Catch wasn't called.
  base::Error Start(std::function<void()> quit);
  // Ends the task (when no signal came) and waits for its thread; later calls do nothing.
  void Stop();

 private:
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::jthread thread_;
  int read_ = -1;
  int write_ = -1;
};

}  // namespace zorv::cmd

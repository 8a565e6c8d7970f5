// The stall guard of one request: when no byte arrives for the set interval, it marks the request
// stalled and cancels it, so a connection that stops delivering ends instead of hanging forever.
// Time the caller spends waiting on its own (for the speed limiter) does not count as silence.
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/time.hpp"

namespace zorv::httpdl::detail {

class stallGuard {
 public:
  // Starts watching: cancel is called once interval passes without Touch.
  stallGuard(base::Duration interval, base::CancelFunc cancel);
  ~stallGuard();
  stallGuard(const stallGuard&) = delete;
  stallGuard& operator=(const stallGuard&) = delete;

  // Bytes arrived: the silence starts again. Cheap enough to call for every piece.
  void Touch();
  // The caller waits on its own from Pause to Resume; the guard does not fire meanwhile, and the
  // silence starts again at Resume.
  void Pause();
  void Resume();
  // The guard fired.
  bool Stalled() const;
  // Stops watching; the guard never fires after it returns.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorv::httpdl::detail

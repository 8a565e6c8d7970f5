// One download in the engine's list with its run state. Internal to the engine; every field is
// guarded by the engine's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/event_hub.hpp"
#include "engine/saver.hpp"

namespace zorv::engine {

struct Engine::entry {
  // The download, to read.
  const Download& d() const { return d_; }
  // The download, to change: every call gives the entry a new version, which tells the saver that
  // the record it wrote before is stale. Hold the reference only while the lock is held.
  Download& edit() {
    version_ = nextVersion();
    return d_;
  }
  // The version of the download; never the same for two different states of any two entries.
  uint64_t version() const { return version_; }

  base::CancelFunc cancel;  // stops the current run; empty while no run is going
  // Closed when the current run's task has ended.
  std::shared_ptr<base::Chan<int>> stopped;
  Status removedFrom;                          // the status it had when its removal was asked
  bool requeue = false;                        // its stop ends in "queued"
  bool restart = false;                        // its stop starts a new run at once
  std::shared_ptr<engine::Readable> readable;  // the current run's growing file
  std::optional<base::MonoClock::time_point> lastEvent;  // the last "updated" event
  std::optional<base::MonoClock::time_point> lastSave;   // the last save a progress report asked
  int64_t fails = 0;                                     // failed tries in a row
  base::Timer retry;                                     // the armed timer of the next try
  uint64_t retryID = 0;                                  // which timer is armed; 0: none
  base::CancelFunc checkCancel;  // stops a running checksum look-up or check
  std::deque<Said> said;         // activity lines, at most 60
  bool moving = false;           // a move of its file is under way
  Replay replay = Replay::Link;  // how the next run plays it
  bool fresh = false;            // the current run got a fresh link from the page
  bool recaught = false;         // the current run plays the page again

  bool running() const { return static_cast<bool>(cancel); }
  // Appends an activity line: trimmed, cut at 400 bytes with "…", the last 60 kept.
  void say(std::string_view text);

 private:
  static uint64_t nextVersion() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }
  Download d_;
  uint64_t version_ = nextVersion();
};

namespace detail {

// Marks the calling thread as one the engine does its own work on, for the rest of its life. An
// engine let go on such a thread (by a hook, or by a task's last reference) is destroyed on
// another thread: destroying it joins its threads, which a thread can't do for itself.
void markOwnThread();
bool onOwnThread();

// The same for a stretch of a thread that isn't the engine's (the shared timer thread).
class OwnStretch {
 public:
  OwnStretch();
  ~OwnStretch();
  OwnStretch(const OwnStretch&) = delete;
  OwnStretch& operator=(const OwnStretch&) = delete;

 private:
  bool was_;
};

}  // namespace detail

}  // namespace zorv::engine

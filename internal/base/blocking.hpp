// Nothing blocks while holding a lock other threads wait on: no disk, no network, no child process
// and no wait for the UI thread. Debug builds check it: the program's locks (Mutex) mark the
// threads that hold them, and the calls that block (the file layer, the HTTP client, process
// starts, window creation) assert that the calling thread holds none. A failed check names the
// call, prints where it came from and ends the program, so that a test finds it at once. Release
// builds check nothing and Mutex is a plain std::mutex there.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace zorv::base {

// Whether the calling thread may block: true unless it holds a Mutex (always true in release
// builds).
bool BlockingAllowed();

// Ends the program, naming what, when the calling thread may not block (debug builds only).
void AssertBlockingAllowed(std::string_view what);

// While it lives, the calling thread may block whatever it holds. Only for the log's own output,
// which every thread writes under whatever lock it holds and which never waits on another lock.
class ScopedAllowBlocking {
 public:
  ScopedAllowBlocking();
  ~ScopedAllowBlocking();
  ScopedAllowBlocking(const ScopedAllowBlocking&) = delete;
  ScopedAllowBlocking& operator=(const ScopedAllowBlocking&) = delete;

 private:
  int saved_ = 0;
};

namespace detail {
// Enter and leave the calling thread's scope where blocking is disallowed; scopes nest.
#ifndef NDEBUG
void EnterLock();
void LeaveLock();
#else
inline void EnterLock() {}
inline void LeaveLock() {}
#endif
}  // namespace detail

// The program's lock: a std::mutex whose holder may not block (checked in debug builds). Use it
// with std::lock_guard, std::unique_lock and CondVar. A lock that exists to serialise a blocking
// job (one file's writes) stays a std::mutex, since blocking under it is its purpose.
class Mutex {
 public:
  void lock() {
    mu_.lock();
    detail::EnterLock();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    detail::EnterLock();
    return true;
  }
  void unlock() {
    detail::LeaveLock();
    mu_.unlock();
  }

 private:
  std::mutex mu_;
};

// The condition variable that waits on a Mutex.
using CondVar = std::condition_variable_any;

}  // namespace zorv::base

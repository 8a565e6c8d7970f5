// The engine's lock. In debug builds it also knows which thread holds it, so that the file
// operations can check that the disk is never asked anything while it is held.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace zorv::engine {

class EngineLock {
 public:
  void lock() {
    mu_.lock();
    own();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    own();
    return true;
  }
  void unlock() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    mu_.unlock();
  }
  // Whether the calling thread holds the lock; always false in release builds.
  bool HeldHere() const {
#ifndef NDEBUG
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
    return false;
#endif
  }

 private:
  void own() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }

  std::mutex mu_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace zorv::engine

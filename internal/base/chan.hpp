// A bounded queue between tasks (Go's buffered channel). TrySend never blocks and reports whether
// the value went in; Send and Recv wait, bounded by a context; Close wakes every waiter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.hpp"

namespace zorv::base {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Adds v unless the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Adds v, dropping the oldest waiting value when the queue is full. False only when closed.
  bool SendEvictingOldest(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) items_.pop_front();
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when the context ends or the queue closes first.
  bool Send(const Context& ctx, T v) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for a value; nullopt when the context ends first, or the queue is closed and empty.
  // A value already waiting is taken at once: only a wait registers with the context.
  std::optional<T> Recv(const Context& ctx = Context()) {
    {
      std::lock_guard lock(mu_);
      if (!items_.empty() || closed_) return PopLocked();
    }
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    return PopLocked();
  }

  // Waits at most d for a value.
  std::optional<T> RecvFor(Duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zorv::base

// Cancellation and deadlines. A Context is a cheap shared handle; the background context is never
// done. Children end when their parent ends. Waits can be bounded by a context (WaitFor, Sleep),
// and code that blocks elsewhere (a socket, a child process) registers OnDone to be woken.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/time.hpp"

namespace zorv::base {

inline const Error kCanceled = New("context canceled");
inline const Error kDeadlineExceeded = New("context deadline exceeded");

class Context;

// Unregisters an OnDone callback when destroyed; waits for it if it is running on another thread.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }
  void Release();

 private:
  friend class Context;
  std::weak_ptr<struct ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context() = default;  // the background context
  static Context Background() { return Context(); }

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done; success before.
  Error Err() const;
  std::optional<MonoClock::time_point> Deadline() const;

  void Wait() const;
  // Waits until done or until d has passed; true when the context is done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(MonoClock::time_point t) const;

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                MonoClock::time_point deadline);
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoClock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for d unless the context ends first; true when the full time passed.
bool Sleep(const Context& ctx, Duration d);

// Calls fn on the timer thread after d unless stopped first. Stop returns true when it prevented
// the call. fn must be quick: it runs on the one shared timer thread.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept = default;
  ~Timer();
  bool Stop();
  // Stops the timer if pending and schedules it again.
  void Reset(Duration d);

  static Timer After(Duration d, std::function<void()> fn);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorv::base

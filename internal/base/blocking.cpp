/*
 * Counts, per thread, the locks held, and ends the program with a stack trace when a blocking call
 * finds the count above zero. With NDEBUG defined there is no count and the checks do nothing.
 */
#include "base/blocking.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zorv::base {

#ifndef NDEBUG

namespace {

// How many Mutexes the calling thread holds.
thread_local int held = 0;

}  // namespace

bool BlockingAllowed() { return held == 0; }

void AssertBlockingAllowed(std::string_view what) {
  if (held == 0) return;
  std::fprintf(stderr, "blocking call under a lock: %.*s\n", static_cast<int>(what.size()),
               what.data());
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::abort();
}

// Sets the whole count aside, however many locks are held; locks taken inside must be released
// before the scope ends.
ScopedAllowBlocking::ScopedAllowBlocking() : saved_(held) { held = 0; }
ScopedAllowBlocking::~ScopedAllowBlocking() { held = saved_; }

namespace detail {
void EnterLock() { held++; }
void LeaveLock() { held--; }
}  // namespace detail

#else

bool BlockingAllowed() { return true; }
void AssertBlockingAllowed(std::string_view) {}
ScopedAllowBlocking::ScopedAllowBlocking() = default;
ScopedAllowBlocking::~ScopedAllowBlocking() = default;

#endif

}  // namespace zorv::base
